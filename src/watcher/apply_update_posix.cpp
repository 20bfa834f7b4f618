#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "watcher/apply_update.hpp"

namespace quorvanel::apply_update_platform {

std::optional<std::string> canonical_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    ::free(resolved);
    return text;
}

ParentWait wait_for_process_exit(std::uint32_t pid, std::uint32_t timeout_ms) {
#ifdef SYS_pidfd_open
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
        pollfd entry{fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR) continue;
            ::close(fd);
            if (ready > 0) return ParentWait::exited;
            return ready == 0 ? ParentWait::still_running : ParentWait::cannot_wait;
        }
    }
    if (errno == ESRCH) return ParentWait::exited;
#endif
    // Without pidfd: ask every 50 ms whether the process is still there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0) {
            if (errno == ESRCH) return ParentWait::exited;
            if (errno != EPERM) return ParentWait::cannot_wait;
        }
        if (std::chrono::steady_clock::now() >= deadline) return ParentWait::still_running;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace quorvanel::apply_update_platform
