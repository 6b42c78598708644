// The download processor's raw copy (stdio-tar from a pipe into a response) against a plain copy
// of the same bytes from a pipe, in one process: a writer thread feeds a pipe, the reader side is
// either Download into a response that drops the bytes, or a loop of 64 KiB reads.
//   stdio_tar_copy [MiB]    (BENCH_ROUNDS rounds, default 5) prints the medians, the ratio and
//                           whether it reaches 0.8; exits 1 when not
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/trenk/download_processor.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/pipe.hpp"

namespace asio = boost::asio;
using namespace tolvane;
namespace models = tolvane::models;

namespace {

// A response that keeps nothing, as a fast client would.
class NullWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int) override { written_ = true; }
  bool headerWritten() const override { return written_; }
  int status() const override { return written_ ? 200 : 0; }
  asio::awaitable<void> Write(std::string_view data) override {
    bytes += data.size();
    written_ = true;
    co_return;
  }
  asio::awaitable<void> Flush() override { co_return; }
  std::uint64_t bytes = 0;

 private:
  http::Headers headers_;
  bool written_ = false;
};

// Feeds `total` bytes (with a stdio-tar head when framed) into fd and closes it.
std::thread feeder(int fd, std::uint64_t total, bool framed) {
  return std::thread([fd, total, framed] {
    std::string piece(1 << 20, 'x');
    if (framed) {
      std::string head = "File: big.bin\nSize: " + std::to_string(total) + "\n\n";
      (void)!::write(fd, head.data(), head.size());
    }
    for (std::uint64_t left = total; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      ssize_t w = ::write(fd, piece.data(), n);
      if (w <= 0) break;
      left -= static_cast<std::uint64_t>(w);
    }
    ::close(fd);
  });
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double processorCopy(std::uint64_t total) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  asio::io_context ioc;
  models::TransferSpec spec;
  spec.ID = "bench";
  spec.Path.push_back({"/big.bin", "", 0});
  core::trenk::DownloadProcessor p;
  p.TransferID = spec.ID;
  p.trenkCommand = core::trenk::newCommand(std::make_shared<const models::TransferSpec>(spec));
  p.trenkCommand.Reader = std::make_shared<process::ReadPipe>(ioc.get_executor(), fds[0]);
  NullWriter w;
  auto start = std::chrono::steady_clock::now();
  std::thread feed = feeder(fds[1], total, true);
  auto done = asio::co_spawn(ioc, core::trenk::Download(p, w), asio::use_future);
  ioc.run();
  done.get();
  const double s = seconds(start);
  feed.join();
  if (w.bytes != total) std::exit(3);
  return static_cast<double>(total) / s / 1e6;
}

double plainCopy(std::uint64_t total) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(2);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::vector<char> buffer(64 * 1024);
  auto start = std::chrono::steady_clock::now();
  std::thread feed = feeder(fds[1], total, false);
  std::uint64_t got = 0;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) {
    got += static_cast<std::uint64_t>(n);
  }
  const double s = seconds(start);
  feed.join();
  ::close(fds[0]);
  if (got != total) std::exit(3);
  return static_cast<double>(total) / s / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const char* roundsText = std::getenv("BENCH_ROUNDS");
  const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 5;
  const std::uint64_t total = mib << 20;
  log::logger().setOutput(-1);
  std::vector<double> processor, plain;
  for (int i = 0; i < rounds; ++i) {  // the two sides take turns going first
    if (i % 2) plain.push_back(plainCopy(total));
    processor.push_back(processorCopy(total));
    if (i % 2 == 0) plain.push_back(plainCopy(total));
  }
  const double ratio = median(processor) / median(plain);
  std::printf("%d MiB through a pipe, medians of %d rounds\n", static_cast<int>(mib), rounds);
  std::printf("  download processor copy  %8.1f MB/s\n", median(processor));
  std::printf("  plain pipe copy          %8.1f MB/s\n", median(plain));
  std::printf("  ratio %.3f (bar >= 0.8) %s\n", ratio, ratio >= 0.8 ? "PASS" : "FAIL");
  return ratio >= 0.8 ? 0 : 1;
}
