// Reads arbitrary bytes as a download's stdio-tar stream, block after block until the end or a
// header error, copying each file's data through readSome as the download does. The same bytes
// are read twice, once in one piece through a 4096-byte buffer and once split as the first two
// input bytes say through a small buffer; both readings must agree, and every block must have a
// trimmed, single-line name and a size no smaller than its data.
//
// Input layout: byte 0 the chunk size of the split reading, byte 1 its buffer capacity, then the
// stream.
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errors/gateway_error.hpp"
#include "core/trenk/stdio/stdio_tar.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/text/space.hpp"
#include "support/chunked_source.hpp"
#include "support/response_recorder.hpp"

namespace {

using namespace tolvane;
namespace asio = boost::asio;
namespace stdio = core::trenk::stdio;

void check(bool ok) {
  if (!ok) std::abort();
}

boost::asio::awaitable<std::string> readStream(io::BufferedReader& reader, std::size_t piece) {
  std::string transcript;
  std::string buffer(piece, '\0');
  try {
    for (;;) {
      const boost::system::error_code boundary = co_await stdio::boundaryTest(reader);
      if (boundary) {
        transcript += "end " + io::errorText(boundary);
        co_return transcript;
      }
      const std::string name = co_await stdio::getFileName(reader);
      const std::int64_t size = co_await stdio::getFileSize(reader);
      co_await stdio::readNewLine(reader);
      check(size >= 0);
      check(name.find('\n') == std::string::npos && text::trimSpace(name) == name);
      transcript += "[" + name + "|" + std::to_string(size) + "|";
      // The input is finite, so a huge announced size ends at the end of the input.
      auto remaining = static_cast<std::uint64_t>(size);
      while (remaining > 0) {
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece));
        const std::size_t n = co_await reader.readSome(std::span(buffer.data(), ask));
        if (n == 0) break;
        check(n <= ask);
        transcript.append(buffer.data(), n);
        remaining -= n;
      }
      transcript += "]";
    }
  } catch (const core::errors::ServiceError& e) {
    check(e.ErrorType() == "INTERNAL_ERROR");
    transcript += "error ";
    transcript += e.Operation();
  }
  co_return transcript;
}

std::string run(std::string_view stream, std::size_t chunk, std::size_t capacity,
                std::size_t piece) {
  testing::ChunkedSource source(std::string(stream), chunk);
  io::BufferedReader reader(source, capacity);
  return testing::runAwaitable(readStream(reader, piece));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const std::size_t capacity = 2 + data[1] % 30;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string whole = run(stream, stream.size() + 1, 4096, 1024);
  // Pieces at least as large as the small buffer take the unbuffered path.
  const std::string split = run(stream, chunk, capacity, data[1] & 0x80 ? 1024 : 7);
  check(whole == split);
  return 0;
}
