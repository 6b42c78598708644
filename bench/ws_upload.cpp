// The WebSocket upload client of bench/upload_throughput.sh. It must never be the bottleneck of
// what it measures, so the file data leaves as precomputed frames: binary frames of 64 KiB
// (slices of /v1 as text frames of their JSON), masked as a client must, built before the clock
// starts with a few different mask keys and written straight to the socket, many frames per
// write. Beast does the handshake, the short JSON messages and the reading of answers.
//
//   ws_upload header PORT BYTES DEST NAME    /kestil/tolvane/v2/upload/: transfer spec, file
//                                            header, BYTES of data in 64 KiB binary messages,
//                                            answers read until TRANSFER_COMPLETE; then "{}" and
//                                            the close (1000 expected)
//   ws_upload slice PORT BYTES DEST NAME     /kestil/tolvane/v1/upload/: transfer spec, then
//                                            slices of 1 MiB in base64, each answered with
//                                            "end upload"; ends when the gateway hangs up
//   ws_upload stream PORT BYTES PATH END     the same binary frames as "header" without any
//                                            JSON, to a server that is not the gateway; END is
//                                            "eof" (shut down the sending side, wait for the
//                                            server to hang up) or "close" (a close handshake)
//   ws_upload many PORT COUNT BYTES DEST PERIOD_MS
//                                            COUNT "header" uploads at once, each sending one
//                                            64 KiB message every PERIOD_MS; all connect and
//                                            announce their file before any sends data
//
// A single upload prints "bytes=<file bytes> wire=<bytes of data frames> seconds=<connect to
// end> client_cpu=<s> answers=<messages received>"; "many" prints "count=<n> completed=<n>
// client_cpu=<s>" and the first failure on standard error, and when stopped by SIGTERM or SIGINT
// first says on standard error where every unfinished upload was. A header-protocol session
// that is not closed within 30 s of the client's closing "{}" counts as failed. Exit status 0
// when every upload ended as the protocol says, 1 otherwise, 2 on bad arguments.
// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on the
// allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WebSocket = websocket::stream<tcp::socket>;

constexpr std::size_t kFrame = 64 * 1024;       // binary message of the header protocol
constexpr std::size_t kSlice = 1024 * 1024;     // slice of the slice protocol, before base64
constexpr std::size_t kFramesPerWrite = 16;     // one write of 1 MiB keeps syscalls out of sight
constexpr std::size_t kKeys = 4;                // distinct mask keys per precomputed body
constexpr std::chrono::seconds kCloseWait{30};  // far above any close seen here
constexpr const char* kV2 = "/kestil/tolvane/v2/upload/";
constexpr const char* kV1 = "/kestil/tolvane/v1/upload/";

using Key = std::array<unsigned char, 4>;

std::mt19937_64& generator() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

Key randomKey() {
  Key key;
  for (auto& b : key) b = static_cast<unsigned char>(generator()());
  return key;
}

// The head of a masked frame: FIN, opcode, the length in its shortest form, the key.
std::string frameHead(unsigned char opcode, std::uint64_t length, const Key& key) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    head.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xffff) {
    head.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  } else {
    head.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  }
  head.append(reinterpret_cast<const char*>(key.data()), key.size());
  return head;
}

// Appends the data masked with the key, as if it started `offset` bytes into the payload.
void appendMasked(std::string& out, std::string_view data, const Key& key, std::size_t offset) {
  const std::size_t start = out.size();
  out.append(data);
  for (std::size_t i = 0; i < data.size(); ++i)
    out[start + i] ^= static_cast<char>(key[(offset + i) % 4]);
}

std::string maskedFrame(unsigned char opcode, std::string_view payload) {
  Key key = randomKey();
  std::string frame = frameHead(opcode, payload.size(), key);
  appendMasked(frame, payload, key, 0);
  return frame;
}

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t r = generator()();
    std::memcpy(bytes.data() + i, &r, std::min<std::size_t>(8, n - i));
  }
  return bytes;
}

// kFramesPerWrite binary frames of 64 KiB, back to back, each with its own key and data.
struct BinaryFrames {
  std::string run;
  std::size_t frameSize = 0;

  BinaryFrames() {
    for (std::size_t i = 0; i < kFramesPerWrite; ++i) {
      std::string frame = maskedFrame(0x2, randomBytes(kFrame));
      frameSize = frame.size();
      run += frame;
    }
  }
  std::string_view frame(std::size_t i) const {
    return std::string_view(run).substr((i % kFramesPerWrite) * frameSize, frameSize);
  }
};

// Writes `bytes` of file data as binary frames: whole runs of precomputed frames, then a last
// shorter frame if the size asks for one.
awaitable<std::uint64_t> sendFrames(tcp::socket& socket, const BinaryFrames& frames,
                                    std::uint64_t bytes) {
  std::uint64_t whole = bytes / kFrame;
  std::uint64_t wire = 0;
  while (whole > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(whole, kFramesPerWrite));
    wire += co_await asio::async_write(
        socket, asio::buffer(frames.run.data(), n * frames.frameSize), use_awaitable);
    whole -= n;
  }
  if (const std::uint64_t rest = bytes % kFrame) {
    const std::string last = maskedFrame(0x2, randomBytes(rest));
    wire += co_await asio::async_write(socket, asio::buffer(last), use_awaitable);
  }
  co_return wire;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string specMessage(std::uint64_t bytes, const std::string& dest, const std::string& name) {
  return R"({"transfer_spec":{"direction":"send","remote_host":"bench","remote_user":"u",)"
         R"("authentication":"token","token":"t","destination_root":")" +
         dest + R"(","create_dir":true,"paths":[{"source":")" + name + R"(","file_size":)" +
         std::to_string(bytes) + "}]}}";
}

std::string fileHeaderMessage(std::uint64_t bytes, const std::string& name) {
  return R"({"file_header":{"name":")" + name + R"(","size":)" + std::to_string(bytes) + "}}";
}

awaitable<std::unique_ptr<WebSocket>> open(std::uint16_t port, const char* path) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_unique<WebSocket>(executor);
  co_await ws->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                          use_awaitable);
  ws->next_layer().set_option(tcp::no_delay(true));
  co_await ws->async_handshake("127.0.0.1:" + std::to_string(port), path, use_awaitable);
  co_return ws;
}

awaitable<void> sendText(WebSocket& ws, const std::string& text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), use_awaitable);
}

awaitable<std::string> readText(WebSocket& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

// Reads answers of the header protocol until TRANSFER_COMPLETE; an ERR answer fails. Counts the
// answers and notes when the completion arrived.
awaitable<void> readUntilComplete(WebSocket& ws, std::size_t& answers, Clock::time_point& done) {
  for (;;) {
    const std::string text = co_await readText(ws);
    ++answers;
    boost::json::value value = boost::json::parse(text);
    const auto& object = value.as_object();
    const auto* code = object.if_contains("message_code");
    const auto* type = object.if_contains("message_type");
    if (code && code->is_string() && code->as_string() == "ERR") {
      // The writer may be waiting on a gateway that no longer reads: the hang-up ends it.
      boost::system::error_code ignored;
      ws.next_layer().close(ignored);
      throw std::runtime_error("error answer: " + text);
    }
    if (type && type->is_string() && type->as_string() == "TRANSFER_COMPLETE") {
      done = Clock::now();
      co_return;
    }
  }
}

// After the completion the session ends when the client says anything more, with close 1000.
// The close follows at once; a session still open long after is stuck, and is reported as such
// instead of holding up the run until an outer time limit ends it without a word.
awaitable<void> finishHeaderSession(WebSocket& ws) {
  co_await sendText(ws, "{}");
  asio::steady_timer deadline(ws.get_executor(), kCloseWait);
  bool expired = false;
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;  // cancelled below, on every way out of the wait
    expired = true;
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  });
  try {
    for (;;) co_await readText(ws);
  } catch (const boost::system::system_error& e) {
    deadline.cancel();
    if (expired) {
      throw std::runtime_error("no close within " + std::to_string(kCloseWait.count()) +
                               " s of the closing message \"{}\"");
    }
    if (e.code() != websocket::error::closed) throw;
  } catch (...) {
    deadline.cancel();
    throw;
  }
  if (ws.reason().code != websocket::close_code::normal) {
    throw std::runtime_error("closed with " + std::to_string(ws.reason().code) + ", not 1000");
  }
}

struct Result {
  std::uint64_t bytes = 0;
  std::uint64_t wire = 0;
  double seconds = 0;
  std::size_t answers = 0;
};

awaitable<Result> headerUpload(std::uint16_t port, std::uint64_t bytes, std::string dest,
                               std::string name, const BinaryFrames& frames) {
  using namespace asio::experimental::awaitable_operators;
  Result r{bytes};
  const auto start = Clock::now();
  auto ws = co_await open(port, kV2);
  co_await sendText(*ws, specMessage(bytes, dest, name));
  co_await sendText(*ws, fileHeaderMessage(bytes, name));
  Clock::time_point done;
  // The answers are read while the data goes out, as a browser would: progress reports that
  // nobody read would fill the socket and stall the gateway's writer. An error answer ends both.
  auto send = [&]() -> awaitable<void> {
    r.wire = co_await sendFrames(ws->next_layer(), frames, bytes);
  };
  co_await (send() && readUntilComplete(*ws, r.answers, done));
  r.seconds = std::chrono::duration<double>(done - start).count();
  co_await finishHeaderSession(*ws);
  co_return r;
}

// Slices as text frames. Only the slice number differs from slice to slice; it comes last, so
// the head, the name, the sizes and the base64 text are masked once, before the clock starts,
// and only the short tail is masked per slice.
class SliceFrames {
 public:
  SliceFrames(std::uint64_t bytes, const std::string& name) : bytes_(bytes) {
    total_ = bytes == 0 ? 1 : (bytes + kSlice - 1) / kSlice;
    const std::string data = randomBytes(kSlice);
    const std::string head = R"({"slice_upload":{"name":")" + name + R"(","type":"","size":)" +
                             std::to_string(bytes) + R"(,"data":")";
    fullBody_ = head + base64(data) + R"(",)";
    if (const std::uint64_t rest = bytes % kSlice) {
      lastBody_ = head + base64(std::string_view(data).substr(0, rest)) + R"(",)";
    } else if (bytes == 0) {
      lastBody_ = head + R"(",)";
    }
    for (std::size_t i = 0; i < kKeys; ++i) {
      keys_[i] = randomKey();
      masked_[i].reserve(fullBody_.size());
      appendMasked(masked_[i], fullBody_, keys_[i], 0);
    }
  }

  std::uint64_t count() const { return total_; }

  // The frame of slice i: a head, the body and the tail, as one gather write.
  std::array<asio::const_buffer, 3> frame(std::uint64_t i) {
    const std::string tail =
        R"("slice":)" + std::to_string(i) + R"(,"total_slices":)" + std::to_string(total_) + "}}";
    const bool last = i + 1 == total_ && !lastBody_.empty();
    if (last) {
      // Built whole, once per upload: its body differs from the others.
      lastFrame_ = maskedFrame(0x1, lastBody_ + tail);
      return {asio::buffer(lastFrame_), asio::const_buffer(), asio::const_buffer()};
    }
    const std::size_t k = i % kKeys;
    head_ = frameHead(0x1, fullBody_.size() + tail.size(), keys_[k]);
    tail_.clear();
    appendMasked(tail_, tail, keys_[k], fullBody_.size());
    return {asio::buffer(head_), asio::buffer(masked_[k]), asio::buffer(tail_)};
  }

  std::uint64_t sliceBytes(std::uint64_t i) const {
    return std::min<std::uint64_t>(kSlice, bytes_ - std::min(bytes_, i * kSlice));
  }

 private:
  static std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
      const std::uint32_t v =
          (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += kAlphabet[v & 63];
    }
    if (i + 1 == in.size()) {
      const std::uint32_t v = std::uint8_t(in[i]) << 16;
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      const std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
      out += '=';
    }
    return out;
  }

  std::uint64_t bytes_;
  std::uint64_t total_;
  std::string fullBody_, lastBody_;
  std::array<Key, kKeys> keys_;
  std::array<std::string, kKeys> masked_;
  std::string head_, tail_, lastFrame_;
};

awaitable<Result> sliceUpload(std::uint16_t port, std::uint64_t bytes, std::string dest,
                              std::string name) {
  SliceFrames slices(bytes, name);
  Result r{bytes};
  const auto start = Clock::now();
  auto ws = co_await open(port, kV1);
  co_await sendText(*ws, specMessage(bytes, dest, name));
  auto expectEndUpload = [&](const char* after) -> awaitable<void> {
    const std::string answer = co_await readText(*ws);
    ++r.answers;
    if (answer != "end upload") {
      throw std::runtime_error(std::string("after ") + after + ": " + answer);
    }
  };
  co_await expectEndUpload("the transfer spec");
  for (std::uint64_t i = 0; i < slices.count(); ++i) {
    r.wire += co_await asio::async_write(ws->next_layer(), slices.frame(i), use_awaitable);
    co_await expectEndUpload("a slice");
  }
  // Once every file had its last slice the gateway lets the transfer client finish and hangs up.
  try {
    const std::string more = co_await readText(*ws);
    throw std::runtime_error("after the last slice: " + more);
  } catch (const boost::system::system_error& e) {
    if (e.code() != websocket::error::closed && e.code() != asio::error::eof &&
        e.code() != asio::error::connection_reset) {
      throw;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

awaitable<Result> streamUpload(std::uint16_t port, std::uint64_t bytes, std::string path,
                               std::string end, const BinaryFrames& frames) {
  Result r{bytes};
  const auto start = Clock::now();
  auto ws = co_await open(port, path.c_str());
  r.wire = co_await sendFrames(ws->next_layer(), frames, bytes);
  if (end == "eof") {
    // The receiver counts what it moved and hangs up once the last byte has left its pipe.
    ws->next_layer().shutdown(tcp::socket::shutdown_send);
    char sink[4096];
    boost::system::error_code ec;
    for (;;) {
      auto [e, n] = co_await ws->next_layer().async_read_some(asio::buffer(sink),
                                                              asio::as_tuple(use_awaitable));
      if (e) {
        ec = e;
        break;
      }
      r.answers += n;
    }
    if (ec != asio::error::eof) throw boost::system::system_error(ec);
  } else {
    co_await ws->async_close(websocket::close_code::normal, use_awaitable);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_return r;
}

struct Many {
  std::size_t connected = 0;
  std::size_t completed = 0;
  std::size_t ended = 0;  // completed or failed
  std::string firstFailure;
  asio::steady_timer allConnected;
  // Where each upload is, for the account given when the client is stopped.
  std::vector<const char*> phase;
  Many(asio::any_io_executor e, std::size_t count)
      : allConnected(e, Clock::time_point::max()), phase(count, "connecting") {}
};

awaitable<void> slowUpload(std::uint16_t port, std::size_t index, std::size_t count,
                           std::uint64_t bytes, std::string dest, std::chrono::milliseconds period,
                           const BinaryFrames& frames, Many& many) {
  using namespace asio::experimental::awaitable_operators;
  bool counted = false;
  auto arrived = [&] {
    counted = true;
    if (++many.connected == count) many.allConnected.cancel();
  };
  auto& phase = many.phase[index];
  try {
    const std::string name = "slow" + std::to_string(index) + ".bin";
    auto ws = co_await open(port, kV2);
    phase = "announcing the file";
    co_await sendText(*ws, specMessage(bytes, dest, name));
    co_await sendText(*ws, fileHeaderMessage(bytes, name));
    arrived();
    auto send = [&]() -> awaitable<void> {
      // Every upload is running before any sends data; the ticks are spread over the period so
      // that the gateway sees a steady trickle, not bursts.
      if (many.connected < count) {
        phase = "waiting for the others to connect";
        co_await many.allConnected.async_wait(asio::as_tuple(use_awaitable));
      }
      phase = "sending";
      asio::steady_timer tick(co_await asio::this_coro::executor);
      auto next = Clock::now() + period * index / count;
      std::uint64_t left = bytes;
      for (std::size_t i = 0; left > 0; ++i) {
        next += period;
        tick.expires_at(next);
        co_await tick.async_wait(use_awaitable);
        if (left < kFrame) {
          co_await sendFrames(ws->next_layer(), frames, left);
          break;
        }
        co_await asio::async_write(ws->next_layer(), asio::buffer(frames.frame(i)), use_awaitable);
        left -= kFrame;
      }
      phase = "sent all, waiting for TRANSFER_COMPLETE";
    };
    std::size_t answers = 0;
    Clock::time_point done;
    co_await (send() && readUntilComplete(*ws, answers, done));
    phase = "waiting for the close after \"{}\"";
    co_await finishHeaderSession(*ws);
    phase = "completed";
    ++many.completed;
  } catch (const std::exception& e) {
    phase = "failed";
    if (many.firstFailure.empty()) {
      many.firstFailure = "upload " + std::to_string(index) + ": " + e.what();
    }
    // One that fails before all have connected must not hold the others back.
    if (!counted) arrived();
  }
  ++many.ended;
}

int usage() {
  std::fputs(
      "usage: ws_upload header|slice PORT BYTES DEST NAME\n"
      "       ws_upload stream PORT BYTES PATH eof|close\n"
      "       ws_upload many PORT COUNT BYTES DEST PERIOD_MS\n",
      stderr);
  return 2;
}

std::uint64_t number(const char* text) {
  std::size_t used = 0;
  const unsigned long long n = std::stoull(text, &used);
  if (text[used] != '\0') throw std::invalid_argument(text);
  return n;
}

void print(const Result& r) {
  std::printf("bytes=%llu wire=%llu seconds=%.6f client_cpu=%.3f answers=%zu\n",
              static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.wire),
              r.seconds, cpuSeconds(), r.answers);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::uint16_t port = 0;
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (args.empty()) return usage();
    port = static_cast<std::uint16_t>(number(args[0].c_str()));
    if ((mode == "header" || mode == "slice" || mode == "stream") && args.size() != 4) {
      return usage();
    }
    if (mode == "many" && args.size() != 5) return usage();
    if (mode != "header" && mode != "slice" && mode != "stream" && mode != "many") return usage();
  } catch (const std::exception&) {
    return usage();
  }

  asio::io_context ioc(1);
  int status = 0;
  auto fail = [&](std::exception_ptr e) {
    if (!e) return;
    status = 1;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "ws_upload %s: %s\n", mode.c_str(), x.what());
    }
  };
  try {
    if (mode == "many") {
      const std::size_t count = number(args[1].c_str());
      const std::uint64_t bytes = number(args[2].c_str());
      const std::chrono::milliseconds period(number(args[4].c_str()));
      BinaryFrames frames;
      Many many(ioc.get_executor(), count);
      for (std::size_t i = 0; i < count; ++i) {
        asio::co_spawn(ioc, slowUpload(port, i, count, bytes, args[3], period, frames, many),
                       asio::detached);
      }
      // Stopped from outside (a time limit): says where the uploads were.
      asio::signal_set stop(ioc, SIGTERM, SIGINT);
      stop.async_wait([&](boost::system::error_code ec, int) {
        if (ec) return;
        std::map<std::string, std::size_t> phases;
        for (const char* p : many.phase) ++phases[p];
        for (const auto& [p, n] : phases) std::fprintf(stderr, "stopped: %zu %s\n", n, p.c_str());
        for (std::size_t i = 0; i < count; ++i) {
          if (std::string_view(many.phase[i]) != "completed") {
            std::fprintf(stderr, "stopped: upload %zu (slow%zu.bin) %s\n", i, i, many.phase[i]);
          }
        }
        ioc.stop();
      });
      // The signal wait never ends by itself: run until every upload has ended.
      while (many.ended < count && ioc.run_one() > 0) {
      }
      std::printf("count=%zu completed=%zu client_cpu=%.3f\n", count, many.completed, cpuSeconds());
      if (!many.firstFailure.empty()) std::fprintf(stderr, "%s\n", many.firstFailure.c_str());
      return many.completed == count ? 0 : 1;
    }
    const std::uint64_t bytes = number(args[1].c_str());
    BinaryFrames frames;
    auto done = [&](std::exception_ptr e, Result r) {
      fail(e);
      if (!e) print(r);
    };
    if (mode == "header") {
      asio::co_spawn(ioc, headerUpload(port, bytes, args[2], args[3], frames), done);
    } else if (mode == "slice") {
      asio::co_spawn(ioc, sliceUpload(port, bytes, args[2], args[3]), done);
    } else {
      if (args[3] != "eof" && args[3] != "close") return usage();
      asio::co_spawn(ioc, streamUpload(port, bytes, args[2], args[3], frames), done);
    }
    ioc.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_upload %s: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return status;
}
