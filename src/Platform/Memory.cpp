#include "Platform/Memory.h"

#include <cstdlib> // defines __GLIBC__ on the C library that has it

// A sanitizer brings its own allocator; the C library's trim would only walk a heap
// that nothing uses.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_OWN_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(VELMORA_OWN_ALLOCATOR)
#include <malloc.h>
#define VELMORA_GLIBC_TRIM 1
#endif

namespace platform::memory {

void returnFreeHeapToSystem()
{
#if defined(VELMORA_GLIBC_TRIM)
    // This releases the whole free pages inside every arena (glibc 2.8 and later), not
    // only the top of the main heap.
    ::malloc_trim(0);
#endif
}

} // namespace platform::memory
