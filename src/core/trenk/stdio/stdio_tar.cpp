#include "core/trenk/stdio/stdio_tar.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "core/errors/gateway_error.hpp"
#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/space.hpp"

namespace tolvane::core::trenk::stdio {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFileLabel = "File: ";
constexpr std::string_view kSizeLabel = "Size: ";

errors::ServiceError internalError(std::string message, std::string_view operation) {
  return errors::ServiceError(std::move(message), std::string(operation),
                              std::string(models::constants::INTERNAL_ERROR));
}

[[noreturn]] void throwSizeError(const boost::system::error_code& ec) {
  throw internalError(
      fmt::format("Error in reading file size in stdio-tar format. Error {}", io::errorText(ec)),
      "Internal error in reading file size.");
}

// Digits with an optional leading plus, within the signed 64-bit range.
std::optional<std::int64_t> parseSize(std::string_view digits) {
  // Sizes are never negative, not even "-0".
  if (digits.starts_with('-')) return std::nullopt;
  std::int64_t value = 0;
  std::string complaint;
  if (!text::parseInt64(digits, value, complaint)) return std::nullopt;
  return value;
}

}  // namespace

asio::awaitable<boost::system::error_code> boundaryTest(io::BufferedReader& reader) {
  co_return co_await reader.peek(2);
}

asio::awaitable<std::string> getFileName(io::BufferedReader& reader) {
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    if (line.error) {
      throw internalError(fmt::format("Error in reading file name in stdio-tar format. Error {}",
                                      io::errorText(line.error)),
                          "Internal error in reading file name from ZORV trenk process.");
    }
    const std::string_view trimmed = text::trimSpace(line.text);
    if (trimmed.empty()) continue;
    if (!trimmed.starts_with(kFileLabel)) {
      throw internalError(fmt::format("Invalid file name in stio-tar formt, expected {}, found {} ",
                                      kFileLabel, line.text),
                          "Internal Error in reading file name from stdio-tar format.");
    }
    co_return std::string(text::trimSpace(trimmed.substr(kFileLabel.size())));
  }
}

asio::awaitable<std::int64_t> getFileSize(io::BufferedReader& reader) {
  io::BufferedReader::Line line = co_await reader.readLine();
  if (line.error) throwSizeError(line.error);
  const std::string_view trimmed = text::trimSpace(line.text);
  if (!trimmed.starts_with(kSizeLabel)) throwSizeError({});
  const std::optional<std::int64_t> size =
      parseSize(text::trimSpace(trimmed.substr(kSizeLabel.size())));
  if (!size) throwSizeError({});
  co_return *size;
}

asio::awaitable<void> readNewLine(io::BufferedReader& reader) {
  io::BufferedReader::Line line = co_await reader.readLine();
  if (line.error) {
    throw internalError(
        fmt::format("Invalid Stdio-tar format expected '\n' new line character. Found {}, Error "
                    "message {}",
                    line.text, io::errorText(line.error)),
        "Invalid Stdio-tar format expected '\n' new line character");
  }
}

}  // namespace tolvane::core::trenk::stdio
