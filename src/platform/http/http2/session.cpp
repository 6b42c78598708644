// GCC 12 misreads Asio's recycling allocator of coroutine frames (aligned new, then free on
// the allocation-failure path of the inlined ramp) as a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "platform/http/http2/session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "platform/http/detail/connection_log.hpp"
#include "platform/http/detail/target.hpp"
#include "platform/http/http2/stream.hpp"

namespace asio = boost::asio;

namespace tolvane::http::http2 {

namespace {

// collect() gathers frames up to this much (plus one frame) for one write.
constexpr std::size_t kSendChunk = 64 * 1024;
// DATA frames of this many bytes make, with their 9-byte headers, a full batch of exactly
// kSendChunk bytes (4 x 16,384), which seals into four full TLS records and no small fifth.
constexpr std::size_t kFramePayload = 16384 - 9;
// Receive window of a single stream, 1,048,576 bytes. The constructor makes the connection's
// window 16 times this.
constexpr int32_t kWindow = 1 << 20;

// Lets unique_ptr free the nghttp2 objects on every way out of the constructor, its throws
// included.
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

// A callback must not let an exception into nghttp2's C frames: a failure of ours (memory, or a
// handler's hang-up callback that throws) ends the connection through nghttp2 instead.
template <class Result, class F>
Result guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    // nghttp2_session_mem_recv or mem_send then returns a negative code, which receive() and
    // collect() turn into false, and Connection stops its loops.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

void Session::SessionDeleter::operator()(nghttp2_session* session) const {
  nghttp2_session_del(session);
}

// Static functions, because nghttp2 takes plain C function pointers. The user argument is the
// Session that the constructor passes to nghttp2_session_server_new2. They run only inside calls
// into nghttp2: requests arrive through receive(), while readOutput, sendData and frameLength run
// under collect().
struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

  // Only a HEADERS frame that opens a request makes a Stream. Trailers come as HEADERS of another
  // category and must not replace the entry that is already there.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded<int>([&] {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self(user).beginStream(frame->hd.stream_id);
      }
      return 0;
    });
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return guarded<int>([&] {
      auto& session = self(user);
      auto s = session.find(frame->hd.stream_id);
      // Once the handler has been started the request's fields stay as they are, so trailers are
      // dropped here.
      if (!s || s->started) return 0;
      // Counts as HTTP/2 defines the header list size, with 32 bytes on top of each field: "host"
      // with an 11-byte value counts 4 + 11 + 32 = 47.
      s->headerBytes += namelen + valuelen + 32;
      if (s->headerBytes > session.maxHeaderSize_) {
        // Returning 0 keeps the connection and its other streams going; startHandler() answers
        // this one with 431. The field that crosses the limit is not stored.
        s->headerTooLarge = true;
        return 0;
      }
      session.addField(*s, std::string_view(reinterpret_cast<const char*>(name), namelen),
                       std::string_view(reinterpret_cast<const char*>(value), valuelen));
      return 0;
    });
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded<int>([&] {
      auto& session = self(user);
      // Connection-level frames such as SETTINGS carry stream id 0, for which beginStream() never
      // made an entry.
      auto s = session.find(frame->hd.stream_id);
      if (!s) return 0;
      bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // Set before startHandler(), so that the handler of a request without a body finds the end
        // already marked.
        if (endStream) s->bodyEnded = true;
        if (!s->started) {
          s->started = true;
          // Clients may send :authority instead of a Host field; handlers that look for Host find
          // it either way.
          if (!s->request.headers.contains("host") && !s->request.host.empty()) {
            s->request.headers.set("Host", s->request.host);
          }
          session.startHandler(s);
        }
      } else if (frame->hd.type == NGHTTP2_DATA && endStream) {
        s->bodyEnded = true;
        s->bodySignal.notify();
      }
      return 0;
    });
  }

  // Queues body bytes for the handler without opening the window again. That happens in
  // consumed(), so a slow handler holds back its client instead of filling memory beyond the
  // window.
  static int onDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    return guarded<int>([&] {
      auto s = self(user).find(id);
      if (!s) {
        // Nobody reads it: open the window for it at once.
        return nghttp2_session_consume(ng, id, len) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      s->bodyChunks.emplace_back(reinterpret_cast<const char*>(data), len);
      s->bodySignal.notify();
      return 0;
    });
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    return guarded<int>([&] {
      self(user).closeStream(id);
      return 0;
    });
  }

  // Sizes the next DATA frame; sendData copies its bytes straight into the frames collected.
  static ssize_t readOutput(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    // The raw pointer comes from submitResponse(). It stays valid because streams_ owns the Stream
    // until nghttp2 has closed it or, in end(), has itself been deleted.
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t available = s.output.size() - s.outputOffset;
    std::size_t n = std::min(length, available);
    // With 20,000 bytes waiting and a length of 16,375, the first call returns 16,375 without the
    // end flag; the second returns 3,625, with the flag if the output has ended. An ended, empty
    // output gives a zero-length frame that carries only the end flag.
    if (s.outputEnded && n == available) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // nghttp2 then leaves this stream alone until resume() is called for it, so whoever adds
      // output or ends it has to resume the stream.
      return NGHTTP2_ERR_DEFERRED;
    }
    // Makes nghttp2 call sendData for the payload. An empty frame does without it and comes back
    // from mem_send like any other frame.
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
                      nghttp2_data_source* source, void* user) {
    return guarded<int>([&] {
      // Set only while collect() runs, which is where nghttp2 calls this function.
      auto& out = *self(user).out_;
      // Full: nghttp2 offers the same frame again once the connection sent what was collected.
      if (out.size() >= kSendChunk) return static_cast<int>(NGHTTP2_ERR_WOULDBLOCK);
      auto& s = *static_cast<Stream*>(source->ptr);
      // No padding is ever asked for (no select_padding callback), so a frame is header and data.
      (void)frame;
      out.append(reinterpret_cast<const char*>(header), 9);
      out.append(s.output, s.outputOffset, length);
      s.outputOffset += length;
      self(user).outputLeft(length);
      // Starting again at offset 0 keeps a long answer from growing the string by bytes that were
      // already sent.
      if (s.outputOffset == s.output.size()) {
        s.output.clear();
        s.outputOffset = 0;
      }
      // Tells a producer waiting on outputSignal that the backlog is back at or below the
      // high-water mark.
      if (s.output.size() - s.outputOffset <= kOutputHighWater) s.outputSignal.notify();
      return 0;
    });
  }

  // Picks the payload limit of a DATA frame. Windows can be negative after the peer lowers its
  // initial window, so they are raised to 0 before the cast to an unsigned type. nghttp2 needs at
  // least 1 as the answer. Windows of 1,000,000 and 65,535 with a peer maximum of 16,384 give
  // 16,375; a stream window of 100 gives 100.
  static ssize_t frameLength(nghttp2_session*, uint8_t, int32_t, int32_t sessionWindow,
                             int32_t streamWindow, uint32_t peerMaxFrame, void*) {
    const auto window =
        static_cast<std::size_t>(std::max(0, std::min(sessionWindow, streamWindow)));
    return static_cast<ssize_t>(std::max<std::size_t>(
        1, std::min({kFramePayload, static_cast<std::size_t>(peerMaxFrame), window})));
  }
};

Session::Session(asio::any_io_executor executor, std::uint64_t maxHeaderSize,
                 std::shared_ptr<const Handler> handler, Endpoint remote, Endpoint local,
                 AnswerObserver answered)
    : executor_(std::move(executor)),
      maxHeaderSize_(maxHeaderSize),
      handler_(std::move(handler)),
      answered_(answered),
      remote_(std::move(remote)),
      local_(std::move(local)),
      outputTaken_(executor_) {
  nghttp2_session_callbacks* rawCallbacks = nullptr;
  if (nghttp2_session_callbacks_new(&rawCallbacks) != 0) throw std::bad_alloc();
  const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(rawCallbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          &Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            &Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                         &Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(callbacks.get(), &Callbacks::sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks.get(),
                                                                 &Callbacks::frameLength);
  nghttp2_option* rawOption = nullptr;
  if (nghttp2_option_new(&rawOption) != 0) throw std::bad_alloc();
  const std::unique_ptr<nghttp2_option, OptionDeleter> option(rawOption);
  // The handler's reads decide when the client may send more body.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_option_set_max_send_header_block_length(option.get(), 1 << 20);
  nghttp2_session* raw = nullptr;
  // nghttp2 copies the callbacks and options, so both may be freed when the constructor returns.
  // It keeps the this pointer, so the Session must not move.
  if (nghttp2_session_server_new2(&raw, callbacks.get(), this, option.get()) != 0) {
    throw std::bad_alloc();
  }
  session_.reset(raw);

  // The setting has 32 bits while maxHeaderSize_ has 64: a limit of 4 GiB would be cut to 0 by the
  // cast, so the announced value stops at 1,073,741,824. This only informs the client; onHeader
  // enforces the limit.
  nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::uint64_t>(maxHeaderSize_, 1u << 30))},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream id 0 means the whole connection, which the initial window setting above does not cover.
  // At 16,777,216 bytes it lets 16 streams fill their own windows before they hold each other up.
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, 16 * kWindow);
}

Session::~Session() = default;

// Feeds decrypted bytes to nghttp2, which runs the callbacks before this returns. False means the
// connection cannot go on: end() was called, or nghttp2 reported a fatal error.
bool Session::receive(std::span<const char> bytes) {
  if (!session_) return false;
  const ssize_t consumed = nghttp2_session_mem_recv(
      session_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return consumed >= 0;
}

// Replaces the contents of out with the next batch of frames. An empty result with true means
// there is nothing to send for now. On false, out may still hold frames gathered before the error.
bool Session::collect(std::string& out) {
  out.clear();
  // sendData appends through this pointer. It is cleared before returning, since the string
  // belongs to the caller.
  out_ = &out;
  bool ok = true;
  // DATA frames land in out through sendData, everything else comes back from mem_send.
  while (out.size() < kSendChunk && session_) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) {
      ok = false;
      break;
    }
    // Nothing more for now, or sendData found out full.
    if (n == 0) break;
    // Order on the wire is kept: DATA frames that sendData appended during the call come before
    // the frame it returns. The bytes must be copied now, as data is valid only until the next
    // mem_send.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  out_ = nullptr;
  return ok;
}

// False once nghttp2 neither expects nor has anything more, for instance after a GOAWAY when the
// last stream is done. Connection's loops end on it.
bool Session::wantsIo() const {
  return session_ &&
         (nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get()));
}

// Lets requests already accepted finish, while the client learns to open no further streams here.
void Session::goAway() {
  sendGoAway(false);
}

void Session::terminate() {
  sendGoAway(true);
}

void Session::sendGoAway(bool terminate) {
  // While the server drains, the reader loop calls goAway() on every pass; the flag keeps that to
  // one GOAWAY frame.
  if (!session_ || goAwaySent_) return;
  goAwaySent_ = true;
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  if (terminate) nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
  wake();
}

// Wakes the handlers so that they can end. Entries stay in streams_, because nghttp2 still points
// to the Streams; end() removes them.
void Session::closeStreams() {
  for (auto& [id, s] : streams_) {
    dropOutput(*s);
    s->close();
    s->request.clientGone->fire();
  }
}

void Session::dropOutput(Stream& s) {
  // Must come before the string is emptied: with 50,000 bytes of output and an offset of 16,375,
  // the 33,625 unsent bytes are accounted for here.
  outputLeft(s.output.size() - s.outputOffset);
  s.output = std::string();
  s.outputOffset = 0;
}

// Cuts the session off from its connection. Handlers may still hold the Session, but their later
// calls find session_ null and do nothing. Connection::run calls this itself and again through its
// Detach guard, so repeated calls must stay harmless.
void Session::end() {
  wake_ = nullptr;
  // nghttp2 goes before the streams, since it holds raw pointers to them.
  session_.reset();
  streams_.clear();
}

// Reports n body bytes as read, which lets nghttp2 open the stream's and the connection's windows
// again. The wake makes the writer send any WINDOW_UPDATE that results.
void Session::consumed(std::int32_t id, std::size_t n) {
  if (session_ && n > 0) {
    nghttp2_session_consume(session_.get(), id, n);
    wake();
  }
}

// Undoes the deferral from readOutput. Before submitResponse() nghttp2 has no data source for the
// stream, so there is nothing to resume. If the stream was not deferred, nghttp2 returns an error,
// which is ignored.
void Session::resume(Stream& s) {
  if (session_ && s.submitted && !s.closed) {
    nghttp2_session_resume_data(session_.get(), s.id);
    wake();
  }
}

// Hands status, fields and data source to nghttp2, at most once per stream. The frames go out
// later, when the writer collects them.
void Session::submitResponse(Stream& s) {
  if (s.submitted || s.closed || !session_) return;
  s.submitted = true;
  std::string status = std::to_string(s.status == 0 ? 200 : s.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", status);
  bool hasLength = false;
  for (const auto& [name, value] : s.headers.fields()) {
    // HTTP/2 requires lowercase field names, and the comparisons below rely on it.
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
  // If the output ended before the headers were submitted, all of the body is waiting and its
  // length is known: 31 waiting bytes give content-length 31. Otherwise the end flag on the last
  // DATA frame marks the end.
  if (!hasLength && s.outputEnded && !noBody(s.status, s.request.method)) {
    fields.emplace_back("content-length", std::to_string(s.output.size() - s.outputOffset));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // The entries point into the strings of fields, so fields must not change from here on. nghttp2
  // copies names and values during the submit call, after which these locals may go.
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                             reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = &Callbacks::readOutput;
  bool bodyless = noBody(s.status, s.request.method);
  // Without a provider the HEADERS frame itself ends the stream and no DATA frame follows.
  nghttp2_submit_response(session_.get(), s.id, nva.data(), nva.size(),
                          bodyless ? nullptr : &provider);
  wake();
}

void Session::beginStream(std::int32_t id) {
  auto s = std::make_shared<Stream>(executor_, id);
  s->request.remote = remote_;
  s->request.local = local_;
  s->request.tls = true;
  s->request.httpMajor = 2;
  s->request.httpMinor = 0;
  streams_.emplace(id, std::move(s));
}

// Sorts one decoded field into the request. Names arrive in lowercase, as HTTP/2 demands, so plain
// comparison is enough.
void Session::addField(Stream& s, std::string_view n, std::string_view v) {
  auto& r = s.request;
  if (n == ":method") {
    r.method = v;
  } else if (n == ":path") {
    r.target = v;
    auto parts = splitQuery(r.target);
    r.path = std::move(parts.path);
    r.rawQuery = std::move(parts.rawQuery);
  } else if (n == ":authority") {
    r.host = v;
  } else if (!n.empty() && n.front() == ':') {
    // :scheme and others carry nothing a handler needs.
  } else {
    r.headers.add(n, v);
    // Pseudo-header fields come before regular ones, so a non-empty :authority is already in place
    // here and wins over Host.
    if (n == "host" && r.host.empty()) r.host = v;
    if (n == "content-length") {
      // The view need not end in a null character, which strtoull relies on, hence the copy.
      r.contentLength = std::strtoull(std::string(v).c_str(), nullptr, 10);
    }
  }
}

// The local pointer keeps the Stream alive past the erase. A handler still running holds its own
// pointer and notices the end through close() and clientGone.
void Session::closeStream(std::int32_t id) {
  auto s = find(id);
  if (!s) return;
  dropOutput(*s);
  s->close();
  // Closed before its handler finished: the client reset it. After the handler the notice
  // reaches nobody.
  s->request.clientGone->fire();
  streams_.erase(id);
}

// Only queues the RST_STREAM. Once the frame is sent, nghttp2 calls onStreamClose, and
// closeStream() does the cleaning up.
void Session::resetStream(Stream& s) {
  if (s.closed || !session_) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  wake();
}

// Runs the handler as its own coroutine, so a slow one does not hold up the reader or other
// streams. The captured self and s keep session and stream alive until it ends, even after the
// connection is gone.
void Session::startHandler(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  s->request.body = std::make_shared<StreamBody>(self, s);
  asio::co_spawn(
      executor_,
      [self, s]() -> asio::awaitable<void> {
        StreamWriter writer(self, s);
        // The request never reaches the handler, as its fields are incomplete.
        if (s->headerTooLarge) {
          writer.header().set("Content-Type", "text/plain; charset=utf-8");
          writer.WriteHeader(431);
          self->tellAnswered(s->request, 431);
          co_await writer.Write("Request Header Fields Too Large");
          writer.finish();
          co_return;
        }
        try {
          co_await (*self->handler_)(s->request, writer);
        } catch (const boost::system::system_error& e) {
          // The stream was reset or its body could not be read.
          streamLog(self->remote_, s->id)
              .debug("{} {}: stream failed: {}", s->request.method, s->request.path, e.what());
          // 499: the client left before an answer (the convention of common servers' logs).
          self->tellAnswered(s->request, writer.status() != 0 ? writer.status() : 499);
          // Does nothing if the stream has already closed, as after a reset by the client.
          self->resetStream(*s);
          co_return;
        } catch (const std::exception& e) {
          logHandlerFailure(streamLog(self->remote_, s->id), s->request, e);
          // Part of the answer is out: a reset tells the client it is incomplete.
          if (s->submitted) {
            self->tellAnswered(s->request, writer.status());
            self->resetStream(*s);
            co_return;
          }
          // No headers have been submitted yet, so the failure can still be answered; control goes
          // on to the common ending below.
          writer.WriteHeader(500);
        }
        // A handler that set no status counts as 200, the same default submitResponse() uses.
        self->tellAnswered(s->request, writer.status() != 0 ? writer.status() : 200);
        writer.finish();
      },
      asio::detached);
}

}  // namespace tolvane::http::http2
