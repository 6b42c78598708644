// Send mode: stdio-tar from stdin is written below the destination, the data spliced from the
// pipe into each file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "paths.hpp"
#include "session.hpp"
#include "text.hpp"

namespace trenk {
namespace {

struct Header {
  std::string name;
  std::uint64_t size = 0;
};

// Alternates between header() and file() on one input stream. Each block's data must be used up
// before header() runs again, or file content would be read as header lines.
class Sender {
 public:
  Sender(Session& s, std::string destination)
      : s_(s),
        dest_(std::move(destination)),
        in_(0),
        progress_(s.dataProgress()),
        failNext_(s.sim == Simulation::FileError),
        dieInFirst_(s.sim == Simulation::DieMidFile) {}

  // With a "Total Files: N" preamble the transfer ends after N files, without waiting for the end
  // of input: an uploading client keeps the input open until it hears of the completion.
  void run() {
    // The count is unset until header() meets the preamble, so the condition is tested afresh each
    // round. With "Total Files: 2" the loop ends after two blocks without another read, which
    // could block on an input still open. Skipped files count as well.
    for (std::uint64_t done = 0; !totalFiles_ || done < *totalFiles_; ++done) {
      auto h = header();
      if (!h) break;
      file(*h);
    }
  }

 private:
  // The next block's header; nothing at the end of input. Blank lines between blocks and the
  // optional "Total Files/Total Bytes" preamble before the first block are skipped.
  std::optional<Header> header() {
    std::optional<std::string> line;
    // A view into `line`, so it is valid only until the next line is read into it.
    std::string_view text;
    while ((line = in_.readLine())) {
      text = trim(*line);
      if (text.empty()) continue;
      // Recognised only before the first block; later such a line fails the "File: " check below.
      if (first_ && text.starts_with("Total Files:")) {
        totalFiles_ = preambleCount(text.substr(12));
        // Nothing will follow, so the transfer ends without another read.
        if (totalFiles_ == 0u) return std::nullopt;
        continue;
      }
      if (first_ && text.starts_with("Total Bytes:")) continue;
      break;
    }
    if (!line) return std::nullopt;
    first_ = false;
    if (!text.starts_with("File: ") || trim(text.substr(6)).empty()) {
      throw TransferFailed(Code::BadStream,
                           "expected a \"File: \" line, found \"" + std::string(text) + "\"");
    }
    Header h{std::string(trim(text.substr(6))), 0};
    auto sizeLine = in_.readLine();
    // End of input becomes an empty view and fails the same check as a wrong line.
    std::string_view size = sizeLine ? trim(*sizeLine) : std::string_view{};
    if (!size.starts_with("Size: ")) {
      throw TransferFailed(Code::BadStream, "expected a \"Size: \" line for " + h.name);
    }
    size = trim(size.substr(6));
    // std::from_chars takes no plus sign, so one is removed first: "+42" reads as 42.
    if (size.starts_with('+')) size.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), h.size);
    if (size.empty() || ec != std::errc{} || ptr != size.data() + size.size() ||
        h.size > static_cast<std::uint64_t>(INT64_MAX)) {
      throw TransferFailed(Code::BadStream,
                           "invalid size \"" + std::string(size) + "\" for " + h.name);
    }
    // Takes the line that closes the header, leaving the first data byte next in the reader, also
    // for a file of size 0.
    if (!in_.readLine())
      throw TransferFailed(Code::BadStream, "input ended in the header of " + h.name);
    return h;
  }

  static std::uint64_t preambleCount(std::string_view text) {
    text = trim(text);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
      throw TransferFailed(Code::BadStream, "invalid \"Total Files\" count");
    }
    return n;
  }

  // The block's data is consumed whatever becomes of the file, so the stream stays in step.
  void skip(const Header& h, Code code, const std::string& why) {
    s_.fileError(h.name, code, why);
    // Discarded bytes still pass the throttle, but the empty callback keeps them out of the
    // session's progress.
    if (in_.copyTo(-1, h.size, s_.throttle, [](std::uint64_t) {}) != h.size) truncated(h);
  }

  [[noreturn]] void truncated(const Header& h) {
    throw TransferFailed(Code::BadStream, "input ended inside " + h.name);
  }

  // Problems found before any data is read go through skip() and cost just this file. Once copying
  // has begun, a failure is thrown and ends the transfer.
  void file(const Header& h) {
    auto rel = cleanRelative(h.name);
    // An empty result means the name resolves to the destination itself, as "a/.." does.
    if (!rel || rel->empty()) return skip(h, Code::Refused, "file name is outside the destination");
    if (failNext_) {
      failNext_ = false;
      return skip(h, Code::Io, "simulated file error");
    }
    std::string target = joinPath(dest_, *rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    if (ec) return skip(h, Code::Io, "cannot create the parent directory: " + ec.message());
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    // O_EXCL makes the open fail with EEXIST when the target is there, reported as Code::Exists;
    // O_TRUNC empties an old file instead.
    flags |= s_.opt.overwrite == "never" ? O_EXCL : O_TRUNC;
    int fd = ::open(target.c_str(), flags, 0644);
    if (fd < 0) {
      // Saved at once, since the calls below may change errno.
      int err = errno;
      return skip(h, err == EEXIST ? Code::Exists : codeForErrno(err), std::strerror(err));
    }
    // Rounded down: a size of 7 gives 3 bytes.
    std::uint64_t want = dieInFirst_ ? h.size / 2 : h.size;
    std::uint64_t got = 0;
    try {
      got = in_.copyTo(fd, want, s_.throttle, progress_);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (dieInFirst_) s_.die();
    // Some file systems report a failed write only at close, so the result is checked before the
    // file is announced as done.
    if (::close(fd) != 0)
      throw TransferFailed(Code::Io, "writing " + h.name + ": " + std::strerror(errno));
    if (got != h.size) {
      ::unlink(target.c_str());  // a partial file would pass for a complete one
      truncated(h);
    }
    s_.fileDone(h.name, h.size);
  }

  Session& s_;
  std::string dest_;
  // Reads ahead past the header lines, so standard input must not be read by any other route.
  InputReader in_;
  Progress progress_;
  bool failNext_;
  bool dieInFirst_;
  bool first_ = true;
  // Unset means reading on to the end of input.
  std::optional<std::uint64_t> totalFiles_;
};

}  // namespace

void runSend(Session& s) {
  enlargePipe(0);
  auto rel = cleanRelative(s.opt.destination);
  if (!rel)
    throw TransferFailed(Code::Refused,
                         "destination " + s.opt.destination + " is outside the transfer root");
  std::string dest = joinPath(s.settings.root, *rel);
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) {
    // Only a missing directory together with -d leads to creation; other errors, such as a denied
    // search permission, end the transfer here.
    if (errno != ENOENT || !s.opt.createDir) {
      throw TransferFailed(Code::NoDestination,
                           "destination " + s.opt.destination + ": " + std::strerror(errno));
    }
    std::error_code ec;
    // Creates missing parents too.
    std::filesystem::create_directories(dest, ec);
    if (ec)
      throw TransferFailed(Code::Io,
                           "cannot create destination " + s.opt.destination + ": " + ec.message());
  } else if (!S_ISDIR(st.st_mode)) {
    throw TransferFailed(Code::NoDestination,
                         "destination " + s.opt.destination + " is not a directory");
  }
  Sender(s, dest).run();
}

}  // namespace trenk
