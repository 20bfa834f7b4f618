#include "base/thread_memory.hpp"

namespace quorvanel {

// A worker that had read and written JSON was seen to jump to a stray
// address from its thread-exit cleanup with the MinGW runtime, which frees a
// thread's thread-local storage on its own schedule. No working memory is
// kept per thread on Windows; each call makes its own.
bool thread_memory_reusable() { return false; }

bool release_at_thread_exit(void (*)(void*), void*) { return false; }

}  // namespace quorvanel
