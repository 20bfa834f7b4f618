#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/process_platform.hpp"
#include "watcher/staging.hpp"

namespace quorvanel::staging_platform {

namespace {

std::string_view kind_of(int code) {
    switch (code) {
        case EACCES:
        case EPERM:
        case EROFS: return "permission denied";
        case ENOENT: return "entity not found";
        case EEXIST: return "entity already exists";
        case EISDIR: return "is a directory";
        case ENOSPC: return "no storage space";
        case ETXTBSY: return "executable file busy";
        default: return "other error";
    }
}

UpdateIoError io_error(int code) { return UpdateIoError{std::string(kind_of(code)), process_platform::os_error_text(code)}; }

}  // namespace

Expected<void, UpdateIoError> write_synced(const std::string& path, std::string_view bytes) {
    // The staged file is run: it must be executable.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return unexpected(io_error(errno));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return unexpected(io_error(error));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return unexpected(io_error(error));
    }
    if (::close(fd) != 0 && errno != EINTR) return unexpected(io_error(errno));
    return {};
}

Expected<std::string, UpdateIoError> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(io_error(errno));
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return unexpected(io_error(error));
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

Expected<void, UpdateIoError> rename_replacing(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(io_error(errno));
    return {};
}

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

bool is_busy_file_start_failure(const ProcessError& error) {
    return error.message.ends_with("(os error " + std::to_string(ETXTBSY) + ")");
}

}  // namespace quorvanel::staging_platform
