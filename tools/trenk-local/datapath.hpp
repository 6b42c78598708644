// The byte-moving layer: file to stdout and stdin to file through the kernel (sendfile, splice)
// where the descriptors allow it, plain read/write otherwise, with an optional rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trenk {

// The reader of our standard output has gone (EPIPE): the transfer ends without a diagnostic.
struct OutputClosed {};

struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Called after every chunk with the bytes it moved.
using Progress = std::function<void(std::uint64_t)>;

// Grows a pipe's buffer as far as the system allows: fewer wake-ups per byte on both ends.
void enlargePipe(int fd);

// Sleeps as needed so that the bytes accounted stay under the rate (0: no limit).
class Throttle {
 public:
  explicit Throttle(std::uint64_t bytesPerSec) : rate_(bytesPerSec) {}
  std::size_t chunk(std::size_t unlimited) const;
  void account(std::uint64_t n);

 private:
  std::uint64_t rate_;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void writeAll(int fd, std::string_view data);

// Copies n bytes of `in` from `offset` to `out`; returns fewer when the file ends early.
std::uint64_t copyFileOut(int in, std::uint64_t offset, std::uint64_t n, int out,
                          Throttle& throttle, const Progress& progress);

// Buffered reader of the stdio-tar input: header lines through the buffer, file data from the
// buffer first and then straight from the descriptor into the file.
class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd), buf_(64 * 1024) {}

  // One line without its line feed; nothing at end of input. A line longer than the buffer, or
  // cut off by the end of input, is an IoError.
  std::optional<std::string> readLine();

  // Moves n bytes into `out` (-1: discard them); returns the bytes moved, fewer at end of input.
  std::uint64_t copyTo(int out, std::uint64_t n, Throttle& throttle, const Progress& progress);

 private:
  bool fill();

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool spliceWorks_ = true;
};

}  // namespace trenk
