// Receive mode: the sources below the root go to stdout as stdio-tar blocks, the data moved by
// the kernel from the page cache into the pipe.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "paths.hpp"
#include "session.hpp"
#include "text.hpp"

namespace trenk {
namespace {

std::vector<std::string> readFileList(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    throw TransferFailed(Code::NotFound,
                         "cannot read file list " + path + ": " + std::strerror(errno));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (auto t = trim(line); !t.empty()) out.emplace_back(t);
  }
  return out;
}

class Receiver {
 public:
  explicit Receiver(Session& s)
      : s_(s),
        progress_(s.dataProgress()),
        failNext_(s.sim == Simulation::FileError),
        dieInFirst_(s.sim == Simulation::DieMidFile) {}

  void source(const std::string& src) {
    auto rel = cleanRelative(src);
    if (!rel) return s_.fileError(src, Code::Refused, "path is outside the transfer root");
    if (failNext_) {
      failNext_ = false;
      return s_.fileError(src, Code::NotFound, "No such file or directory");
    }
    std::string full = joinPath(s_.settings.root, *rel);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0)
      return s_.fileError(src, codeForErrno(errno), std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return directory(full, lastElement(*rel));
    if (S_ISREG(st.st_mode)) return file(full, lastElement(*rel));
    s_.fileError(src, Code::Refused, "not a regular file or directory");
  }

 private:
  // Every regular file below dir, named by its path from dir's parent, in name order so that
  // repeated transfers list the same files the same way. Linked directories are not entered:
  // a link loop must not make the transfer endless.
  void directory(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
      return s_.fileError(name.empty() ? "/" : name, codeForErrno(errno), std::strerror(errno));
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        entries.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      std::string full = dir + "/" + entry;
      std::string child = name.empty() ? entry : name + "/" + entry;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) {
        s_.fileError(child, codeForErrno(errno), std::strerror(errno));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        directory(full, child);
      } else if (S_ISREG(st.st_mode) ||
                 (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        file(full, child);
      }
    }
  }

  void file(const std::string& full, const std::string& name) {
    if (name.find('\n') != std::string::npos) {
      return s_.fileError(name, Code::Refused, "file name contains a line feed");
    }
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return s_.fileError(name, codeForErrno(errno), std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return s_.fileError(name, Code::Io, std::strerror(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto size = static_cast<std::uint64_t>(st.st_size);

    std::string header = "File: " + name + "\nSize: " + std::to_string(size) + "\n\n";
    writeAll(1, header);
    s_.framing(header.size());
    if (dieInFirst_) {
      copyFileOut(fd, 0, size / 2, 1, s_.throttle, progress_);
      s_.die();
    }
    // Once the header is out the stream cannot skip the file: a short read breaks the framing.
    if (copyFileOut(fd, 0, size, 1, s_.throttle, progress_) != size) {
      throw TransferFailed(Code::Io, name + " became shorter while it was being sent");
    }
    s_.fileDone(name, size);
  }

  Session& s_;
  Progress progress_;
  bool failNext_;
  bool dieInFirst_;
};

}  // namespace

void runRecv(Session& s) {
  enlargePipe(1);
  std::vector<std::string> sources = s.opt.sources;
  if (!s.opt.fileList.empty()) {
    auto listed = readFileList(s.opt.fileList);
    sources.insert(sources.end(), listed.begin(), listed.end());
  }
  Receiver r(s);
  for (const auto& src : sources) r.source(src);
}

}  // namespace trenk
