/*
 * This is the Windows counterpart. The UTF-8 path is widened strictly and opened for reading with
 * all sharing modes. The handle is kept only when it is a disk file whose attributes do not mark a
 * directory. Anything else fails as an unsafe file. Seeking uses the 64-bit SetFilePointerEx.
 */
#include <windows.h>

#include "base/plain_files.hpp"
#include "base/wide_text.hpp"

namespace quorvanel::plain_files_platform {

FileResult<FileHandle> open_regular_file(std::string_view path) {
    const auto wide = widen_strict(path);
    // When the path cannot be widened, the open fails as ERROR_INVALID_NAME and the file system is
    // never asked.
    if (!wide) return unexpected(system_file_error(ERROR_INVALID_NAME));
    // Without backup semantics a folder does not open; full sharing so that
    // the user's editor and tools are never in our way.
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    FileHandle file(reinterpret_cast<std::intptr_t>(handle));
    // Pipes, consoles and character devices report another file type, so they are rejected here.
    if (::GetFileType(handle) != FILE_TYPE_DISK) return unexpected(unsafe_file_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    // Checked on the opened handle itself, so a directory is rejected here even if it was opened.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return unexpected(unsafe_file_error());
    return file;
}

FileResult<void> seek_from_start(const FileHandle& file, std::uint64_t offset) {
    // LONGLONG is signed, so an offset above INT64_MAX would become negative. It fails as
    // ERROR_INVALID_PARAMETER instead.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(system_file_error(ERROR_INVALID_PARAMETER));
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(file.native()), distance, nullptr, FILE_BEGIN)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    return {};
}

}  // namespace quorvanel::plain_files_platform
