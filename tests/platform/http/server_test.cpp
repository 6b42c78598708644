/*
 * Runs the HTTP server against real loopback sockets and checks the bytes that come back. The
 * fixture drives the server's coroutines on one background thread, while the test body acts as the
 * client with blocking calls on its own thread. A test calls start() with settings and a handler,
 * then connect(), which needs the port bound by start(), and then sends raw requests and reads
 * until a marker, a response's end or the close. Where timing matters, handler and test meet
 * through promises and futures; handlers poll these with timers, because a wait that blocked would
 * stall the whole server. TearDown() stops the server unless the test has already reset it.
 */
#include "platform/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <future>
#include <thread>

#include "platform/process/pipe.hpp"
#include "support/log_capture.hpp"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with its own io_context thread, and a blocking raw-socket client.
class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, which connect() later asks for through boundPort().
  // Listening and spawning serve() come before the thread starts: io_context::run() returns as
  // soon as it has no work, so a thread started first could end before the accept loop was queued.
  void start(ServerSettings settings, Handler handler, const std::string& host = "127.0.0.1") {
    server_ = std::make_unique<Server>(ioc_.get_executor(), settings, std::move(handler));
    ASSERT_FALSE(server_->listen(host, 0));
    served_ = asio::co_spawn(ioc_, server_->serve(), asio::use_future);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Shuts down through the server first, with two seconds of grace, and then stops the io_context,
  // so that run() returns even if some coroutine is still suspended. The join must follow, since
  // destroying a joinable std::thread terminates the process. A test that has called stop() itself
  // resets server_ so that this does not shut down a second time.
  void TearDown() override {
    if (server_) {
      stop(std::chrono::steady_clock::now() + 2s);
    }
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Blocks the calling thread until the shutdown coroutine has finished on the server's thread, so
  // calling it from that thread would deadlock. The result is empty after an orderly shutdown and
  // an error text once the deadline has passed. Waiting on served_ afterwards makes sure that
  // serve() has returned too; wait() leaves the future valid, where get() would use it up.
  std::optional<std::string> stop(std::chrono::steady_clock::time_point deadline) {
    auto result = asio::co_spawn(ioc_, server_->shutdown(deadline), asio::use_future).get();
    served_.wait();
    return result;
  }

  tcp::socket connect() {
    tcp::socket socket(client_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->boundPort()));
    return socket;
  }
  static void send(tcp::socket& socket, std::string_view data) {
    asio::write(socket, asio::buffer(data));
  }
  // Everything until the peer closes (or the read fails).
  static std::string readToClose(tcp::socket& socket) {
    // End of stream and a reset both end the loop, so a caller learns what arrived before the end
    // but not how the connection ended. It blocks for as long as the server keeps the connection
    // open.
    std::string out;
    char buf[65536];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return out;
      out.append(buf, n);
    }
  }
  // Searches the whole text gathered so far after each read, because the marker may be split
  // between two reads. The result can run past the marker, and lacks it if the connection ended
  // first.
  static std::string readUntil(tcp::socket& socket, std::string_view marker) {
    std::string out;
    char buf[65536];
    while (out.find(marker) == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return out;
      out.append(buf, n);
    }
    return out;
  }
  // One response whose end we can see: up to the end of its body by Content-Length or chunks.
  static std::string readResponse(tcp::socket& socket) {
    std::string out;
    char buf[65536];
    for (;;) {
      // Until the blank line has arrived the head may be cut anywhere, so nothing in it is
      // interpreted before then.
      auto headEnd = out.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // Looking for the length in the head alone keeps body text from being taken for a header.
        // The match is case-sensitive.
        std::string head = out.substr(0, headEnd);
        auto cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
          // 16 is the length of "Content-Length: ". With a head of 80 bytes before the blank line
          // and a declared length of 25, the response is complete at 80 + 4 + 25 = 109 bytes.
          // Bytes read beyond that are returned as well, so a pipelined answer would show up at
          // the end.
          std::size_t length = std::stoul(head.substr(cl + 16));
          if (out.size() >= headEnd + 4 + length) return out;
        } else if (out.find("\r\n0\r\n\r\n") != std::string::npos) {
          return out;
        }
      }
      boost::system::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) return out;
      out.append(buf, n);
    }
  }

  // Declared before server_, so it is destroyed after the server that uses its executor. The hint
  // of 1 matches the single thread that runs it.
  asio::io_context ioc_{1};
  // Needs no thread of its own: the client sockets made from it use blocking calls, which work
  // without run().
  asio::io_context client_;
  std::unique_ptr<Server> server_;
  std::future<void> served_;
  std::thread thread_;
};

// Answers with a line describing the request, so that a test can check parsing and body length
// from the response alone. The body is read to its end first, up to 1 MiB. The path "/big" instead
// gives 16000 bytes in two writes with no declared length, which the tests expect to arrive
// chunked.
Handler echo() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = co_await readAll(*r.body, 1 << 20);
    if (r.path == "/big") {
      co_await w.Write(std::string(8000, 'x'));
      co_await w.Write(std::string(8000, 'y'));
      co_return;
    }
    w.header().set("Content-Type", "text/plain");
    co_await w.Write(r.method + " " + r.path + " q=" + r.rawQuery +
                     " len=" + std::to_string(body.size()) + " host=" + r.host);
  };
}

TEST_F(HttpServerTest, SizedChunkedAndHeadResponsesOnOneConnection) {
  start({}, echo());
  auto socket = connect();
  send(socket, "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = readResponse(socket);
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  // The expected body "GET /a q=x=1 len=0 host=h" is 25 characters long. The handler set no
  // length, so the server has to count the buffered body itself.
  EXPECT_NE(first.find("Content-Length: 25\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("GET /a q=x=1 len=0 host=h")) << first;

  send(socket, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string big = readResponse(socket);
  EXPECT_NE(big.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << big.substr(0, 200);
  // Chunk sizes are hexadecimal: 0x1f40 is 4096 + 3840 + 64 = 8000, so the first write has to
  // arrive as one chunk of its own.
  EXPECT_NE(big.find("1f40\r\n" + std::string(8000, 'x') + "\r\n"), std::string::npos);
  EXPECT_TRUE(big.ends_with(std::string(8000, 'y') + "\r\n0\r\n\r\n"));

  // HEAD and POST go out back to back, before either is answered, so the server must also keep
  // pipelined answers in order.
  send(socket, "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n");
  send(socket, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  // readResponse() does not fit here, as it would wait for a body that a HEAD answer does not
  // bring. The search for the second status line starts at offset 10 to pass over the first one,
  // at offset 0.
  std::string rest = readUntil(socket, "len=5 host=h");
  // The HEAD answer carries no body, so the POST answer follows its head directly.
  auto post = rest.find("HTTP/1.1 200 OK", 10);
  ASSERT_NE(post, std::string::npos) << rest;
  EXPECT_TRUE(rest.substr(0, post).ends_with("\r\n\r\n")) << rest;
}

// On a listener bound to "::", the socket layer reports an IPv4 peer in mapped form, as in
// ::ffff:127.0.0.1. The handler has to see the plain IPv4 form for both the remote and the local
// address.
TEST_F(HttpServerTest, AnIPv4ClientOfADualStackListenerHasItsIPv4Address) {
  start(
      {},
      [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        co_await w.Write(r.remote.address + " " + r.local.address);
      },
      "::");
  auto socket = connect();  // to 127.0.0.1
  send(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = readResponse(socket);
  EXPECT_TRUE(answer.ends_with("\r\n127.0.0.1 127.0.0.1")) << answer;
}

TEST_F(HttpServerTest, HeaderValuesCannotSplitTheHeader) {
  start({}, [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // Written out unchanged, this value would end the X-Name line and begin a Set-Cookie header of
    // its own.
    w.header().set("X-Name", "a.txt\r\nSet-Cookie: stolen=1");
    w.header().set("Bad Name", "dropped");
    co_await w.Write("ok");
  });
  auto socket = connect();
  send(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = readResponse(socket);
  // Carriage return and line feed each become one space, hence the two spaces after "a.txt". The
  // rest of the text stays, harmless as part of the value.
  EXPECT_NE(answer.find("\r\nX-Name: a.txt  Set-Cookie: stolen=1\r\n"), std::string::npos)
      << answer;
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;
  // A space is not allowed in a header name, and a name cannot be mended the way a value can, so
  // the whole field is left out.
  EXPECT_EQ(answer.find("Bad Name"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
}

TEST_F(HttpServerTest, ChunkedAndExpectContinueRequestBodies) {
  start({}, echo());
  auto socket = connect();
  // Two chunks of 3 and 4 bytes and the empty last chunk: the handler must see 7 bytes of body,
  // without the chunk framing.
  send(socket,
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_TRUE(readResponse(socket).ends_with("len=7 host=h"));

  // The client holds its two body bytes back until the interim answer arrives. A server that
  // waited for the body without sending 100 first would leave both sides waiting.
  send(socket, "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char buf[64];
  // The exact comparison below relies on the first answer having been read completely by
  // readResponse(), and on the 25 interim bytes arriving in one read.
  std::size_t n = socket.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  send(socket, "ok");
  EXPECT_TRUE(readResponse(socket).ends_with("len=2 host=h"));
}

TEST_F(HttpServerTest, BadRequestsGetAnAnswerAndTheConnectionCloses) {
  ServerSettings settings;
  // Small enough that the 3000-byte field of the first case exceeds it, while the other two cases
  // fail on their syntax.
  settings.maxHeaderSize = 2000;
  start(settings, echo());
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {std::string("GET / HTTP/1.1\r\nHost: h\r\nX-Big: ") + std::string(3000, 'a') + "\r\n\r\n",
       "431"},
      {"NOT A REQUEST\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: nope\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    // Each case needs a new connection, since the server closes it after refusing. That
    // readToClose() returns at all is the proof of the close.
    auto socket = connect();
    send(socket, c.request);
    std::string answer = readToClose(socket);
    // rfind() with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << answer;
  }
}

TEST_F(HttpServerTest, LongFieldLinesAndMissingHostAreRefused) {
  start({}, echo());  // header limit 1,000,000 bytes
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      // A single field line longer than the parser can hold, well within the header limit.
      {std::string("GET / HTTP/1.1\r\nHost: h\r\nX-Big: ") + std::string(70000, 'a') + "\r\n\r\n",
       "431"},
      // Several long fields that each fit are fine.
      {std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: ") + std::string(60000, 'a') +
           std::string("\r\nX-B: ") + std::string(60000, 'b') + "\r\n\r\n",
       "200"},
      {"GET / HTTP/1.1\r\n\r\n", "400"},
      {"GET / HTTP/1.0\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    auto socket = connect();
    send(socket, c.request);
    // Reads by length rather than to the close, because the accepted HTTP/1.1 request leaves its
    // connection open. The last two cases differ only in version: Host is mandatory in HTTP/1.1
    // but not in 1.0.
    std::string answer = readResponse(socket);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << answer.substr(0, 80);
  }
  // The server is still there.
  auto socket = connect();
  send(socket, "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(readResponse(socket).ends_with("host=h"));
}

// A handler's failure is logged with its request and the connection's peer; before the answer
// began the client gets a 500 and keeps its connection, after that the connection is cut.
TEST_F(HttpServerTest, HandlerFailuresAreLoggedWithTheirRequest) {
  testing::LogCapture capture;
  auto entries = std::make_shared<testing::LogEntries>();
  // The hook must be in place before start(), so that no entry from the server is missed.
  log::logger().addHook(entries);
  start({}, [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Without a declared length, 8000 bytes are enough to send the head with status 200 on its
    // way, so the exception that follows can no longer turn into a 500.
    if (r.path == "/late") co_await w.Write(std::string(8000, 'x'));  // out, chunked
    throw std::runtime_error("disk on fire");
  });
  auto socket = connect();
  // The client's local port is the peer port as the server sees it, which ties the log entries to
  // this very connection.
  const std::string peer = "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  send(socket, "GET /early?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string early = readResponse(socket);
  EXPECT_EQ(early.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << early;
  EXPECT_TRUE(early.ends_with("Content-Length: 0\r\n\r\n")) << early;
  // Sent on the same socket, so it also shows that the connection outlived the first failure.
  send(socket, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string late = readToClose(socket);
  EXPECT_EQ(late.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << late.substr(0, 100);
  EXPECT_FALSE(late.ends_with("0\r\n\r\n"));  // no last chunk: the client sees it cut short

  std::vector<std::string> logged;
  // The entries are read after the second answer has been cut, so both failures must be logged by
  // then. An entry of another level, or one without a peer, fails the test at once.
  for (const auto& e : entries->entries) {
    ASSERT_EQ(e.level, log::Level::Error) << e.message;
    auto field = e.fields.find("peer");
    ASSERT_NE(field, e.fields.end()) << e.message;
    EXPECT_EQ(field->second, peer);
    logged.push_back(e.message);
  }
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(logged[i].find(i == 0 ? "GET /early" : "GET /late"), std::string::npos) << logged[i];
    EXPECT_NE(logged[i].find("disk on fire"), std::string::npos) << logged[i];
  }
}

TEST_F(HttpServerTest, KeepAliveOffClosesAfterEachResponse) {
  ServerSettings settings;
  settings.keepAlive = false;
  start(settings, echo());
  auto socket = connect();
  send(socket, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer = readToClose(socket);  // returns only because the server closed
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, ReadTimeoutDropsSlowClients) {
  ServerSettings settings;
  settings.readTimeout = 100ms;
  start(settings, echo());
  auto socket = connect();
  send(socket, "GET / HTTP/1.1\r\nHost:");  // never finished
  // The request head never ended, so there is nothing to answer: the connection closes without a
  // single byte.
  EXPECT_EQ(readToClose(socket), "");
}

TEST_F(HttpServerTest, WriteTimeoutEndsAClientThatStopsReading) {
  ServerSettings settings;
  settings.writeTimeout = 200ms;
  auto failure = std::make_shared<std::promise<boost::system::error_code>>();
  start(settings, [failure](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    const std::string piece(64 * 1024, 'x');
    // 1024 pieces of 64 KiB make 64 MiB, far more than the socket buffers on both ends take, so
    // with a client that does not read some Write() must stall until the timeout.
    w.header().set("Content-Length", std::to_string(1024 * piece.size()));
    try {
      for (int i = 0; i < 1024; ++i) co_await w.Write(piece);
      // The promise can be fulfilled once: here if the writes all succeed, or in the catch if one
      // fails. The error is thrown on so that the server also learns of the failure.
      failure->set_value({});
    } catch (const boost::system::system_error& e) {
      failure->set_value(e.code());
      throw;
    }
  });
  auto socket = connect();
  send(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");  // and never read
  auto outcome = failure->get_future();
  // The bound turns a missing write timeout into a failed test instead of a hang.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), boost::beast::error::timeout);
  EXPECT_LT(readToClose(socket).size(), 1024u * 64 * 1024);  // cut, then closed
}

// A body spliced from a pipe that a writer thread fills: whole, also when the client reads it
// only after the socket filled up; a response without a declared length cannot splice.
TEST_F(HttpServerTest, BodiesSplicedFromAPipe) {
  std::string body(6 << 20, '\0');
  // i * 7 repeats every 256 bytes, so the added i / 4096 shifts the pattern from one 4096-byte
  // page to the next: byte 0 is 0 and byte 4096 is 1. A dropped or repeated page therefore shows
  // in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  start({}, [&body](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/unsized") {
      // No Content-Length has been set on this path, so the expected answer is "no".
      const bool can = w.canSplice();
      co_await w.Write(can ? "yes" : "no");
      co_return;
    }
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    process::ReadPipe pipe(co_await asio::this_coro::executor, fds[0]);
    // The 6 MiB body does not fit into a pipe at once, so the writes block until Splice() drains
    // it. On the server's own thread that would be a deadlock; hence the separate thread. Closing
    // the write end is what lets the reading side see the end of the data.
    std::thread feeder([&body, fd = fds[1]] {
      for (std::size_t at = 0; at < body.size();) {
        const ssize_t n =
            ::write(fd, body.data() + at, std::min<std::size_t>(100000, body.size() - at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // The length must be declared before the head is written, as splicing depends on it.
    w.header().set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    std::size_t moved = 0;
    try {
      if (w.canSplice()) {
        for (;;) {
          // Moves up to 64 KiB per call and returns how much went; 0 means that the pipe's writer
          // has closed its end.
          const std::size_t n = co_await w.Splice(pipe, 64 * 1024);
          if (n == 0) break;
          moved += n;
        }
      }
    } catch (...) {
    }
    // Reached after a failed splice too, because the catch above swallows the exception: leaving
    // the scope with the thread unjoined would terminate the process. A failure still shows, as
    // moved then falls short and the handler throws.
    feeder.join();
    if (moved != body.size()) throw std::runtime_error("short");
  });
  // With no pause the client reads while the server splices. With 300 ms the socket fills first,
  // so the server has to wait for room and then carry on where it stopped.
  for (auto pause : {0ms, 300ms}) {
    auto socket = connect();
    send(socket, "GET /spliced HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(pause);
    const std::string answer = readResponse(socket);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << pause.count() << " ms: " << answer.size();
  }
  auto socket = connect();
  send(socket, "GET /unsized HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(readResponse(socket).ends_with("\r\n\r\nno"));
}

TEST_F(HttpServerTest, ListenLimitHoldsFurtherConnectionsBack) {
  ServerSettings settings;
  settings.listenLimit = 2;
  start(settings, echo());
  auto a = connect();
  auto b = connect();
  send(a, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  send(b, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // Reading both answers proves that the two places are taken before the third client connects;
  // otherwise it might be admitted ahead of one of them.
  EXPECT_TRUE(readResponse(a).ends_with("host=h"));
  EXPECT_TRUE(readResponse(b).ends_with("host=h"));
  auto c = connect();  // accepted by the kernel, not yet by the server
  send(c, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  // Non-blocking, so that the read below reports would_block when nothing has arrived instead of
  // waiting for an answer that is not due.
  c.non_blocking(true);
  // Give the server ample chance to (wrongly) serve the third connection.
  std::this_thread::sleep_for(200ms);
  char buf[16];
  boost::system::error_code ec;
  c.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::would_block);
  c.non_blocking(false);
  // Frees one of the two places. The request of c has been waiting in the kernel's buffer, so it
  // is answered without being sent again.
  a.close();
  EXPECT_NE(readResponse(c).find("GET /c"), std::string::npos);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto inHandler = std::make_shared<std::promise<void>>();
  start({}, [released, inHandler](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/slow") {
      inHandler->set_value();
      // Poll the test's go-ahead without blocking the server's thread.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (released.wait_for(0s) != std::future_status::ready) {
        timer.expires_after(5ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    co_await w.Write("done");
  });
  auto idle = connect();
  send(idle, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  // Having one request answered leaves this connection in the keep-alive state, waiting for the
  // next.
  readResponse(idle);
  auto active = connect();
  send(active, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  inHandler->get_future().wait();  // the request is in flight, not idle

  // stop() blocks until the active request is finished, and that request waits for the release
  // below, so it needs a thread of its own.
  auto stopped = std::async(std::launch::async,
                            [this] { return stop(std::chrono::steady_clock::now() + 5s); });
  // Checked before the release: the idle connection must close while the active one is still held
  // up, not after it.
  EXPECT_EQ(readToClose(idle), "");  // closed without a response
  release->set_value();
  EXPECT_TRUE(readResponse(active).ends_with("done"));
  EXPECT_EQ(stopped.get(), std::nullopt);
  // Keeps TearDown() from shutting down again a server that has already stopped.
  server_.reset();
}

TEST_F(HttpServerTest, ShutdownReportsAPassedDeadline) {
  auto inHandler = std::make_shared<std::promise<void>>();
  start({}, [inHandler](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    inHandler->set_value();
    // Ten seconds against a shutdown deadline of 100 ms: the handler is certain to be still
    // waiting when the deadline passes.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    co_await w.Write("late");
  });
  auto active = connect();
  send(active, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  inHandler->get_future().wait();
  EXPECT_EQ(stop(std::chrono::steady_clock::now() + 100ms), "context deadline exceeded");
  server_.reset();
  // The handler is still suspended on its timer; stopping the io_context keeps it from being
  // resumed after the server is gone.
  ioc_.stop();
}

// A handler that, once the test allows it (`ask`), waits on the request's hang-up notice for up
// to `patience`, reports through `noticed` whether it came, and answers "gone" or "here".
struct HangUpProbe {
  // A shared future, so the test can copy the probe into a handler and release the copy through
  // the one promise.
  std::shared_future<void> ask;
  std::chrono::milliseconds patience;
  // Fulfilled once the watch is registered. Held by shared_ptr, so the test's probe and the
  // handler's copy refer to the same promise; as a promise takes one value, a probe serves a
  // single request.
  std::shared_ptr<std::promise<void>> asked = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<bool>> noticed = std::make_shared<std::promise<bool>>();

  asio::awaitable<void> operator()(Request& r, ResponseWriter& w) const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (ask.wait_for(0s) != std::future_status::ready) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    bool gone = false;
    // The expiry is set before the callback is registered, since changing it later would cancel a
    // wait in progress.
    timer.expires_after(patience);
    r.clientGone->onGone([&] {
      gone = true;
      timer.cancel();
    });
    asked->set_value();
    // If the client was already gone, the callback may have run inside onGone(), when there was no
    // wait to cancel; without this check the handler would then sit out its full patience.
    // as_tuple returns the cancellation as a value instead of throwing it.
    if (!gone) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The callback refers to gone and timer in this coroutine's frame, so it must be dropped
    // before they go.
    r.clientGone->clear();
    // Reported before the write, which may throw when the client has left.
    noticed->set_value(gone);
    co_await w.Write(gone ? "gone" : "here");
  }
};

TEST_F(HttpServerTest, AClientThatHangsUpIsNoticedWhenTheHandlerAsks) {
  // /before: the client is gone before the handler asks (found at once); /after: it leaves
  // while the handler waits (found by the watch).
  std::promise<void> askBefore, askAfter;
  HangUpProbe before{askBefore.get_future().share(), 10s};
  HangUpProbe after{askAfter.get_future().share(), 10s};
  // Not a coroutine itself: it passes on the probe's awaitable. That coroutine keeps a pointer to
  // the probe copy in this closure, so the handler has to outlive the request.
  start({}, [before, after](Request& r, ResponseWriter& w) {
    return r.path == "/before" ? before(r, w) : after(r, w);
  });
  {
    auto socket = connect();
    send(socket, "GET /before HTTP/1.1\r\nHost: h\r\n\r\n");
    socket.close();
    std::this_thread::sleep_for(50ms);  // lets the close reach the server first
    askBefore.set_value();
  }
  {
    auto socket = connect();
    send(socket, "GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    askAfter.set_value();
    // Closing only after the watch is registered makes this the case of a client that leaves
    // during the wait.
    after.asked->get_future().wait();
    socket.close();
  }
  for (const HangUpProbe* probe : {&before, &after}) {
    auto noticed = probe->noticed->get_future();
    ASSERT_EQ(noticed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(noticed.get()) << (probe == &before ? "before" : "after");
  }
}

TEST_F(HttpServerTest, AnotherRequestOnTheConnectionIsNoHangUp) {
  std::promise<void> ask;
  // Fulfilled in advance, so the probe starts watching at once. With no hang-up, its 300 ms run
  // out and it answers "here".
  ask.set_value();
  HangUpProbe first{ask.get_future().share(), 300ms};
  start({}, [first](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/1") {
      co_await first(r, w);
    } else {
      co_await w.Write("second");
    }
  });
  auto socket = connect();
  send(socket, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  first.asked->get_future().wait();
  // Pipelined while the first request's handler watches: bytes, not a hang-up.
  send(socket, "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answers = readUntil(socket, "second");
  EXPECT_FALSE(first.noticed->get_future().get());
  EXPECT_NE(answers.find("\r\n\r\nhere"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nsecond")) << answers;
}

TEST_F(HttpServerTest, AClientThatLeavesAfterItsAnswerIsLetGoAtOnce) {
  // The client leaves while the handler, its answer sent, still watches for that; the
  // connection must end then, not at the idle timeout.
  ServerSettings settings;
  settings.idleTimeout = 60s;
  start(settings, [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    r.clientGone->onGone([&] { timer.cancel(); });
    // The declared length lets the client recognise the end of the answer while the handler is
    // still running, and Flush() sends it out before the wait begins.
    w.header().set("Content-Length", "4");
    co_await w.Write("done");
    co_await w.Flush();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    r.clientGone->clear();
  });
  {
    auto socket = connect();
    send(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(readResponse(socket).ends_with("\r\n\r\ndone"));
  }
  // The 10 s bound is far below the idle timeout of 60 s, so a count that reaches zero in time
  // cannot be owed to that timeout.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->connectionCount(), 0u);
}

TEST_F(HttpServerTest, IdleTimeoutEndsOnlyIdleConnections) {
  ServerSettings settings;
  settings.idleTimeout = 500ms;
  start(settings, echo());
  auto socket = connect();
  // Requests 100 ms apart keep the connection for longer than the idle timeout.
  for (int i = 0; i < 8; ++i) {
    send(socket, "GET /k HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(readResponse(socket).ends_with("GET /k q= len=0 host=h")) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readToClose(socket), "");  // then idle: closed by the server
}

TEST_F(HttpServerTest, AnswersLargerThanTheSocketTakesAtOnce) {
  auto block = std::make_shared<const std::string>(4000, 'b');
  auto huge = std::make_shared<const std::string>(8 << 20, 'h');
  start({}, [block, huge](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/huge") {
      w.header().set("Content-Length", std::to_string(huge->size()));
      co_await w.Write(*huge);
    } else {
      co_await w.Write(*block);  // buffered, and sent once the handler is done
    }
  });
  auto socket = connect();
  send(socket, "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the socket's buffers fill up meanwhile
  std::string answer = readResponse(socket);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + *huge)) << answer.size();

  // Many small answers that pile up unread.
  const std::string request = "GET /small HTTP/1.1\r\nHost: h\r\n\r\n";
  send(socket, request);
  // Serves as the pattern for the rest: the comparison at the end expects the later answers to
  // match this one byte for byte, headers included.
  const std::string one = readResponse(socket);
  ASSERT_TRUE(one.ends_with("\r\n\r\n" + *block)) << one;
  constexpr int kRequests = 2000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += request;
  // 2000 requests of 32 bytes are 64,000 bytes, while their answers exceed 8 MB. The server has to
  // stop in the middle of an answer and resume without losing or reordering anything.
  send(socket, requests);
  std::this_thread::sleep_for(100ms);
  std::string all;
  char buf[65536];
  while (all.size() < one.size() * kRequests) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  std::string expected;
  for (int i = 0; i < kRequests; ++i) expected += one;
  EXPECT_TRUE(all == expected) << all.size() << " of " << expected.size() << " bytes";
}

// Echoes messages until the client closes; a message "wait" sets a read deadline 50 ms ahead,
// after which the server's read fails and the session ends.
Handler webSocketEcho() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Empty for a request that does not ask for an upgrade, which is then refused.
    if (!r.acceptWebSocket) {
      w.WriteHeader(400);
      co_return;
    }
    auto ws = co_await r.acceptWebSocket();
    for (;;) {
      WebSocketMessage message;
      boost::system::error_code failure;
      try {
        message = co_await ws->read();
      } catch (const boost::system::system_error& e) {
        failure = e.code();
      }
      if (failure) co_return;  // closed by the client, or the deadline passed
      if (message.data == "wait") {
        // Nothing is sent back. The loop returns to read(), which fails at the deadline if the
        // client stays silent.
        ws->setReadDeadline(std::chrono::steady_clock::now() + 50ms);
        continue;
      }
      if (message.data == "bye") {
        co_await ws->close(1000, "");
        co_return;
      }
      if (message.binary) {
        co_await ws->writeBinary(message.data);
      } else {
        co_await ws->writeText("echo " + message.data);
      }
    }
  };
}

TEST_F(HttpServerTest, WebSocketEchoDeadlineAndShutdown) {
  start({}, webSocketEcho());
  namespace websocket = boost::beast::websocket;
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  boost::beast::flat_buffer buffer;

  ws.text(true);
  ws.write(asio::buffer(std::string("hi")));
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo hi");
  // A read appends to the buffer, so the old message must be consumed first or the next comparison
  // would see both.
  buffer.consume(buffer.size());
  ws.binary(true);
  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  ws.write(asio::buffer(std::string("\0\1\2", 3)));
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(buffer.size(), 3u);
  buffer.consume(buffer.size());

  // A passed read deadline fails the server's read and ends the connection.
  ws.text(true);
  ws.write(asio::buffer(std::string("wait")));
  boost::system::error_code ec;
  // The server sent no reply to "wait", so this read returns only when the connection ends.
  ws.read(buffer, ec);
  EXPECT_TRUE(ec);

  // A plain request to the same handler gets no upgrade.
  auto plain = connect();
  send(plain, "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readResponse(plain).rfind("HTTP/1.1 400", 0), 0u);
}

// The server reads ahead of the frames: messages sent back to back (so that one socket read
// brings several, and frames straddle its pieces), one larger than what is read ahead, and a
// ping between them come back whole and in order.
TEST_F(HttpServerTest, WebSocketMessagesSentBackToBackComeBackWhole) {
  start({}, webSocketEcho());
  namespace websocket = boost::beast::websocket;
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  std::vector<std::string> sent;
  for (std::size_t size : {1u, 1000u, 70000u, 3u, 40000u, 300000u, 0u, 5000u}) {
    std::string data(size, '\0');
    // Adding the size gives messages of different lengths different starting bytes, so mixed-up
    // messages show as well as damaged ones.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + size);
    sent.push_back(std::move(data));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ws.binary(true);
    ws.write(asio::buffer(sent[i]));
    // Goes between the 3-byte and the 40000-byte message. The pong is handled inside the client's
    // read() and does not appear among the messages.
    if (i == 3) ws.ping({});
  }
  for (const auto& expected : sent) {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_TRUE(boost::beast::buffers_to_string(buffer.data()) == expected) << expected.size();
  }
  ws.close(websocket::close_code::normal);
}

// The server's close message ends the connection even when the client never answers it.
TEST_F(HttpServerTest, WebSocketCloseDoesNotWaitForTheClientsAnswer) {
  start({}, webSocketEcho());
  namespace websocket = boost::beast::websocket;
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  ws.write(asio::buffer(std::string("bye")));
  // Read below the WebSocket layer, so that nothing answers the close message; a server that
  // waited for the answer would keep the connection well past this bound.
  auto& raw = ws.next_layer();
  const timeval bound{10, 0};
  ASSERT_EQ(::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  std::string received;
  char chunk[256];
  ssize_t n = 0;
  while ((n = ::recv(raw.native_handle(), chunk, sizeof chunk, 0)) > 0) received.append(chunk, n);
  // 0 is an orderly end of the stream; a negative value means that the 10 s ran out or the
  // connection failed.
  EXPECT_EQ(n, 0) << "no end of the connection: " << std::strerror(errno);
  // 0x88 is a final frame with the close opcode, 0x02 its payload length, and 0x03e8 is 3 * 256 +
  // 232 = 1000.
  EXPECT_EQ(received, std::string("\x88\x02\x03\xe8", 4));  // close, status 1000, no reason
}

TEST_F(HttpServerTest, ShutdownDoesNotWaitForWebSockets) {
  start({}, webSocketEcho());
  namespace websocket = boost::beast::websocket;
  websocket::stream<tcp::socket> ws(connect());
  ws.handshake("127.0.0.1", "/ws");
  // No error although the session is open: an upgraded connection does not count as an active
  // request.
  EXPECT_EQ(stop(std::chrono::steady_clock::now() + 5s), std::nullopt);
  // Still open and served after the server stopped accepting.
  boost::beast::flat_buffer buffer;
  ws.write(asio::buffer(std::string("still")));
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "echo still");
  ws.close(websocket::close_code::normal);
  // The session has to be over before the server goes, hence the close first; the reset also makes
  // TearDown() skip its own shutdown.
  server_.reset();
}

}  // namespace
}  // namespace tolvane::http
