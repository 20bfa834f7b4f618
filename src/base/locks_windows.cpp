// Whole-file locks with LockFileEx: an exclusive byte-range lock from offset
// 0 over the largest length, which is what the other processes of the client
// take too.
#include <windows.h>

#include "base/locks.hpp"

namespace quorvanel::lock_platform {

namespace {

HANDLE native_handle(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

BOOL lock_all(const FileHandle& file, DWORD flags) {
    OVERLAPPED overlapped{};
    return LockFileEx(native_handle(file), LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &overlapped);
}

}  // namespace

FileResult<Attempt> try_lock_whole_file(const FileHandle& file) {
    if (lock_all(file, LOCKFILE_FAIL_IMMEDIATELY)) return Attempt::Locked;
    DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return Attempt::Busy;
    return unexpected(system_file_error(static_cast<int>(error)));
}

FileResult<void> lock_whole_file(const FileHandle& file) {
    if (lock_all(file, 0)) return {};
    return unexpected(system_file_error(static_cast<int>(GetLastError())));
}

}  // namespace quorvanel::lock_platform
