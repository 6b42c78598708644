/*
 * Reads management reports line by line from a buffered reader and builds a Message from each. The
 * caller first finds the header line with isHeaderLine, then GetFeedbackMessage looks for the type
 * line and hands the same reader to GetZorvMessageFields for the rest. Lines that do not parse are
 * skipped, the end of the stream ends a message quietly, and other read failures leave through
 * raiseReadFailure as exceptions.
 */
#include "core/zorv/message/parser.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

#include "core/errors/gateway_error.hpp"
#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/rate_limit.hpp"
#include "platform/text/space.hpp"

namespace tolvane::core::zorv::message {

namespace asio = boost::asio;

namespace {

// The space is part of the separator: "Type:INIT" does not split.
constexpr std::string_view kSeparator = ": ";

log::WithFields transferLog(std::string_view transferID) {
  return log::with({{"transferID", std::string(transferID)}});
}

}  // namespace

// Logs and raises a read failure other than the end of the stream.
[[noreturn]] void raiseReadFailure(std::string_view transferID, const boost::system::error_code& ec,
                                   std::string_view operation) {
  std::string text =
      fmt::format("Internal Error in reading data from zorv management port, error message {}",
                  io::errorText(ec));
  // A local process may make this fail as fast as it can connect: the lines are rate-limited.
  static log::RateLimit limit;
  // The limit holds back only the log line; the exception below is thrown every time.
  if (auto dropped = limit.admit()) {
    transferLog(transferID).error("{}{}", text, log::heldBackNote(*dropped));
  }
  throw errors::ZorvTransferError(std::move(text), std::string(operation),
                                  std::string(models::constants::TRANSFER_ERR));
}

bool isHeaderLine(std::string_view line) {
  return text::trimSpace(line) == "ZORVMGR 2";
}

std::optional<std::pair<std::string_view, std::string_view>> splitField(std::string_view line) {
  // Only the first separator counts: "Type: a: b" gives the key "Type" and the value "a: b".
  const std::size_t at = line.find(kSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text::trimSpace(line.substr(0, at)),
                   text::trimSpace(line.substr(at + kSeparator.size()))};
}

ZorvMessageType GetZorvMessageType(std::string_view line) {
  const auto field = splitField(line);
  if (!field) {
    return {{}, fmt::format("Invalid Message ({}). Expected ZORVMSGTYPE: VALUE", line)};
  }
  if (field->first != "Type") {
    return {{}, fmt::format("Invalid Message ({}). Expected TYPE: <message_type>", line)};
  }
  return {std::string(field->second), std::nullopt};
}

// The view and the reader are used across suspensions, so the caller must keep both alive until
// this finishes.
asio::awaitable<std::unordered_map<std::string, std::string>> GetZorvMessageFields(
    std::string_view transferID, io::BufferedReader& reader) {
  std::unordered_map<std::string, std::string> fields;
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    // The match is exact: a line of "\r\n" does not end the message, and having no separator it is
    // ignored.
    if (!line.error && line.text == "\n") co_return fields;
    if (line.error == asio::error::eof) co_return fields;  // an unfinished last line is dropped
    if (line.error) raiseReadFailure(transferID, line.error, "Get Stats Message");
    if (auto field = splitField(line.text)) {
      // Copies are needed because the views point into a line that dies with this iteration. A
      // repeated key keeps its last value.
      fields.insert_or_assign(std::string(field->first), std::string(field->second));
    }
  }
}

asio::awaitable<Message> GetFeedbackMessage(std::string_view transferID,
                                            io::BufferedReader& reader) {
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    if (line.error == asio::error::eof) co_return Message{};
    if (line.error) raiseReadFailure(transferID, line.error, "Get ZORV Feedback Message");
    ZorvMessageType type = GetZorvMessageType(line.text);
    if (type.error) {
      transferLog(transferID)
          .warning("Error in parsing message from zorv management server. Error message ({}).",
                   *type.error);
      // A second header line or a blank line before the type line also ends up here.
      continue;
    }
    Message message;
    message.Type = std::move(type.type);
    message.Fields = co_await GetZorvMessageFields(transferID, reader);
    co_return message;
  }
}

}  // namespace tolvane::core::zorv::message
