// Program files, canonical paths and links on POSIX systems.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agents/discovery.hpp"

namespace quorvanel {

char path_list_separator() { return ':'; }

// Only a leading "/" counts, so "" and "./x" are relative.
bool is_native_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

namespace discovery_platform {

std::string program_file_name(std::string_view name) { return std::string(name); }

std::optional<std::string> canonical_program_path(std::string_view path) {
    const std::string text(path);
    if (text.empty()) return std::nullopt;
    // realpath with a null buffer allocates the result with malloc, so the unique_ptr frees it
    // with free; it fails when the path does not exist.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(text.c_str(), nullptr), &::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

std::optional<std::string> read_file_prefix(std::string_view path, std::size_t limit) {
    const std::string text(path);
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_CLOEXEC keeps the descriptor out of
    // children started meanwhile.
    const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string bytes(limit, '\0');
    ssize_t n;
    // A single read, repeated only when a signal interrupts it; it may return fewer than `limit`
    // bytes even from a longer file.
    do {
        n = ::read(fd, bytes.data(), limit);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::optional<std::string> read_link_target(std::string_view path) {
    const std::string text(path);
    // readlink does not terminate the text, and a result that fills the buffer may be cut short,
    // so the buffer doubles and the read repeats until the length is below the size.
    std::string target(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = ::readlink(text.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace discovery_platform

}  // namespace quorvanel
