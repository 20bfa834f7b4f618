// The watcher's platform bodies on Windows: Task Scheduler is the scheduler
// of its own; launchd never runs here, so its domain keeps the user id 0.
#include <windows.h>

#include <string>

#include "base/wide_text.hpp"
#include "watcher/watcher.hpp"

namespace quorvanel::watcher_platform {

WatcherScheduler native_scheduler() { return WatcherScheduler::WindowsTaskScheduler; }

std::uint32_t launchd_user_id() { return 0; }

FileResult<void> write_plain_file(std::string_view path, std::string_view bytes) {
    const std::wstring wide = widen_native_path(path);
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    FileHandle file(reinterpret_cast<std::intptr_t>(handle));
    return file.write_all(bytes);
}

FileResult<void> delete_file(std::string_view path) {
    const std::wstring wide = widen_native_path(path);
    if (!::DeleteFileW(wide.c_str())) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    return {};
}

}  // namespace quorvanel::watcher_platform
