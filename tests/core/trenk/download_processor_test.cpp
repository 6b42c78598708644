/*
 * Drives Download end to end without a transfer client: a test writes stdio-tar text into a real
 * pipe, the processor reads the other end, and a ResponseRecorder keeps the status, headers and
 * body. Rig owns these pieces and runs the feeding and downloading coroutines on one event loop,
 * so they take turns and need no locking. A processor has to come from processorFor before
 * anything is fed, because that call creates the pipe. Failures are flattened into comparable
 * Failure values, and archives are read back with Python's zipfile rather than with the project's
 * own code. Separate table tests cover the helpers that clean header values and entry names.
 */
#include "core/trenk/download_processor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors/gateway_error.hpp"
#include "core/transfer/counters.hpp"
#include "core/trenk/command_builder.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/pipe.hpp"
#include "support/gateway_error_text.hpp"
#include "support/log_capture.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::core::trenk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ResponseRecorder;
using transfer::TransferCounters;
using HeaderMap = std::map<std::string, std::string>;

// Turns a stuck download into a failure instead of a hung test run; no outcome depends on it.
constexpr auto kGuard = std::chrono::seconds(60);

using testing::innerMessage;

// Flat copy of a GatewayError, so a table row can hold the expected error and compare all four
// texts with a single ==.
struct Failure {
  std::string kind;
  std::string message;
  std::string operation;
  std::string type;
  bool operator==(const Failure&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Failure; without it a mismatch would not print the four texts readably.
void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.kind << " {" << f.message << "} {" << f.operation << "} " << f.type;
}

Failure failureOf(const errors::GatewayError& e) {
  // ZorvTransferError is tried first, so an exception that matches both casts gets that name. Any
  // other type becomes "other", which none of the expected constants use.
  std::string kind = dynamic_cast<const errors::ZorvTransferError*>(&e) ? "ZorvTransferError"
                     : dynamic_cast<const errors::ServiceError*>(&e)    ? "ServiceError"
                                                                        : "other";
  // None of the errors met here may carry parameters. A violation marks the test as failed but
  // still returns the value, so the comparison of the texts runs too.
  EXPECT_TRUE(e.GetParameters().empty());
  return {kind, innerMessage(e), e.Operation(), e.ErrorType()};
}

// Expected when the stream ends before a first block begins, both for no bytes at all and for a
// single line feed.
const Failure kNoContent{
    "ZorvTransferError",
    "Internal Error in downloading content. Possibly due to incorrect transfer spec. Received EOF "
    "error before starting to read bytes",
    "An error in downloading content. Possibly due to incorrect transfer spec.", "TRANSFER_ERR"};
// The size line was read but is not a whole number, so there is no read error to report and the
// text says <nil>; kSizeEof is the case where the stream ends instead.
const Failure kSizeNil{"ServiceError",
                       "Error in reading file size in stdio-tar format. Error <nil>",
                       "Internal error in reading file size.", "INTERNAL_ERROR"};
const Failure kSizeEof{"ServiceError", "Error in reading file size in stdio-tar format. Error EOF",
                       "Internal error in reading file size.", "INTERNAL_ERROR"};
const Failure kNameEof{"ServiceError", "Error in reading file name in stdio-tar format. Error EOF",
                       "Internal error in reading file name from ZORV trenk process.",
                       "INTERNAL_ERROR"};

// The line has to be passed with its line feed, as in "Name: a\n", because the message quotes it
// unstripped.
Failure nameFormat(std::string_view line) {
  return {"ServiceError",
          fmt::format("Invalid file name in stio-tar formt, expected File: , found {} ", line),
          "Internal Error in reading file name from stdio-tar format.", "INTERNAL_ERROR"};
}

// One file block of the client's stdio-tar output.
std::string block(std::string_view name, std::string_view data) {
  // Nothing follows the data, so the next block's "File: " starts right after the last byte. For
  // example, block("a", "abc") gives "File: a\nSize: 3\n\nabc", and only the size tells a reader
  // where the data stops.
  return fmt::format("File: {}\nSize: {}\n\n{}", name, data.size(), data);
}

// Bytes that differ from one position to the next, so a lost or repeated piece shows.
std::string pattern(std::size_t n, unsigned seed = 1) {
  // Steps a linear congruential generator whose unsigned arithmetic wraps at 32 bits. The top byte
  // is taken because the low bits of such a generator repeat after short periods. The same n and
  // seed give the same bytes on every run.
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

models::TransferSpec specOf(std::vector<std::string> sources, bool zip = false,
                            std::string downloadName = "", std::string sourceRoot = "") {
  models::TransferSpec spec;
  spec.ID = "dl-1";
  spec.Direction = "receive";
  spec.ZipRequired = zip;
  spec.DownloadName = std::move(downloadName);
  spec.SourceRoot = std::move(sourceRoot);
  // The vector was taken by value, so its strings can be moved out without touching the caller's
  // list.
  for (auto& s : sources) spec.Path.push_back({std::move(s), "", 0});
  return spec;
}

// Copies the sent headers into a sorted map so that tests can compare the complete set in one
// step, whatever order they were sent in. emplace keeps the first value if a name occurs twice.
HeaderMap headerMap(const http::Headers& h) {
  HeaderMap out;
  for (const auto& [name, value] : h.fields()) out.emplace(name, value);
  return out;
}

// The complete header set expected of a zip answer. Content-Length is absent, and as whole maps
// are compared, a response that sent one would fail.
HeaderMap zipHeaders(std::string fileName) {
  return {{"Content-Disposition", "attachment; filename=\"" + fileName + "\""},
          {"Content-Type", "application/zip"},
          {"X-Frame-Options", "ALLOWALL"},
          {"Accept-Ranges", "none"}};
}

// The length is the size stated by the first block, which for several files is less than the whole
// body: blocks of 3 and 2 bytes give Content-Length 3 and a body of 5.
HeaderMap fileHeaders(std::string fileName, std::string type, std::size_t length) {
  return {{"Content-Disposition", "attachment; filename=\"" + fileName + "\""},
          {"Content-Type", std::move(type)},
          {"Content-Length", std::to_string(length)},
          {"X-Frame-Options", "ALLOWALL"},
          {"Accept-Ranges", "none"}};
}

// The data of an archive's first entry as far as it can be decoded now: it is raw Deflate right
// after the local header (30 bytes, the name and the extra field).
std::string inflatedFirstEntry(const std::string& zip) {
  // Called while the archive is still growing, so a header that has not fully arrived counts as no
  // data yet.
  if (zip.size() < 30) return {};
  auto u16 = [&](std::size_t at) {
    // Zip stores numbers with the low byte first. The casts to unsigned char keep bytes above 0x7f
    // from being sign-extended into the result.
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) |
                                    static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  // Offsets 26 and 28 hold the lengths of the name and the extra field. With the name "t.bin" and
  // no extra field the data starts at 30 + 5 + 0 = 35.
  const std::size_t start = 30 + u16(26) + u16(28);
  if (zip.size() <= start) return {};
  z_stream z{};
  // Negative window bits tell zlib to expect raw Deflate, without the zlib header and checksum
  // that zip entries do not have.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return {};
  std::string in = zip.substr(start), out;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char buffer[4096];
  int rc = Z_OK;
  // A completely filled buffer may mean that more output is pending, so the loop goes on; a partly
  // filled one means the input is used up. At the end of the Deflate data inflate returns
  // Z_STREAM_END, which stops the loop before it reaches the zip records that follow.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK && z.avail_out == 0);
  inflateEnd(&z);
  return out;
}

// The default is a broken archive without entries, which is also what remains when Python cannot
// be started or prints nothing.
struct ZipContent {
  bool intact = false;  // Python's zipfile found the central directory and every CRC right
  std::vector<std::pair<std::string, std::string>> entries;  // name and data, in order
};

// Reads an archive back with Python's zipfile.
ZipContent readZip(const std::string& bytes) {
  // mkdtemp replaces the X's in place, so dir holds the real directory name afterwards and must be
  // a writable string.
  std::string dir = (fs::temp_directory_path() / "download_processor.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path archive = fs::path(dir) / "a.zip", script = fs::path(dir) / "list.py";
  // The temporary stream is destroyed at the end of the statement, which writes the archive out to
  // disk before Python opens it; the script on the next line relies on the same.
  std::ofstream(archive, std::ios::binary) << bytes;
  // Names and data are printed in hex so that blanks, line feeds and binary bytes cannot break the
  // word-by-word reading below. An empty value is printed as "-", since an empty word would be
  // skipped and shift every later pair. An entry "a" without data gives "61 -".
  std::ofstream(script) << R"PY(
import sys, zipfile
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        print("ok" if z.testzip() is None else "bad")
        for i in z.infolist():
            print(i.filename.encode().hex() or "-", z.read(i).hex() or "-")
except zipfile.BadZipFile:
    print("bad")
)PY";
  ZipContent content;
  std::string output;
  if (FILE* p = ::popen(("python3 " + script.string() + " " + archive.string()).c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
      output.append(buffer, n);
    ::pclose(p);
  }
  fs::remove_all(dir);
  // Reverses the script's encoding two digits at a time: "6162" becomes "ab" and "-" becomes the
  // empty string.
  auto fromHex = [](const std::string& hex) {
    std::string out;
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  std::istringstream lines(output);
  std::string verdict;
  lines >> verdict;
  content.intact = verdict == "ok";
  for (std::string name, data; lines >> name >> data;)
    content.entries.emplace_back(fromHex(name), fromHex(data));
  return content;
}

// One download's surroundings: the event loop, the client's end of the pipe and the response.
class Rig {
 public:
  // Each flush cancels the timer, which is what resumes a coroutine suspended in waitUntil. With
  // no one waiting the cancel does nothing.
  Rig() {
    response.onFlush([this] { wake.cancel(); });
  }
  // The flush callback holds this object's address, so a copied Rig would have its flushes wake
  // the original.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // A processor as NewDownloadProcessor leaves it, with the lookup the command builder fills,
  // but without a child: the client's output is a pipe whose other end (`client`) the test
  // writes.
  DownloadProcessor processorFor(const models::TransferSpec& spec) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started later, such as Python in readZip. A child
    // that inherited the write end would hold the pipe open, and the reader would not see the end
    // of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    DownloadProcessor p;
    p.TransferID = spec.ID;
    p.trenkCommand = newCommand(std::make_shared<const models::TransferSpec>(spec));
    p.trenkCommand.Direction = "recv";
    SetPaths(p.trenkCommand);
    p.trenkCommand.Reader = std::make_shared<process::ReadPipe>(ioc.get_executor(), fds[0]);
    // Each call replaces client, so a Rig serves one processor at a time. The two pipe objects
    // must use ioc, since that is the loop the tests run.
    client = std::make_shared<process::WritePipe>(ioc.get_executor(), fds[1]);
    return p;
  }

  // Records how Download ended. Another kind of exception skips done = true and is dropped by
  // asio::detached, so the checks on done are what reveal it. The processor is held by reference
  // and must outlive the run.
  asio::awaitable<void> runDownload(DownloadProcessor& p) {
    try {
      co_await Download(p, response);
    } catch (const errors::GatewayError& e) {
      failure = failureOf(e);
    }
    done = true;
  }

  // Takes the stream by value because the coroutine runs after the call that spawned it has
  // returned. Closing the pipe, even after a failed write, is what gives the download its end of
  // stream.
  asio::awaitable<void> feed(std::string stream) {
    try {
      co_await client->write(stream);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "feeding the download: " << e.what();
    }
    client->close();
  }

  // Resumes after each flush of the response until `ready` holds.
  asio::awaitable<void> waitUntil(std::function<bool()> ready) {
    while (!ready() && !stuck) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // run_for returns early once no work is left, and the loop then reports stopped; if it does not,
  // the guard time ran out. In that case the waiter is released and both pipe ends are closed, so
  // that pending reads and writes can end, and a second run lets the coroutines finish while the
  // objects they refer to still exist.
  void runToEnd(DownloadProcessor& p) {
    ioc.run_for(kGuard);
    if (ioc.stopped()) return;
    ADD_FAILURE() << "the download got stuck";
    stuck = true;
    wake.cancel();
    client->close();
    p.trenkCommand.Reader->close();
    ioc.restart();
    ioc.run_for(kGuard);
  }

  // Writes the whole stream into the pipe, closes it and runs Download to its end.
  void download(DownloadProcessor& p, std::string stream) {
    asio::co_spawn(ioc, feed(std::move(stream)), asio::detached);
    asio::co_spawn(ioc, runDownload(p), asio::detached);
    runToEnd(p);
    EXPECT_TRUE(done);
  }

  // Declared first because the timer below is built from it, and so destroyed after the members
  // that use its executor.
  asio::io_context ioc;
  asio::steady_timer wake{ioc};  // cancelled at every flush of the response
  bool stuck = false;
  std::shared_ptr<process::WritePipe> client;
  ResponseRecorder response;
  // Stays empty when Download returns normally.
  std::optional<Failure> failure;
  bool done = false;
};

// Each row runs a complete download and compares the whole header map, so a missing or an
// additional header fails as well as a wrong value.
TEST(DownloadProcessor, HeadersOfTheAnswer) {
  struct Case {
    const char* name;
    models::TransferSpec spec;
    std::string stream;
    HeaderMap headers;
    std::string body;  // checked for single-file answers
  };
  const std::string five = "hello";
  const Case cases[] = {
      {"file with a known extension", specOf({"/pub/dir/report.pdf"}), block("report.pdf", five),
       fileHeaders("report.pdf", "application/pdf", 5), five},
      {"extension case does not matter", specOf({"A/B.JSON"}), block("B.JSON", "{}"),
       fileHeaders("B.JSON", "application/json", 2), "{}"},
      {"no extension gives an empty type", specOf({"pub/notes"}), block("notes", ""),
       fileHeaders("notes", "", 0), ""},
      {"unknown extension gives an empty type", specOf({"x.qqqz"}), block("x.qqqz", "a"),
       fileHeaders("x.qqqz", "", 1), "a"},
      // The name is trimmed; the type comes from the element as it stands.
      {"blanks around the last element", specOf({"dir/  my report.txt  "}),
       block("my report.txt", "a"), fileHeaders("my report.txt", "", 1), "a"},
      {"the spec's first path names the file, not the stream", specOf({"dir/x.txt"}),
       block("other.bin", "ab"), fileHeaders("x.txt", "text/plain; charset=utf-8", 2), "ab"},
      // Without zip every block follows in the body; the length is the first block's.
      {"first path and first block decide", specOf({"a/first.txt", "b/second.pdf"}),
       block("first.txt", "abc") + block("second.pdf", "de"),
       fileHeaders("first.txt", "text/plain; charset=utf-8", 3), "abcde"},
      {"source ending in a slash", specOf({"dir/"}), block("dir", "z"), fileHeaders("", "", 1),
       "z"},
      {"line breaks in the source cannot split a header", specOf({"d/x\r\nX-Evil: 1.txt"}),
       block("x", "q"), fileHeaders("x__X-Evil: 1.txt", "text/plain; charset=utf-8", 1), "q"},
      {"zip without a download name", specOf({"a", "b"}, true), block("a", "1") + block("b", "2"),
       zipHeaders("Download.zip"), ""},
      {"zip with a download name", specOf({"a", "b"}, true, "  reports "), block("a", "1"),
       zipHeaders("reports.zip"), ""},
      {"zip with a blank download name", specOf({"a"}, true, " \t "), block("a", "1"),
       zipHeaders("Download.zip"), ""},
      {"line breaks in the download name cannot split a header",
       specOf({"a"}, true, "r\r\nSet-Cookie: s=1"), block("a", "1"),
       zipHeaders("r__Set-Cookie: s=1.zip"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture quiet;
    Rig rig;
    DownloadProcessor p = rig.processorFor(c.spec);
    rig.download(p, c.stream);
    EXPECT_FALSE(rig.failure);
    EXPECT_TRUE(p.ResponseStatusCodeWritten);
    EXPECT_EQ(rig.response.status(), 200);
    EXPECT_EQ(headerMap(rig.response.sentHeaders()), c.headers);
    // For archives only the signature of the first local file header is checked; names and data of
    // entries are compared by the tests that use readZip.
    if (c.spec.ZipRequired) {
      EXPECT_TRUE(rig.response.body().starts_with("PK\x03\x04"));
    } else {
      EXPECT_EQ(rig.response.body(), c.body);
    }
  }
}

TEST(DownloadHeaderSafe, ControlCharactersThatEndALineAreReplaced) {
  // Each character is replaced by itself, so "\r\n" turns into two underscores. The NUL row passes
  // its length explicitly, because a string built from the bare literal would stop at the NUL.
  const std::pair<std::string, std::string> rows[] = {
      {"plain name.zip", "plain name.zip"},       {"a\r\nb", "a__b"},  {"a\nb\rc", "a_b_c"},
      {std::string("nul\0x", 5), "nul_x"},        {"del\x7f", "del_"}, {"tab\tkept", "tab\tkept"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(headerSafe(in), out) << in;
}

// The rows fix the order of the steps: leading slashes go first, then the download name is put in
// front unless the name already starts with it. "/dl/a.txt" under "dl" thus becomes "dl/a.txt" and
// not "dl/dl/a.txt", while "/x/a.txt" becomes "dl/x/a.txt".
TEST(DownloadZipEntryName, SourceNameAndDownloadName) {
  struct Row {
    const char* source;
    const char* downloadName;
    const char* entry;
  };
  const Row rows[] = {
      {"/dl/a.txt", "dl", "dl/a.txt"},
      {"a.txt", "dl", "dl/a.txt"},
      {"sub/", "dl", "dl/sub/"},
      {"dlx.txt", "dl", "dlx.txt"},  // a plain prefix test
      {"/a.txt", "", "a.txt"},
      {"\\a.txt", "", "a.txt"},
      {"/\\a.txt", "", "a.txt"},
      {"\\/a.txt", "", "a.txt"},  // no leading slash survives
      {"d/b.bin", "", "d/b.bin"},
      {"/x/a.txt", "dl", "dl/x/a.txt"},
      {"a/../b.txt", "dl", "dl/b.txt"},  // the joined name is cleaned
      {"", "dl", "dl"},                  // a lookup miss: the download name alone
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(zipEntryName(r.source, r.downloadName), r.entry)
        << r.source << " under " << r.downloadName;
  }
}

// Names from outside (the download name, the transfer client's file names) never lead an
// extractor out of its folder; plain names stay as they are.
TEST(DownloadZipEntryName, NamesThatWouldLeaveTheFolderAreMadeSafe) {
  const std::pair<const char*, const char*> rows[] = {
      {"dl/sub/a.txt", "dl/sub/a.txt"},
      {"report..final.txt", "report..final.txt"},
      {"../../evil/a.bin", "__/__/evil/a.bin"},
      {"a/../../b", "a/__/__/b"},
      {"/etc/passwd", "etc/passwd"},
      {"//x", "x"},
      {"a\\..\\b", "a/__/b"},
      {"C:\\Windows\\x", "C_/Windows/x"},
      {"c:x", "c_x"},
      {"dir/C:x", "dir/C:x"},  // only a name's start can name a drive
      {"sub/", "sub/"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(safeEntryName(in), out) << in;
  // The same protection covers the download name: joined with the file it gives
  // "../../evil/a.bin", and each of the two ".." segments becomes "__".
  EXPECT_EQ(zipEntryName("a.bin", "../../evil"), "__/__/evil/a.bin");
}

TEST(DownloadContentDisposition, QuotedPairsAndAnEncodedNameBesideTheRaw) {
  // Plain ASCII names get only the quoted form; others also get filename* with each UTF-8 byte
  // percent-encoded, so "\xc3\xbc" becomes %C3%BC. The literals are split before "d" because a hex
  // escape takes every hex digit that follows it, and "\xb8d" would be read as one escape.
  const std::pair<std::string, std::string> rows[] = {
      {"report.zip", R"(attachment; filename="report.zip")"},
      {"x\".zip", R"(attachment; filename="x\".zip")"},
      {"a\\b.zip", R"(attachment; filename="a\\b.zip")"},
      {"\xc3\xbcn\xc3\xaf c\xc3\xb8"
       "d\xc3\xa9.zip",
       "attachment; filename=\"\xc3\xbcn\xc3\xaf c\xc3\xb8"
       "d\xc3\xa9.zip\"; "
       "filename*=UTF-8''%C3%BCn%C3%AF%20c%C3%B8d%C3%A9.zip"},
      {"a\nb", "attachment; filename=\"a_b\""},  // line ends replaced, as before
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(attachmentDisposition(in), out) << in;
}

// Keeps the info entries that mention the lookup.
class LookupLines : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::Info}; }
  std::optional<std::string> Fire(const log::Entry& entry) override {
    // Filters by prefix, so the number of kept messages equals the number of lookups logged, and a
    // run without a source root can be checked for having none.
    if (entry.message.starts_with("SourceDestinationFileLookup "))
      messages.push_back(entry.message);
    return std::nullopt;
  }
  std::vector<std::string> messages;
};

TEST(DownloadProcessor, ZipEntriesNamedFromTheLookupOrTheStream) {
  // Larger than a Linux pipe's default capacity of 65536 bytes, so this entry cannot arrive in a
  // single write.
  const std::string big = pattern(150000, 7);
  struct Case {
    const char* name;
    std::string sourceRoot;
    std::vector<std::string> sources;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> lookupLines;  // how each lookup ends: " AND key K AND ..."
  };
  // The key is the block's position from zero, "~" and the reported name. The second block,
  // "b.bin", has the key "1~b.bin", which finds "d/b.bin" and yields the entry "dl/d/b.bin"; the
  // third finds nothing and is left with "dl".
  const Case cases[] = {
      // With a source root each block's counter and name find the source path; a name that is
      // not in the lookup gets the empty source name, so the download name alone.
      {"source root",
       "/pub",
       {"a.txt", "d/b.bin"},
       block("a.txt", big) + block("b.bin", "") + block("stray.txt", "zz"),
       {{"dl/a.txt", big}, {"dl/d/b.bin", ""}, {"dl", "zz"}},
       {"AND key 0~a.txt AND destination file name a.txt",
        "AND key 1~b.bin AND destination file name d/b.bin",
        "AND key 2~stray.txt AND destination file name "}},
      // A blank source root still counts as set.
      {"blank source root",
       " ",
       {"d/c.txt"},
       block("c.txt", "c"),
       {{"dl/d/c.txt", "c"}},
       {"AND key 0~c.txt AND destination file name d/c.txt"}},
      {"no source root: the reported names",
       "",
       {"x"},
       block("/dl/a.txt", "a") + block("sub/b.txt", "b"),
       {{"dl/a.txt", "a"}, {"dl/sub/b.txt", "b"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture quiet;
    auto lines = std::make_shared<LookupLines>();
    // Has to be in place before the download starts. Each case has its own hook object, so
    // messages of earlier cases are not counted.
    log::logger().addHook(lines);
    Rig rig;
    DownloadProcessor p = rig.processorFor(specOf(c.sources, true, "dl", c.sourceRoot));
    rig.download(p, c.stream);
    EXPECT_FALSE(rig.failure);
    ZipContent zip = readZip(rig.response.body());
    EXPECT_TRUE(zip.intact);
    // Stops the test on a wrong count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(zip.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(zip.entries[i].first, c.entries[i].first);
      // Comparing inside EXPECT_TRUE prints only the entry's name on a mismatch instead of 150000
      // binary bytes.
      EXPECT_TRUE(zip.entries[i].second == c.entries[i].second) << zip.entries[i].first;
    }
    ASSERT_EQ(lines->messages.size(), c.lookupLines.size());
    for (std::size_t i = 0; i < c.lookupLines.size(); ++i) {
      EXPECT_TRUE(lines->messages[i].ends_with(c.lookupLines[i])) << lines->messages[i];
    }
  }
}

// Headers go out only after the first block's name, size and separator have been read. Errors up
// to that point leave the response untouched; later ones come back with status 200 and the first
// file's bytes already delivered.
TEST(DownloadProcessor, EndingsAndFailuresOfTheStream) {
  struct Case {
    const char* name;
    bool zip;
    std::string stream;
    std::optional<Failure> failure;
    bool headersOut;
    std::string body;  // single file: the whole body; zip: the data of its one entry "a"
    // A file counts as read once its data has been started and as sent only when all the announced
    // bytes were passed on. With "Size: 10" and three bytes before the end, Download reports no
    // failure and the counters show 1 read and 0 sent.
    std::int64_t filesRead, filesSent;
  };
  // A single line feed means different things by position: as the whole stream it is missing
  // content, after a finished file it is a normal end. A second one after the file makes it a name
  // that never arrives, hence kNameEof.
  const Case cases[] = {
      {"empty stream", false, "", kNoContent, false, "", 0, 0},
      {"empty stream, zip", true, "", kNoContent, false, "", 0, 0},
      {"one stray byte", false, "\n", kNoContent, false, "", 0, 0},
      {"size that is not a number", false, "File: a\nSize: 1.5\n\nx", kSizeNil, false, "", 0, 0},
      {"name line without its label", false, "Name: a\nSize: 1\n\nx", nameFormat("Name: a\n"),
       false, "", 0, 0},
      {"stream ends after the name", true, "File: a\n", kSizeEof, false, "", 0, 0},
      {"stream ends before the separator", false, "File: a\nSize: 1\n",
       Failure{"ServiceError",
               "Invalid Stdio-tar format expected '\n' new line character. Found , Error message "
               "EOF",
               "Invalid Stdio-tar format expected '\n' new line character", "INTERNAL_ERROR"},
       false, "", 0, 0},
      // Once the headers are out the failure still comes back, and the flag says so.
      {"bad header after a whole file", false, block("a", "abc") + "Size: 1\n",
       nameFormat("Size: 1\n"), true, "abc", 1, 1},
      {"two line feeds after the last data", false, block("a", "abc") + "\n\n", kNameEof, true,
       "abc", 1, 1},
      {"one line feed after the last data", false, block("a", "abc") + "\n", std::nullopt, true,
       "abc", 1, 1},
      {"stream ends inside the data", false, "File: a\nSize: 10\n\nabc", std::nullopt, true, "abc",
       1, 0},
      {"stream ends inside the data, zip", true, "File: a\nSize: 10\n\nabc", std::nullopt, true,
       "abc", 1, 0},
      {"empty file", false, block("a", ""), std::nullopt, true, "", 1, 1},
      {"empty file, zip", true, block("a", ""), std::nullopt, true, "", 1, 1},
      {"empty file right before the next", false, block("e", "") + block("b", "xy"), std::nullopt,
       true, "xy", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture quiet;
    Rig rig;
    DownloadProcessor p = rig.processorFor(specOf({"d/a"}, c.zip));
    auto counters = std::make_shared<TransferCounters>();
    // The processor shares the counters with the test, which reads them after the run. Tests that
    // do not look at them leave this member as it was.
    p.counters = counters;
    rig.download(p, c.stream);
    EXPECT_EQ(rig.failure, c.failure);
    EXPECT_EQ(p.ResponseStatusCodeWritten, c.headersOut);
    // Status 0 is what the recorder shows as long as no status has been written.
    EXPECT_EQ(rig.response.status(), c.headersOut ? 200 : 0);
    if (!c.headersOut) {
      EXPECT_EQ(rig.response.body(), "");
    } else if (!c.zip) {
      EXPECT_EQ(rig.response.body(), c.body);
    } else {
      // Closed with its central directory, the entry holding what arrived.
      ZipContent zip = readZip(rig.response.body());
      EXPECT_TRUE(zip.intact);
      ASSERT_EQ(zip.entries.size(), 1u);
      // With no source root and no download name the entry takes the name from the stream, "a",
      // and not the spec's path "d/a".
      EXPECT_EQ(zip.entries[0], (std::pair<std::string, std::string>{"a", c.body}));
    }
    EXPECT_EQ(counters->FilesRead(), c.filesRead);
    EXPECT_EQ(counters->FilesSent(), c.filesSent);
  }
}

TEST(DownloadProcessor, FilesAroundPieceBoundariesKeepTheFraming) {
  // Data is copied in pieces; a copy that reads a byte too many or too few breaks the header of
  // the block after it.
  for (std::size_t size :
       {1u, 1023u, 1024u, 1025u, 4095u, 4096u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    SCOPED_TRACE(size);
    LogCapture quiet;
    Rig rig;
    DownloadProcessor p = rig.processorFor(specOf({"d/a.bin", "d/b.txt"}));
    auto counters = std::make_shared<TransferCounters>();
    p.counters = counters;
    // Seeding with the size gives each round different data, and the literal "tail" behind it
    // shows at once whether the second header was found at the right byte.
    const std::string data = pattern(size, static_cast<unsigned>(size));
    rig.download(p, block("a.bin", data) + block("b.txt", "tail"));
    EXPECT_FALSE(rig.failure);
    // The header gives the first file's size alone, although the body also carries the four bytes
    // of the second file.
    EXPECT_EQ(rig.response.sentHeaders().get("Content-Length"), std::to_string(size));
    EXPECT_TRUE(rig.response.body() == data + "tail") << rig.response.body().size();
    EXPECT_EQ(counters->FilesRead(), 2);
    EXPECT_EQ(counters->FilesSent(), 2);
    EXPECT_EQ(counters->CurrentFileName(), "b.txt");
    // The byte count starts again with each file, so it ends at 4 for "tail" and not at size + 4.
    EXPECT_EQ(counters->CurrentFileBytesRead(), 4);
  }
}

TEST(DownloadProcessor, TricklingDataReachesTheClientBeforeTheFileEnds) {
  // The client sends each chunk only once the one before it has reached the response, so the
  // download can only finish when data is passed on as it arrives (for a zip: decodable).
  const std::vector<std::string> chunks = {"first chunk ", "x", pattern(3000, 3), "the end"};
  // 12 + 1 + 3000 + 7 = 3020 bytes. The header announces this total up front, so the file stays
  // unfinished until the last chunk is written.
  std::string whole;
  for (const auto& chunk : chunks) whole += chunk;
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "single file");
    LogCapture quiet;
    Rig rig;
    DownloadProcessor p = rig.processorFor(specOf({"d/t.bin"}, zip));
    auto counters = std::make_shared<TransferCounters>();
    p.counters = counters;
    // Gives the file data that a receiver could use at this moment. For a zip it decodes the whole
    // body from the start on each call, so it succeeds only if the compressor's output was flushed
    // far enough to decode.
    auto delivered = [&] {
      return zip ? inflatedFirstEntry(rig.response.body()) : rig.response.body();
    };
    auto client = [&]() -> asio::awaitable<void> {
      std::string sent = fmt::format("File: t.bin\nSize: {}\n\n", whole.size());
      co_await rig.client->write(sent);
      // From here on the string collects only file data, to be compared with what has been
      // delivered.
      sent.clear();
      // The last chunk is left out because it completes the file, and the check that no file has
      // been sent yet would no longer hold.
      for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        co_await rig.client->write(chunks[i]);
        sent += chunks[i];
        // Waits for at least the expected size, not for equality, so surplus bytes end the wait
        // and are reported by the comparison below instead of stalling until the guard time. The
        // captured references stay valid because the wait is awaited right here.
        std::function<bool()> arrived = [&] { return delivered().size() >= sent.size(); };
        co_await rig.waitUntil(std::move(arrived));
        EXPECT_TRUE(delivered() == sent) << "after chunk " << i;
        EXPECT_TRUE(p.ResponseStatusCodeWritten);
        EXPECT_EQ(counters->CurrentFileBytesRead(), static_cast<std::int64_t>(sent.size()));
        EXPECT_EQ(counters->FilesSent(), 0);
      }
      co_await rig.client->write(chunks.back());
      rig.client->close();
    };
    // The lambda outlives the run, so the coroutine may use its captures.
    asio::co_spawn(rig.ioc, client(), asio::detached);
    asio::co_spawn(rig.ioc, rig.runDownload(p), asio::detached);
    // Used instead of Rig::download, which would spawn its own feeder and write the whole stream
    // at once.
    rig.runToEnd(p);
    EXPECT_TRUE(rig.done);
    EXPECT_FALSE(rig.failure);
    if (zip) {
      ZipContent content = readZip(rig.response.body());
      EXPECT_TRUE(content.intact);
      ASSERT_EQ(content.entries.size(), 1u);
      EXPECT_TRUE(content.entries[0].second == whole);
    } else {
      EXPECT_TRUE(rig.response.body() == whole);
    }
    EXPECT_EQ(counters->FilesSent(), 1);
    EXPECT_EQ(counters->CurrentFileBytesRead(), static_cast<std::int64_t>(whole.size()));
  }
}

}  // namespace
}  // namespace tolvane::core::trenk
