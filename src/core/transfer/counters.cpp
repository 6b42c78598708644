/*
 * BeginFile changes the name, byte count and file count in separate steps, so a concurrent reader
 * may briefly pair a new name with the previous file's bytes.
 */
#include "core/transfer/counters.hpp"


namespace tolvane::core::transfer {

void TransferCounters::BeginFile(std::string name) {
  {
    std::lock_guard lock(nameMutex_);
    currentFileName_ = std::move(name);
  }
  currentFileBytesRead_.store(0);
  filesRead_.fetch_add(1);
}

std::string TransferCounters::CurrentFileName() const {
  std::lock_guard lock(nameMutex_);
  return currentFileName_;
}

}  // namespace tolvane::core::transfer
