/*
 * Fills the buffer from the system-preferred BCrypt generator, one bounded call at a time. Any
 * negative status ends the fill with false.
 */
#include "base/random_source_platform.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace quorvanel {

bool system_random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // BCryptGenRandom takes a ULONG count, so larger sizes are split: 3 GiB takes three 1 GiB
        // calls.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 0x40000000));
        const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) return false;
        out += chunk;
        size -= chunk;
    }
    return true;
}

}  // namespace quorvanel
