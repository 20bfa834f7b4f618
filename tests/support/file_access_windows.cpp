/*
 * Windows versions of the access helpers, working on access lists. Grants add one allow entry for
 * a well-known group and then read the list back to confirm it; checks walk the allow entries.
 * Under wine, whose access lists reflect Unix mode bits, failed grants, ownership changes and
 * folder links fall back to running chmod, chown, ln or rm on the Unix side. They do this through
 * wine's own exports, found at run time with GetProcAddress.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/file_access.hpp"

namespace quorvanel::testing {

namespace {

std::wstring widen(const std::string& text) {
    // The first call only measures the UTF-16 length; an empty or unconvertible string gives an
    // empty result, and forward slashes become backslashes for the Win32 calls.
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    for (auto& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

// Adds one allow entry (not inherited by what lies below) to the access list.
bool add_allow_entry(const std::string& path, const wchar_t* sid_text, DWORD mask) {
    std::wstring wide = widen(path);
    PACL old_dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // old_dacl points into descriptor, so descriptor is freed only after SetEntriesInAclW has used
    // it.
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(sid_text, &sid)) {
        ::LocalFree(descriptor);
        return false;
    }
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = mask;
    access.grfAccessMode = GRANT_ACCESS;
    // GRANT_ACCESS merges the right into any existing allowed rights for that SID; NO_INHERITANCE
    // keeps it off the children of a folder.
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL new_dacl = nullptr;
    // SetEntriesInAclW builds a new list from the old one plus the entry, and that new list
    // replaces the object's list.
    bool ok = ::SetEntriesInAclW(1, &access, old_dacl, &new_dacl) == ERROR_SUCCESS &&
              ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      new_dacl, nullptr) == ERROR_SUCCESS;
    if (new_dacl) ::LocalFree(new_dacl);
    ::LocalFree(sid);
    ::LocalFree(descriptor);
    return ok;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    char buffer[512];
    DWORD size = 0;
    std::string out;
    // A fixed 512-byte buffer holds the TOKEN_USER; on any failure the result is an empty string.
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        LPWSTR text = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
            // SID strings are ASCII, so each UTF-16 unit is narrowed as it is.
            for (const wchar_t* p = text; *p; ++p) out.push_back(static_cast<char>(*p));
            ::LocalFree(text);
        }
    }
    ::CloseHandle(token);
    return out;
}

std::string sid_string(PSID sid) {
    LPWSTR text = nullptr;
    std::string out;
    if (::ConvertSidToStringSidW(sid, &text)) {
        for (const wchar_t* p = text; *p; ++p) out.push_back(static_cast<char>(*p));
        ::LocalFree(text);
    }
    return out;
}

using WineUnixName = char*(CDECL*)(LPCWSTR);
using WineSpawn = LONG(CDECL*)(char* const argv[], int wait);

// These exports are wine's own; on Windows itself they are absent, and these helpers give null.
WineUnixName wine_unix_name() {
    return reinterpret_cast<WineUnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
}

WineSpawn wine_spawn() {
    return reinterpret_cast<WineSpawn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll"), "__wine_unix_spawnvp")));
}

bool under_wine() { return wine_unix_name() != nullptr && wine_spawn() != nullptr; }

std::string unix_path(const std::string& path) {
    auto convert = wine_unix_name();
    if (convert == nullptr) return {};
    char* name = convert(widen(path).c_str());
    if (name == nullptr) return {};
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

// Runs a Unix program under wine and waits for it.
bool run_unix(std::initializer_list<std::string> arguments) {
    auto spawn = wine_spawn();
    if (spawn == nullptr) return false;
    std::vector<std::string> copies(arguments);
    std::vector<char*> argv;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The second argument 1 waits for the program; a zero return counts as success.
    return spawn(argv.data(), 1) == 0;
}

// Whether an allow entry of someone but the user and LocalSystem grants any of the rights.
bool others_granted(const std::string& path, DWORD mask) {
    std::wstring wide = widen(path);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // The caller's SID and LocalSystem's S-1-5-18 are the two holders not counted as others.
    const std::string user = current_user_sid();
    bool granted = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // Deny entries and other entry types are skipped; only allow entries can grant.
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        std::string sid = sid_string(&allowed->SidStart);
        if (sid != user && sid != "S-1-5-18" && (allowed->Mask & mask) != 0) granted = true;
    }
    ::LocalFree(descriptor);
    return granted;
}

}  // namespace

bool let_others(const std::string& path, OthersMay what) {
    switch (what) {
        case OthersMay::Read:
            // Builtin Users (S-1-5-32-545) gets generic read, and the list is read back, so a call
            // that succeeds without taking effect counts as a refusal.
            if (add_allow_entry(path, L"S-1-5-32-545", FILE_GENERIC_READ) && others_granted(path, FILE_READ_DATA)) {
                return true;
            }
            // wine keeps no access lists of its own: it shows the Unix mode bits as one.
            return under_wine() && run_unix({"/bin/chmod", "go+rX", unix_path(path)}) &&
                   others_granted(path, FILE_READ_DATA);
        case OthersMay::WriteOrDelete:
            // Everyone (S-1-1-0) gets delete rights on the object and on its children.
            if (add_allow_entry(path, L"S-1-1-0", DELETE | FILE_DELETE_CHILD) &&
                others_granted(path, DELETE | FILE_DELETE_CHILD)) {
                return true;
            }
            return under_wine() && run_unix({"/bin/chmod", "go+w", unix_path(path)}) &&
                   others_granted(path, DELETE | FILE_DELETE_CHILD);
        case OthersMay::AddEntries:
            // Mode bits cannot say "add, but not remove", so there is no wine fallback.
            return add_allow_entry(path, L"S-1-5-11", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY) &&
                   others_granted(path, FILE_ADD_FILE);
    }
    return false;
}

bool give_to_other_account(const std::string& path) {
    PSID users = nullptr;
    // The builtin Users group is made owner, which the call may refuse.
    if (!::ConvertStringSidToSidW(L"S-1-5-32-545", &users)) return false;
    std::wstring wide = widen(path);
    bool ok = ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users, nullptr,
                                      nullptr, nullptr) == ERROR_SUCCESS;
    ::LocalFree(users);
    // Under wine the owner is changed on the Unix side to uid and gid 65534.
    if (!ok && under_wine()) ok = run_unix({"/bin/chown", "65534:65534", unix_path(path)});
    if (!ok) return false;
    // Make sure the change took: some systems accept the call and keep the owner.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // The change counts only if the owner read back is no longer the current user.
    ok = sid_string(owner) != current_user_sid();
    ::LocalFree(descriptor);
    return ok;
}

bool make_symlink(const std::string& target, const std::string& link, bool directory) {
    const std::wstring wide_target = widen(target);
    const std::wstring wide_link = widen(link);
    // ALLOW_UNPRIVILEGED_CREATE lets the call work without administrator rights where the system
    // permits it, and the attribute check catches a call that reports success but made nothing.
    DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (::CreateSymbolicLinkW(wide_link.c_str(), wide_target.c_str(), flags) &&
        ::GetFileAttributesW(wide_link.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // Under wine the call succeeds and creates nothing: make the link on the
    // Unix side instead. wine shows a link to a folder as a reparse point,
    // but a link to a file as the file itself, so only the first can be shown.
    if (!directory || !under_wine()) return false;
    const std::string unix_target = unix_path(target);
    const std::string unix_link = unix_path(link);
    // An empty Unix name means wine could not map the path, so no link is attempted.
    if (unix_target.empty() || unix_link.empty()) return false;
    if (!run_unix({"/bin/ln", "-s", unix_target, unix_link})) return false;
    const DWORD attributes = ::GetFileAttributesW(wide_link.c_str());
    // The link counts only if Windows now sees a reparse point there.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void remove_symlink(const std::string& link) {
    const std::wstring wide = widen(link);
    // RemoveDirectoryW removes a folder link and DeleteFileW a file link; neither follows the link
    // to its target.
    if (::RemoveDirectoryW(wide.c_str()) || ::DeleteFileW(wide.c_str())) return;
    // Something still present after both fail is removed on the Unix side under wine.
    if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES && under_wine()) {
        run_unix({"/bin/rm", "-f", unix_path(link)});
    }
}

bool is_owner_only(const std::string& path) {
    std::wstring wide = widen(path);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // The entries are what counts: wine keeps no protected flag, and an
    // inherited entry of anyone else shows up as an entry anyway.
    const std::string user = current_user_sid();
    // An owner other than the current user or a null access list fails at once.
    bool ok = dacl != nullptr && sid_string(owner) == user;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // An entry that cannot be read makes the answer false.
        if (!::GetAce(dacl, i, &ace)) {
            ok = false;
            break;
        }
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Deny entries only take access away, so they do not count against owner-only.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        std::string sid = sid_string(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        if (sid != user && sid != "S-1-5-18") ok = false;
    }
    ::LocalFree(descriptor);
    return ok;
}

}  // namespace quorvanel::testing
