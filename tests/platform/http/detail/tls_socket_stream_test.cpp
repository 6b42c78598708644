#include "platform/http/detail/tls_socket_stream.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/detail/streams.hpp"
#include "platform/http/tls.hpp"
#include "support/run_until_done.hpp"
#include "support/self_signed.hpp"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Client = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A server context with a fresh self-signed P-256 certificate.
std::shared_ptr<asio::ssl::context> serverContext() {
  auto context = makeTlsContext();
  const testing::SelfSigned certificate;
  SSL_CTX_use_certificate(context->native_handle(), certificate.cert());
  SSL_CTX_use_PrivateKey(context->native_handle(), certificate.key());
  return context;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return s;
}

// A client and the server's stream after the handshake, taken over from Asio's engine the way
// the server does it.
class TlsSocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_ = std::make_unique<Client>(ioc_, clientContext_);
    server_ = testing::runUntilDone(ioc_, connect(acceptor));
    ASSERT_TRUE(server_);
  }

  asio::awaitable<std::unique_ptr<TlsSocketStream>> connect(tcp::acceptor& acceptor) {
    asio::co_spawn(
        ioc_,
        [this, port = acceptor.local_endpoint().port()]() -> asio::awaitable<void> {
          co_await client_->next_layer().async_connect(
              tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
          co_await client_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        },
        asio::detached);
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto handshake = std::make_unique<HandshakeStream>(TcpStream(std::move(socket)), *context_);
    co_await handshake->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    auto channel = std::make_unique<TlsChannel>(handshake->native_handle());
    auto stream = std::make_unique<TlsSocketStream>(TcpStream(std::move(handshake->next_layer())),
                                                    std::move(channel));
    handshake.reset();
    boost::system::error_code ignored;
    stream->next_layer().socket().non_blocking(true, ignored);  // as the sessions run it
    co_return stream;
  }

  // Reads exactly n bytes the way a session reads a request: its first bytes into a small
  // array, what SSL holds besides them, then the rest.
  asio::awaitable<std::string> serverReads(std::size_t n) {
    std::string got;
    std::array<char, 128> first;
    auto [ec, k] = co_await server_->async_read_some(asio::buffer(first), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    got.append(first.data(), k);
    std::array<char, 4096> more;
    boost::system::error_code bufferedError;
    got.append(more.data(), server_->readBuffered(more, bufferedError));
    EXPECT_FALSE(bufferedError);
    std::string rest(n - std::min(n, got.size()), '\0');
    auto [restError, r] = co_await asio::async_read(*server_, asio::buffer(rest), kTuple);
    EXPECT_FALSE(restError) << restError.message();
    got.append(rest, 0, r);
    co_return got;
  }

  asio::io_context ioc_;
  asio::ssl::context clientContext_{asio::ssl::context::tls_client};
  std::shared_ptr<asio::ssl::context> context_ = serverContext();
  std::unique_ptr<Client> client_;
  std::unique_ptr<TlsSocketStream> server_;
};

TEST_F(TlsSocketStreamTest, CarriesBytesBothWaysExactlyAcrossIdlePauses) {
  // A request that fits the small first read, one that spans it, and one of many records;
  // answers larger than one write, gathered from a head and a body.
  for (std::size_t size : {std::size_t{90}, std::size_t{3000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string request = pattern(size, static_cast<unsigned>(size));
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string body = pattern(3 * TlsSocketStream::kWriteMost + 17, 5);
    server_->releaseIdle();
    const std::string received = testing::runUntilDone(ioc_, [&]() -> asio::awaitable<std::string> {
      asio::co_spawn(ioc_, asio::async_write(*client_, asio::buffer(request), asio::use_awaitable),
                     asio::detached);
      co_return co_await serverReads(request.size());
    }());
    EXPECT_TRUE(received == request) << "received " << received.size() << " bytes";

    std::string answer(head.size() + body.size(), '\0');
    const auto written = testing::runUntilDone(ioc_, [&]() -> asio::awaitable<std::size_t> {
      asio::co_spawn(ioc_, asio::async_read(*client_, asio::buffer(answer), asio::use_awaitable),
                     asio::detached);
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
      auto [ec, n] = co_await asio::async_write(*server_, pieces, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      co_return n;
    }());
    EXPECT_EQ(written, answer.size());
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(5));  // the client's read
    EXPECT_TRUE(answer == head + body);
  }
}

TEST_F(TlsSocketStreamTest, ShutdownSaysGoodbyeAndTheClientsGoodbyeEndsReading) {
  // The client's close_notify: the server's read ends with eof.
  std::optional<boost::system::error_code> clientShutdown;
  auto [serverError, clientSaw] = testing::runUntilDone(
      ioc_, [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
        asio::co_spawn(
            ioc_,
            [&]() -> asio::awaitable<void> {
              auto [ec] = co_await client_->async_shutdown(kTuple);
              clientShutdown = ec;
            },
            asio::detached);
        std::array<char, 64> buffer;
        auto [ec, n] = co_await server_->async_read_some(asio::buffer(buffer), kTuple);
        // And the server's own goodbye ends the client's wait for an answer to its own.
        auto [shutdownError] = co_await server_->async_shutdown(kTuple);
        EXPECT_FALSE(shutdownError) << shutdownError.message();
        co_return std::pair{ec, n};
      }());
  EXPECT_EQ(serverError, asio::error::eof);
  EXPECT_EQ(clientSaw, 0u);
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds(5));
  // The client's shutdown completed: it saw the server's alert.
  ASSERT_TRUE(clientShutdown.has_value());
  EXPECT_FALSE(*clientShutdown) << clientShutdown->message();
}

}  // namespace
}  // namespace tolvane::http
