#pragma once
// The process's heap and the system.

namespace platform::memory {

// Gives the free parts of the C heap back to the system, in every thread's arena. The
// C library keeps freed memory for reuse, so after a burst of work that is over (the
// last picture-in-picture stream ended) the process would otherwise go on holding it.
// Does nothing where the heap is not the C library's own (sanitizer builds).
void returnFreeHeapToSystem();

} // namespace platform::memory
