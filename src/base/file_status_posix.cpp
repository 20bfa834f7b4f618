#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "base/file_status.hpp"

namespace quorvanel {

FileResult<double> file_modified_epoch_seconds(std::string_view path) {
    const std::string name(path);
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) {
        const int code = errno;
        FileError error = system_file_error(code);
        // A plain file where the path needs a folder: the folder is gone.
        if (code == ENOTDIR) error.kind = FileErrorKind::NotFound;
        return unexpected(std::move(error));
    }
    if (status.st_mtim.tv_sec < 0) return 0.0;
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

}  // namespace quorvanel
