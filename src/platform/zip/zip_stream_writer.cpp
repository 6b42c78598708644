#include "platform/zip/zip_stream_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/zip/deflate_pool.hpp"

namespace tolvane::zip {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Smaller blocks are compressed where they are cut: the hop to a worker and back would cost
// about as much as the work.
constexpr std::size_t kMinWorkerBlock = 16 * 1024;
// Blocks of one file on workers at once, whatever the pool's size: each holds up to some 290 KiB
// while it is compressed (its data with the dictionary, and room for the output), and a running
// zip stays within 1 MiB. More threads serve more zips at once.
constexpr std::size_t kMaxBlocksInFlight = 2;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::uint16_t kVersionDefault = 20;  // Deflate, directories
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
// "Made by" Windows NTFS: the external attributes are then DOS attributes, as ours are. Info-ZIP
// unzip takes an MS-DOS host's names for code page 850 even with the UTF-8 flag, and a Unix
// host's zero mode bits for mode 000.
constexpr std::uint16_t kHostNtfs = 10 << 8;

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kMax16 = 0xFFFF;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 32-bit field of a value that may have moved into the ZIP64 extra field.
std::uint32_t field32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min(v, kMax32));
}

bool isDirectoryName(std::string_view name) {
  return !name.empty() && name.back() == '/';
}

std::uint16_t nameFlags(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? 0 : kFlagUtf8;
}

}  // namespace

ZipStreamWriter::ZipStreamWriter(io::ByteSink& sink, int level, DeflatePool* pool,
                                 std::size_t blockSize)
    : sink_(sink),
      level_(level),
      // Stored blocks cost a copy: no worker would pay for its hop.
      pool_(level == Z_NO_COMPRESSION ? nullptr : pool),
      blockSize_(blockSize),
      maxInFlight_(pool_ ? std::min(pool_->threads(), kMaxBlocksInFlight) : 1),
      buffer_(new char[kBufferSize]) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    throw std::invalid_argument(fmt::format("zip: compression level {} is not -1 to 9", level));
  }
  if (blockSize == 0 || blockSize > kMaxDeflateBlock) {
    throw std::invalid_argument(fmt::format("zip: a deflate block of {} bytes", blockSize));
  }
}

ZipStreamWriter::~ZipStreamWriter() = default;

std::string_view ZipStreamWriter::entryName(std::size_t index) const {
  std::uint64_t begin = entries_[index].nameBegin;
  std::uint64_t end = index + 1 < entries_.size() ? entries_[index + 1].nameBegin : names_.size();
  return std::string_view(names_).substr(begin, end - begin);
}

boost::asio::awaitable<void> ZipStreamWriter::startEntry(std::string_view name) {
  if (state_ == State::kClosed) throw std::logic_error("zip: entry started after close");
  if (name.size() > kMax16) {
    throw std::length_error(
        fmt::format("zip: entry name of {} bytes, at most 65535 fit", name.size()));
  }
  co_await finishEntry();

  bool directory = isDirectoryName(name);
  std::string header;
  header.reserve(30 + name.size());
  put32(header, kLocalHeaderSignature);
  put16(header, kVersionDefault);
  put16(header,
        static_cast<std::uint16_t>(nameFlags(name) | (directory ? 0 : kFlagDataDescriptor)));
  put16(header, directory ? kMethodStored : kMethodDeflate);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, 0);  // CRC and sizes: in the data descriptor, or all zero for a directory
  put32(header, 0);
  put32(header, 0);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header.append(name);

  std::uint64_t headerOffset = offset_;
  co_await append(header);
  current_ = Entry{.size = 0,
                   .compressedSize = 0,
                   .localHeaderOffset = headerOffset,
                   .nameBegin = names_.size(),
                   .crc = 0};
  names_.append(name);
  ++entryCount_;
  state_ = directory ? State::kDirectory : State::kFile;
}

boost::asio::awaitable<void> ZipStreamWriter::write(std::string_view data, bool flushNow) {
  if (state_ == State::kDirectory) {
    if (!data.empty()) throw std::logic_error("zip: data written to a directory entry");
  } else if (state_ != State::kFile) {
    throw std::logic_error("zip: data written outside an entry");
  } else {
    current_.size += data.size();
    while (!data.empty()) {
      if (!filling_) filling_.emplace(level_, history_, blockSize_);
      data.remove_prefix(filling_->append(data));
      if (filling_->room() == 0) co_await cutBlock(false);
    }
    if (flushNow && filling_) co_await cutBlock(false);
    co_await writeBlocks(flushNow);
  }
  co_await drain();
  if (flushNow) co_await sink_.flush();
}

boost::asio::awaitable<void> ZipStreamWriter::close() {
  if (state_ == State::kClosed) co_return;
  co_await finishEntry();
  co_await writeCentralDirectory();
  co_await drain();
  co_await sink_.flush();
  state_ = State::kClosed;
  // The writer may live as long as the response; nothing of it is needed any more.
  buffer_.reset();
  std::string().swap(history_);
  std::vector<Entry>().swap(entries_);
  std::string().swap(names_);
}

boost::asio::awaitable<void> ZipStreamWriter::finishEntry() {
  if (state_ == State::kFile) {
    co_await cutBlock(true);
    co_await writeBlocks(true);
    history_.clear();

    // Readers that count the bytes themselves expect 8-byte sizes exactly when a size outgrew
    // 32 bits; the central directory repeats the values either way.
    std::string descriptor;
    put32(descriptor, kDataDescriptorSignature);
    put32(descriptor, current_.crc);
    if (current_.size >= kMax32 || current_.compressedSize >= kMax32) {
      put64(descriptor, current_.compressedSize);
      put64(descriptor, current_.size);
    } else {
      put32(descriptor, static_cast<std::uint32_t>(current_.compressedSize));
      put32(descriptor, static_cast<std::uint32_t>(current_.size));
    }
    state_ = State::kIdle;
    entries_.push_back(current_);
    co_await append(descriptor);
  } else if (state_ == State::kDirectory) {
    state_ = State::kIdle;
    entries_.push_back(current_);
  }
}

boost::asio::awaitable<void> ZipStreamWriter::cutBlock(bool last) {
  if (!filling_) filling_.emplace(level_, history_, blockSize_);
  std::string_view data = filling_->data();
  if (data.size() >= kDeflateWindow) {
    history_.assign(data.substr(data.size() - kDeflateWindow));
  } else {
    history_.append(data);
    if (history_.size() > kDeflateWindow) history_.erase(0, history_.size() - kDeflateWindow);
  }
  const bool onWorker = pool_ && data.size() >= kMinWorkerBlock;
  auto task = std::make_shared<DeflateTask>(std::move(*filling_), last);
  filling_.reset();
  if (onWorker) {
    pool_->submit(task);
  } else {
    task->run();
  }
  blocks_.push_back(std::move(task));
  co_await writeBlocks(false);
}

boost::asio::awaitable<void> ZipStreamWriter::writeBlocks(bool all) {
  while (!blocks_.empty() && (all || blocks_.size() > maxInFlight_ || blocks_.front()->done())) {
    co_await blocks_.front()->wait();
    const DeflateBlock& block = blocks_.front()->block();
    co_await append(block.output());
    // Counted once written: a failed write leaves the entry as it was.
    current_.crc = static_cast<std::uint32_t>(
        crc32_combine(current_.crc, block.crc(), static_cast<z_off_t>(block.dataSize())));
    current_.compressedSize += block.output().size();
    blocks_.pop_front();
  }
}

boost::asio::awaitable<void> ZipStreamWriter::append(std::string_view bytes) {
  if (bytes.size() > kBufferSize - buffered_) co_await drain();
  if (bytes.size() > kBufferSize) {
    co_await sink_.write(bytes);  // a record with a very long name
  } else {
    std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
  }
  offset_ += bytes.size();
}

boost::asio::awaitable<void> ZipStreamWriter::drain() {
  if (buffered_ == 0) co_return;
  co_await sink_.write(std::string_view(buffer_.get(), buffered_));
  buffered_ = 0;
}

boost::asio::awaitable<void> ZipStreamWriter::writeCentralDirectory() {
  const std::uint64_t directoryOffset = offset_;
  std::string record;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    std::string_view name = entryName(i);
    bool directory = isDirectoryName(name);

    // ZIP64 extra field: only the values that overflow their 32-bit field, in this order.
    std::string extra;
    if (e.size >= kMax32) put64(extra, e.size);
    if (e.compressedSize >= kMax32) put64(extra, e.compressedSize);
    if (e.localHeaderOffset >= kMax32) put64(extra, e.localHeaderOffset);
    if (!extra.empty()) {
      std::string field;
      put16(field, kZip64ExtraTag);
      put16(field, static_cast<std::uint16_t>(extra.size()));
      extra.insert(0, field);
    }
    std::uint16_t version = extra.empty() ? kVersionDefault : kVersionZip64;

    record.clear();
    put32(record, kCentralHeaderSignature);
    put16(record, kHostNtfs | version);  // made by
    put16(record, version);              // needed to extract
    put16(record,
          static_cast<std::uint16_t>(nameFlags(name) | (directory ? 0 : kFlagDataDescriptor)));
    put16(record, directory ? kMethodStored : kMethodDeflate);
    put16(record, kDosTime);
    put16(record, kDosDate);
    put32(record, e.crc);
    put32(record, field32(e.compressedSize));
    put32(record, field32(e.size));
    put16(record, static_cast<std::uint16_t>(name.size()));
    put16(record, static_cast<std::uint16_t>(extra.size()));
    put16(record, 0);  // comment length
    put16(record, 0);  // disk number
    put16(record, 0);  // internal attributes
    put32(record, directory ? kDosDirectoryAttribute : 0);
    put32(record, field32(e.localHeaderOffset));
    record.append(name);
    record.append(extra);
    co_await append(record);
  }
  const std::uint64_t directorySize = offset_ - directoryOffset;
  const std::uint64_t count = entries_.size();

  record.clear();
  if (count >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32) {
    const std::uint64_t zip64EndOffset = offset_;
    put32(record, kZip64EndSignature);
    put64(record, 44);  // size of the rest of this record
    put16(record, kVersionZip64);
    put16(record, kVersionZip64);
    put32(record, 0);  // this disk
    put32(record, 0);  // disk of the central directory
    put64(record, count);
    put64(record, count);
    put64(record, directorySize);
    put64(record, directoryOffset);

    put32(record, kZip64LocatorSignature);
    put32(record, 0);  // disk of the ZIP64 end record
    put64(record, zip64EndOffset);
    put32(record, 1);  // number of disks
  }
  put32(record, kEndSignature);
  put16(record, 0);
  put16(record, 0);
  put16(record, static_cast<std::uint16_t>(std::min(count, kMax16)));
  put16(record, static_cast<std::uint16_t>(std::min(count, kMax16)));
  put32(record, field32(directorySize));
  put32(record, field32(directoryOffset));
  put16(record, 0);  // comment length
  co_await append(record);
}

}  // namespace tolvane::zip
