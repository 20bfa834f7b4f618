/*
 * Sends every draw to the platform generator unless a process-wide test switch is set. The switch
 * is an atomic flag, stored and loaded with relaxed order. random_hex turns a successful draw into
 * hex digits.
 */
#include "base/random_source.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/crypto.hpp"
#include "base/random_source_platform.hpp"

namespace quorvanel {

namespace {

std::atomic<bool> failing_for_testing{false};

}  // namespace

bool random_bytes(void* buffer, std::size_t size) {
    if (failing_for_testing.load(std::memory_order_relaxed)) return false;
    return system_random_bytes(buffer, size);
}

std::optional<std::string> random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // A failed draw gives no string, so the meaningless buffer never reaches a caller.
    if (!random_bytes(bytes.data(), bytes.size())) return std::nullopt;
    return hex_encode(bytes.data(), bytes.size());
}

void set_random_source_failing_for_testing(bool failing) {
    failing_for_testing.store(failing, std::memory_order_relaxed);
}

}  // namespace quorvanel
