#include <windows.h>

#include <string>

#include "support/process_starts.hpp"

namespace quorvanel::testing {

// ERROR_INTERNAL_ERROR from CreateProcessW covers wine's own process start
// failures (error 1359 before the child ran); the runner's other failures
// carry other numbers.
bool is_wine_start_failure(const ProcessError& error) {
    return error.kind == ProcessError::Kind::Failed &&
           error.message.ends_with("(os error " + std::to_string(ERROR_INTERNAL_ERROR) + ")");
}

}  // namespace quorvanel::testing
