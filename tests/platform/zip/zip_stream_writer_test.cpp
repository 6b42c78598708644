#include "platform/zip/zip_stream_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zip/deflate_pool.hpp"
#include "support/response_recorder.hpp"

namespace tolvane::zip {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using testing::runAwaitable;

class StringSink : public io::ByteSink {
 public:
  awaitable<void> write(std::string_view data) override {
    bytes.append(data);
    co_return;
  }
  awaitable<void> flush() override {
    ++flushes;
    co_return;
  }
  std::string bytes;
  int flushes = 0;
};

// Writes to a file and leaves a hole for every all-zero 4 KiB page, so that an archive of
// several GiB of mostly zero data costs little disk and its readers read mostly holes.
class SparseFileSink : public io::ByteSink {
 public:
  explicit SparseFileSink(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~SparseFileSink() override { ::close(fd_); }

  awaitable<void> write(std::string_view data) override {
    static const char zeros[kPage] = {};
    while (!data.empty()) {
      std::size_t n = std::min<std::size_t>(data.size(), kPage - position_ % kPage);
      if (std::memcmp(data.data(), zeros, n) != 0) {
        if (::pwrite(fd_, data.data(), n, static_cast<off_t>(position_)) !=
            static_cast<ssize_t>(n)) {
          throw std::runtime_error("pwrite failed");
        }
      }
      position_ += n;
      data.remove_prefix(n);
    }
    co_return;
  }
  // The file's length when the archive ends in a hole.
  void finish() const {
    if (::ftruncate(fd_, static_cast<off_t>(position_)) != 0) {
      throw std::runtime_error("ftruncate failed");
    }
  }

 private:
  static constexpr std::size_t kPage = 4096;
  int fd_;
  std::uint64_t position_ = 0;
};

// Accepts `capacity` bytes, then fails like a client that went away.
class FailingSink : public io::ByteSink {
 public:
  explicit FailingSink(std::size_t capacity) : capacity_(capacity) {}
  awaitable<void> write(std::string_view data) override {
    if (data.size() > capacity_) {
      throw boost::system::system_error(boost::asio::error::broken_pipe);
    }
    capacity_ -= data.size();
    co_return;
  }

 private:
  std::size_t capacity_;
};

struct EntrySpec {
  std::string name;
  std::string data;
  std::size_t piece = 1024;  // written in pieces of this size, as the download path does
};

awaitable<void> writeArchive(ZipStreamWriter& writer, const std::vector<EntrySpec>& entries) {
  for (const auto& e : entries) {
    co_await writer.startEntry(e.name);
    for (std::size_t at = 0; at < e.data.size(); at += e.piece) {
      co_await writer.write(std::string_view(e.data).substr(at, e.piece), false);
    }
  }
  co_await writer.close();
}

std::string makeText(std::size_t size, unsigned seed) {
  static const char* const words[] = {"transfer",   "gateway", "file",   "download", "zip",
                                      "stream",     "the",     "of",     "and",      "node",
                                      "2024-05-17", "bytes",   "error:", "ok",       "\n"};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % std::size(words)];
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::string makeRandom(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string fromHex(std::string_view hex) {
  if (hex == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::uint32_t le(std::string_view b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return static_cast<std::uint32_t>(v);
}

// Reads the archive front to back as a reader on a pipe does, without the central directory:
// each local header, the deflated data up to the end of its stream, then the data descriptor
// with 4-byte sizes (all entries here are small), and the central directory right after.
void expectStreamable(std::string_view b, const std::vector<EntrySpec>& entries) {
  std::size_t at = 0;
  for (const EntrySpec& want : entries) {
    SCOPED_TRACE(want.name);
    ASSERT_LE(at + 30, b.size());
    ASSERT_EQ(le(b, at, 4), 0x04034b50u);
    std::uint32_t flags = le(b, at + 6, 2), method = le(b, at + 8, 2);
    std::size_t nameLength = le(b, at + 26, 2), extraLength = le(b, at + 28, 2);
    EXPECT_EQ(b.substr(at + 30, nameLength), want.name);
    EXPECT_EQ(extraLength, 0u);
    at += 30 + nameLength + extraLength;
    if (want.name.ends_with('/')) {
      EXPECT_EQ(method, 0u);
      EXPECT_EQ(flags & 0x8, 0u);
      EXPECT_EQ(le(b, at - nameLength - 12, 4), 0u) << "compressed size";
      continue;
    }
    EXPECT_EQ(method, 8u);
    ASSERT_EQ(flags & 0x8, 0x8u);

    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
    std::string data(want.data.size() + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + at));
    z.avail_in = static_cast<uInt>(b.size() - at);
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    int rc = inflate(&z, Z_FINISH);
    std::size_t compressed = z.total_in;
    data.resize(z.total_out);
    inflateEnd(&z);
    ASSERT_EQ(rc, Z_STREAM_END);
    EXPECT_TRUE(data == want.data);
    at += compressed;

    ASSERT_LE(at + 16, b.size());
    EXPECT_EQ(le(b, at, 4), 0x08074b50u);
    EXPECT_EQ(le(b, at + 4, 4), crcOf(want.data));
    EXPECT_EQ(le(b, at + 8, 4), compressed);
    EXPECT_EQ(le(b, at + 12, 4), want.data.size());
    at += 16;
  }
  ASSERT_LE(at + 4, b.size());
  EXPECT_EQ(le(b, at, 4), 0x02014b50u) << "central directory after the last entry";
}

struct CommandResult {
  int exitCode;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult result{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What Python's zipfile makes of an archive: testzip's verdict and each entry as listed by the
// central directory, with its data as read back for entries up to 1 MiB.
constexpr const char* kLister = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print("testzip", "ok" if bad is None else "bad")
    for i in z.infolist():
        data = z.read(i).hex() or "-" if i.file_size <= (1 << 20) else "*"
        print(i.filename.encode("utf-8").hex() or "-", i.file_size, i.compress_size, i.CRC,
              i.compress_type, i.flag_bits, i.external_attr, i.header_offset, data)
)PY";

struct Listed {
  std::string name;
  std::uint64_t size = 0, compressedSize = 0;
  std::uint32_t crc = 0;
  int method = 0, flags = 0;
  std::uint32_t externalAttr = 0;
  std::uint64_t headerOffset = 0;
  std::optional<std::string> data;
};

struct Listing {
  bool testzipOk = false;
  std::vector<Listed> entries;
};

class ZipStreamWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"python3", "unzip", "7z"}) {
      if (run(std::string("command -v ") + tool).exitCode != 0) {
        GTEST_FAIL() << tool << " is missing (scripts/setup-deps installs unzip and p7zip-full)";
      }
    }
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zip_stream_writer.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "list.py") << kLister;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path save(const std::string& bytes, const std::string& name = "test.zip") {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  Listing list(const fs::path& archive) {
    CommandResult r = run("python3 " + (dir_ / "list.py").string() + " " + archive.string());
    Listing listing;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      if (first == "testzip") {
        std::string verdict;
        fields >> verdict;
        listing.testzipOk = verdict == "ok";
        continue;
      }
      Listed e;
      std::string data;
      e.name = fromHex(first);
      fields >> e.size >> e.compressedSize >> e.crc >> e.method >> e.flags >> e.externalAttr >>
          e.headerOffset >> data;
      if (data != "*") e.data = fromHex(data);
      listing.entries.push_back(std::move(e));
    }
    return listing;
  }

  static void expectUnzipAccepts(const fs::path& archive) {
    CommandResult r = run("unzip -tq " + archive.string());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
  }

  static void expectSevenZipAccepts(const fs::path& archive) {
    CommandResult r = run("7z t -bd " + archive.string());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  }

  // Python's listing matches the entries: names, sizes, CRCs, data, methods and flags.
  void expectListing(const fs::path& archive, const std::vector<EntrySpec>& entries) {
    Listing listing = list(archive);
    EXPECT_TRUE(listing.testzipOk);
    ASSERT_EQ(listing.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const EntrySpec& want = entries[i];
      const Listed& got = listing.entries[i];
      SCOPED_TRACE(want.name);
      bool directory = want.name.ends_with('/');
      bool ascii = std::all_of(want.name.begin(), want.name.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(got.size, want.data.size());
      EXPECT_EQ(got.crc, crcOf(want.data));
      ASSERT_TRUE(got.data.has_value());
      EXPECT_TRUE(*got.data == want.data);
      EXPECT_EQ(got.method, directory ? 0 : 8);
      EXPECT_EQ((got.flags & 0x8) != 0, !directory) << "data descriptor bit";
      EXPECT_EQ((got.flags & 0x800) != 0, !ascii) << "UTF-8 bit";
      EXPECT_EQ(got.externalAttr, directory ? 0x10u : 0u);
    }
  }

  fs::path dir_;
};

std::vector<EntrySpec> mixedEntries() {
  return {
      {"readme.txt", makeText(200'000, 1)},
      {"empty.txt", ""},
      {"sub/", ""},
      {"sub/random.bin", makeRandom(300'000, 2)},  // incompressible: several full buffers
      {"sub/Ünïcødé 名前.txt", "non-ASCII name\n"},
      {"binary.dat", std::string("\0\x01\xff\x80\r\n\0zip", 11), 3},
      {"one-write.txt", makeText(100'000, 3), 100'000},
  };
}

TEST_F(ZipStreamWriterTest, MixedEntriesAtEachLevelPassEveryReader) {
  const std::vector<EntrySpec> entries = mixedEntries();
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    StringSink sink;
    ZipStreamWriter writer(sink, level);
    runAwaitable(writeArchive(writer, entries));
    EXPECT_EQ(writer.bytesWritten(), sink.bytes.size());
    EXPECT_EQ(writer.entryCount(), entries.size());

    expectStreamable(sink.bytes, entries);
    fs::path archive = save(sink.bytes, "level" + std::to_string(level) + ".zip");
    expectListing(archive, entries);
    expectUnzipAccepts(archive);
    expectSevenZipAccepts(archive);

    // The level reaches zlib: stored blocks only add framing, any compression halves the text.
    Listing listing = list(archive);
    ASSERT_EQ(listing.entries.size(), entries.size());
    const Listed& text = listing.entries[0];
    if (level == 0) {
      EXPECT_GT(text.compressedSize, text.size);
    } else {
      EXPECT_LT(text.compressedSize, text.size / 2);
    }
  }
}

TEST_F(ZipStreamWriterTest, UnzipExtractsFilesAndDirectories) {
  const std::vector<EntrySpec> entries = mixedEntries();
  StringSink sink;
  ZipStreamWriter writer(sink, 6);
  runAwaitable(writeArchive(writer, entries));
  fs::path archive = save(sink.bytes);
  fs::path out = dir_ / "out";
  fs::create_directory(out);

  CommandResult r = run("cd " + out.string() + " && LC_ALL=C.UTF-8 unzip -q " + archive.string());
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    fs::path path = out / fs::u8path(e.name);
    if (e.name.ends_with('/')) {
      EXPECT_TRUE(fs::is_directory(path));
      continue;
    }
    ASSERT_TRUE(fs::is_regular_file(path));
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == e.data);
    // No mode is stored: the file gets the extractor's defaults and stays readable.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_read, fs::perms::none);
  }
}

// A slow source: every piece given with flushNow must be readable from the sink at once, whether
// its block was compressed where it was cut or on a worker.
TEST_F(ZipStreamWriterTest, FlushNowDeliversEveryByteSoFar) {
  DeflatePool pool(2);
  struct Case {
    const char* label;
    DeflatePool* pool;
    std::size_t blockSize;
  };
  for (const Case& c :
       {Case{"inline", nullptr, kDefaultDeflateBlock}, Case{"workers", &pool, 20'000}}) {
    SCOPED_TRACE(c.label);
    StringSink sink;
    ZipStreamWriter writer(sink, 6, c.pool, c.blockSize);
    const std::string name = "trickle.log";
    std::string given;

    runAwaitable([&]() -> awaitable<void> {
      co_await writer.startEntry(name);
      for (int i = 0; i < 40; ++i) {
        // Mostly short lines, and now and then a piece larger than a block.
        std::string piece = i % 5 == 4 ? makeText(45'000, static_cast<unsigned>(i))
                                       : "line " + std::to_string(i) + " of a slow transfer\n";
        std::size_t before = sink.bytes.size();
        int flushesBefore = sink.flushes;
        co_await writer.write(piece, true);
        given += piece;
        EXPECT_GT(sink.bytes.size(), before) << "piece " << i;
        EXPECT_GT(sink.flushes, flushesBefore) << "piece " << i;

        // Inflating what the sink holds after the local header gives back all input so far.
        std::string deflated = sink.bytes.substr(30 + name.size());
        z_stream z{};
        EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
        std::string inflated(given.size() + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(deflated.data());
        z.avail_in = static_cast<uInt>(deflated.size());
        z.next_out = reinterpret_cast<Bytef*>(inflated.data());
        z.avail_out = static_cast<uInt>(inflated.size());
        int rc = inflate(&z, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
        EXPECT_EQ(z.avail_in, 0u) << "piece " << i;
        inflated.resize(z.total_out);
        inflateEnd(&z);
        EXPECT_TRUE(inflated == given) << "piece " << i;
      }
      co_await writer.close();
    }());

    if (c.pool) EXPECT_GT(c.pool->blocksCompressed(), 0u) << "the large pieces went to workers";
    expectStreamable(sink.bytes, {{name, given}});
    fs::path archive = save(sink.bytes, std::string(c.label) + ".zip");
    expectListing(archive, {{name, given}});
    expectUnzipAccepts(archive);
    expectSevenZipAccepts(archive);
  }
}

// Blocks compressed on workers join into one stream per entry: entries ending inside a block, on
// a block's end and in the middle of a piece; data that only compresses when each block sees the
// one before it; every level.
TEST_F(ZipStreamWriterTest, BlocksOnWorkersPassEveryReader) {
  constexpr std::size_t kBlock = 20'000;
  const std::string motif = makeRandom(8'000, 5);
  std::string repeated;
  for (int i = 0; i < 40; ++i) repeated += motif;
  std::vector<EntrySpec> entries = mixedEntries();
  entries.push_back({"repeated.bin", repeated});
  entries.push_back({"three-blocks.txt", makeText(3 * kBlock, 6), 4'000});
  entries.push_back({"odd-pieces.txt", makeText(250'001, 7), 30'011});

  DeflatePool pool(2);
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    StringSink sink;
    ZipStreamWriter writer(sink, level, &pool, kBlock);
    const std::uint64_t before = pool.blocksCompressed();
    runAwaitable(writeArchive(writer, entries));
    EXPECT_EQ(writer.bytesWritten(), sink.bytes.size());
    // Stored blocks stay on the caller's thread; compressed ones go to the workers.
    if (level == 0) {
      EXPECT_EQ(pool.blocksCompressed(), before);
    } else {
      EXPECT_GT(pool.blocksCompressed(), before);
    }

    expectStreamable(sink.bytes, entries);
    fs::path archive = save(sink.bytes, "workers" + std::to_string(level) + ".zip");
    expectListing(archive, entries);
    expectUnzipAccepts(archive);
    expectSevenZipAccepts(archive);
    if (level == 0) continue;
    // Each block starts from the data before it: the motif is stored about once, not once a block
    // (some 16 times).
    Listing listing = list(archive);
    auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                              [](const Listed& e) { return e.name == "repeated.bin"; });
    ASSERT_NE(found, listing.entries.end());
    EXPECT_LT(found->compressedSize, 2 * motif.size());
  }
}

// Several archives written at once from an io_context of two threads, each on its own strand,
// all sharing one pool: every archive comes out whole.
TEST_F(ZipStreamWriterTest, ConcurrentArchivesShareOnePool) {
  constexpr int kArchives = 4;
  DeflatePool pool(2);
  std::vector<std::vector<EntrySpec>> contents;
  for (int a = 0; a < kArchives; ++a) {
    contents.push_back({{"a.txt", makeText(300'000, 10 + a)},
                        {"b.bin", makeRandom(70'000, 20 + a), 7'000},
                        {"c.txt", makeText(90'000, 30 + a), 65'536}});
  }
  std::vector<std::unique_ptr<StringSink>> sinks;
  std::vector<std::unique_ptr<ZipStreamWriter>> writers;
  boost::asio::io_context ioc;
  std::vector<std::future<void>> done;
  for (int a = 0; a < kArchives; ++a) {
    sinks.push_back(std::make_unique<StringSink>());
    writers.push_back(std::make_unique<ZipStreamWriter>(*sinks.back(), 6, &pool, 32 * 1024));
    done.push_back(boost::asio::co_spawn(boost::asio::make_strand(ioc),
                                         writeArchive(*writers.back(), contents[a]),
                                         boost::asio::use_future));
  }
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  for (int a = 0; a < kArchives; ++a) {
    SCOPED_TRACE(::testing::Message() << "archive " << a);
    ASSERT_NO_THROW(done[a].get());
    expectStreamable(sinks[a]->bytes, contents[a]);
    expectListing(save(sinks[a]->bytes, "concurrent" + std::to_string(a) + ".zip"), contents[a]);
  }
}

// More entries than the end record's 16-bit count holds: the ZIP64 end records carry it.
TEST_F(ZipStreamWriterTest, SeventyThousandEntriesUseZip64EndRecords) {
  constexpr std::size_t kCount = 70'000;
  StringSink sink;
  ZipStreamWriter writer(sink, 1);
  runAwaitable([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < kCount; ++i) {
      co_await writer.startEntry("d/" + std::to_string(i) + ".txt");
      if (i % 2 == 0) co_await writer.write(std::to_string(i * i), false);
    }
    co_await writer.close();
  }());
  EXPECT_EQ(writer.bytesWritten(), sink.bytes.size());

  // ZIP64 end record (56 bytes) and locator (20 bytes) right before the 22-byte end record,
  // whose count fields say 0xFFFF.
  const std::string& b = sink.bytes;
  ASSERT_GT(b.size(), 98u);
  EXPECT_EQ(b.substr(b.size() - 98, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(b.substr(b.size() - 42, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(b.substr(b.size() - 22, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(b.substr(b.size() - 14, 4), std::string("\xff\xff\xff\xff", 4));

  fs::path archive = save(b);
  Listing listing = list(archive);
  EXPECT_TRUE(listing.testzipOk);
  ASSERT_EQ(listing.entries.size(), kCount);
  for (std::size_t i : {std::size_t{0}, std::size_t{65'534}, std::size_t{65'535}, kCount - 1}) {
    const Listed& e = listing.entries[i];
    EXPECT_EQ(e.name, "d/" + std::to_string(i) + ".txt");
    ASSERT_TRUE(e.data.has_value());
    EXPECT_EQ(*e.data, i % 2 == 0 ? std::to_string(i * i) : std::string());
  }
  expectUnzipAccepts(archive);
  expectSevenZipAccepts(archive);
}

TEST_F(ZipStreamWriterTest, MisuseIsRefused) {
  StringSink sink;
  EXPECT_THROW((ZipStreamWriter{sink, 10}), std::invalid_argument);
  EXPECT_THROW((ZipStreamWriter{sink, -2}), std::invalid_argument);
  EXPECT_THROW((ZipStreamWriter{sink, 6, nullptr, 0}), std::invalid_argument);
  EXPECT_THROW((ZipStreamWriter{sink, 6, nullptr, kMaxDeflateBlock + 1}), std::invalid_argument);

  ZipStreamWriter writer(sink, 6);
  EXPECT_THROW(runAwaitable(writer.write("x", false)), std::logic_error);
  EXPECT_THROW(runAwaitable(writer.startEntry(std::string(65'536, 'n'))), std::length_error);
  runAwaitable(writer.startEntry("dir/"));
  EXPECT_THROW(runAwaitable(writer.write("x", false)), std::logic_error);
  runAwaitable(writer.write("", true));  // nothing to add to a directory is fine
  runAwaitable(writer.startEntry(std::string(65'535, 'n')));  // the longest name
  runAwaitable(writer.write("data", false));
  runAwaitable(writer.close());
  std::size_t closedSize = sink.bytes.size();
  runAwaitable(writer.close());
  EXPECT_EQ(sink.bytes.size(), closedSize);
  EXPECT_THROW(runAwaitable(writer.startEntry("late.txt")), std::logic_error);

  fs::path archive = save(sink.bytes);
  Listing listing = list(archive);
  EXPECT_TRUE(listing.testzipOk);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[1].name.size(), 65'535u);
  EXPECT_EQ(listing.entries[1].data, "data");
}

// The client goes away while blocks are in flight or compressed inline: the failure reaches the
// caller, closing reports it again, and the blocks still on workers end on their own.
TEST_F(ZipStreamWriterTest, SinkFailureReachesTheCaller) {
  DeflatePool pool(2);
  for (DeflatePool* p : {static_cast<DeflatePool*>(nullptr), &pool}) {
    SCOPED_TRACE(p ? "workers" : "inline");
    FailingSink sink(100'000);
    ZipStreamWriter writer(sink, 1, p, 32 * 1024);
    const std::string data = makeRandom(50'000, 4);
    auto feed = [&]() -> awaitable<void> {
      co_await writer.startEntry("big.bin");
      for (int i = 0; i < 10; ++i) co_await writer.write(data, false);
    };
    EXPECT_THROW(runAwaitable(feed()), boost::system::system_error);
    // The archive is lost; closing reports the same failure and leaves nothing dangling.
    EXPECT_THROW(runAwaitable(writer.close()), boost::system::system_error);
  }
}

// One entry of 5 GiB followed by a small one, so that the first entry's sizes, the second's
// offset and the central directory's offset all pass 4 GiB. Level 0 (stored Deflate blocks)
// keeps the compressed size above 4 GiB at memory-copy speed; the data is zero but for a block
// number at each MiB, and the file is sparse.
TEST_F(ZipStreamWriterTest, LargeEntryBeyondFourGiB) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kSize = 5 * 1024 * kMiB;
  fs::path archive = dir_ / "large.zip";
  std::uint32_t crc = 0;
  std::uint64_t archiveSize = 0;
  {
    SparseFileSink sink(archive);
    ZipStreamWriter writer(sink, 0);
    runAwaitable([&]() -> awaitable<void> {
      co_await writer.startEntry("large.bin");
      std::string block(kMiB, '\0');
      for (std::uint64_t i = 0; i < kSize / kMiB; ++i) {
        std::memcpy(block.data(), &i, sizeof i);
        crc = static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), block.size()));
        co_await writer.write(block, false);
      }
      co_await writer.startEntry("after.txt");
      co_await writer.write("after the large entry\n", false);
      co_await writer.close();
    }());
    sink.finish();
    archiveSize = writer.bytesWritten();
  }
  ASSERT_EQ(fs::file_size(archive), archiveSize);
  ASSERT_GT(archiveSize, kSize);

  Listing listing = list(archive);
  EXPECT_TRUE(listing.testzipOk);
  ASSERT_EQ(listing.entries.size(), 2u);
  const Listed& large = listing.entries[0];
  EXPECT_EQ(large.name, "large.bin");
  EXPECT_EQ(large.size, kSize);
  EXPECT_GT(large.compressedSize, 0xFFFFFFFFu);
  EXPECT_EQ(large.crc, crc);
  const Listed& after = listing.entries[1];
  EXPECT_GT(after.headerOffset, 0xFFFFFFFFu);
  EXPECT_EQ(after.data, "after the large entry\n");

  // The large entry's data descriptor, right before the next local header, has 8-byte sizes.
  std::string descriptor(24, '\0');
  {
    std::ifstream in(archive, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(after.headerOffset - 24));
    in.read(descriptor.data(), 24);
    ASSERT_TRUE(in);
  }
  EXPECT_EQ(le(descriptor, 0, 4), 0x08074b50u);
  EXPECT_EQ(le(descriptor, 4, 4), crc);
  EXPECT_EQ(le(descriptor, 8, 4) | std::uint64_t{le(descriptor, 12, 4)} << 32,
            large.compressedSize);
  EXPECT_EQ(le(descriptor, 16, 4) | std::uint64_t{le(descriptor, 20, 4)} << 32, kSize);

  CommandResult l = run("unzip -l " + archive.string());
  EXPECT_EQ(l.exitCode, 0) << l.output;
  std::size_t nameAt = l.output.find("large.bin");
  ASSERT_NE(nameAt, std::string::npos) << l.output;
  std::size_t lineAt = l.output.rfind('\n', nameAt) + 1;
  EXPECT_EQ(l.output.substr(lineAt, nameAt - lineAt).find(std::to_string(kSize)), 0u) << l.output;
  // unzip finds the local header beyond 4 GiB (testing all of it would repeat testzip's work).
  CommandResult t = run("unzip -t " + archive.string() + " after.txt");
  EXPECT_EQ(t.exitCode, 0) << t.output;
  EXPECT_NE(t.output.find("No errors detected in " + archive.string() + " for the 1 file tested"),
            std::string::npos)
      << t.output;
  expectSevenZipAccepts(archive);
}

}  // namespace
}  // namespace tolvane::zip
