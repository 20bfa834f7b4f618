#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/process_platform.hpp"
#include "watcher/staging.hpp"

namespace quorvanel::staging_platform {

std::string_view io_error_kind(int code) {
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

namespace {

UpdateIoError io_error(int code) {
    return UpdateIoError{std::string(io_error_kind(code)), process_platform::os_error_text(code)};
}

// Flushes the folder's entries, so that a rename into it survives a power
// cut as well. Best effort: by now the file is replaced, and a caller told
// otherwise would act on a wrong belief.
void sync_folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

FileResult<void> allow_owner_to_run(const FileHandle& file) {
    // Created 0600 by the owner-only layer; the owner alone gains the right
    // to run it.
    if (::fchmod(static_cast<int>(file.native()), 0700) != 0) return unexpected(system_file_error(errno));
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
    sync_folder_of(to);
    return {};
}

void remove_file(const std::string& path) { (void)::unlink(path.c_str()); }

bool is_transient_start_failure(const ProcessError& error) {
    return error.message.ends_with("(os error " + std::to_string(ETXTBSY) + ")");
}

}  // namespace quorvanel::staging_platform
