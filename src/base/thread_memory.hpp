// Whether working memory may be kept per thread in a thread-local object
// that is destroyed when the thread ends.
#pragma once

namespace quorvanel {

// False where the runtime cannot be trusted to destroy such objects safely:
// callers then make their working memory for each call instead.
bool thread_memory_reusable();

}  // namespace quorvanel
