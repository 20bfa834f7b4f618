#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "watcher/apply_update.hpp"

namespace quorvanel::apply_update_platform {

std::optional<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    ::free(resolved);
    return text;
}

ParentWait process_exit_state(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd sees the exit even before the parent's parent has reaped it.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        pollfd entry{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, 0);
        } while (ready < 0 && errno == EINTR);
        ::close(fd);
        if (ready > 0) return ParentWait::exited;
        return ready == 0 ? ParentWait::still_running : ParentWait::cannot_wait;
    }
    if (errno == ESRCH) return ParentWait::exited;
#endif
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return ParentWait::still_running;
    return errno == ESRCH ? ParentWait::exited : ParentWait::cannot_wait;
}

}  // namespace quorvanel::apply_update_platform
