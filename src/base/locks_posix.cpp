// Whole-file locks with flock: like a Windows byte-range lock over the whole
// file, the lock belongs to the open file description, so two opens of one
// lock file exclude each other even within a process, and closing some other
// descriptor of the file never drops it (classic fcntl record locks do both
// wrong). Lock descriptors are opened close-on-exec by the file layer, so no
// child ever inherits a lock.
#include <errno.h>
#include <sys/file.h>

#include "base/locks.hpp"

namespace quorvanel::lock_platform {

namespace {

int descriptor(const FileHandle& file) { return static_cast<int>(file.native()); }

}  // namespace

FileResult<Attempt> try_lock_whole_file(const FileHandle& file) {
    for (;;) {
        if (flock(descriptor(file), LOCK_EX | LOCK_NB) == 0) return Attempt::Locked;
        int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK || error == EAGAIN) return Attempt::Busy;
        return unexpected(system_file_error(error));
    }
}

FileResult<void> lock_whole_file(const FileHandle& file) {
    for (;;) {
        if (flock(descriptor(file), LOCK_EX) == 0) return {};
        int error = errno;
        if (error == EINTR) continue;
        return unexpected(system_file_error(error));
    }
}

}  // namespace quorvanel::lock_platform
