#include "platform/memory/freed_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane::memory {

bool returnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

}  // namespace tolvane::memory
