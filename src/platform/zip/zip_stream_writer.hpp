// A zip archive written front to back into a byte sink while the data arrives: nothing is seeked
// back, no entry size is known in advance and the archive's total size is never announced.
//
// Layout choices, made for Info-ZIP unzip, Python's zipfile, 7-Zip and streaming readers alike:
// - Every file entry is deflated (method 8) with general-purpose bit 3: its local header carries
//   zero CRC and sizes, and a data descriptor with signature 0x08074b50 follows the data. The
//   descriptor holds 4-byte sizes, or 8-byte sizes when either size reached 0xFFFFFFFF. The local
//   header never carries a ZIP64 extra field: readers that stream (Java's ZipInputStream among
//   them) pick the descriptor's width from the sizes they counted, and the central directory
//   readers take the sizes from the directory. (libarchive 3.6 reading from a pipe expects the
//   wide form only after a local ZIP64 field, so it stops at an entry of 4 GiB or more; always
//   writing that field would instead break Java's reader for every entry.)
// - A name ending in "/" is a directory entry: stored (method 0), no data, no descriptor, and the
//   MS-DOS directory attribute.
// - Bit 11 (UTF-8) is set when the name has a byte outside ASCII.
// - No time, mode or comment: the DOS time is 0 and the DOS date 0x0021 (1980-01-01, the
//   smallest valid date; an all-zero date is month 0, which some readers reject). The external
//   attributes are DOS attributes and the entries are "made by" Windows NTFS, so extractors apply
//   their default permissions and take the names as UTF-8.
// - The central directory gives an entry a ZIP64 extra field, and version 4.5, when its
//   uncompressed size, compressed size or local header offset reaches 0xFFFFFFFF; the ZIP64 end
//   records are written when there are 65535 entries or more, or the directory's offset or size
//   reaches 0xFFFFFFFF.
//
// Compression: a file's data is cut into blocks (128 KiB by default) that are compressed apart
// (see deflate_block.hpp). With a pool, full blocks and larger remainders go to its workers, two
// in flight while the next block fills, and their outputs are written in order as they come
// back; small remainders, and every block without a pool, are compressed on the calling thread.
// The deflate states belong to the threads, not to the writer.
//
// Memory: the block being filled, the blocks in flight (each at most 32 KiB of dictionary and a
// block of data, with room for its output while it is compressed, then just its output), the
// last 32 KiB of the current file, a 64 KiB output buffer and, per entry written, its name and
// 40 bytes until close() writes the central directory. With the default block that is at most
// about 850 KiB.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/byte_stream.hpp"
#include "platform/zip/deflate_block.hpp"

namespace tolvane::zip {

class DeflatePool;
class DeflateTask;

inline constexpr std::size_t kDefaultDeflateBlock = 128 * 1024;

class ZipStreamWriter {
 public:
  // `level` is zlib's: 0 (stored blocks) to 9, or -1 for zlib's default (6); anything else throws
  // std::invalid_argument. The sink, and the pool if any, must outlive the writer. A block size of
  // 0 or above kMaxDeflateBlock throws std::invalid_argument.
  ZipStreamWriter(io::ByteSink& sink, int level, DeflatePool* pool = nullptr,
                  std::size_t blockSize = kDefaultDeflateBlock);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Ends the current entry, if any, and begins the next one. Throws std::length_error for a name
  // longer than 65535 bytes and std::logic_error after close().
  boost::asio::awaitable<void> startEntry(std::string_view name);

  // Compresses `data` into the current entry. What zlib has produced so far goes to the sink;
  // with `flushNow` the deflate stream is sync-flushed first and the sink flushed after, so every
  // byte given so far reaches the reader now (for a source that has nothing more at the moment).
  // Throws std::logic_error without a current entry, or with data for a directory entry.
  boost::asio::awaitable<void> write(std::string_view data, bool flushNow = false);

  // Ends the last entry, writes the central directory and the end records, and flushes the sink.
  // A second call does nothing.
  boost::asio::awaitable<void> close();

  // Bytes of the archive so far, those still in the output buffer included.
  std::uint64_t bytesWritten() const { return offset_; }
  // Entries started so far.
  std::uint64_t entryCount() const { return entryCount_; }

 private:
  // What the central directory needs of an entry; its name is names_[nameBegin, next nameBegin).
  struct Entry {
    std::uint64_t size;
    std::uint64_t compressedSize;
    std::uint64_t localHeaderOffset;
    std::uint64_t nameBegin;
    std::uint32_t crc;
  };

  std::string_view entryName(std::size_t index) const;
  boost::asio::awaitable<void> finishEntry();
  // Hands the block being filled (an empty one if none) to compression; `last` ends the file.
  boost::asio::awaitable<void> cutBlock(bool last);
  // Writes out the compressed blocks at the front of the queue: all of them with `all`, else
  // those already done and as many more as keep the blocks in flight within their bound.
  boost::asio::awaitable<void> writeBlocks(bool all);
  boost::asio::awaitable<void> append(std::string_view bytes);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> writeCentralDirectory();

  io::ByteSink& sink_;
  const int level_;
  DeflatePool* const pool_;
  const std::size_t blockSize_;
  const std::size_t maxInFlight_;
  std::optional<DeflateBlock> filling_;              // the block taking data, if any
  std::deque<std::shared_ptr<DeflateTask>> blocks_;  // cut, in file order, not yet written
  std::string history_;  // the current file's last kDeflateWindow bytes cut into blocks
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t entryCount_ = 0;

  std::vector<Entry> entries_;
  std::string names_;  // all entry names, back to back

  enum class State : std::uint8_t { kIdle, kFile, kDirectory, kClosed };
  State state_ = State::kIdle;
  Entry current_{};
};

}  // namespace tolvane::zip
