#include <windows.h>

#include "base/process_platform.hpp"
#include "base/wide_text.hpp"
#include "watcher/staging.hpp"

namespace quorvanel::staging_platform {

std::string_view io_error_kind(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return "permission denied";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "entity not found";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return "entity already exists";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return "resource busy";
        case ERROR_DISK_FULL: return "no storage space";
        default: return "other error";
    }
}

namespace {

UpdateIoError io_error(DWORD code) {
    const int number = static_cast<int>(code);
    return UpdateIoError{std::string(io_error_kind(number)), process_platform::os_error_text(number)};
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

FileResult<void> allow_owner_to_run(const FileHandle&) {
    // The owner-only layer's access list gives the owner full access, the
    // right to run the file included.
    return {};
}

Expected<std::string, UpdateIoError> read_whole_file(const std::string& path) {
    Handle file{CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return unexpected(io_error(GetLastError()));
    std::string contents;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.h, buffer, sizeof buffer, &got, nullptr)) return unexpected(io_error(GetLastError()));
        if (got == 0) break;
        contents.append(buffer, got);
    }
    return contents;
}

Expected<void, UpdateIoError> rename_replacing(const std::string& from, const std::string& to) {
    if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return unexpected(io_error(GetLastError()));
    }
    return {};
}

void remove_file(const std::string& path) { (void)DeleteFileW(widen(path).c_str()); }

bool is_transient_start_failure(const ProcessError& error) {
    // A busy file: its writer has not let go yet. ERROR_INTERNAL_ERROR
    // covers wine's own process start failures (error 1359 before the child
    // ran: the new process never reported its start to the wine server),
    // which are as transient.
    for (DWORD code : {DWORD(ERROR_SHARING_VIOLATION), DWORD(ERROR_LOCK_VIOLATION), DWORD(ERROR_INTERNAL_ERROR)}) {
        if (error.message.ends_with("(os error " + std::to_string(code) + ")")) return true;
    }
    return false;
}

}  // namespace quorvanel::staging_platform
