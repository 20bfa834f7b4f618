// Sums of counts that come from outside (the service's answers, an agent's
// usage report) may be as large as a JSON integer gets; signed overflow would
// be undefined behaviour, so such sums stop at the limits instead.
#pragma once

#include <cstdint>
#include <limits>

namespace quorvanel {

// a + b, held at the signed 64-bit limits instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// a - b, held at the signed 64-bit limits instead of overflowing.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace quorvanel
