// HTTP/2 sessions (nghttp2's session API) over TLS. One reader loop feeds nghttp2, one writer
// loop drains what nghttp2 wants to send, and every stream runs the handler in a coroutine of
// its own. After the handshake the session runs TLS itself (tls_channel.hpp) on the socket.
// Everything of one connection runs on its strand, so nghttp2 is never entered concurrently.
// Request bodies are flow-controlled by what the handler consumes; response bodies are buffered per
// stream up to a bound, beyond which Write waits.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <deque>

#include "platform/asio/continuation.hpp"
#include "platform/http/detail/deadline.hpp"
#include "platform/http/detail/server_impl.hpp"
#include "platform/http/detail/socket_write.hpp"
#include "platform/http/detail/tls_channel.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace tolvane::http {

namespace {

// Socket operations continue the session on the thread that runs it (continuation.hpp).
constexpr auto use = asio::as_tuple(asioext::continuation(asio::use_awaitable));
constexpr std::size_t kOutputHighWater = 256 * 1024;  // per stream, before Write waits
// The writer gathers frames up to this much (plus one frame) for one write.
constexpr std::size_t kSendChunk = 64 * 1024;
// DATA frames of this many bytes make, with their 9-byte headers, a full batch of exactly
// kSendChunk bytes (4 x 16,384), which seals into four full TLS records and no small fifth.
constexpr std::size_t kFramePayload = 16384 - 9;
constexpr int32_t kWindow = 1 << 20;

// A single-strand notification: waiters loop on their condition, notify wakes them all.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(use);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class Session;

struct Stream : std::enable_shared_from_this<Stream> {
  Stream(asio::any_io_executor ex, int32_t id) : id(id), bodySignal(ex), outputSignal(ex) {}
  int32_t id;
  Request request;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  bool started = false;

  // Request body received and not yet taken by the handler.
  std::deque<std::string> bodyChunks;
  bool bodyEnded = false;
  Signal bodySignal;

  // Response.
  int status = 0;
  Headers headers;
  bool submitted = false;
  std::string output;  // bytes waiting for nghttp2
  std::size_t outputOffset = 0;
  bool outputEnded = false;
  Signal outputSignal;

  bool closed = false;  // reset or closed by either side
};

class StreamBody;
class StreamWriter;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, TlsStream& stream,
          std::shared_ptr<ConnectionControl> control)
      : server_(std::move(server)),
        tls_(stream),
        control_(std::move(control)),
        writeSignal_(stream.get_executor()),
        idleDeadline_(beast::get_lowest_layer(stream).socket()),
        writeDeadline_(beast::get_lowest_layer(stream).socket()) {}

  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run();

  // Called by stream helpers (on the strand).
  void wake() { writeSignal_.notify(); }
  void consumed(int32_t id, std::size_t n) {
    if (session_ && n > 0) {
      nghttp2_session_consume(session_, id, n);
      wake();
    }
  }
  void submitResponse(Stream& s);
  void resume(Stream& s) {
    if (session_ && s.submitted && !s.closed) {
      nghttp2_session_resume_data(session_, s.id);
      wake();
    }
  }
  const ServerSettings& settings() const { return server_->settings; }

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t error, void* user);
  static ssize_t readOutput(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void* user);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
                      nghttp2_data_source* source, void* user);
  static ssize_t frameLength(nghttp2_session*, uint8_t type, int32_t id, int32_t sessionWindow,
                             int32_t streamWindow, uint32_t peerMaxFrame, void* user);

  std::shared_ptr<Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void startHandler(std::shared_ptr<Stream> s);
  asio::awaitable<void> writer();
  // Writes bytes to the socket: at once as far as it takes them, the rest under a deadline.
  asio::awaitable<bool> send(const std::string& bytes, std::chrono::nanoseconds timeout);
  // Decrypts what arrived and feeds it to nghttp2; false when the connection is over.
  bool takeInput(std::span<char> plain);
  void updateIdle() { control_->idle = streams_.empty(); }

  std::shared_ptr<Server::Impl> server_;
  TlsStream& tls_;
  std::shared_ptr<ConnectionControl> control_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  Signal writeSignal_;
  std::unique_ptr<TlsChannel> channel_;
  std::string out_;      // frames the writer seals next
  std::string sending_;  // sealed records being written
  Deadline idleDeadline_;
  Deadline writeDeadline_;
  bool done_ = false;
  bool writerDone_ = false;
  bool goawaySent_ = false;
  Endpoint remote_;
  Endpoint local_;
};

class StreamBody : public BodyReader {
 public:
  StreamBody(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<std::size_t> read(std::span<char> out) override {
    auto& s = *stream_;
    while (s.bodyChunks.empty() && !s.bodyEnded && !s.closed) co_await s.bodySignal.wait();
    if (s.bodyChunks.empty()) {
      if (s.bodyEnded) co_return 0;
      throw boost::system::system_error(asio::error::connection_reset);
    }
    std::size_t n = 0;
    while (n < out.size() && !s.bodyChunks.empty()) {
      auto& chunk = s.bodyChunks.front();
      std::size_t take = std::min(out.size() - n, chunk.size());
      std::memcpy(out.data() + n, chunk.data(), take);
      n += take;
      if (take == chunk.size()) {
        s.bodyChunks.pop_front();
      } else {
        chunk.erase(0, take);
      }
    }
    session_->consumed(s.id, n);
    co_return n;
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

bool noBody(int status, const std::string& method) {
  return method == "HEAD" || status / 100 == 1 || status == 204 || status == 304;
}

class StreamWriter : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  Headers& header() override { return stream_->headers; }
  void WriteHeader(int status) override {
    if (stream_->status == 0) stream_->status = status < 100 || status > 999 ? 500 : status;
  }
  bool headerWritten() const override { return stream_->status != 0; }

  asio::awaitable<void> Write(std::string_view data) override {
    auto& s = *stream_;
    WriteHeader(200);
    if (s.closed) throw boost::system::system_error(asio::error::connection_reset);
    if (noBody(s.status, s.request.method) || data.empty()) co_return;
    // What nghttp2 took is dropped once it outweighs what still waits: the buffer stays within
    // twice the high-water mark, and a byte is moved at most once more on average.
    if (s.outputOffset > 0 && s.outputOffset >= s.output.size() - s.outputOffset) {
      s.output.erase(0, s.outputOffset);
      s.outputOffset = 0;
    }
    s.output.append(data);
    if (!s.submitted) {
      session_->submitResponse(s);
    } else {
      session_->resume(s);
    }
    while (!s.closed && s.output.size() - s.outputOffset > kOutputHighWater) {
      co_await s.outputSignal.wait();
    }
    if (s.closed) throw boost::system::system_error(asio::error::connection_reset);
  }

  asio::awaitable<void> Flush() override {
    WriteHeader(200);
    if (!stream_->submitted && !stream_->closed) session_->submitResponse(*stream_);
    co_return;
  }

  // After the handler: end the body and wait until nghttp2 has taken it.
  asio::awaitable<void> finish() {
    auto& s = *stream_;
    WriteHeader(200);
    s.outputEnded = true;
    if (s.closed) co_return;
    if (!s.submitted) {
      session_->submitResponse(s);
    } else {
      session_->resume(s);
    }
  }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> stream_;
};

void Session::submitResponse(Stream& s) {
  if (s.submitted || s.closed || !session_) return;
  s.submitted = true;
  std::string status = std::to_string(s.status == 0 ? 200 : s.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", status);
  bool hasLength = false;
  for (const auto& [name, value] : s.headers.fields()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Connection-specific fields are not allowed in HTTP/2.
    if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive" ||
        lower == "upgrade" || lower == "proxy-connection") {
      continue;
    }
    if (lower == "content-length") hasLength = true;
    fields.emplace_back(std::move(lower), value);
  }
  if (!hasLength && s.outputEnded && !noBody(s.status, s.request.method)) {
    fields.emplace_back("content-length", std::to_string(s.output.size() - s.outputOffset));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                             reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Session::readOutput;
  bool bodyless = noBody(s.status, s.request.method);
  nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), bodyless ? nullptr : &provider);
  wake();
}

// Sizes the next DATA frame; sendData copies its bytes straight into the writer's buffer.
ssize_t Session::readOutput(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto& s = *static_cast<Stream*>(source->ptr);
  std::size_t available = s.output.size() - s.outputOffset;
  std::size_t n = std::min(length, available);
  if (s.outputEnded && n == available) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int Session::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
                      nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Session*>(user);
  // Full: nghttp2 offers the same frame again once the writer sent out_.
  if (self->out_.size() >= kSendChunk) return NGHTTP2_ERR_WOULDBLOCK;
  auto& s = *static_cast<Stream*>(source->ptr);
  // No padding is ever asked for (no select_padding callback), so a frame is header and data.
  (void)frame;
  self->out_.append(reinterpret_cast<const char*>(header), 9);
  self->out_.append(s.output, s.outputOffset, length);
  s.outputOffset += length;
  if (s.outputOffset == s.output.size()) {
    s.output.clear();
    s.outputOffset = 0;
  }
  if (s.output.size() - s.outputOffset <= kOutputHighWater) s.outputSignal.notify();
  return 0;
}

ssize_t Session::frameLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow,
                             int32_t streamWindow, uint32_t peerMaxFrame, void*) {
  const auto window = static_cast<std::size_t>(std::max(0, std::min(sessionWindow, streamWindow)));
  return static_cast<ssize_t>(std::max<std::size_t>(
      1, std::min({kFramePayload, static_cast<std::size_t>(peerMaxFrame), window})));
}

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(self->tls_.get_executor(), frame->hd.stream_id);
  s->request.remote = self->remote_;
  s->request.local = self->local_;
  s->request.tls = true;
  s->request.httpMajor = 2;
  s->request.httpMinor = 0;
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  self->updateIdle();
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find(frame->hd.stream_id);
  if (!s || s->started) return 0;
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > self->settings().maxHeaderSize) {
    s->headerTooLarge = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  auto& r = s->request;
  if (n == ":method") {
    r.method = v;
  } else if (n == ":path") {
    r.target = v;
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  } else if (n == ":authority") {
    r.host = v;
  } else if (!n.empty() && n.front() == ':') {
    // :scheme and others carry nothing a handler needs.
  } else {
    r.headers.add(n, v);
    if (n == "host" && r.host.empty()) r.host = v;
    if (n == "content-length") {
      r.contentLength = std::strtoull(std::string(v).c_str(), nullptr, 10);
    }
  }
  return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (endStream) s->bodyEnded = true;
    if (!s->started) {
      s->started = true;
      if (!s->request.headers.contains("host") && !s->request.host.empty()) {
        s->request.headers.set("Host", s->request.host);
      }
      self->startHandler(s);
    }
  } else if (frame->hd.type == NGHTTP2_DATA && endStream) {
    s->bodyEnded = true;
    s->bodySignal.notify();
  }
  return 0;
}

int Session::onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find(id);
  if (!s) {
    nghttp2_session_consume(self->session_, id, len);
    return 0;
  }
  s->bodyChunks.emplace_back(reinterpret_cast<const char*>(data), len);
  s->bodySignal.notify();
  return 0;
}

int Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find(id);
  if (!s) return 0;
  s->closed = true;
  s->bodySignal.notify();
  s->outputSignal.notify();
  // Closed before its handler finished: the client reset it. After the handler the notice
  // reaches nobody.
  s->request.clientGone->fire();
  self->streams_.erase(id);
  self->updateIdle();
  return 0;
}

void Session::startHandler(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto body = std::make_shared<StreamBody>(self, s);
  s->request.body = body;
  asio::co_spawn(
      tls_.get_executor(),
      [self, s]() -> asio::awaitable<void> {
        StreamWriter writer(self, s);
        if (s->headerTooLarge) {
          writer.header().set("Content-Type", "text/plain; charset=utf-8");
          writer.WriteHeader(431);
          co_await writer.Write("Request Header Fields Too Large");
          co_await writer.finish();
          co_return;
        }
        try {
          co_await self->server_->handler(s->request, writer);
        } catch (const boost::system::system_error&) {
          if (!s->closed && self->session_) {
            nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id,
                                      NGHTTP2_INTERNAL_ERROR);
            self->wake();
          }
          co_return;
        } catch (const std::exception&) {
          if (s->submitted) {
            // Part of the answer is out: a reset tells the client it is incomplete.
            if (!s->closed && self->session_) {
              nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, s->id,
                                        NGHTTP2_INTERNAL_ERROR);
              self->wake();
            }
            co_return;
          }
          writer.WriteHeader(500);
        }
        co_await writer.finish();
      },
      asio::detached);
}

asio::awaitable<void> Session::writer() {
  for (;;) {
    out_.clear();
    // DATA frames land in out_ through sendData, everything else comes back from mem_send.
    while (out_.size() < kSendChunk && session_) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        done_ = true;
        break;
      }
      // Nothing more for now, or sendData found out_ full.
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out_.empty() && channel_->seal(out_)) {
      done_ = true;
      break;
    }
    // Records to send: the frames just sealed, or what the reader's TLS layer had to answer.
    if (!channel_->pending().empty()) {
      sending_.clear();
      std::swap(sending_, channel_->pending());
      // (Not inside the condition: GCC 12 miscompiles co_await there.)
      const bool sent = co_await send(sending_, settings().writeTimeout);
      if (!sent) {
        done_ = true;
        break;
      }
      continue;
    }
    if (done_ || !session_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      break;
    }
    co_await writeSignal_.wait();
  }
  writerDone_ = true;
  // Unblock the reader, which may be waiting on the socket.
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls_).socket().cancel(ignored);
}

asio::awaitable<bool> Session::send(const std::string& bytes, std::chrono::nanoseconds timeout) {
  auto& socket = beast::get_lowest_layer(tls_).socket();
  boost::system::error_code ec;
  const std::size_t sent = writeNow(socket, asio::buffer(bytes), ec);
  if (ec) co_return false;
  ec = co_await writeRest(socket, writeDeadline_, timeout, asio::buffer(bytes), sent);
  co_return !ec;
}

bool Session::takeInput(std::span<char> plain) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = channel_->open(plain, ec);
    if (ec) return false;
    if (n == 0) break;
    const ssize_t consumed =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(plain.data()), n);
    if (consumed < 0) return false;
  }
  wake();
  return true;
}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(tls_).socket();
  remote_ = remoteEndpoint(socket);
  local_ = localEndpoint(socket);
  try {
    channel_ = std::make_unique<TlsChannel>(tls_.native_handle());
  } catch (const std::exception&) {
    co_return;
  }
  socket.non_blocking(true, ec);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Session::sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &Session::frameLength);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The handler's reads decide when the client may send more body.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) co_return;

  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::uint64_t>(settings().maxHeaderSize, 1u << 30))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 * kWindow);

  CancelScope cancel(*control_, [this] {
    // Shutdown of an idle connection: say goodbye and stop reading.
    if (session_ && !goawaySent_) {
      goawaySent_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wake();
    }
  });

  asio::co_spawn(tls_.get_executor(), writer(), asio::detached);

  std::array<char, 16384> buffer;  // ciphertext from the socket
  std::array<char, 16384> plain;   // what it decrypts to
  // The first frames may have come with the end of the handshake.
  if (!takeInput(plain)) done_ = true;
  while (!done_ && !writerDone_) {
    if (server_->draining && !goawaySent_) {
      goawaySent_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      wake();
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    auto idle =
        settings().idleTimeout.count() > 0 ? settings().idleTimeout : settings().readTimeout;
    if (streams_.empty()) {
      idleDeadline_.start(idle);
    } else {
      idleDeadline_.stop();
    }
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buffer), use);
    idleDeadline_.stop();
    if (readError) break;
    channel_->received(buffer.data(), n);
    if (!takeInput(plain)) break;
  }
  done_ = true;
  // Fail every open stream so their handlers end; then let the writer finish.
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->bodySignal.notify();
    s->outputSignal.notify();
    s->request.clientGone->fire();
  }
  wake();
  while (!writerDone_) {
    asio::steady_timer pause(tls_.get_executor(), std::chrono::milliseconds(1));
    co_await pause.async_wait(use);
  }
  nghttp2_session_del(session_);
  session_ = nullptr;
  streams_.clear();
  // Close TLS politely, as far as the socket still takes it.
  channel_->shutdown();
  if (socket.is_open() && !channel_->pending().empty()) {
    sending_.clear();
    std::swap(sending_, channel_->pending());
    co_await send(sending_, std::chrono::seconds(1));
  }
}

}  // namespace

asio::awaitable<void> runHttp2(std::shared_ptr<Server::Impl> server, TlsStream stream,
                               std::shared_ptr<ConnectionControl> control) {
  auto session = std::make_shared<Session>(std::move(server), stream, std::move(control));
  co_await session->run();
}

}  // namespace tolvane::http
