// HTTP/1.1 sessions over plain TCP or TLS: one request at a time, a streamed request body,
// and a response that is sized when the handler finishes early and chunked otherwise.
// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on
// the allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstring>

#include "platform/asio/continuation.hpp"
#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/server_impl.hpp"
#include "platform/http/detail/socket_write.hpp"
#include "platform/http/detail/tls_records.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace tolvane::http {

namespace {

// Socket operations continue the session on the thread that runs it (continuation.hpp).
constexpr auto use = asio::as_tuple(asioext::continuation(asio::use_awaitable));
// Bytes a handler may write before the header goes out without a known length.
constexpr std::size_t kSizedLimit = 4096;

template <class Stream>
void setExpiry(Stream& stream, std::chrono::nanoseconds timeout) {
  auto& lowest = beast::get_lowest_layer(stream);
  if (timeout.count() > 0) {
    lowest.expires_after(timeout);
  } else {
    lowest.expires_never();
  }
}

bool bodyAllowed(int status, const std::string& method) {
  if (method == "HEAD") return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// RFC 9110 token characters, for field names.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

void appendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, end);
}

// How a session's bytes leave. A plain socket takes what it can at once, without an
// asynchronous operation or a timer; over TLS the bytes are sealed into records here
// (tls_records.hpp) and leave the same way. What the socket does not take at once is written
// under the connection's write deadline.
template <class Stream>
class Output {
 public:
  Output(Stream& stream, std::chrono::nanoseconds timeout)
      : stream_(stream),
        socket_(beast::get_lowest_layer(stream).socket()),
        deadline(socket_),
        timeout_(timeout) {}

  // Writes what it can of the buffers to a plain socket at once, without waiting: the session
  // put the socket in non-blocking mode. Returns the bytes written; throws when the socket
  // failed. Over TLS it writes nothing.
  template <class Buffers>
  std::size_t writeNow(const Buffers& buffers) {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      return sendNow(buffers);
    } else {
      return 0;
    }
  }

  // Writes the rest of buffers of which writeNow wrote the first `sent` bytes.
  template <class Buffers>
  asio::awaitable<void> writeRest(const Buffers& buffers, std::size_t sent) {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      co_await sendRest(buffers, sent);
    } else {
      co_await writeAll(buffers);  // writeNow wrote nothing
    }
  }

  // Writes buffers in full.
  template <class Buffers>
  asio::awaitable<void> writeAll(const Buffers& buffers) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The engine is idle unless a body read is in flight; then it writes itself.
      if (!engineBusy) {
        if (!records_) records_ = std::make_unique<TlsRecords>(stream_.native_handle());
        cipher_.clear();
        // Pieces (a chunk's size line, its data and its end) are sealed together: one record
        // each would leave small records on the wire.
        std::string_view plain;
        if (std::next(asio::buffer_sequence_begin(buffers)) == asio::buffer_sequence_end(buffers)) {
          const asio::const_buffer only = *asio::buffer_sequence_begin(buffers);
          plain = std::string_view(static_cast<const char*>(only.data()), only.size());
        } else {
          plain_.clear();
          for (auto buffer : beast::buffers_range_ref(buffers)) {
            plain_.append(static_cast<const char*>(buffer.data()), buffer.size());
          }
          plain = plain_;
        }
        if (auto ec = records_->seal(plain, cipher_)) throw boost::system::system_error(ec);
        const auto sealed = asio::buffer(cipher_);
        co_await sendRest(sealed, sendNow(sealed));
        co_return;
      }
      beast::get_lowest_layer(stream_).expires_never();
      deadline.start(timeout_);
      auto [ec, n] = co_await asio::async_write(stream_, buffers, use);
      finish(ec);
    } else {
      co_await sendRest(buffers, sendNow(buffers));
    }
  }

  // Set while a read of the TLS stream is in flight: the engine must not be bypassed then.
  bool engineBusy = false;

 private:
  template <class Buffers>
  std::size_t sendNow(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t sent = http::writeNow(socket_, buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return sent;
  }

  template <class Buffers>
  asio::awaitable<void> sendRest(const Buffers& buffers, std::size_t sent) {
    const auto ec = co_await http::writeRest(socket_, deadline, timeout_, buffers, sent);
    if (ec) throw boost::system::system_error(ec);
  }

  void finish(boost::system::error_code ec) {
    deadline.stop();
    if (ec && deadline.expired()) ec = beast::error::timeout;
    if (ec) throw boost::system::system_error(ec);
  }

  Stream& stream_;
  asio::ip::tcp::socket& socket_;

 public:
  Deadline deadline;  // of the writes; after socket_, which it closes

 private:
  std::chrono::nanoseconds timeout_;
  std::unique_ptr<TlsRecords> records_;
  std::string plain_;   // the pieces of one write, gathered for sealing
  std::string cipher_;  // sealed records on their way out
};

template <class Stream>
class Http1Body : public BodyReader {
 public:
  Http1Body(Stream& stream, beast::flat_buffer& buffer,
            bhttp::request_parser<bhttp::buffer_body>& parser, const ServerSettings& settings,
            Deadline& readDeadline, Output<Stream>& output, bool expectContinue)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        settings_(settings),
        readDeadline_(readDeadline),
        output_(output),
        expectContinue_(expectContinue) {}

  asio::awaitable<std::size_t> read(std::span<char> out) override {
    if (parser_.is_done() || out.empty()) co_return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await output_.writeAll(asio::buffer(kContinue));
    }
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    beast::get_lowest_layer(stream_).expires_never();
    readDeadline_.start(settings_.readTimeout);
    output_.engineBusy = true;
    auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, use);
    output_.engineBusy = false;
    readDeadline_.stop();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && readDeadline_.expired()) ec = beast::error::timeout;
    if (ec) throw boost::system::system_error(ec);
    co_return out.size() - body.size;
  }

  bool done() const { return parser_.is_done(); }
  bool atEnd() const override { return parser_.is_done(); }

 private:
  Stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  const ServerSettings& settings_;
  Deadline& readDeadline_;
  Output<Stream>& output_;
  bool expectContinue_;
};

template <class Stream>
class Http1Writer : public ResponseWriter {
 public:
  Http1Writer(Stream& stream, const ServerSettings& settings, Output<Stream>& output,
              std::string method, bool keepAlive)
      : stream_(stream),
        settings_(settings),
        output_(output),
        method_(std::move(method)),
        keepAlive_(keepAlive) {
    headers_.reserve(8);
  }

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status < 100 || status > 999 ? 500 : status;
  }
  bool headerWritten() const override { return status_ != 0; }

  asio::awaitable<void> Write(std::string_view data) override {
    WriteHeader(200);
    if (!bodyAllowed(status_, method_)) co_return;
    if (!sent_ && pending_.size() + data.size() <= kSizedLimit) {
      pending_.append(data);
      co_return;
    }
    if (!sent_) co_await sendHeader(false);
    co_await writeBody(data);
  }

  asio::awaitable<void> Flush() override {
    WriteHeader(200);
    if (!sent_) co_await sendHeader(false);
  }

  bool canSplice() const override {
    if (!std::is_same_v<Stream, TcpStream> || status_ == 0 || !bodyAllowed(status_, method_)) {
      return false;
    }
    return sent_ ? !chunked_ : headers_.contains("Content-Length");
  }

  asio::awaitable<std::size_t> Splice(io::SpliceSource& source, std::size_t max) override {
    if constexpr (!std::is_same_v<Stream, TcpStream>) {
      throw std::logic_error("a TLS response cannot splice");
    } else {
      if (!canSplice()) throw std::logic_error("this response cannot splice");
      if (!sent_) co_await sendHeader(false);
      auto& socket = beast::get_lowest_layer(stream_).socket();
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = source.spliceTo(socket.native_handle(), max, ec);
        if (!ec) {
          written_ += n;
          co_return n;
        }
        if (ec != asio::error::would_block) throw boost::system::system_error(ec);
        // Nothing in the source: wait for it; otherwise the socket is full.
        if (source.available() == 0) {
          co_await source.waitReadable();
          continue;
        }
        output_.deadline.start(settings_.writeTimeout);
        auto [waitError] = co_await socket.async_wait(asio::socket_base::wait_write, use);
        output_.deadline.stop();
        if (waitError && output_.deadline.expired()) waitError = beast::error::timeout;
        if (waitError) throw boost::system::system_error(waitError);
      }
    }
  }

  // Completes the response after the handler returned, as far as the socket takes it at once.
  // Returns false when finishRest must send the remainder.
  bool finishNow() {
    WriteHeader(200);
    if (!sent_) {
      prepareHeader(true);
      sent_ = true;
      if (chunked_) tail_ += "0\r\n\r\n";
    } else if (chunked_) {
      tail_ = "0\r\n\r\n";
    }
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(tail_)};
    tailSent_ = output_.writeNow(parts);
    return tailSent_ == asio::buffer_size(parts);
  }
  asio::awaitable<void> finishRest() {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(tail_)};
    co_await output_.writeRest(parts, tailSent_);
  }

  bool keepAlive() const { return keepAlive_; }
  bool sent() const { return sent_; }
  // Set when the handler left more body unread than we are willing to drain.
  void closeAfter() { keepAlive_ = false; }

 private:
  // The status line and fields go into head_, what the handler has buffered into tail_; both
  // leave in one write: a small answer costs one system call.
  void prepareHeader(bool complete) {
    bool allowed = bodyAllowed(status_, method_);
    std::string& head = head_;
    head.clear();
    head.reserve(256);
    head += "HTTP/1.1 ";
    appendNumber(head, static_cast<unsigned>(status_));
    head += ' ';
    head += bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
    head += "\r\n";
    bool lengthKnown = false;
    for (const auto& [name, value] : headers_.fields()) {
      // Framing is ours to decide; names that are not tokens cannot be sent.
      if (!isToken(name) || beast::iequals(name, "transfer-encoding")) continue;
      head += name;
      head += ": ";
      appendFieldValue(head, value);
      head += "\r\n";
      if (beast::iequals(name, "content-length")) {
        lengthKnown = true;
        // A handler that declared its length but writes less makes the connection unusable.
        if (allowed) declared_ = std::strtoull(value.c_str(), nullptr, 10);
      }
    }
    if (allowed && !lengthKnown) {
      if (complete) {
        head += "Content-Length: ";
        appendNumber(head, pending_.size());
        head += "\r\n";
      } else {
        head += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
      }
    }
    if (!keepAlive_) head += "Connection: close\r\n";
    head += "\r\n";
    tail_ = std::move(pending_);
    pending_.clear();
    written_ += tail_.size();
    if (chunked_ && !tail_.empty()) {
      appendNumber(head, tail_.size(), 16);
      head += "\r\n";
      tail_ += "\r\n";
    }
  }

  asio::awaitable<void> sendHeader(bool complete) {
    prepareHeader(complete);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(tail_)};
    co_await output_.writeAll(parts);
    sent_ = true;
    head_.clear();
    tail_.clear();
  }

  static bool isToken(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
      if (!kTokenChars[c]) return false;
    }
    return true;
  }

  // Line breaks and NULs in a value would split the header; they become blanks.
  static void appendFieldValue(std::string& out, std::string_view value) {
    std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
      char c = out[i];
      if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
    }
  }

  asio::awaitable<void> writeBody(std::string_view data) {
    if (data.empty()) co_return;
    written_ += data.size();
    if (chunked_) {
      char size[24];
      int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(size, static_cast<std::size_t>(len)),
                                              asio::buffer(data), asio::buffer("\r\n", 2)};
      co_await output_.writeAll(parts);
      co_return;
    }
    co_await output_.writeAll(asio::const_buffer(data.data(), data.size()));
  }

 public:
  bool shortOfDeclared() const { return declared_ && written_ < *declared_; }

 private:
  Stream& stream_;
  const ServerSettings& settings_;
  Output<Stream>& output_;
  std::string method_;
  bool keepAlive_;
  Headers headers_;
  int status_ = 0;
  bool sent_ = false;
  bool chunked_ = false;
  std::string pending_;
  std::string head_;          // the header being sent, or empty
  std::string tail_;          // body bytes sent with it, or the last chunk
  std::size_t tailSent_ = 0;  // of head_ and tail_ by finishNow
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_;
};

// A WebSocket over the session's stream; it lives inside the handler that accepted it.
template <class Stream>
class Http1WebSocket : public WebSocket {
 public:
  explicit Http1WebSocket(Stream& stream) : ws_(stream), timer_(stream.get_executor()) {
    ws_.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  }

  asio::awaitable<void> accept(const bhttp::request<bhttp::buffer_body>& request) {
    beast::get_lowest_layer(ws_).expires_never();
    auto [ec] = co_await ws_.async_accept(request, use);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<WebSocketMessage> read() override {
    armDeadline();
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, use);
    timer_.cancel();
    if (ec) throw boost::system::system_error(ec);
    co_return WebSocketMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<WebSocketPart> readSome(std::span<char> buffer) override {
    armDeadline();
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use);
    timer_.cancel();
    if (ec) throw boost::system::system_error(ec);
    co_return WebSocketPart{ws_.got_binary(), n, ws_.is_message_done()};
  }

  asio::awaitable<void> writeText(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> writeBinary(std::string_view data) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use);
    if (ec) throw boost::system::system_error(ec);
  }

  asio::awaitable<void> close(std::uint16_t code, std::string_view reason) override {
    if (!ws_.is_open()) co_return;
    beast::websocket::close_reason why(static_cast<beast::websocket::close_code>(code),
                                       beast::string_view(reason.data(), reason.size()));
    co_await ws_.async_close(why, use);
  }

  void setReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
  }
  void setReadLimit(std::size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  // A read that has not ended by the deadline ends reading for good.
  void armDeadline() {
    if (deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() >= deadline_) {
      shutdownReceive();
      throw boost::system::system_error(beast::error::timeout);
    }
    timer_.expires_at(deadline_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) shutdownReceive();
    });
  }

  // A passed deadline ends reading for good; writes may still go out.
  void shutdownReceive() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_receive,
                                                   ignored);
  }

  beast::websocket::stream<Stream&> ws_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

template <class Stream>
asio::awaitable<void> sendPlainError(Stream& stream, const ServerSettings& settings,
                                     unsigned status, std::string_view body) {
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
  setExpiry(stream, settings.writeTimeout);
  co_await asio::async_write(stream, asio::buffer(response), use);
}

// The parser keeps a field line in 16 bits and throws past that, outside of any coroutine; lines
// that long are refused here, before the parser sees them.
constexpr std::size_t kMaxFieldLine = 65535;

enum class HeaderCheck { needMore, ok, lineTooLong };

// Finds the end of the header block in what was received so far and checks the field lines,
// resuming where the previous call stopped.
class HeaderScanner {
 public:
  // ok: the header block is complete, or the data is past the size limit and the parser will
  // answer with its own header-limit error.
  HeaderCheck scan(std::string_view data, std::size_t limit) {
    while (scanned_ < data.size()) {
      const void* found = std::memchr(data.data() + scanned_, '\n', data.size() - scanned_);
      if (!found) {
        scanned_ = data.size();
        break;
      }
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data.data());
      scanned_ = end + 1;
      std::size_t length = end - lineStart_;
      if (length > kMaxFieldLine) return HeaderCheck::lineTooLong;
      // An empty line (after any leading ones) ends the header block.
      if (length == 0 || (length == 1 && data[lineStart_] == '\r')) {
        if (lineStart_ > 0) return HeaderCheck::ok;
      }
      lineStart_ = end + 1;
    }
    if (data.size() - lineStart_ > kMaxFieldLine) return HeaderCheck::lineTooLong;
    if (data.size() > limit) return HeaderCheck::ok;
    return HeaderCheck::needMore;
  }

 private:
  std::size_t scanned_ = 0;  // bytes whose line ends were already checked
  std::size_t lineStart_ = 0;
};

// Parses the header that the session buffered, without reading. need_more: the header
// block was cut off at the size limit and readRestOfHeader takes over.
boost::system::error_code parseBufferedHeader(beast::flat_buffer& buffer,
                                              bhttp::request_parser<bhttp::buffer_body>& parser) {
  boost::system::error_code ec;
  while (buffer.size() > 0 && !parser.is_header_done()) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) return ec;
  }
  if (!parser.is_header_done()) return bhttp::error::need_more;
  return ec;
}

// Reads and parses the rest of a header, under the same deadline.
template <class Stream>
asio::awaitable<boost::system::error_code> readRestOfHeader(
    Stream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
    const Deadline& deadline) {
  if constexpr (std::is_same_v<Stream, TcpStream>) {
    auto& lowest = beast::get_lowest_layer(stream);
    if (deadline.deadline() == asio::steady_timer::time_point::max()) {
      lowest.expires_never();
    } else {
      lowest.expires_at(deadline.deadline());
    }
  }  // a TLS stream still has the expiry set for the whole header
  auto [readError, n] = co_await bhttp::async_read_header(stream, buffer, parser, use);
  co_return readError;
}

template <class Stream>
asio::awaitable<void> gracefulClose(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
    co_await stream.async_shutdown(use);
  } else {
    boost::system::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
}

// Splits the target into the escaped path and the query.
void splitTarget(Request& request) {
  const auto& target = request.target;
  auto q = target.find('?');
  request.path = target.substr(0, q);
  request.rawQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
  // Absolute-form targets ("http://host/path") carry the path after the authority.
  if (request.path.rfind("http://", 0) == 0 || request.path.rfind("https://", 0) == 0) {
    auto slash = request.path.find('/', request.path.find("//") + 2);
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
}

// Waits until the idle socket turns readable: a peek of nothing (the client closed) or a failure
// fires the notice; bytes (a pipelined request, or TLS records we cannot read here) end the watch.
// The returned flag is cleared, and the wait cancelled, when the request's handler ends.
// (A wait, not an asynchronous peek: a peek that meets the end of the stream would leave the
// reactor believing the socket drained, and the session's next read would wait for an event
// that has come and gone.)
std::shared_ptr<bool> watchForHangUp(asio::ip::tcp::socket& socket,
                                     std::shared_ptr<ClientGone> gone) {
  auto watching = std::make_shared<bool>(true);
  socket.async_wait(
      asio::ip::tcp::socket::wait_read, [&socket, gone, watching](boost::system::error_code ec) {
        if (!*watching) return;
        *watching = false;
        if (ec) {
          gone->fire();
          return;
        }
        char c;
        const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          gone->fire();
        }
      });
  return watching;
}

// A request's hang-up watch, started when its handler first asks (ClientGone's watcher). A
// client that is gone already is found at once, by the same peek; otherwise watchForHangUp
// waits for it.
struct HangUpWatcher {
  asio::ip::tcp::socket& socket;
  std::shared_ptr<ClientGone> gone;
  std::shared_ptr<bool> watching;  // while the wait is pending

  static void start(void* context) {
    auto& self = *static_cast<HangUpWatcher*>(context);
    char c;
    const ssize_t n = ::recv(self.socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self.gone->fire();
      return;
    }
    self.watching = watchForHangUp(self.socket, self.gone);
  }

  // When the handler ends.
  void stop() {
    gone->setWatcher(nullptr, nullptr);
    if (!watching || !*watching) return;
    *watching = false;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
};

template <class Stream>
asio::awaitable<void> session(std::shared_ptr<Server::Impl> server, Stream stream,
                              std::shared_ptr<ConnectionControl> control) {
  const auto& settings = server->settings;
  CancelScope cancel(*control, [&stream] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().cancel(ignored);
  });
  auto& socket = beast::get_lowest_layer(stream).socket();
  boost::system::error_code ec;
  const Endpoint remote = remoteEndpoint(socket);
  const Endpoint local = localEndpoint(socket);
  // Bytes are written straight to the socket when it takes them at once (Output).
  socket.non_blocking(true, ec);
  beast::flat_buffer buffer;
  Deadline headerDeadline(socket);  // and the body's reads
  Output<Stream> output(stream, settings.writeTimeout);
  bool first = true;

  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(
        settings.maxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(boost::none);

    control->idle = true;
    if (server->draining) break;
    auto wait =
        first || settings.idleTimeout.count() == 0 ? settings.readTimeout : settings.idleTimeout;
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      headerDeadline.start(wait);
    } else {
      setExpiry(stream, wait);
    }
    first = false;
    // Buffers until the end of the header block (or the size limit), checking the field lines;
    // a pipelined request may be there already. A plain stream is read on its socket directly,
    // under the header deadline instead of the stream's per-operation timer.
    HeaderScanner scanner;
    auto received = [&buffer] {
      return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    HeaderCheck check = scanner.scan(received(), settings.maxHeaderSize);
    boost::system::error_code bufferError;
    while (check == HeaderCheck::needMore) {
      std::size_t n = 0;
      if constexpr (std::is_same_v<Stream, TcpStream>) {
        std::tie(bufferError, n) = co_await socket.async_read_some(buffer.prepare(16384), use);
        if (bufferError && headerDeadline.expired()) bufferError = beast::error::timeout;
      } else {
        std::tie(bufferError, n) = co_await stream.async_read_some(buffer.prepare(16384), use);
      }
      if (bufferError) break;
      buffer.commit(n);
      check = scanner.scan(received(), settings.maxHeaderSize);
    }
    control->idle = false;
    if (check == HeaderCheck::lineTooLong) {
      headerDeadline.stop();
      co_await sendPlainError(stream, settings, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (bufferError) break;
    auto readError = parseBufferedHeader(buffer, parser);
    if (readError == bhttp::error::need_more) {
      readError = co_await readRestOfHeader(stream, buffer, parser, headerDeadline);
    }
    headerDeadline.stop();
    if (readError) {
      if (readError == bhttp::error::header_limit) {
        co_await sendPlainError(stream, settings, 431, "431 Request Header Fields Too Large");
      } else if (readError.category() ==
                     bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 readError != bhttp::error::end_of_stream &&
                 readError != bhttp::error::partial_message) {
        co_await sendPlainError(stream, settings, 400, "400 Bad Request");
      }
      break;
    }

    auto& head = parser.get();
    if (head.version() == 11 && head.find(bhttp::field::host) == head.end()) {
      co_await sendPlainError(stream, settings, 400,
                              "400 Bad Request: missing required Host header");
      break;
    }
    Request request;
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    splitTarget(request);
    for (const auto& field : head) {
      request.headers.add(field.name_string(), field.value());
    }
    request.host = request.headers.get("Host").value_or("");
    if (auto length = parser.content_length()) request.contentLength = *length;
    request.remote = remote;
    request.local = local;
    request.tls = std::is_same_v<Stream, TlsStream>;
    request.httpMajor = static_cast<int>(head.version() / 10);
    request.httpMinor = static_cast<int>(head.version() % 10);
    bool expectContinue = false;
    if (auto expect = request.headers.get("Expect")) {
      expectContinue = beast::iequals(*expect, "100-continue");
    }
    auto body = std::make_shared<Http1Body<Stream>>(stream, buffer, parser, settings,
                                                    headerDeadline, output, expectContinue);
    request.body = body;
    bool keepAlive = settings.keepAlive && head.keep_alive() && !server->draining;
    Http1Writer<Stream> writer(stream, settings, output, request.method, keepAlive);
    bool upgraded = false;
    const bool upgrade = beast::websocket::is_upgrade(head);
    if (upgrade) {
      request.acceptWebSocket = [&]() -> asio::awaitable<std::unique_ptr<WebSocket>> {
        if (upgraded || writer.sent()) {
          throw std::logic_error("the connection was already answered or taken over");
        }
        upgraded = true;
        control->upgraded = true;
        auto ws = std::make_unique<Http1WebSocket<Stream>>(stream);
        co_await ws->accept(parser.get());
        co_return ws;
      };
    }

    // A request without a body leaves the socket idle while its answer is made; watch it so a
    // client that hangs up is noticed even when the answer has nothing to write yet. The watch
    // starts when the handler first asks for it.
    HangUpWatcher hangUp{socket, request.clientGone, nullptr};
    if (parser.is_done() && !upgrade) {
      request.clientGone->setWatcher(&HangUpWatcher::start, &hangUp);
    }
    struct StopWatching {
      HangUpWatcher& hangUp;
      ~StopWatching() { hangUp.stop(); }
    } stopWatching{hangUp};
    try {
      co_await server->handler(request, writer);
    } catch (const boost::system::system_error&) {
      // The client went away or the body could not be read: the connection is unusable.
      co_return;
    } catch (const std::exception&) {
      if (writer.sent() || upgraded) co_return;
      writer.WriteHeader(500);
    }
    // A WebSocket ends with its handler, and the connection with it.
    if (upgraded) co_return;
    if (writer.shortOfDeclared()) co_return;
    // Unread body left over: drain a little to keep the connection, otherwise close it.
    if (!body->done()) {
      char sink[16384];
      std::size_t drained = 0;
      try {
        while (!body->done() && drained < 256 * 1024) {
          drained += co_await body->read(std::span<char>(sink, sizeof sink));
        }
      } catch (const boost::system::system_error&) {
        writer.closeAfter();
      }
      if (!body->done()) writer.closeAfter();
    }
    try {
      if (!writer.finishNow()) co_await writer.finishRest();
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!writer.keepAlive() || server->draining) break;
  }
  co_await gracefulClose(stream);
}

}  // namespace

asio::awaitable<void> runHttp1(std::shared_ptr<Server::Impl> server, TcpStream stream,
                               std::shared_ptr<ConnectionControl> control) {
  return session(std::move(server), std::move(stream), std::move(control));
}

asio::awaitable<void> runHttp1(std::shared_ptr<Server::Impl> server, TlsStream stream,
                               std::shared_ptr<ConnectionControl> control) {
  return session(std::move(server), std::move(stream), std::move(control));
}

}  // namespace tolvane::http
