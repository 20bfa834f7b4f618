// The owner-only layer on Windows. Every folder from the volume root down is
// opened without following reparse points, with delete sharing denied so that
// it can be neither moved nor removed while we hold it, and its owner and
// access list are checked. What we create carries a protected access list for
// LocalSystem and the user alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/process_platform.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "base/wide_text.hpp"
#include "base/win32_windows.hpp"

namespace quorvanel {

namespace {

// Rights that nobody but the trusted principals may hold, tested as they stand
// in each entry (generic rights are not mapped).
constexpr DWORD parent_rule_mask = 0x500D0040;
constexpr DWORD plain_rule_mask = 0x500D0156;
constexpr DWORD private_rule_mask = 0xF00D0177;

// Together with the user's own SID, these three are the principals is_trusted accepts. An allow
// entry naming one of them is never tested against the rule masks.
constexpr const char* local_system_sid = "S-1-5-18";
constexpr const char* administrators_sid = "S-1-5-32-544";
constexpr const char* trusted_installer_sid = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// FileHandle keeps the native handle as an integer; this turns it back into a HANDLE while the
// FileHandle still owns and closes it.
HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

// Lets a unique_ptr own a block that the security calls allocate for the caller, so every early
// return frees it.
struct LocalFreeDeleter {
    void operator()(void* memory) const {
        if (memory != nullptr) ::LocalFree(memory);
    }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A UTF-8 path as UTF-16; a NUL inside it, or bytes that are not UTF-8, would
// name another file than the text says.
FileResult<std::wstring> to_wide_path(std::string_view text) {
    // Both checks come before widening, so bad text gives the layer's unsafe error rather than a
    // partial conversion.
    if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text)) return unexpected(unsafe_file_error());
    auto wide = widen_strict(text);
    if (!wide) return unexpected(unsafe_file_error());
    return *std::move(wide);
}

// Returns the standard text form of the SID; the system's wide buffer is freed once it has been
// narrowed.
FileResult<std::string> sid_to_string(PSID sid) {
    if (sid == nullptr) return unexpected(unsafe_file_error());
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return unexpected(unsafe_file_error());
    std::string out = narrow(text, wcslen(text));
    ::LocalFree(text);
    return out;
}

// The user's SID as this layer's result: a SID that cannot be read or turned
// into text refuses.
FileResult<std::string> user_sid() {
    auto sid = current_user_sid();
    // An error code of 0 carries no system code, so it becomes the unsafe error; any other code
    // goes through system_file_error and keeps its kind and text.
    if (!sid) return unexpected(sid.error() == 0 ? unsafe_file_error() : system_file_error(static_cast<int>(sid.error())));
    return *sid;
}

// Builds a descriptor from SDDL text. The user is spliced in as owner and as the second entry. The
// DACL is protected (P, no inherited entries) and grants full access (FA) to LocalSystem (SY) and
// the user, both passed on to files and subfolders (OICI).
FileResult<SecurityDescriptor> private_security_descriptor() {
    auto sid = user_sid();
    if (!sid) return unexpected(sid.error());
    auto sddl = to_wide_path("O:" + *sid + "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *sid + ")");
    if (!sddl) return unexpected(sddl.error());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    return SecurityDescriptor(descriptor);
}

enum class HandleKind { Folder, File };

// Opens or creates a path without following a reparse point, then proves that the handle is what
// was asked for. The private descriptor takes effect only when CREATE_NEW or OPEN_ALWAYS actually
// creates the object; an existing object keeps its own descriptor, which the callers then check.
FileResult<FileHandle> open_path_handle(const std::wstring& path, DWORD access, DWORD disposition, HandleKind kind,
                                        bool deny_delete) {
    auto descriptor = private_security_descriptor();
    if (!descriptor) return unexpected(descriptor.error());
    // bInheritHandle FALSE keeps the handle out of child processes.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    // Folders of the walk pass deny_delete. Files share delete, so that the rename and delete
    // paths below can work while readers hold them open.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (deny_delete ? 0 : FILE_SHARE_DELETE);
    // BACKUP_SEMANTICS is needed to open a folder at all. OPEN_REPARSE_POINT opens a link itself
    // rather than its target, so the attribute test below can see it.
    DWORD flags = kind == HandleKind::Folder ? (FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT)
                                             : (FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
    // READ_CONTROL is always added, so check_owner_and_dacl can read the descriptor through this
    // handle afterwards.
    HANDLE handle = ::CreateFileW(path.c_str(), access | READ_CONTROL, share, &attributes, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    // Wrapped at once, so that every failing return below closes the handle.
    FileHandle opened(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    // A folder where a file was asked for, or the reverse, is refused below.
    const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A second name (a hard link) is refused. No name at all is a file that
    // another process replaced or deleted after we opened it: it still holds
    // a whole document.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || is_folder != (kind == HandleKind::Folder) ||
        (kind == HandleKind::File && info.nNumberOfLinks > 1)) {
        return unexpected(unsafe_file_error());
    }
    // Some file systems (wine's mapping of Unix links among them) open a link's
    // target even when asked for the link itself and report the link only in
    // the attributes of the name. The name must not be a link either.
    const DWORD name_attributes = ::GetFileAttributesW(path.c_str());
    // A name that can no longer be queried is not refused here; only a reported reparse attribute
    // refuses.
    if (name_attributes != INVALID_FILE_ATTRIBUTES && (name_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return unexpected(unsafe_file_error());
    }
    return opened;
}

// Used for every allow entry under every rule, but for the owner only under the Parent rule.
bool is_trusted(const std::string& sid, const std::string& user) {
    return sid == user || sid == local_system_sid || sid == administrators_sid || sid == trusted_installer_sid;
}

// Maps the layer's access kinds to CreateFileW rights, to which open_path_handle adds
// READ_CONTROL. WRITE_DAC, asked for by Append, is the right that replacing a DACL with
// SetSecurityInfo needs, as protect_handle does.
DWORD desired_access(FileAccess access) {
    switch (access) {
        case FileAccess::Read:
            return FILE_GENERIC_READ;
        case FileAccess::Write:
            return FILE_GENERIC_WRITE;
        case FileAccess::ReadAttributes:
            return FILE_READ_ATTRIBUTES;
        case FileAccess::Lock:
            return 0x16019F;
        case FileAccess::Append:
            return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | WRITE_DAC;
    }
    // Reached only for a value outside the enumerators; it falls back to read access.
    return FILE_GENERIC_READ;
}

DWORD creation_disposition(FileDisposition disposition) {
    switch (disposition) {
        case FileDisposition::OpenExisting:
            return OPEN_EXISTING;
        case FileDisposition::CreateNew:
            return CREATE_NEW;
        case FileDisposition::OpenAlways:
            return OPEN_ALWAYS;
    }
    return OPEN_EXISTING;
}

bool is_not_found(const FileError& error) { return error.kind == FileErrorKind::NotFound; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Only detects "X:" at the start. The caller then requires a slash at index 2, so "C:/work" passes
// and "C:work" is refused.
bool has_drive(std::string_view path) { return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'; }

// Builds from the folder's held path text. For "C:\work" and "a.json" it gives "C:\work\a.json"; a
// path already ending in a backslash, such as a volume root, gets no second one. The held folder
// handles deny delete, so no folder on this path can be renamed while dir lives.
std::string join_in_dir(const PrivateDir& dir, std::string_view name) {
    std::string path = dir.path();
    if (path.empty() || path.back() != '\\') path.push_back('\\');
    path.append(name);
    return path;
}

FileResult<std::wstring> wide_in_dir(const PrivateDir& dir, std::string_view name) {
    return to_wide_path(join_in_dir(dir, name));
}

// Opens one folder of the walk and checks it. Every folder above the last is checked under the
// Parent rule; the last is checked under Private or Plain, as rule says.
FileResult<FileHandle> open_walked_dir(const std::string& path, bool last, DirCreation creation, DirRule rule) {
    auto wide = to_wide_path(path);
    if (!wide) return unexpected(wide.error());
    // List access is what lets list_dir_items read the last folder through its held handle.
    const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;
    auto dir = open_path_handle(*wide, access, OPEN_EXISTING, HandleKind::Folder, true);
    // Only a not-found error leads to creation. Any other error, such as access denied or a
    // reparse point, is returned as it is.
    if (!dir && creation == DirCreation::CreateMissing && is_not_found(dir.error())) {
        auto descriptor = private_security_descriptor();
        if (!descriptor) return unexpected(descriptor.error());
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
        if (!::CreateDirectoryW(wide->c_str(), &attributes)) {
            // Another process may create it at the same moment; both succeed.
            DWORD error = ::GetLastError();
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
                return unexpected(system_file_error(static_cast<int>(error)));
            }
        }
        // Reopened whoever created the folder, so a folder made by another process must pass the
        // same owner and DACL check below.
        dir = open_path_handle(*wide, access, OPEN_EXISTING, HandleKind::Folder, true);
    }
    if (!dir) return unexpected(dir.error());
    // For "C:/a/b" the walk checks "C:\" and "C:\a" as Parent and only "C:\a\b" under the caller's
    // rule.
    const AccessRule check = !last ? AccessRule::Parent
                                   : (rule == DirRule::Private ? AccessRule::Private : AccessRule::Plain);
    auto verified = check_owner_and_dacl(*dir, check);
    if (!verified) return unexpected(verified.error());
    return dir;
}


// A file of the folder, opened with full sharing and checked by the folder's rule.
FileResult<FileHandle> open_checked_file(const PrivateDir& dir, std::string_view name, DWORD access,
                                         DWORD disposition) {
    // check_file_name runs before the name is joined to the folder path.
    auto checked = check_file_name(name);
    if (!checked) return unexpected(checked.error());
    auto path = wide_in_dir(dir, name);
    if (!path) return unexpected(path.error());
    // deny_delete is false because readers and the rename in replace_file_in_dir need delete
    // sharing on files.
    auto file = open_path_handle(*path, access, disposition, HandleKind::File, false);
    if (!file) return unexpected(file.error());
    // Not the Parent rule, so the owner must be the user; the mask is the stricter one when the
    // folder is private.
    auto verified = check_owner_and_dacl(*file, dir.is_private() ? AccessRule::Private : AccessRule::Plain);
    if (!verified) return unexpected(verified.error());
    return file;
}

// Readers hold state files open without any lock, sharing delete access. A
// rename with POSIX semantics replaces a file that is open that way: readers
// keep the old file, the next open gets the new one. Systems and file systems
// without it refuse the request, and the caller falls back to the classic
// replace.
// The information class of the extended rename (Windows 10 1607 and later);
// the toolchain's headers name it only for later target versions.
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames through the open source handle, so the file that moves is the one that was checked, not
// whatever holds its name now. Any refusal returns false, and the caller then falls back.
bool rename_with_posix_semantics(const FileHandle& source, const std::wstring& target) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    // With no root handle, the name is taken as a full path.
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    return ::SetFileInformationByHandle(handle_of(source), file_rename_info_ex, info,
                                        static_cast<DWORD>(buffer.size())) != FALSE;
}

// How long a classic replace keeps trying while a reader has the target open.
constexpr auto replace_retry_limit = std::chrono::seconds(2);
constexpr std::chrono::milliseconds replace_first_pause{1};
constexpr std::chrono::milliseconds replace_longest_pause{25};

// The classic replace fails while any other process has the target open;
// readers hold it only for the moment of one read, so a short wait lets it
// through. Bounded by the thread's deadline when one is set.
FileResult<void> move_replacing_with_retries(const std::wstring& from, const std::wstring& to) {
    // The limit is two seconds from now, or the thread's deadline if that comes first.
    auto give_up = SteadyClock::now() + replace_retry_limit;
    if (auto deadline = thread_deadline(); deadline && *deadline < give_up) give_up = *deadline;
    auto pause = replace_first_pause;
    for (;;) {
        // WRITE_THROUGH makes the call return only once the move has reached the disk.
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        const DWORD error = ::GetLastError();
        // Only these two errors count as a reader holding the target; any other error fails at
        // once.
        const bool held_by_another = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        // Gives up before any sleep that would end past give_up, so the wait never overruns the
        // limit.
        if (!held_by_another || SteadyClock::now() + pause > give_up) {
            return unexpected(system_file_error(static_cast<int>(error)));
        }
        ::Sleep(static_cast<DWORD>(pause.count()));
        // Pauses in milliseconds run 1, 2, 4, 8, 16, then 25 for every later attempt.
        pause = std::min(pause * 2, replace_longest_pause);
    }
}
}  // namespace

// File-not-found and path-not-found become NotFound, which callers test to create a missing folder
// or to accept a missing target. The two out-of-memory codes become OutOfMemory, and every other
// code becomes System. The code and its system text are always kept.
FileError system_file_error(int code) {
    FileErrorKind kind = FileErrorKind::System;
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = FileErrorKind::NotFound;
    if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY) kind = FileErrorKind::OutOfMemory;
    return FileError{kind, code, process_platform::os_error_text(code)};
}

// Resets to invalid_native after closing, so a second call does nothing.
void FileHandle::close() {
    if (native_ != invalid_native) {
        ::CloseHandle(reinterpret_cast<HANDLE>(native_));
        native_ = invalid_native;
    }
}

FileResult<std::size_t> FileHandle::read_some(char* buffer, std::size_t size) const {
    // Requests are capped at 2^30 bytes so the size fits a DWORD; a larger buffer gets a short
    // count and the caller reads again.
    DWORD wanted = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(native_), buffer, wanted, &got, nullptr)) {
        DWORD error = ::GetLastError();
        // End of file and a closed write end of a pipe both read as 0 bytes, the end-of-data
        // result.
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
        return unexpected(system_file_error(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

FileResult<std::size_t> FileHandle::read_some_at(char* buffer, std::size_t size, std::uint64_t offset) const {
    DWORD wanted = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    DWORD got = 0;
    // Splits the 64-bit offset into two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    // The read starts at that offset whatever position earlier reads left.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    if (!::ReadFile(reinterpret_cast<HANDLE>(native_), buffer, wanted, &got, &at)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
        return unexpected(system_file_error(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

FileResult<void> FileHandle::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        // Writes at most 2^30 bytes per call and advances by what was actually written, repeating
        // until every byte is out.
        DWORD chunk = static_cast<DWORD>(bytes.size() > (1u << 30) ? (1u << 30) : bytes.size());
        DWORD put = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(native_), bytes.data(), chunk, &put, nullptr)) {
            return unexpected(system_file_error(static_cast<int>(::GetLastError())));
        }
        bytes.remove_prefix(put);
    }
    return {};
}

FileResult<void> FileHandle::flush() const {
    // Pushes this file's buffered data to the device; persist_state_file relies on this for
    // durability.
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(native_))) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    return {};
}

// Reads the owner and DACL from the open handle, not the path, so the object checked is the object
// held. On success it returns the raw descriptor bytes.
FileResult<std::string> check_owner_and_dacl(const FileHandle& file, AccessRule rule) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD status = ::GetSecurityInfo(handle_of(file), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                     nullptr, &raw);
    if (status != ERROR_SUCCESS) return unexpected(system_file_error(static_cast<int>(status)));
    // Owns the block GetSecurityInfo allocated. owner and dacl point into it, so they stay valid
    // only while descriptor lives.
    SecurityDescriptor descriptor(raw);
    auto user = user_sid();
    if (!user) return unexpected(user.error());
    auto owner_sid = sid_to_string(owner);
    if (!owner_sid) return unexpected(owner_sid.error());
    // A volume root owned by Administrators or TrustedInstaller passes as a Parent folder, but
    // such an owner refuses a last folder or a file.
    const bool owner_ok = *owner_sid == *user || (rule == AccessRule::Parent && is_trusted(*owner_sid, *user));
    // A null DACL would grant everyone every right, so it is refused.
    if (!owner_ok || dacl == nullptr) return unexpected(unsafe_file_error());
    // The masks nest: every bit of Parent's mask is in Plain's, and every bit of Plain's is in
    // Private's. An allow entry for an untrusted principal is refused when it shares any bit with
    // the chosen mask.
    const DWORD mask = rule == AccessRule::Parent    ? parent_rule_mask
                       : rule == AccessRule::Private ? private_rule_mask
                                                     : plain_rule_mask;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return unexpected(unsafe_file_error());
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // An inherit-only entry grants nothing on this object itself, only on future children, so
        // it is not tested here.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        // Deny entries only take rights away.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        // Any other entry type refuses rather than be judged.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return unexpected(unsafe_file_error());
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is the first DWORD of the SID that is stored inline in the entry.
        auto sid = sid_to_string(reinterpret_cast<PSID>(&allowed->SidStart));
        if (!sid) return unexpected(sid.error());
        // An entry for the user or a trusted principal passes whatever it grants.
        if (!is_trusted(*sid, *user) && (allowed->Mask & mask) != 0) return unexpected(unsafe_file_error());
    }
    // The length of the returned descriptor, so the copy holds all of it, owner and DACL included.
    const DWORD length = ::GetSecurityDescriptorLength(raw);
    return std::string(static_cast<const char*>(raw), length);
}

// Turns the path into an absolute drive path, splits it into names, then opens and checks each
// folder from the volume root down. Every handle is kept in the returned PrivateDir, so no folder
// of the chain can be moved or removed while it lives.
FileResult<PrivateDir> open_private_dir(std::string_view path, DirCreation creation, DirRule rule) {
    std::string normalized = normalize_path(path);
    // A drive-relative path ("C:work") depends on a per-drive current folder
    // that we cannot hold open.
    if (has_drive(normalized) && (normalized.size() < 3 || normalized[2] != '/')) {
        return unexpected(unsafe_file_error());
    }
    // A path with no drive that does not start with '/' is relative and is joined to the current
    // folder. One starting with a single '/' is walked from the current drive's root.
    if (!has_drive(normalized) && normalized.front() != '/') {
        // The first call gives the size needed, terminator included. The second must return a
        // shorter length, or the path is refused.
        DWORD size = ::GetCurrentDirectoryW(0, nullptr);
        std::wstring cwd(size ? size : 1, L'\0');
        DWORD length = ::GetCurrentDirectoryW(size, cwd.data());
        if (length == 0 || length >= size) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
        normalized = normalize_path(path_join(to_forward_slashes(narrow(cwd.data(), length)),
                                              normalized));
    }
    // Network shares, device and verbatim paths are not walked.
    if (normalized.rfind("//", 0) == 0) return unexpected(unsafe_file_error());

    std::string walked;
    std::string_view rest = normalized;
    if (has_drive(normalized)) {
        // The drive letter and colon start the walked text; each later name is added after a
        // backslash.
        walked = normalized.substr(0, 2);
        rest.remove_prefix(2);
    }
    if (rest.empty() || rest.front() != '/') return unexpected(unsafe_file_error());
    std::vector<std::string> names;
    // Empty pieces from repeated or trailing slashes are skipped, so "/a//b/" gives the names a
    // and b.
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        if (end > start) names.emplace_back(rest.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& name : names) {
        // "." or ".." would make the walked text name a folder other than the one just checked.
        if (name == "." || name == ".." || !is_valid_utf8(name)) return unexpected(unsafe_file_error());
        auto checked = check_file_name(name);
        if (!checked) return unexpected(checked.error());
    }

    std::vector<FileHandle> handles;
    // The first handle is the volume root, "C:\" or "\" for the current drive. With no names, the
    // root is itself the last folder and gets the caller's rule.
    walked.push_back('\\');
    {
        auto root = open_walked_dir(walked, names.empty(), creation, rule);
        if (!root) return unexpected(root.error());
        handles.push_back(std::move(*root));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The root text already ends in a backslash, so the text grows "C:\", then "C:\a", then
        // "C:\a\b".
        if (walked.back() != '\\') walked.push_back('\\');
        walked += names[i];
        auto dir = open_walked_dir(walked, i + 1 == names.size(), creation, rule);
        if (!dir) return unexpected(dir.error());
        handles.push_back(std::move(*dir));
    }
    // walked ends as the full backslash path of the last folder, which join_in_dir builds on.
    return PrivateDir(std::move(walked), std::move(handles), rule == DirRule::Private);
}

FileResult<FileHandle> open_file_in_dir(const PrivateDir& dir, std::string_view name, FileAccess access,
                                        FileDisposition disposition) {
    return open_checked_file(dir, name, desired_access(access), creation_disposition(disposition));
}

// The file must pass the Plain rule before its DACL is replaced with the private one, and the
// Private rule afterwards, so the result is checked rather than assumed. PROTECTED keeps the
// folder's entries from being inherited into it.
FileResult<void> protect_handle(const FileHandle& file) {
    auto plain = check_owner_and_dacl(file, AccessRule::Plain);
    if (!plain) return unexpected(plain.error());
    auto descriptor = private_security_descriptor();
    if (!descriptor) return unexpected(descriptor.error());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    // The DACL comes from the same descriptor used for creation, so protected files and newly
    // created objects carry the same entries.
    if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted) || !present) {
        return unexpected(unsafe_file_error());
    }
    // The owner is left as it is; only the DACL is set.
    DWORD status = ::SetSecurityInfo(handle_of(file), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    if (status != ERROR_SUCCESS) return unexpected(system_file_error(static_cast<int>(status)));
    auto strict = check_owner_and_dacl(file, AccessRule::Private);
    if (!strict) return unexpected(strict.error());
    return {};
}

FileResult<void> replace_file_in_dir(const PrivateDir& dir, std::string_view from, std::string_view to,
                                     WriteDurability) {
    auto from_checked = check_file_name(from);
    if (!from_checked) return from_checked;
    auto to_checked = check_file_name(to);
    if (!to_checked) return to_checked;
    // The source is held with delete access, so that it can be renamed
    // through this very handle.
    auto source = open_checked_file(dir, from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING);
    if (!source) return unexpected(source.error());
    {
        // A target that exists must pass the folder's file check before it is replaced; a missing
        // target is fine. Its handle closes at the end of this block, before the rename, because
        // the classic replace fails while the target is open.
        auto target = open_file_in_dir(dir, to, FileAccess::Read, FileDisposition::OpenExisting);
        if (!target && !is_not_found(target.error())) return unexpected(target.error());
    }
    auto from_path = wide_in_dir(dir, from);
    if (!from_path) return unexpected(from_path.error());
    auto to_path = wide_in_dir(dir, to);
    if (!to_path) return unexpected(to_path.error());
    // If the POSIX rename is refused, the classic replace runs by path while the source handle is
    // still open, which works because that handle shares delete.
    if (rename_with_posix_semantics(*source, *to_path)) return {};
    return move_replacing_with_retries(*from_path, *to_path);
}

// The file is opened and checked first, so only a file that passes the folder's rule is deleted.
// Its handle stays open through DeleteFileW, which that handle's delete sharing allows.
FileResult<void> delete_file_in_dir(const PrivateDir& dir, std::string_view name) {
    auto checked = check_file_name(name);
    if (!checked) return checked;
    auto file = open_file_in_dir(dir, name, FileAccess::ReadAttributes, FileDisposition::OpenExisting);
    if (!file) return unexpected(file.error());
    auto path = wide_in_dir(dir, name);
    if (!path) return unexpected(path.error());
    if (!::DeleteFileW(path->c_str())) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    return {};
}

// The first call uses the Restart class so the listing starts from the top; later calls page on.
// ERROR_NO_MORE_FILES ends the listing with the items gathered so far.
FileResult<std::vector<DirItem>> list_dir_items(const PrivateDir& dir) {
    // Read through the held folder handle (opened with list access), so that
    // the listing is of the very folder the chain checked.
    std::vector<DirItem> items;
    // 64 KiB per call; alignas(8) keeps the entries' 64-bit fields aligned.
    alignas(8) unsigned char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle_of(dir.handle()), info_class, buffer, sizeof buffer)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) return items;
            return unexpected(system_file_error(static_cast<int>(error)));
        }
        info_class = FileIdBothDirectoryInfo;
        std::size_t offset = 0;
        for (;;) {
            // Each entry is found NextEntryOffset bytes after the previous one; 0 marks the last
            // entry in this buffer.
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
            // FileNameLength counts bytes and the name has no terminator, so it is divided into
            // characters.
            const std::size_t length = info->FileNameLength / sizeof(wchar_t);
            const std::wstring_view wide(info->FileName, length);
            if (wide != L"." && wide != L"..") {
                DirItem item;
                // A name that is not valid UTF-16 is still listed, with replacement characters and
                // valid_name false, so callers can decide what to do with it.
                auto strict = narrow_strict(info->FileName, length);
                item.valid_name = strict.has_value();
                item.name = strict ? std::move(*strict) : narrow_replacing(info->FileName, length);
                // For link, only name-surrogate tags such as symbolic links and junctions count;
                // other reparse points do not.
                item.directory = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                // With a reparse point the EA size field holds its tag.
                item.link = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                            IsReparseTagNameSurrogate(info->EaSize);
                items.push_back(std::move(item));
            }
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }
}

FileResult<FileMetadata> file_metadata(const FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_of(file), &info)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    // Joins the two halves of a FILETIME into its raw count of 100-nanosecond units.
    auto ticks = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    FileMetadata metadata;
    metadata.attributes = info.dwFileAttributes;
    metadata.creation_time = ticks(info.ftCreationTime);
    metadata.access_time = ticks(info.ftLastAccessTime);
    metadata.write_time = ticks(info.ftLastWriteTime);
    // A high half of 1 and a low half of 5 give 4294967301 bytes.
    metadata.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return metadata;
}

// The volume serial together with the file index identifies a file on its volume, so two handles
// with equal pairs refer to the same file.
FileResult<FileIdentity> file_identity(const FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_of(file), &info)) {
        return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    }
    FileIdentity identity;
    identity.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    identity.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    identity.link_count = info.nNumberOfLinks;
    identity.volume_serial = info.dwVolumeSerialNumber;
    identity.file_index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return identity;
}

// Unlike the walk, this opens the path as given, after turning '/' into '\', and follows reparse
// points. It reports the identity of whatever object the path reaches.
FileResult<FileIdentity> path_identity(std::string_view path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '/') c = '\\';
    }
    auto wide = to_wide_path(native);
    if (!wide) return unexpected(wide.error());
    HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_file_error(static_cast<int>(::GetLastError())));
    FileHandle file(reinterpret_cast<std::intptr_t>(handle));
    return file_identity(file);
}

}  // namespace quorvanel
