#include <windows.h>

#include "base/plain_files.hpp"
#include "base/wide_text.hpp"

namespace quorvanel::plain_files_platform {

FileResult<FileHandle> open_regular_file(std::string_view path) {
    const auto wide = widen_strict(path);
    if (!wide) return unexpected(system_file_error(ERROR_INVALID_NAME));
    // Without backup semantics a folder does not open; full sharing so that
    // the user's editor and tools are never in our way.
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    FileHandle file(reinterpret_cast<std::intptr_t>(handle));
    if (::GetFileType(handle) != FILE_TYPE_DISK) return unexpected(unsafe_file_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return unexpected(unsafe_file_error());
    return file;
}

}  // namespace quorvanel::plain_files_platform
