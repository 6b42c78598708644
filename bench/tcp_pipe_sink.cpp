// The receiving side of the upload limit in bench/upload_throughput.sh: the least a server can do
// with an upload. It listens on a loopback port of the system's choosing and prints it, accepts
// one WebSocket connection (Beast answers the handshake, so the client is the very one that
// uploads to the gateway), then moves every byte that follows from the socket into a pipe with
// splice(2), while a second thread splices the pipe into /dev/null: no copy through user space,
// no frame parsing, no unmasking. The pipe has the 1 MiB the transfer client gives its input.
//
//   tcp_pipe_sink        prints "port=<n>", then after the client has shut down its sending
//                        side and the pipe is drained "bytes=<n> cpu=<s>" (bytes after the
//                        handshake, CPU of this process), and hangs up.
//
// Exit status 0 when the stream ended normally, 1 on a failure.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr std::size_t kPipe = 1 << 20;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write to the pipe");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Moves everything from `in` to `out` with splice until `in` ends; returns the byte count.
std::uint64_t spliceAll(int in, int out, const char* what) {
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, kPipe, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(what);
    }
    if (n == 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run() {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("port=%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  tcp::socket socket = acceptor.accept();
  acceptor.close();

  beast::flat_buffer buffer;
  beast::http::request<beast::http::empty_body> request;
  beast::http::read(socket, buffer, request);
  beast::websocket::stream<tcp::socket&> ws(socket);
  ws.accept(request);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe2");
  ::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(kPipe));
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) fail("open /dev/null");

  std::uint64_t drained = 0;
  std::string readerFailure;
  std::thread reader([&] {
    try {
      drained = spliceAll(pipeFds[0], null, "splice from the pipe");
    } catch (const std::exception& e) {
      readerFailure = e.what();
    }
  });
  std::uint64_t received = 0;
  std::string failure;
  try {
    // Whatever came with the handshake request is part of the stream.
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      writeAll(pipeFds[1], static_cast<const char*>(data.data()), data.size());
      received += data.size();
    }
    received += spliceAll(socket.native_handle(), pipeFds[1], "splice from the socket");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  ::close(pipeFds[1]);
  reader.join();
  if (failure.empty()) failure = readerFailure;
  if (failure.empty() && drained != received) failure = "the pipe lost bytes";
  std::printf("bytes=%llu cpu=%.3f\n", static_cast<unsigned long long>(received), cpuSeconds());
  std::fflush(stdout);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (!failure.empty()) {
    std::fprintf(stderr, "tcp_pipe_sink: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tcp_pipe_sink: %s\n", e.what());
    return 1;
  }
}
