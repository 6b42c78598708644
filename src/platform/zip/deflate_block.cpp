#include "platform/zip/deflate_block.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tolvane::zip {

namespace {

// One deflate state per level and thread, made on first use and reset for every block: a state
// costs some 270 KiB, and a thread compresses one block at a time.
class ThreadStreams {
 public:
  ThreadStreams() = default;
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;
  ~ThreadStreams() {
    for (auto& z : byLevel_) {
      if (z) deflateEnd(z.get());
    }
  }

  z_stream& forLevel(int level) {
    std::unique_ptr<z_stream>& slot = byLevel_.at(static_cast<std::size_t>(level + 1));
    if (!slot) {
      auto z = std::make_unique<z_stream>();
      // Raw deflate (negative window bits): the zip headers replace zlib's own wrapper.
      int rc = deflateInit2(z.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK) throw std::runtime_error(fmt::format("zip: deflateInit2 failed ({})", rc));
      slot = std::move(z);
    } else if (deflateReset(slot.get()) != Z_OK) {
      throw std::runtime_error("zip: deflateReset failed");
    }
    return *slot;
  }

 private:
  std::array<std::unique_ptr<z_stream>, 11> byLevel_;  // levels -1 to 9
};

constexpr std::size_t kFirstRoom = 16 * 1024;

z_stream& threadStream(int level) {
  thread_local ThreadStreams streams;
  return streams.forLevel(level);
}

}  // namespace

DeflateBlock::DeflateBlock(int level, std::string_view dictionary, std::size_t capacity)
    : level_(level), capacity_(capacity) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    throw std::invalid_argument(fmt::format("zip: compression level {} is not -1 to 9", level));
  }
  if (capacity == 0 || capacity > kMaxDeflateBlock) {
    throw std::invalid_argument(fmt::format("zip: a deflate block of {} bytes", capacity));
  }
  // Stored blocks refer to nothing before them.
  if (level == Z_NO_COMPRESSION) dictionary = {};
  dictionary = dictionary.substr(dictionary.size() - std::min(dictionary.size(), kDeflateWindow));
  dictionarySize_ = dictionary.size();
  // Room grows with the data: a small file's block stays small.
  input_.reserve(dictionarySize_ + std::min(capacity, kFirstRoom));
  input_.append(dictionary);
}

std::size_t DeflateBlock::append(std::string_view bytes) {
  std::size_t take = std::min(bytes.size(), room());
  const std::size_t needed = input_.size() + take;
  if (needed > input_.capacity()) {
    input_.reserve(std::min(dictionarySize_ + capacity_, std::max(needed, 2 * input_.capacity())));
  }
  input_.append(bytes.substr(0, take));
  return take;
}

void DeflateBlock::compress(bool last) {
  z_stream& z = threadStream(level_);
  auto* in = reinterpret_cast<Bytef*>(input_.data());
  dataSize_ = size();
  if (dictionarySize_ > 0 &&
      deflateSetDictionary(&z, in, static_cast<uInt>(dictionarySize_)) != Z_OK) {
    throw std::runtime_error("zip: deflateSetDictionary failed");
  }
  // deflateBound covers a Z_FINISH; the sync flush's empty stored block and a few bits more
  // fit in the margin, and the loop below grows the buffer should they not.
  std::size_t capacity = deflateBound(&z, static_cast<uLong>(dataSize_)) + 64;
  output_.reset(new char[capacity]);
  outputSize_ = 0;
  z.next_in = in + dictionarySize_;
  z.avail_in = static_cast<uInt>(dataSize_);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(output_.get() + outputSize_);
    z.avail_out = static_cast<uInt>(capacity - outputSize_);
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
    outputSize_ = capacity - z.avail_out;
    // A sync flush is complete when zlib stops with room to spare.
    if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    if (z.avail_out == 0) {
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), output_.get(), outputSize_);
      output_ = std::move(bigger);
      capacity *= 2;
    }
  }
  crc_ = static_cast<std::uint32_t>(crc32_z(0, in + dictionarySize_, dataSize_));
  std::string().swap(input_);
  // The output waits for its turn to be written: it keeps only what it holds.
  if (outputSize_ < capacity / 2) {
    std::unique_ptr<char[]> fitted(new char[outputSize_]);
    std::memcpy(fitted.get(), output_.get(), outputSize_);
    output_ = std::move(fitted);
  }
}

}  // namespace tolvane::zip
