#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "base/plain_files.hpp"
#include "watcher/apply_update.hpp"

namespace quorvanel::apply_update_platform {

std::optional<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    ::free(resolved);
    return text;
}

namespace {

// Field 22 of a /proc/<pid>/stat text, the start in clock ticks since boot.
// The name in field 2 is in parentheses and may hold spaces and parentheses
// itself, so the fields are counted from the last ')'.
std::optional<std::uint64_t> start_from_stat(const std::string& path) {
    const std::optional<std::string> text = read_plain_file(path, 4096);
    if (!text) return std::nullopt;
    const std::size_t name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    // Fields 3 onwards, each after one space.
    std::size_t at = name_end + 1;
    for (int field = 3; field < 22; ++field) {
        at = text->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* first = text->data() + at + 1;
    const char* last = text->data() + text->size();
    const auto [stop, error] = std::from_chars(first, last, value);
    if (error != std::errc() || stop == first) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    return start_from_stat("/proc/" + std::to_string(pid) + "/stat");
}

std::optional<std::uint64_t> own_start_time() { return start_from_stat("/proc/self/stat"); }

ProcessSeen process_exit_state(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd sees the exit even before the parent's parent has reaped it.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        // The start is read while the pidfd holds the process: one still
        // running after the read is the one whose start was read.
        const auto started = process_start_time(pid);
        pollfd entry{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, 0);
        } while (ready < 0 && errno == EINTR);
        ::close(fd);
        if (ready > 0) return {ParentWait::exited, std::nullopt};
        if (ready < 0) return {ParentWait::cannot_wait, std::nullopt};
        return {ParentWait::still_running, started};
    }
    if (errno == ESRCH) return {ParentWait::exited, std::nullopt};
#endif
    // Without a pidfd, the start read may belong to a process that got the
    // id between the two looks; a later process seen under the id still
    // shows that the process the id was given for has ended.
    const auto started = process_start_time(pid);
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return {ParentWait::still_running, started};
    return {errno == ESRCH ? ParentWait::exited : ParentWait::cannot_wait, std::nullopt};
}

}  // namespace quorvanel::apply_update_platform
