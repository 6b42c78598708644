// Reading the stdio-tar framing of a download from the transfer client's output. Each block is
// a name line "File: <name>", a size line "Size: <decimal>", a separator line and then exactly
// size bytes of data, which the caller copies; empty lines may stand before a name line. The end
// of the input between blocks is the normal end of the stream.
//
// Header failures are ServiceErrors of type INTERNAL_ERROR; nothing is resynchronised after one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace tolvane::io {
class BufferedReader;
}

namespace tolvane::core::trenk::stdio {

// Whether another block can follow: {} when two more bytes can be read (they stay unread),
// boost::asio::error::eof at the end of the input (even with one stray byte left), otherwise the
// read failure.
boost::asio::awaitable<boost::system::error_code> boundaryTest(io::BufferedReader& reader);

// Skips blank lines and returns the trimmed name of the "File: " line that follows.
boost::asio::awaitable<std::string> getFileName(io::BufferedReader& reader);

// Reads the "Size: " line that must come next and returns its non-negative size.
boost::asio::awaitable<std::int64_t> getFileSize(io::BufferedReader& reader);

// Consumes the separator line; its content is not examined, only a missing line feed fails.
boost::asio::awaitable<void> readNewLine(io::BufferedReader& reader);

}  // namespace tolvane::core::trenk::stdio
