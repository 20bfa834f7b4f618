#include <windows.h>

#include <cstdint>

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

namespace {

std::optional<std::uint64_t> start_of(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    const std::uint64_t start = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (start == 0) return std::nullopt;
    return start;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    const auto start = start_of(process);
    CloseHandle(process);
    return start;
}

std::optional<std::uint64_t> own_start_time() { return start_of(GetCurrentProcess()); }

ProcessSeen process_exit_state(std::uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process we may wait on but not ask about is waited on as it is.
    if (process == nullptr && GetLastError() == ERROR_ACCESS_DENIED) process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        // The process no longer exists.
        return {GetLastError() == ERROR_INVALID_PARAMETER ? ParentWait::exited : ParentWait::cannot_wait,
                std::nullopt};
    }
    // Both from the one handle: the start is that of the process whose exit
    // is asked. Starts are in system time, so a clock set back between the
    // parent's start and the helper's can make the parent look the later
    // one; the helper then meets the parent's executable still in use at
    // its rename, which it waits for already.
    const DWORD waited = WaitForSingleObject(process, 0);
    const auto started = start_of(process);
    CloseHandle(process);
    if (waited == WAIT_OBJECT_0) return {ParentWait::exited, std::nullopt};
    return {waited == WAIT_TIMEOUT ? ParentWait::still_running : ParentWait::cannot_wait, started};
}

}  // namespace quorvanel::apply_update_platform
