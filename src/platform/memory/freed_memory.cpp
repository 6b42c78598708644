/*
 * Asks glibc to return freed heap memory; does nothing elsewhere.
 */
#include "platform/memory/freed_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvane::memory {

void returnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tolvane::memory
