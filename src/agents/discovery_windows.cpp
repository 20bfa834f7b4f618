// Program files, canonical paths and links on Windows.
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "agents/discovery.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/win32_windows.hpp"
#include "base/wide_text.hpp"

namespace quorvanel {

namespace {

using Handle = ScopedHandle;

// The reparse data of a symbolic link or a junction, as the file system
// answers FSCTL_GET_REPARSE_POINT: a common header, then for links a flags
// word, then the path buffer holding the substitute and print names.
struct ReparseHeader {
    std::uint32_t tag;
    std::uint16_t data_length;
    std::uint16_t reserved;
    std::uint16_t substitute_offset;
    std::uint16_t substitute_length;
    std::uint16_t print_offset;
    std::uint16_t print_length;
};
constexpr std::uint32_t kTagMountPoint = 0xA0000003u;
constexpr std::uint32_t kTagSymlink = 0xA000000Cu;
constexpr DWORD kGetReparsePoint = 0x000900A8u;  // FSCTL_GET_REPARSE_POINT
constexpr std::size_t kMaxReparseData = 16 * 1024;

}  // namespace

char path_list_separator() { return ';'; }

bool is_native_absolute_path(std::string_view path) {
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    const bool letter = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (letter && path[1] == ':' && separator(path[2])) return true;
    // UNC (\\server\share\...) and device paths (\\?\C:\...).
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

namespace discovery_platform {

std::string program_file_name(std::string_view name) { return std::string(name) + ".exe"; }

std::optional<std::string> canonical_program_path(std::string_view path) {
    auto canonical = canonical_final_path(path);
    if (!canonical) return std::nullopt;
    // The final path carries the extended-length prefix; the plain form is
    // what the shim's own answer and the user's PATH use.
    return to_forward_slashes(*canonical);
}

std::optional<std::string> read_file_prefix(std::string_view path, std::size_t limit) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return std::nullopt;
    Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    std::string bytes(limit, '\0');
    DWORD read = 0;
    if (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(limit), &read, nullptr)) return std::nullopt;
    bytes.resize(read);
    return bytes;
}

std::optional<std::string> read_link_target(std::string_view path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) return std::nullopt;
    Handle file(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return std::nullopt;
    std::vector<unsigned char> buffer(kMaxReparseData);
    DWORD size = 0;
    if (!::DeviceIoControl(file.get(), kGetReparsePoint, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size, nullptr)) {
        return std::nullopt;
    }
    if (size < sizeof(ReparseHeader)) return std::nullopt;
    ReparseHeader header;
    std::memcpy(&header, buffer.data(), sizeof header);
    std::size_t names_start = sizeof(ReparseHeader);
    if (header.tag == kTagSymlink) {
        names_start += sizeof(std::uint32_t);  // the flags word
    } else if (header.tag != kTagMountPoint) {
        return std::nullopt;
    }
    const std::size_t begin = names_start + header.substitute_offset;
    const std::size_t end = begin + header.substitute_length;
    if (end > size || header.substitute_length % sizeof(wchar_t) != 0) return std::nullopt;
    std::wstring name(header.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), buffer.data() + begin, header.substitute_length);
    // "\??\C:\x" is the object-manager spelling of an absolute path.
    if (name.size() > 4 && name.compare(0, 4, L"\\??\\") == 0) name[1] = L'\\';
    return to_forward_slashes(narrow_replacing(name.data(), name.size()));
}

}  // namespace discovery_platform

}  // namespace quorvanel
