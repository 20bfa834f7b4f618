#include <windows.h>

#include "base/wide_text.hpp"
#include "watcher/apply_update.hpp"

namespace quorvanel::apply_update_platform {

std::optional<std::string> canonical_path(const std::string& path) {
    HANDLE file = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buffer(1024, L'\0');
    DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(file);
    if (length == 0 || length >= buffer.size()) return std::nullopt;
    return narrow(buffer.data(), length);
}

ParentWait process_exit_state(std::uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        // The process no longer exists.
        return GetLastError() == ERROR_INVALID_PARAMETER ? ParentWait::exited : ParentWait::cannot_wait;
    }
    const DWORD waited = WaitForSingleObject(process, 0);
    CloseHandle(process);
    if (waited == WAIT_OBJECT_0) return ParentWait::exited;
    return waited == WAIT_TIMEOUT ? ParentWait::still_running : ParentWait::cannot_wait;
}

}  // namespace quorvanel::apply_update_platform
