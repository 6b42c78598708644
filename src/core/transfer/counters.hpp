// What the gateway itself has passed of a transfer, reported in the statistics responses next to
// the transfer client's own figures.
//
// The processors own the updates: the download processor as it reads each file out of the
// client's stdio-tar output, the upload processor as it writes each file received from the
// WebSocket into the client's input. "Read" is what the gateway has taken in on its side of the
// transfer; nothing here depends on the client's per-file reports, so the values stay right when
// those reports are late, missing or out of order.
//
//   files_read               files begun so far (the current one included)
//   current_file_bytes_read  bytes passed of the current file
//   files_sent               files whose data has been passed completely
//   current_file_name        the file begun last; it stays after that file is complete, until
//                            the next one begins, with current_file_bytes_read at its size
//
// One record per direction controller (DirectionController::Counters), shared by the processor
// and by whoever translates the statistics; every member may be read while the processor writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tolvane::core::transfer {

class TransferCounters {
 public:
  // A new file starts: counts it, names it and restarts the byte count.
  void BeginFile(std::string name);
  // `bytes` more of the current file have been passed.
  void AddBytes(std::int64_t bytes) { currentFileBytesRead_.fetch_add(bytes); }
  // The current file has been passed completely.
  void EndFile() { filesSent_.fetch_add(1); }

  std::int64_t FilesRead() const { return filesRead_.load(); }
  std::int64_t CurrentFileBytesRead() const { return currentFileBytesRead_.load(); }
  std::int64_t FilesSent() const { return filesSent_.load(); }
  std::string CurrentFileName() const;

 private:
  std::atomic<std::int64_t> filesRead_{0};
  std::atomic<std::int64_t> currentFileBytesRead_{0};
  std::atomic<std::int64_t> filesSent_{0};
  mutable std::mutex nameMutex_;
  std::string currentFileName_;
};

}  // namespace tolvane::core::transfer
