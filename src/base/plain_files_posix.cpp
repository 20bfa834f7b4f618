/*
 * Opens a path read-only as a regular file and sets a handle's position from the file's start. The
 * open is retried while interrupted and takes no controlling terminal. Anything that fstat does
 * not report as a regular file fails as an unsafe file.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "base/plain_files.hpp"

namespace quorvanel::plain_files_platform {

FileResult<FileHandle> open_regular_file(std::string_view path) {
    const std::string text(path);
    int fd;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The S_ISREG check below
    // then rejects it.
    do {
        fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(system_file_error(errno));
    FileHandle file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) return unexpected(system_file_error(errno));
    if (!S_ISREG(status.st_mode)) return unexpected(unsafe_file_error());
    return file;
}

FileResult<void> seek_from_start(const FileHandle& file, std::uint64_t offset) {
    // A larger offset would turn negative when cast to off_t, so it fails with EINVAL before lseek
    // runs.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return unexpected(system_file_error(EINVAL));
    }
    if (::lseek(static_cast<int>(file.native()), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return unexpected(system_file_error(errno));
    }
    return {};
}

}  // namespace quorvanel::plain_files_platform
