#include "base/thread_memory.hpp"

namespace quorvanel {

bool thread_memory_reusable() { return true; }

}  // namespace quorvanel
