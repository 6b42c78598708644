// Reading the stdio-tar framing of a download from the transfer client's output. Each block is
// a name line "File: <name>", a size line "Size: <decimal>", a separator line and then exactly
// size bytes of data, which the caller copies; empty lines may stand before a name line. The end
// of the input between blocks is the normal end of the stream.
//
// Header failures are ServiceErrors; nothing is resynchronised after one. Their texts depend on
// who reads: a download (kDownloadHeaderFailures, type INTERNAL_ERROR) or a stream, which brings
// its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/gateway_error.hpp"

namespace tolvane::io {
class BufferedReader;
}

namespace tolvane::core::trenk::stdio {

// The failures a header read raises, one maker per condition.
struct HeaderFailures {
  // A read failure (the end of the input included) while looking for the name line.
  errors::ServiceError (*nameRead)(const boost::system::error_code& ec);
  // The first non-blank line lacks "File: "; `line` as read.
  errors::ServiceError (*nameInvalid)(std::string_view expected, std::string_view line);
  // A read failure on the size line.
  errors::ServiceError (*sizeRead)(const boost::system::error_code& ec);
  // The size line lacks "Size: " or its value is no non-negative decimal; `complaint` is the
  // number parser's, "<nil>" when the label was missing.
  errors::ServiceError (*sizeInvalid)(std::string_view expected, std::string_view line,
                                      std::string_view complaint);
  // The input ended before the separator's line feed; `partial` is what was read of it.
  errors::ServiceError (*separator)(std::string_view partial,
                                    const boost::system::error_code& ec);
};

// The download's texts.
extern const HeaderFailures kDownloadHeaderFailures;

// Whether another block can follow: {} when two more bytes can be read (they stay unread),
// boost::asio::error::eof at the end of the input (even with one stray byte left), otherwise the
// read failure.
boost::asio::awaitable<boost::system::error_code> boundaryTest(io::BufferedReader& reader);

// Skips blank lines and returns the trimmed name of the "File: " line that follows.
boost::asio::awaitable<std::string> getFileName(
    io::BufferedReader& reader, const HeaderFailures& failures = kDownloadHeaderFailures);

// Reads the "Size: " line that must come next and returns its non-negative size.
boost::asio::awaitable<std::int64_t> getFileSize(
    io::BufferedReader& reader, const HeaderFailures& failures = kDownloadHeaderFailures);

// Consumes the separator line; its content is not examined, only a missing line feed fails.
boost::asio::awaitable<void> readNewLine(
    io::BufferedReader& reader, const HeaderFailures& failures = kDownloadHeaderFailures);

}  // namespace tolvane::core::trenk::stdio
