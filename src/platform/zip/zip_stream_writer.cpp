#include "platform/zip/zip_stream_writer.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tolvane::zip {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Below this much room the buffer is drained before deflate runs: a sync flush that meets a
// nearly full buffer would otherwise be repeated (zlib asks for more than six bytes).
constexpr std::size_t kMinDeflateRoom = 64;
// deflate and crc32 count input in unsigned int; larger pieces are fed in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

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

ZipStreamWriter::ZipStreamWriter(io::ByteSink& sink, int level)
    : sink_(sink), zstream_(std::make_unique<z_stream_s>()), buffer_(new char[kBufferSize]) {
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    throw std::invalid_argument(fmt::format("zip: compression level {} is not -1 to 9", level));
  }
  // Raw deflate (negative window bits): the zip headers replace zlib's own wrapper.
  int rc = deflateInit2(zstream_.get(), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (rc != Z_OK) throw std::runtime_error(fmt::format("zip: deflateInit2 failed ({})", rc));
}

ZipStreamWriter::~ZipStreamWriter() {
  if (zstream_) deflateEnd(zstream_.get());
}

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
    current_.crc = static_cast<std::uint32_t>(
        crc32_z(current_.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    do {
      std::size_t slice = std::min(data.size(), kMaxSlice);
      zstream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zstream_->avail_in = static_cast<uInt>(slice);
      data.remove_prefix(slice);
      co_await deflateInput(flushNow && data.empty() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    } while (!data.empty());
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
  deflateEnd(zstream_.get());
  zstream_.reset();
  buffer_.reset();
  std::vector<Entry>().swap(entries_);
  std::string().swap(names_);
}

boost::asio::awaitable<void> ZipStreamWriter::finishEntry() {
  if (state_ == State::kFile) {
    zstream_->next_in = nullptr;
    zstream_->avail_in = 0;
    co_await deflateInput(Z_FINISH);
    deflateReset(zstream_.get());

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

boost::asio::awaitable<void> ZipStreamWriter::deflateInput(int flush) {
  z_stream_s& z = *zstream_;
  for (;;) {
    if (kBufferSize - buffered_ < kMinDeflateRoom) co_await drain();
    std::size_t room = kBufferSize - buffered_;
    z.next_out = reinterpret_cast<Bytef*>(buffer_.get() + buffered_);
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
    std::size_t produced = room - z.avail_out;
    buffered_ += produced;
    offset_ += produced;
    current_.compressedSize += produced;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) co_return;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      // All input taken and zlib stopped with room to spare: for a sync flush that means the
      // flush is complete, without one there is nothing more to collect now.
      co_return;
    }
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
