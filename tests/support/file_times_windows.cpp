/*
 * Sets only a file's last-write time on Windows. The UTF-8 path is widened, its slashes are turned
 * into backslashes, and the file is opened for attribute writes; the epoch seconds are then turned
 * into a FILETIME.
 */
#include <windows.h>

#include <cmath>
#include <string>

#include "support/file_times.hpp"

namespace quorvanel::testing {

bool set_file_modified_time(const std::string& path, double epoch_seconds) {
    int size = ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), size);
    for (auto& c : wide) {
        if (c == L'/') c = L'\\';
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well as a file, and the broad sharing
    // flags let the open succeed while others hold the file.
    HANDLE file = ::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // 100-nanosecond ticks since 1601.
    const auto ticks = static_cast<unsigned long long>(std::llround(epoch_seconds * 1e7)) + 116444736000000000ULL;
    FILETIME written;
    written.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFULL);
    written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // Null creation and access pointers leave those two times as they are.
    const BOOL ok = ::SetFileTime(file, nullptr, nullptr, &written);
    ::CloseHandle(file);
    return ok != 0;
}

}  // namespace quorvanel::testing
