// One block of a file's raw Deflate stream, compressed on its own so that the blocks of one file
// can be compressed on several threads at once and still join into a single valid stream.
//
// A block starts from the last 32 KiB of the data before it as a preset dictionary, so matches
// reach back across the cut as they would in one long stream. Every block but a file's last ends
// with a sync flush (an empty stored block that leaves the stream on a byte boundary and not
// final); the last ends the stream. The outputs laid end to end are the file's Deflate stream,
// and the CRC-32s of the blocks combine into the file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::zip {

// Deflate looks back at most this far, so no dictionary needs to be longer.
inline constexpr std::size_t kDeflateWindow = 32 * 1024;
// zlib counts a call's input and output in unsigned int.
inline constexpr std::size_t kMaxDeflateBlock = std::size_t{1} << 30;

class DeflateBlock {
 public:
  // `dictionary` is the data just before this block (only its last kDeflateWindow bytes count);
  // `capacity` is the most data the block takes (at most kMaxDeflateBlock). `level` is zlib's,
  // -1 to 9.
  DeflateBlock(int level, std::string_view dictionary, std::size_t capacity);

  std::size_t size() const { return input_.size() - dictionarySize_; }
  std::size_t room() const { return capacity_ - size(); }
  std::string_view data() const { return std::string_view(input_).substr(dictionarySize_); }

  // Appends at most room() bytes of `bytes`; returns how many it took.
  std::size_t append(std::string_view bytes);

  // Compresses the data on the calling thread and frees it; `last` ends the file's stream.
  // Throws std::bad_alloc or std::runtime_error.
  void compress(bool last);

  // After compress(): the Deflate bytes of this block and the CRC-32 of its data.
  std::string_view output() const { return std::string_view(output_.get(), outputSize_); }
  std::uint32_t crc() const { return crc_; }
  // The data's length, kept after compress() freed the data.
  std::uint64_t dataSize() const { return dataSize_; }

 private:
  int level_;
  std::size_t dictionarySize_;
  std::size_t capacity_;
  std::string input_;  // the dictionary, then the data
  std::unique_ptr<char[]> output_;
  std::size_t outputSize_ = 0;
  std::uint64_t dataSize_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace tolvane::zip
