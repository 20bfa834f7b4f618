// Working memory kept per thread between calls.
//
// The thread-locals that reach such memory are plain pointers: a C++
// thread-local with a destructor is not safe on every runtime (with the
// MinGW runtime a thread's thread-local storage can be freed before the
// destructors registered for it run). The memory is released at the
// thread's end by the system's own per-thread cleanup instead.
#pragma once

namespace quorvanel {

// False where no per-thread cleanup can be trusted: callers then make their
// working memory for each call instead.
bool thread_memory_reusable();

// Makes release(memory) run when the calling thread ends (not for the
// process's main thread, whose memory the process's end gives back). False
// when that cannot be arranged: the caller keeps the memory's ownership.
// Only where thread_memory_reusable() is true.
bool release_at_thread_exit(void (*release)(void* memory), void* memory);

}  // namespace quorvanel
