// Handing memory that the process freed back to the system.
//
// glibc's allocator keeps freed blocks in its arenas for reuse. After a burst of connections
// ends, most of what they held (TLS buffers, parsers, coroutine frames) is free, but scattered
// between blocks that live on, so the heaps cannot shrink from their tops and the resident size
// stays near the burst's peak. Trimming returns the whole free pages inside the heaps.
#pragma once

#include <cstdint>

namespace tolvane::memory {

// Returns the free pages of every arena to the system (nothing where the allocator has no such
// operation). Walks every arena under its lock: call it after a burst, not on every request.
void returnFreedMemory();

// Decides when to trim from a running count of closed connections and the count still open:
// once `burst` connections have closed since the last trim, or once some have and none is open
// any more (the gateway has gone quiet, and a trim costs nobody anything).
class BurstTrim {
 public:
  explicit BurstTrim(std::uint64_t burst) : burst_(burst) {}

  // True when the caller should trim now; counts from `closedSoFar` from then on.
  bool due(std::uint64_t closedSoFar, std::uint64_t openNow) {
    const std::uint64_t closedSince = closedSoFar - trimmedAt_;
    if (closedSince == 0 || (closedSince < burst_ && openNow > 0)) return false;
    trimmedAt_ = closedSoFar;
    return true;
  }

 private:
  std::uint64_t burst_;
  std::uint64_t trimmedAt_ = 0;
};

}  // namespace tolvane::memory
