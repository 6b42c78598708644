/*
 * Parses the header of one stdio-tar block at a time and leaves the reader at the first data byte.
 * A caller asks boundaryTest whether a block follows, then calls getFileName, getFileSize and
 * readNewLine in that order, and consumes exactly the returned number of bytes before the next
 * round. The steps share nothing but the reader's position. A HeaderFailures table supplies the
 * exception for each failed check, so the same parsing serves readers with different error texts.
 */
#include "core/trenk/stdio/stdio_tar.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "models/message_codes.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/space.hpp"

namespace tolvane::core::trenk::stdio {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kFileLabel = "File: ";
constexpr std::string_view kSizeLabel = "Size: ";

errors::ServiceError internalError(std::string message, std::string_view operation) {
  return errors::ServiceError(std::move(message), std::string(operation),
                              std::string(models::constants::INTERNAL_ERROR));
}

errors::ServiceError downloadSizeRead(const error_code& ec) {
  return internalError(
      fmt::format("Error in reading file size in stdio-tar format. Error {}", io::errorText(ec)),
      "Internal error in reading file size.");
}

// The download reports a malformed size line like a size line it could not read.
errors::ServiceError downloadSizeInvalid(std::string_view, std::string_view, std::string_view) {
  return downloadSizeRead({});
}

errors::ServiceError downloadNameRead(const error_code& ec) {
  return internalError(
      fmt::format("Error in reading file name in stdio-tar format. Error {}", io::errorText(ec)),
      "Internal error in reading file name from ZORV trenk process.");
}

errors::ServiceError downloadNameInvalid(std::string_view expected, std::string_view line) {
  return internalError(
      fmt::format("Invalid file name in stio-tar formt, expected {}, found {} ", expected, line),
      "Internal Error in reading file name from stdio-tar format.");
}

errors::ServiceError downloadSeparator(std::string_view partial, const error_code& ec) {
  return internalError(
      fmt::format("Invalid Stdio-tar format expected '\n' new line character. Found {}, Error "
                  "message {}",
                  partial, io::errorText(ec)),
      "Invalid Stdio-tar format expected '\n' new line character");
}

// Digits with an optional leading plus, within the signed 64-bit range; sizes are never
// negative, not even "-0". On failure the complaint says why.
std::optional<std::int64_t> parseSize(std::string_view digits, std::string& complaint) {
  std::int64_t value = 0;
  if (!text::parseInt64(digits, value, complaint)) return std::nullopt;
  // The sign is tested on the text because the parsed value cannot show it: "-0" parses to 0 and
  // would pass a check for a value below zero.
  if (digits.starts_with('-')) {
    complaint = fmt::format("parsing \"{}\": negative size", digits);
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The entries follow the field order of HeaderFailures. The two read makers share a signature, so
// swapping them would still compile and report the wrong step.
const HeaderFailures kDownloadHeaderFailures{downloadNameRead, downloadNameInvalid,
                                             downloadSizeRead, downloadSizeInvalid,
                                             downloadSeparator};

asio::awaitable<error_code> boundaryTest(io::BufferedReader& reader) {
  co_return co_await reader.peek(2);
}

asio::awaitable<std::string> getFileName(io::BufferedReader& reader,
                                         const HeaderFailures& failures) {
  for (;;) {
    io::BufferedReader::Line line = co_await reader.readLine();
    // Checked before the text, so a name line cut off by the end of the input fails here. This
    // also ends the loop when only blank lines remain.
    if (line.error) throw failures.nameRead(line.error);
    const std::string_view trimmed = text::trimSpace(line.text);
    if (trimmed.empty()) continue;
    // Trimming takes the label's own trailing space when no name follows, so a bare label fails
    // here and the returned name is never empty.
    if (!trimmed.starts_with(kFileLabel)) throw failures.nameInvalid(kFileLabel, line.text);
    co_return std::string(text::trimSpace(trimmed.substr(kFileLabel.size())));
  }
}

asio::awaitable<std::int64_t> getFileSize(io::BufferedReader& reader,
                                          const HeaderFailures& failures) {
  io::BufferedReader::Line line = co_await reader.readLine();
  if (line.error) throw failures.sizeRead(line.error);
  const std::string_view trimmed = text::trimSpace(line.text);
  // A label without a number fails here too, since trimming has cut it to "Size:".
  if (!trimmed.starts_with(kSizeLabel)) throw failures.sizeInvalid(kSizeLabel, line.text, "<nil>");
  std::string complaint;
  const std::optional<std::int64_t> size =
      parseSize(text::trimSpace(trimmed.substr(kSizeLabel.size())), complaint);
  if (!size) throw failures.sizeInvalid(kSizeLabel, line.text, complaint);
  co_return *size;
}

// Takes exactly one line, so the data starts at the very next byte; a second blank line would
// count as file content.
asio::awaitable<void> readNewLine(io::BufferedReader& reader, const HeaderFailures& failures) {
  io::BufferedReader::Line line = co_await reader.readLine();
  if (line.error) throw failures.separator(line.text, line.error);
}

}  // namespace tolvane::core::trenk::stdio
