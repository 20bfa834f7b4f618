// Random bytes from the operating system's own cryptographically secure
// generator: getrandom(2) on Linux, BCryptGenRandom with the system-preferred
// generator on Windows. Every random draw of the client comes from here
// (temporary file names, private pipe names, session epochs, the update
// schedule's delay, the JSON hash seed).
//
// libgcrypt's generator is never used: on Windows its first draw in a process
// runs its own entropy gatherer, which loads NETAPI32.DLL by its bare name,
// opens the physical disks and walks every process's handle table, on the
// critical path of each hook.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvanel {

// Fills `buffer` with `size` random bytes; false when the generator fails
// (the buffer's content is then meaningless). Each caller decides what such
// a failure means for it.
[[nodiscard]] bool random_bytes(void* buffer, std::size_t size);

// `count` random bytes as 2*count lowercase hexadecimal digits; none when the
// generator fails.
std::optional<std::string> random_hex(std::size_t count);

// For tests: while set, every draw in this process fails as a broken
// generator would.
void set_random_source_failing_for_testing(bool failing);

}  // namespace quorvanel
