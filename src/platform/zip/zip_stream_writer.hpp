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
// Memory: the deflate state (some 270 KiB at level 6), a 64 KiB output buffer and, per entry
// written, its name and 40 bytes until close() writes the central directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/byte_stream.hpp"

struct z_stream_s;

namespace tolvane::zip {

class ZipStreamWriter {
 public:
  // `level` is zlib's: 0 (stored blocks) to 9, or -1 for zlib's default (6); anything else throws
  // std::invalid_argument. The sink must outlive the writer.
  ZipStreamWriter(io::ByteSink& sink, int level);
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
  // Runs deflate over the pending input with `flush`, draining the buffer whenever it fills; with
  // Z_SYNC_FLUSH or Z_FINISH it returns once zlib has nothing more to give.
  boost::asio::awaitable<void> deflateInput(int flush);
  boost::asio::awaitable<void> append(std::string_view bytes);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> writeCentralDirectory();

  io::ByteSink& sink_;
  std::unique_ptr<z_stream_s> zstream_;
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
