/*
 * Reads the process environment with getenv, refusing values that are not valid UTF-8, and finds
 * the running executable through /proc/self/exe.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/locations.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

std::optional<std::string> process_env_var(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> running_executable_path() {
    std::string buffer(4096, '\0');
    for (;;) {
        // readlink adds no terminator and cuts a long target silently.
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        // A length that fills the whole buffer may be cut short, so the buffer is doubled and the
        // read is tried again.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return utf8_lossy(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quorvanel
