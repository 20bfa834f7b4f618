// The platform's generator behind random_bytes (random_source_posix.cpp,
// random_source_windows.cpp), without the tests' switch.
#pragma once

#include <cstddef>

namespace quorvanel {

// Fills `buffer` with `size` random bytes; false when the generator fails.
[[nodiscard]] bool system_random_bytes(void* buffer, std::size_t size);

}  // namespace quorvanel
