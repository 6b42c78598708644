// Feeds arbitrary bytes as the escaped request path below a served prefix. The cleaned path must
// stay rooted and free of dot segments, every descriptor either resolver opens must lie beneath
// the root (links to "..", to a sibling whose name extends the root's, absolute links, loops),
// and no answer of the file server may carry anything from outside the root.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/static/file_server.hpp"
#include "platform/static/safe_path.hpp"
#include "support/response_recorder.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane::staticfs::cleanRequestPath;
using tolvane::staticfs::openBeneath;
using tolvane::staticfs::RequestPath;
using tolvane::staticfs::Resolver;

// Text that exists only outside the root, in file contents and in a file name.
constexpr std::string_view kMarker = "OUTSIDE-ONLY";

// A throwaway directory tree shared by the checks: root is what gets served, while outside and
// rootx sit beside it and hold the marker. The symlinks under root cover targets that stay inside,
// leave it, or never resolve.
struct Tree {
  std::string base;
  std::string root;
  std::string rootReal;

  Tree() {
    base = (fs::temp_directory_path() / "tolvane-static-fuzz-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so base holds the real directory name
    // only after this call.
    if (!mkdtemp(base.data())) std::abort();
    auto write = [&](const std::string& relative, std::string_view content) {
      fs::create_directories(fs::path(base + "/" + relative).parent_path());
      std::ofstream(base + "/" + relative) << content;
    };
    write("root/a.txt", "a");
    write("root/index.html", "<p>index</p>");
    write("root/sub/b.txt", "b");
    write("root/sub/index.html", "<p>sub</p>");
    write("root/empty/.keep", "");
    write("outside/" + std::string(kMarker) + ".txt", kMarker);
    write("rootx/" + std::string(kMarker) + ".txt", kMarker);
    // Unlike write, this creates no parent directories, so the files under root/sub must be
    // written before the link placed there.
    auto link = [&](const std::string& target, const std::string& relative) {
      fs::create_symlink(target, base + "/" + relative);
    };
    link("a.txt", "root/link-a");
    // Resolves from root/sub back to root/sub, so a path can repeat "self" many times and still
    // stay inside the root.
    link("../sub", "root/sub/self");
    link("../outside", "root/escape");
    link("../rootx", "root/sibling");  // "<base>/rootx" begins with "<base>/root"
    link(base + "/outside", "root/absolute");
    link("..", "root/up");
    link("loop", "root/loop");
    root = base + "/root";
    char real[PATH_MAX];
    // The kernel reports descriptor paths with symlinks resolved. If the temporary directory is
    // itself reached through a link, comparing with root would reject files that are inside, hence
    // rootReal.
    if (!realpath(root.c_str(), real)) std::abort();
    rootReal = real;
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // remove_all deletes symlinks themselves and does not follow them.
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

// Built on the first call and reused for later inputs in the process, so the checks must leave the
// tree unchanged.
const Tree& tree() {
  static const Tree t;
  return t;
}

// A plain prefix test is not enough: with root "/t/root", "/t/rootx/f" shares the prefix but has
// 'x' where '/' is required, so it is refused, while "/t/root/f" passes.
bool beneath(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

void checkCleaned(const std::string& cleaned) {
  if (cleaned.empty() || cleaned.front() != '/') std::abort();
  if (cleaned != "/" && cleaned.back() == '/') std::abort();
  if (cleaned.find("//") != std::string::npos) std::abort();
  std::string_view rest(cleaned);
  // At the top of each pass rest starts with '/'. For "/a/b" the segments are "a", then "b"; for
  // "/" the single segment is empty and the loop ends.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    auto end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    if (segment == "." || segment == "..") std::abort();
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
}

void checkOpened(const std::string& cleaned, Resolver resolver) {
  auto opened = openBeneath(tree().root, cleaned, O_RDONLY | O_NONBLOCK, resolver);
  // No descriptor means the resolver refused or found nothing, which is an acceptable outcome for
  // any input.
  if (!opened.fd) return;
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened.fd.get());
  // readlink adds no terminator, so n bounds every later use of target.
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) std::abort();
  if (!beneath(std::string_view(target, static_cast<std::size_t>(n)), tree().rootReal)) {
    std::fprintf(stderr, "escaped: %s -> %.*s\n", cleaned.c_str(), static_cast<int>(n), target);
    std::abort();
  }
}

void checkServed(const std::string& escaped) {
  tolvane::http::Request request;
  request.method = "GET";
  request.path = "/files/" + escaped;
  request.target = request.path;
  tolvane::testing::ResponseRecorder w;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, tolvane::staticfs::serveStatic(request, w, tree().root, escaped),
                        boost::asio::detached);
  ioc.run();
  // Catches both a leaked file's content and a directory listing that names an outside file.
  if (w.body().find(kMarker) != std::string::npos) {
    std::fprintf(stderr, "served outside content for %s\n", escaped.c_str());
    std::abort();
  }
  // A redirect stays below the served prefix.
  if (auto location = w.sentHeaders().get("Location")) {
    if (*location != "./" && !location->starts_with("/files/")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string escaped(reinterpret_cast<const char*>(data), size);
  RequestPath p = cleanRequestPath(escaped);
  if (p.error == RequestPath::Error::None) {
    checkCleaned(p.cleaned);
    if (p.decoded.empty() || p.decoded.front() != '/') std::abort();
    checkOpened(p.cleaned, Resolver::Auto);
    checkOpened(p.cleaned, Resolver::Realpath);
  }
  // Runs even when cleaning reported an error, so the server also has to cope with the raw paths
  // that skip the checks above.
  checkServed(escaped);
  return 0;
}
