// Reads arbitrary bytes as a management connection does after its INIT message: every header
// line is followed by one message read with GetFeedbackMessage, other lines are skipped, until
// the end of the stream or a read failure (a line longer than the limit). The same bytes are
// read in one piece and split as the first input byte says through a small buffer; both
// readings must give the same messages, and every key and value must come out trimmed and on one
// line.
//
// Input layout: byte 0 the chunk size of the split reading, then the stream.
#include <boost/asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/errors/gateway_error.hpp"
#include "core/zorv/message/parser.hpp"
#include "platform/io/buffered_reader.hpp"
#include "platform/log/logger.hpp"
#include "platform/text/space.hpp"
#include "support/chunked_source.hpp"
#include "support/response_recorder.hpp"

namespace {

using namespace tolvane;
namespace asio = boost::asio;
namespace message = core::zorv::message;

constexpr std::size_t kMaxLine = 512;

void check(bool ok) {
  if (!ok) std::abort();
}

bool clean(std::string_view s) {
  return s.find('\n') == std::string_view::npos && text::trimSpace(s) == s;
}

boost::asio::awaitable<std::string> readConnection(io::BufferedReader& reader) {
  std::string transcript;
  try {
    for (;;) {
      io::BufferedReader::Line line = co_await reader.readLine();
      if (line.error) {
        transcript += "end " + io::errorText(line.error);
        co_return transcript;
      }
      // The pure helpers on every line, whatever it holds.
      message::ZorvMessageType type = message::GetZorvMessageType(line.text);
      check(type.error.has_value() || clean(type.type));
      if (auto field = message::splitField(line.text)) {
        check(clean(field->first) && clean(field->second));
      }
      if (!message::isHeaderLine(line.text)) continue;

      message::Message m = co_await message::GetFeedbackMessage("fuzz", reader);
      check(m.empty() == !m.Fields.has_value());
      transcript += "{" + m.Type;
      if (m.Fields) {
        for (const auto& [key, value] : std::map(m.Fields->begin(), m.Fields->end())) {
          check(clean(key) && clean(value));
          transcript += "|" + key + "=" + value;
        }
      }
      transcript += "}";
    }
  } catch (const core::errors::ZorvTransferError& e) {
    check(e.ErrorType() == "TRANSFER_ERR");
    transcript += "failure ";
    transcript += e.Operation();
  }
  co_return transcript;
}

std::string run(std::string_view stream, std::size_t chunk, std::size_t capacity) {
  testing::ChunkedSource source(std::string(stream), chunk);
  io::BufferedReader reader(source, capacity, kMaxLine);
  return testing::runAwaitable(readConnection(reader));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::logger().setOutput(-1);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 64 * 1024) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = run(stream, stream.size() + 1, 4096);
  const std::string split = run(stream, chunk, 16);
  // Lines, the line limit included, do not depend on how the bytes arrive.
  check(whole == split);
  return 0;
}
