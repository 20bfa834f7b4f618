#include "base/thread_memory.hpp"

namespace quorvanel {

// With the MinGW runtime, a thread that ends while holding a thread-local
// object with a destructor can corrupt the heap when other thread-locals are
// destroyed with it (seen as a jump to a stray address from the thread-exit
// cleanup of a worker that had read and written JSON). No thread-local with a
// destructor is made on Windows for working memory; each call makes its own.
bool thread_memory_reusable() { return false; }

}  // namespace quorvanel
