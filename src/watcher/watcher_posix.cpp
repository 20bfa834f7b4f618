// The watcher's platform bodies on POSIX systems: the systemd user timer is
// the scheduler of its own, and launchd's domain is the real user's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "watcher/watcher.hpp"

namespace quorvanel::watcher_platform {

WatcherScheduler native_scheduler() { return WatcherScheduler::SystemdUserTimer; }

std::uint32_t launchd_user_id() { return static_cast<std::uint32_t>(::getuid()); }

FileResult<void> write_plain_file(std::string_view path, std::string_view bytes) {
    const std::string text(path);
    int fd = -1;
    do {
        fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(system_file_error(errno));
    FileHandle file(fd);
    return file.write_all(bytes);
}

FileResult<void> delete_file(std::string_view path) {
    const std::string text(path);
    if (::unlink(text.c_str()) != 0) return unexpected(system_file_error(errno));
    return {};
}

}  // namespace quorvanel::watcher_platform
