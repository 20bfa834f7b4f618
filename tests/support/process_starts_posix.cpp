#include "support/process_starts.hpp"

namespace quorvanel::testing {

// A POSIX start fails for reasons of its own (a missing program, a busy
// file), never for one that passes by itself.
bool is_wine_start_failure(const ProcessError&) { return false; }

}  // namespace quorvanel::testing
