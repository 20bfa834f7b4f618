#include <windows.h>
#include <sddl.h>

#include "base/process_platform.hpp"
#include "base/wide_text.hpp"
#include "base/win32_windows.hpp"
#include "watcher/staging.hpp"

namespace quorvanel::staging_platform {

namespace {

std::string_view kind_of(DWORD code) {
    switch (code) {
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

UpdateIoError io_error(DWORD code) {
    return UpdateIoError{std::string(kind_of(code)), process_platform::os_error_text(static_cast<int>(code))};
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

Expected<void, UpdateIoError> write_synced(const std::string& path, std::string_view bytes) {
    // Owned by the user and for the user and LocalSystem alone, whatever the
    // token's default owner and access list say: the file becomes the
    // installed copy, which must be owner-only to count as one.
    const auto user = current_user_sid();
    if (!user) return unexpected(io_error(user.error() != 0 ? user.error() : ERROR_INVALID_SID));
    const std::wstring sddl = widen("O:" + *user + "D:P(A;;FA;;;SY)(A;;FA;;;" + *user + ")");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return unexpected(io_error(GetLastError()));
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    Handle file{CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr)};
    const DWORD create_error = GetLastError();
    LocalFree(descriptor);
    SetLastError(create_error);
    if (file.h == INVALID_HANDLE_VALUE) return unexpected(io_error(GetLastError()));
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.h, data, chunk, &written, nullptr)) return unexpected(io_error(GetLastError()));
        if (written == 0) return unexpected(io_error(ERROR_WRITE_FAULT));
        data += written;
        left -= written;
    }
    if (!FlushFileBuffers(file.h)) return unexpected(io_error(GetLastError()));
    HANDLE h = file.h;
    file.h = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return unexpected(io_error(GetLastError()));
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

bool is_busy_file_start_failure(const ProcessError& error) {
    for (DWORD code : {DWORD(ERROR_SHARING_VIOLATION), DWORD(ERROR_LOCK_VIOLATION)}) {
        if (error.message.ends_with("(os error " + std::to_string(code) + ")")) return true;
    }
    return false;
}

}  // namespace quorvanel::staging_platform
