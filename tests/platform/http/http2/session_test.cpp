#include "platform/http/http2/session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace tolvane::http::http2 {
namespace {

namespace asio = boost::asio;

const Endpoint kPeer{"192.0.2.7", "4711"};

// What the client saw of one stream.
struct Answer {
  std::map<std::string, std::string> fields;  // of the response HEADERS, ":status" too
  std::string body;
  std::size_t largestData = 0;  // payload of the largest DATA frame
  bool closed = false;
  std::uint32_t error = NGHTTP2_NO_ERROR;  // the stream's close code
};

struct GoAway {
  std::int32_t lastStreamId;
  std::uint32_t error;
};

// A wait that only the test (or a callback) ends: no clock involved.
class Gate {
 public:
  explicit Gate(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    if (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// What the client tells the server, or does, about its receive windows.
struct ClientSettings {
  std::uint32_t streamWindow = 65535;
  bool autoWindowUpdate = true;
};

struct ClientDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

// Our server session and an nghttp2 client session, wired through memory: each receives what
// the other sends, and the handlers run on an io_context that is polled in between, until
// neither side has anything more to say. The server's frames are collected the way the
// connection does it: after a wake-up, and again as long as the last collect found frames.
class Http2SessionTest : public ::testing::Test {
 protected:
  Http2SessionTest() { log::logger().addHook(log_); }

  ~Http2SessionTest() override {
    if (server_) {
      server_->closeStreams();
      ioc_.restart();
      ioc_.poll();
      server_->end();
    }
  }

  void start(Handler handler, std::uint64_t maxHeaderSize = 1 << 20, ClientSettings client = {}) {
    server_ = std::make_shared<Session>(ioc_.get_executor(), maxHeaderSize,
                                        std::make_shared<const Handler>(std::move(handler)), kPeer,
                                        Endpoint{"127.0.0.1", "443"});
    server_->onOutput([this] { woken_ = true; });

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &onClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, client.autoWindowUpdate ? 0 : 1);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    client_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, client.streamWindow}};
    nghttp2_submit_settings(client_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // The connection's window is never what a test holds back.
    nghttp2_session_set_local_window_size(client_.get(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
  }

  // Submits a request; a body goes in DATA frames after the HEADERS.
  std::int32_t request(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> fields = {},
                       std::optional<std::string> body = std::nullopt) {
    fields.insert(fields.begin(), {{":method", std::move(method)},
                                   {":scheme", "https"},
                                   {":authority", "example"},
                                   {":path", std::move(path)}});
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (body) {
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body)}));
      provider.source.ptr = uploads_.back().get();
      provider.read_callback = &readUpload;
    }
    const std::int32_t id = nghttp2_submit_request(client_.get(), nullptr, nva.data(), nva.size(),
                                                   body ? &provider : nullptr, nullptr);
    EXPECT_GT(id, 0);
    return id;
  }

  void exchange() {
    bool collectAgain = false;
    for (int round = 0; round < 100000; ++round) {
      bool moved = false;
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(client_.get(), &data);
        ASSERT_GE(n, 0) << nghttp2_strerror(static_cast<int>(n));
        if (n == 0) break;
        moved = true;
        if (!server_->receive({reinterpret_cast<const char*>(data), static_cast<size_t>(n)})) {
          serverBroke_ = true;
        }
        woken_ = true;  // the connection wakes its writer after every input
      }
      ioc_.restart();
      if (ioc_.poll() > 0) moved = true;
      if (woken_ || collectAgain) {
        woken_ = false;
        std::string frames;
        if (!server_->collect(frames)) serverBroke_ = true;
        collectAgain = !frames.empty();
        if (!frames.empty()) {
          moved = true;
          const ssize_t n = nghttp2_session_mem_recv(
              client_.get(), reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
          ASSERT_EQ(n, static_cast<ssize_t>(frames.size())) << nghttp2_strerror(n);
        }
      }
      if (!moved) return;
    }
    FAIL() << "the exchange never settled";
  }

  // The error entries logged, as their fields and message.
  std::vector<log::Entry> errors() const {
    std::vector<log::Entry> out;
    for (const auto& e : log_->entries) {
      if (e.level == log::Level::Error) out.push_back(e);
    }
    return out;
  }

  asio::io_context ioc_;
  testing::LogCapture capture_;
  std::shared_ptr<testing::LogEntries> log_ = std::make_shared<testing::LogEntries>();
  std::shared_ptr<Session> server_;
  std::unique_ptr<nghttp2_session, ClientDeleter> client_;
  std::map<std::int32_t, Answer> answers_;
  std::vector<GoAway> goAways_;
  bool woken_ = false;
  bool serverBroke_ = false;  // receive or collect reported the connection over

 private:
  struct Upload {
    std::string data;
    std::size_t offset = 0;
  };

  static Http2SessionTest& self(void* user) { return *static_cast<Http2SessionTest*>(user); }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    self(user)
        .answers_[frame->hd.stream_id]
        .fields[std::string(reinterpret_cast<const char*>(name), namelen)] =
        std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    self(user).answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& test = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      test.goAways_.push_back({frame->goaway.last_stream_id, frame->goaway.error_code});
    } else if (frame->hd.type == NGHTTP2_DATA) {
      auto& answer = test.answers_[frame->hd.stream_id];
      answer.largestData = std::max(answer.largestData, frame->hd.length);
    }
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    auto& answer = self(user).answers_[id];
    answer.closed = true;
    answer.error = error;
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload.data.size() - upload.offset);
    std::copy_n(upload.data.data() + upload.offset, n, buf);
    upload.offset += n;
    if (upload.offset == upload.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::vector<std::unique_ptr<Upload>> uploads_;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 4093);
  return out;
}

TEST_F(Http2SessionTest, AGetAndItsAnswer) {
  Request seen;
  start([&seen](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.rawQuery = r.rawQuery;
    seen.host = r.host;
    seen.headers = r.headers;
    seen.remote = r.remote;
    seen.tls = r.tls;
    seen.httpMajor = r.httpMajor;
    seen.httpMinor = r.httpMinor;
    w.header().set("Content-Type", "text/plain");
    co_await w.Write("hello");
  });
  const auto id = request("GET", "/a/b?x=1&y", {{"user-agent", "test"}});
  exchange();

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b?x=1&y");
  EXPECT_EQ(seen.path, "/a/b");
  EXPECT_EQ(seen.rawQuery, "x=1&y");
  EXPECT_EQ(seen.host, "example");
  EXPECT_EQ(seen.headers.get("Host"), "example");  // from :authority, for handlers of both
  EXPECT_EQ(seen.headers.get("User-Agent"), "test");
  EXPECT_EQ(seen.remote.text(), "192.0.2.7:4711");
  EXPECT_TRUE(seen.tls);
  EXPECT_EQ(seen.httpMajor, 2);
  EXPECT_EQ(seen.httpMinor, 0);

  Answer& answer = answers_[id];
  EXPECT_EQ(answer.fields[":status"], "200");
  EXPECT_EQ(answer.fields["content-type"], "text/plain");
  // The header left with the first write, before the handler was known to be done.
  EXPECT_EQ(answer.fields.count("content-length"), 0u);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.error, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(serverBroke_);
  EXPECT_TRUE(server_->idle());
}

TEST_F(Http2SessionTest, ResponseFieldsFollowTheHandler) {
  struct Case {
    const char* method;
    const char* path;
    const char* status;
    std::map<std::string, std::string> fields;  // expected; "" for absent
    const char* body;
  };
  start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/nothing") co_return;
    if (r.path == "/created") {
      w.WriteHeader(201);
      co_return;
    }
    if (r.path == "/no-content") {
      w.WriteHeader(204);
      co_await w.Write("dropped");
      co_return;
    }
    if (r.path == "/connection-fields") {
      w.header().set("Connection", "close");
      w.header().set("Transfer-Encoding", "chunked");
      w.header().set("Keep-Alive", "5");
      w.header().set("X-Kept", "yes");
      co_await w.Write("ok");
      co_return;
    }
    if (r.path == "/streamed") {
      co_await w.Write("first ");
      co_await w.Flush();
      co_await w.Write("second");
      co_return;
    }
    if (r.path == "/bad-status") {
      w.WriteHeader(42);
      co_return;
    }
    co_await w.Write("body");  // /head, asked with HEAD
  });
  const Case cases[] = {
      {"GET", "/nothing", "200", {{"content-length", "0"}}, ""},
      {"GET", "/created", "201", {{"content-length", "0"}}, ""},
      {"GET", "/no-content", "204", {{"content-length", ""}}, ""},
      {"HEAD", "/head", "200", {{"content-length", ""}}, ""},
      {"GET",
       "/connection-fields",
       "200",
       {{"connection", ""}, {"transfer-encoding", ""}, {"keep-alive", ""}, {"x-kept", "yes"}},
       "ok"},
      // The header leaves with the first write, before the length is known.
      {"GET", "/streamed", "200", {{"content-length", ""}}, "first second"},
      {"GET", "/bad-status", "500", {}, ""},
  };
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(request(c.method, c.path));
  exchange();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Answer& answer = answers_[ids[i]];
    SCOPED_TRACE(c.path);
    EXPECT_EQ(answer.fields[":status"], c.status);
    for (const auto& [name, value] : c.fields) {
      if (value.empty()) {
        EXPECT_EQ(answer.fields.count(name), 0u) << name;
      } else {
        EXPECT_EQ(answer.fields[name], value) << name;
      }
    }
    EXPECT_EQ(answer.body, c.body);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.error, NGHTTP2_NO_ERROR);
  }
}

// A body larger than the stream's window (1 MiB) arrives whole only because the handler's
// reads open the window again.
TEST_F(Http2SessionTest, APostBodyReadByTheHandler) {
  const std::string body = pattern(3 << 20);
  std::string received;
  std::optional<std::uint64_t> declared;
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    declared = r.contentLength;
    received = co_await readAll(*r.body, 8 << 20);
    co_await w.Write("got " + std::to_string(received.size()));
  });
  const auto id =
      request("POST", "/upload", {{"content-length", std::to_string(body.size())}}, body);
  exchange();
  EXPECT_EQ(declared, body.size());
  EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
  EXPECT_EQ(answers_[id].body, "got " + std::to_string(body.size()));
  EXPECT_EQ(answers_[id].error, NGHTTP2_NO_ERROR);
}

TEST_F(Http2SessionTest, HandlerFailuresResetOrAnswer500AndAreLogged) {
  start([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // More than the client's window and the stream's buffer hold: the write returns once the
    // header and the first DATA frames have left.
    if (r.path == "/late") co_await w.Write(std::string(300 * 1024, 'x'));
    if (r.path == "/gone") throw boost::system::system_error(asio::error::connection_reset);
    throw std::runtime_error("disk on fire");
  });
  struct Case {
    const char* path;
    const char* status;  // "" when the stream is reset before any HEADERS
    std::uint32_t error;
    bool logged;
  };
  const Case cases[] = {
      // Nothing sent yet: the client gets a 500.
      {"/early", "500", NGHTTP2_NO_ERROR, true},
      // Part of the answer is out: only a reset tells the client it is incomplete.
      {"/late", "200", NGHTTP2_INTERNAL_ERROR, true},
      // The connection's own failure (a lost client, an unreadable body) is no handler fault.
      {"/gone", "", NGHTTP2_INTERNAL_ERROR, false},
  };
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(request("GET", c.path));
  exchange();
  const auto logged = errors();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    Answer& answer = answers_[ids[i]];
    if (*c.status) {
      EXPECT_EQ(answer.fields[":status"], c.status);
    } else {
      EXPECT_EQ(answer.fields.count(":status"), 0u);
    }
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.error, c.error);
    const auto entry = std::find_if(logged.begin(), logged.end(), [&](const log::Entry& e) {
      auto stream = e.fields.find("stream");
      return stream != e.fields.end() && stream->second == std::to_string(ids[i]);
    });
    ASSERT_EQ(entry != logged.end(), c.logged);
    if (!c.logged) continue;
    EXPECT_EQ(entry->fields.at("peer"), "192.0.2.7:4711");
    EXPECT_NE(entry->message.find(std::string("GET ") + c.path), std::string::npos)
        << entry->message;
    EXPECT_NE(entry->message.find("disk on fire"), std::string::npos) << entry->message;
  }
  EXPECT_EQ(logged.size(), 2u);
  EXPECT_FALSE(serverBroke_);
}

// A handler that waits on something other than its client learns that the client went away:
// by a reset of its stream, or by the loss of the whole connection.
TEST_F(Http2SessionTest, AClientThatGoesAwayIsNoticed) {
  struct Probe {
    bool waiting = false;
    bool gone = false;
    bool writeFailed = false;
  };
  std::map<std::string, Probe> probes;
  start([&probes](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    Probe& probe = probes[r.path];
    Gate gate(co_await asio::this_coro::executor);
    r.clientGone->onGone([&] {
      probe.gone = true;
      gate.open();
    });
    probe.waiting = true;
    co_await gate.wait();
    r.clientGone->clear();
    try {
      co_await w.Write("too late");
    } catch (const boost::system::system_error&) {
      probe.writeFailed = true;
    }
  });
  const auto reset = request("GET", "/reset");
  request("GET", "/lost");
  exchange();
  ASSERT_TRUE(probes["/reset"].waiting);
  ASSERT_TRUE(probes["/lost"].waiting);
  EXPECT_FALSE(server_->idle());

  nghttp2_submit_rst_stream(client_.get(), NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
  exchange();
  EXPECT_TRUE(probes["/reset"].gone);
  EXPECT_TRUE(probes["/reset"].writeFailed);
  EXPECT_FALSE(probes["/lost"].gone);
  EXPECT_EQ(answers_[reset].fields.count(":status"), 0u);

  server_->closeStreams();
  exchange();
  EXPECT_TRUE(probes["/lost"].gone);
  EXPECT_TRUE(probes["/lost"].writeFailed);
}

// The client's stream window holds a large answer back: the handler's writes wait once a
// bounded amount is buffered, and go on when the window opens.
TEST_F(Http2SessionTest, FlowControlHoldsALargeAnswerUntilTheWindowOpens) {
  const std::string body = pattern(1 << 20);
  bool finished = false;
  start(
      [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
          co_await w.Write(std::string_view(body).substr(at, 64 * 1024));
        }
        finished = true;
      },
      1 << 20, {.streamWindow = 16384, .autoWindowUpdate = false});
  const auto id = request("GET", "/big");
  exchange();
  EXPECT_EQ(answers_[id].body.size(), 16384u);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(answers_[id].closed);

  nghttp2_session_set_local_window_size(client_.get(), NGHTTP2_FLAG_NONE, id, 1 << 24);
  exchange();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(answers_[id].body == body) << answers_[id].body.size() << " bytes";
  EXPECT_TRUE(answers_[id].closed);
  EXPECT_EQ(answers_[id].error, NGHTTP2_NO_ERROR);
  // Full frames carry 16,375 bytes: four of them with their headers are 64 KiB exactly, which
  // the connection seals into four full TLS records.
  EXPECT_EQ(answers_[id].largestData, 16384u - 9);
}

// Streams whose client never opens their windows hold at most the connection's bound of
// response bytes together, however many there are; once the windows open, every answer arrives
// whole.
TEST_F(Http2SessionTest, StalledStreamsHoldABoundedAmountTogether) {
  const std::string body = pattern(1 << 20);
  int finished = 0;
  start(
      [&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
          co_await w.Write(std::string_view(body).substr(at, 64 * 1024));
        }
        ++finished;
      },
      1 << 20, {.streamWindow = 0, .autoWindowUpdate = false});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(request("GET", "/stalled/" + std::to_string(i)));
  exchange();
  EXPECT_EQ(finished, 0);
  EXPECT_GT(server_->unsentOutput(), 0u);
  EXPECT_LE(server_->unsentOutput(), kConnectionOutputBound);

  for (auto id : ids) {
    nghttp2_session_set_local_window_size(client_.get(), NGHTTP2_FLAG_NONE, id, 1 << 24);
  }
  exchange();
  EXPECT_EQ(finished, 40);
  for (auto id : ids) EXPECT_TRUE(answers_[id].body == body) << id;
  EXPECT_EQ(server_->unsentOutput(), 0u);
}

TEST_F(Http2SessionTest, GoAwayLetsStreamsInProgressFinish) {
  std::optional<Gate> gate;
  start([&gate](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    gate.emplace(co_await asio::this_coro::executor);
    co_await gate->wait();
    co_await w.Write("done");
  });
  const auto id = request("GET", "/slow");
  exchange();
  ASSERT_TRUE(gate);

  server_->goAway();
  exchange();
  ASSERT_EQ(goAways_.size(), 1u);
  EXPECT_EQ(goAways_[0].lastStreamId, id);
  EXPECT_EQ(goAways_[0].error, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(server_->wantsIo());  // the stream is still to be answered

  // One GOAWAY per connection: neither another nor the end of an idle connection follows it.
  server_->goAway();
  server_->terminate();
  exchange();
  EXPECT_EQ(goAways_.size(), 1u);
  EXPECT_TRUE(server_->wantsIo());

  gate->open();
  exchange();
  EXPECT_EQ(answers_[id].body, "done");
  EXPECT_EQ(answers_[id].error, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(server_->wantsIo());  // nothing left: the connection may close
}

// The end of a connection that looked idle at shutdown: a request that came in meanwhile is not
// waited for.
TEST_F(Http2SessionTest, TerminateEndsTheSessionAtOnce) {
  std::optional<Gate> gate;
  start([&gate](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/late") {
      gate.emplace(co_await asio::this_coro::executor);
      co_await gate->wait();
    }
    co_await w.Write("ok");
  });
  const auto first = request("GET", "/");
  exchange();
  EXPECT_EQ(answers_[first].body, "ok");
  EXPECT_TRUE(server_->wantsIo());
  const auto late = request("GET", "/late");
  exchange();
  ASSERT_TRUE(gate);

  server_->terminate();
  exchange();
  ASSERT_FALSE(goAways_.empty());
  EXPECT_EQ(goAways_.back().lastStreamId, late);
  EXPECT_EQ(goAways_.back().error, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(server_->wantsIo());
  EXPECT_FALSE(answers_[late].closed);
}

// The connection's writer sleeps once the frames ran out: a handler that writes again after a
// pause must wake it.
TEST_F(Http2SessionTest, AWriteAfterAPauseWakesTheConnection) {
  std::optional<Gate> gate;
  start([&gate](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("first ");
    gate.emplace(co_await asio::this_coro::executor);
    co_await gate->wait();
    co_await w.Write("second");
  });
  const auto id = request("GET", "/");
  exchange();
  EXPECT_EQ(answers_[id].body, "first ");
  ASSERT_TRUE(gate);
  gate->open();
  exchange();
  EXPECT_EQ(answers_[id].body, "first second");
  EXPECT_TRUE(answers_[id].closed);
}

TEST_F(Http2SessionTest, HeadersOverTheLimitGet431) {
  bool called = false;
  start(
      [&called](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        called = true;
        co_await w.Write("ok");
      },
      400);
  const auto small = request("GET", "/", {{"x-a", std::string(100, 'a')}});
  const auto large = request("GET", "/", {{"x-a", std::string(300, 'a')}});
  exchange();
  EXPECT_EQ(answers_[small].fields[":status"], "200");
  EXPECT_EQ(answers_[large].fields[":status"], "431");
  EXPECT_EQ(answers_[large].body, "Request Header Fields Too Large");
  EXPECT_TRUE(called);
}

// A stream lets go of its request once it is closed and its handler is done, and the session
// goes once its connection lets it go: under load, anything held longer piles up.
TEST_F(Http2SessionTest, NothingOutlivesItsStreamOrSession) {
  std::weak_ptr<ClientGone> gone;
  std::weak_ptr<BodyReader> body;
  start([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    gone = r.clientGone;
    body = r.body;
    co_await w.Write(co_await readAll(*r.body, 1024));
  });
  const auto id = request("POST", "/", {}, "data");
  exchange();
  ASSERT_EQ(answers_[id].body, "data");
  ASSERT_TRUE(answers_[id].closed);
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(body.expired());

  const std::weak_ptr<Session> session = server_;
  server_->end();
  server_.reset();
  EXPECT_TRUE(session.expired());
}

// The frame types and, for GOAWAY, the error codes in a run of frames.
std::vector<std::pair<int, std::uint32_t>> frameTypes(std::string_view frames) {
  std::vector<std::pair<int, std::uint32_t>> out;
  while (frames.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (byte(1) << 8) | byte(2);
    const int type = byte(3);
    std::uint32_t error = 0;
    if (type == NGHTTP2_GOAWAY && length >= 8) {
      error = (std::uint32_t{byte(13)} << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16);
    }
    out.emplace_back(type, error);
    frames.remove_prefix(std::min(frames.size(), 9 + length));
  }
  return out;
}

TEST_F(Http2SessionTest, InputThatBreaksTheProtocolEndsTheSession) {
  start([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  const std::string dataOnStream0("\0\0\x01\0\0\0\0\0\0x", 10);
  // A connection error: answered with GOAWAY PROTOCOL_ERROR, after which nothing more is read.
  EXPECT_TRUE(server_->receive(preface + settings + dataOnStream0));
  std::string frames;
  EXPECT_TRUE(server_->collect(frames));
  const auto types = frameTypes(frames);
  EXPECT_NE(std::find(types.begin(), types.end(),
                      std::pair<int, std::uint32_t>(NGHTTP2_GOAWAY, NGHTTP2_PROTOCOL_ERROR)),
            types.end());
  EXPECT_FALSE(server_->wantsIo());
}

TEST_F(Http2SessionTest, BytesThatAreNotHttp2AreRefused) {
  start([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  EXPECT_FALSE(server_->receive(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
}

// A client that sends control frames and never reads what they call for (PING, SETTINGS) is cut
// off: the session reports the connection over before what it owes piles up.
TEST_F(Http2SessionTest, FloodsEndTheConnection) {
  using Send = std::function<bool()>;  // false once the server reports the connection over
  const std::pair<const char*, std::function<bool(nghttp2_session*, const Send&)>> floods[] = {
      {"PING",
       [](nghttp2_session* c, const Send& send) {
         nghttp2_submit_ping(c, NGHTTP2_FLAG_NONE, nullptr);
         return send();
       }},
      {"SETTINGS",
       [](nghttp2_session* c, const Send& send) {
         nghttp2_submit_settings(c, NGHTTP2_FLAG_NONE, nullptr, 0);
         return send();
       }},
  };
  for (const auto& [name, step] : floods) {
    SCOPED_TRACE(name);
    start([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
    exchange();
    // What the client queued goes to the server; the server's answers are never collected.
    const Send send = [this] {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(client_.get(), &data)) > 0;) {
        if (!server_->receive({reinterpret_cast<const char*>(data), static_cast<size_t>(n)})) {
          return false;
        }
      }
      ioc_.restart();
      ioc_.poll();
      return true;
    };
    bool ended = false;
    // Over once the server reports it, or once nghttp2 has queued its GOAWAY and wants no more
    // input.
    for (int i = 0; i < 20000 && !ended; ++i) {
      ended = !step(client_.get(), send) || !server_->wantsIo();
    }
    EXPECT_TRUE(ended);
    server_->closeStreams();
    ioc_.restart();
    ioc_.poll();
    server_->end();
    server_.reset();
  }
}

// One frame header: 24-bit length, type, flags, stream id.
std::string frameHeader(std::size_t length, std::uint8_t type, std::uint8_t flags,
                        std::uint32_t stream) {
  const char bytes[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                         static_cast<char>(length),       static_cast<char>(type),
                         static_cast<char>(flags),        static_cast<char>(stream >> 24),
                         static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                         static_cast<char>(stream)};
  return std::string(bytes, 9);
}

// A header block that never ends: HEADERS without END_HEADERS, then CONTINUATION frames of
// 1000-byte fields for ever. The connection ends long before the fields add up to much (they
// would pass the 1 MiB header limit after about a thousand frames).
TEST_F(Http2SessionTest, ContinuationFloodEndsTheConnection) {
  start([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  exchange();
  // HPACK: a literal field without indexing, new name "x-a", a 1000-byte value.
  std::string field("\x00\x03x-a\x7f\xe9\x06", 8);
  field += std::string(1000, 'a');
  // :method GET, :scheme https, :path /, :authority (indexed 2, 7, 4; literal 1 "h").
  const std::string first("\x82\x87\x84\x41\x01h", 6);
  constexpr std::uint8_t kHeaders = 0x1, kContinuation = 0x9, kEndStream = 0x1;
  bool ended = !server_->receive(frameHeader(first.size(), kHeaders, kEndStream, 1) + first);
  int frames = 0;
  for (; frames < 5000 && !ended; ++frames) {
    ended = !server_->receive(frameHeader(field.size(), kContinuation, 0, 1) + field) ||
            !server_->wantsIo();
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(frames, 1100);
}

// A client that opens streams and resets them at once, without end, is sent GOAWAY and cut off
// once it has used up nghttp2's allowance of resets.
TEST_F(Http2SessionTest, RapidResetEndsTheConnection) {
  start([](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  exchange();
  for (int i = 0; i < 5000 && goAways_.empty(); ++i) {
    const auto id = request("GET", "/");
    exchange();
    nghttp2_submit_rst_stream(client_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    exchange();
  }
  ASSERT_FALSE(goAways_.empty());
  // After nghttp2's allowance of about a thousand resets, not at the first stream.
  EXPECT_EQ(goAways_.back().error, NGHTTP2_INTERNAL_ERROR);
  EXPECT_GT(goAways_.back().lastStreamId, 1000);
  EXPECT_FALSE(server_->wantsIo());
}

}  // namespace
}  // namespace tolvane::http::http2
