// File-system queries of the path helpers on Windows.
#include <windows.h>

#include <optional>

#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/win32_windows.hpp"
#include "base/wide_text.hpp"

namespace quorvanel {

namespace {

using Handle = ScopedHandle;

// Follow reads what a link points to, and DoNotFollow reads the link itself; is_runnable_file uses
// DoNotFollow so that links never count as programs.
enum class Links { Follow, DoNotFollow };

// The attributes and reparse tag of one path; the tag is 0 when only the directory entry answered.
struct Metadata {
    DWORD attributes = 0;
    DWORD reparse_tag = 0;

    bool directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
    // A symbolic link or junction: a name-surrogate reparse point.
    bool link() const {
        // A reparse point whose tag is not a name surrogate is treated as a plain file or folder.
        return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag);
    }
};

Handle open_for_query(const std::wstring& path, DWORD access, Links links) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // lets folders be opened too
    // With this flag the handle is the reparse point itself, so its attributes describe the link,
    // not its target.
    if (links == Links::DoNotFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Every share mode is granted, so this query never locks other processes out of the file.
    return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, flags, nullptr));
}

std::optional<Metadata> read_metadata(std::string_view path, Links links) {
    const std::wstring wide = widen_decoded(to_forward_slashes(path));
    if (wide.empty()) return std::nullopt;
    Handle handle = open_for_query(wide, FILE_READ_ATTRIBUTES, links);
    if (handle.valid()) {
        FILE_ATTRIBUTE_TAG_INFO info{};
        // One call gives both the attributes and the reparse tag; if it fails, the path counts as
        // unknown.
        if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof(info))) {
            return std::nullopt;
        }
        return Metadata{info.FileAttributes, info.ReparseTag};
    }
    // Some system files refuse even attribute access; their directory entry
    // still answers, and it can be trusted as long as it is not a link.
    const DWORD error = ::GetLastError();
    // Any other failure, such as a missing file, makes the query answer none.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return std::nullopt;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    // This route has no reparse tag to tell a link from other reparse points, so every reparse
    // point is refused.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
    return Metadata{data.dwFileAttributes, 0};
}

bool has_program_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "tool.EXE" counts; ".exe" and "..com" have only dots before the last dot, so they have no
    // extension; "a.exe.txt" ends in "txt".
    if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return false;
    const std::string_view ext = name.substr(dot + 1);
    return equals_ignore_ascii_case(ext, "exe") || equals_ignore_ascii_case(ext, "com");
}

}  // namespace

bool is_dir(std::string_view path) {
    const auto meta = read_metadata(path, Links::Follow);
    return meta && meta->directory() && !meta->link();
}

bool is_file(std::string_view path) {
    const auto meta = read_metadata(path, Links::Follow);
    return meta && !meta->directory() && !meta->link();
}

bool path_exists(std::string_view path) { return read_metadata(path, Links::Follow).has_value(); }

std::vector<std::string> list_dir(std::string_view folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    std::wstring pattern = widen_decoded(folder);
    // A backslash is added unless the text already ends in a separator or a drive colon: "C:"
    // becomes "C:*" and "C:/src" becomes "C:/src\*".
    if (pattern.back() != L'/' && pattern.back() != L'\\' && pattern.back() != L':') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW data{};
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        names.push_back(narrow_replacing(name.data(), name.size()));
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return names;
}

bool is_runnable_file(std::string_view path) {
    // Only what CreateProcess starts directly counts: batch files need cmd.exe
    // and would run with its quoting rules, so they are never a program here.
    const auto meta = read_metadata(path, Links::DoNotFollow);
    // A link named tool.exe never counts, even when its target is a program.
    if (!meta || meta->directory() || meta->link()) return false;
    return has_program_extension(split_basename(path));
}

std::optional<std::string> canonical_final_path(std::string_view path) {
    const std::wstring wide = widen_decoded(path);
    if (wide.empty()) return std::nullopt;
    // Access 0 requests no rights; the handle only serves to ask for the file's final name.
    Handle handle = open_for_query(wide, 0, Links::Follow);
    if (!handle.valid()) return std::nullopt;
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                          static_cast<DWORD>(buffer.size()),
                                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        // When the buffer is too small, the call returns the size needed including the terminator.
        // With a 300-character name, 260 slots give 301, the buffer grows to 302, and the next
        // call returns 300.
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) return narrow_replacing(buffer.data(), length);
        buffer.assign(length + 1, L'\0');
    }
}

}  // namespace quorvanel
