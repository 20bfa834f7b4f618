#include <windows.h>

#include <string>
#include <vector>

#include "base/file_status.hpp"
#include "base/wide_text.hpp"

namespace quorvanel {

namespace {

// Whether the volume the path lies on can be reached now. Windows reports a
// path on an unplugged disk or an unmapped drive letter as "path not found",
// the same as a deleted folder; only a reachable volume lets that mean gone.
bool volume_reachable(const std::wstring& path) {
    std::vector<wchar_t> root(path.size() + MAX_PATH + 2, L'\0');
    if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return false;
    return ::GetFileAttributesW(root.data()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

FileResult<double> file_modified_epoch_seconds(std::string_view path) {
    if (path.empty()) return unexpected(system_file_error(ERROR_FILE_NOT_FOUND));
    const std::wstring name = widen_decoded(path);
    // Opening the file itself, not asking for its directory entry, follows a
    // link to the file it names.
    HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        FileError error = system_file_error(static_cast<int>(::GetLastError()));
        if (error.kind == FileErrorKind::NotFound && !volume_reachable(name)) error.kind = FileErrorKind::System;
        return unexpected(std::move(error));
    }
    FILETIME written{};
    const BOOL read = ::GetFileTime(handle, nullptr, nullptr, &written);
    const DWORD code = read ? ERROR_SUCCESS : ::GetLastError();
    ::CloseHandle(handle);
    if (!read) return unexpected(system_file_error(static_cast<int>(code)));
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601.
    constexpr std::uint64_t unix_epoch_ticks = 116444736000000000ull;
    if (ticks <= unix_epoch_ticks) return 0.0;
    const std::uint64_t since = ticks - unix_epoch_ticks;
    return static_cast<double>(since / 10000000) + static_cast<double>(since % 10000000) / 1e7;
}

}  // namespace quorvanel
