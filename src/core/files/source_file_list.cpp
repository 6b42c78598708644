#include "core/files/source_file_list.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/path/path.hpp"
#include "platform/text/percent.hpp"

namespace tolvane::core::files {

namespace {

std::string errnoText(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Writes the list through a 4096-byte buffer, emptied after every line so that a failure can say
// how much of that line reached the file.
class ListWriter {
 public:
  explicit ListWriter(int fd) : fd_(fd) {}

  // Bytes of `line` that reached the file; `error` is 0 when all of it did.
  std::size_t writeLine(std::string_view line, int& error) {
    std::size_t reached = 0;
    error = 0;
    while (!line.empty()) {
      const std::size_t n = std::min(line.size(), buffer_.size() - used_);
      std::copy_n(line.data(), n, buffer_.data() + used_);
      used_ += n;
      line.remove_prefix(n);
      if (used_ == buffer_.size() && !drain(reached, error)) return reached;
    }
    drain(reached, error);
    return reached;
  }

 private:
  bool drain(std::size_t& reached, int& error) {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
      reached += static_cast<std::size_t>(n);
    }
    used_ = 0;  // what did not reach the file is lost with the list
    return error == 0;
  }

  int fd_;
  std::array<char, 4096> buffer_{};
  std::size_t used_ = 0;
};

}  // namespace

std::string SourceFileListPath(std::string_view dir, std::string_view transferID) {
  const auto plain = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  // A leading dot is escaped too, so that no name is hidden or reads as "." or "..".
  std::string name = transferID.starts_with('.')
                         ? "%2E" + text::percentEncode(transferID.substr(1), plain)
                         : text::percentEncode(transferID, plain);
  name += ".txt";
  // NAME_MAX of the usual file systems.
  if (name.size() > 255) name = sha256Hex(transferID) + ".txt";
  return path::join(dir, name);
}

ListWriteResult WriteSourceFileList(const std::string& file,
                                    const std::vector<std::string>& lines) {
  // O_NOFOLLOW so that a link planted under the list's name cannot redirect the write.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return {ListWriteResult::Open, fmt::format("open {}: {}", file, errnoText(errno)), 0};
  }
  ListWriter writer(fd);
  std::string line;
  std::size_t done = 0;
  for (const auto& l : lines) {
    line = l;
    line.push_back('\n');
    int error = 0;
    const std::size_t written = writer.writeLine(line, error);
    if (error != 0) {
      ::close(fd);
      return {ListWriteResult::Write, fmt::format("write {}: {}", file, errnoText(error)), written,
              done};
    }
    ++done;
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return {ListWriteResult::Write, fmt::format("sync {}: {}", file, errnoText(error)), 0, done};
  }
  if (::close(fd) != 0) {
    return {ListWriteResult::Write, fmt::format("close {}: {}", file, errnoText(errno)), 0, done};
  }
  return {ListWriteResult::None, {}, 0, done};
}

std::optional<std::string> RemoveFile(const std::string& file) {
  if (::unlink(file.c_str()) == 0) return std::nullopt;
  return fmt::format("remove {}: {}", file, errnoText(errno));
}

}  // namespace tolvane::core::files
