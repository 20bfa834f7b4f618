#include <windows.h>

#include "service/device.hpp"

namespace quorvanel::device_platform {

std::optional<std::string> computer_name() {
    // The NetBIOS name is at most 15 units; the room for 256 covers what the
    // system may hand back under other configurations.
    wchar_t buffer[257] = {};
    DWORD size = 256;
    if (!GetComputerNameW(buffer, &size) || size > 256) return std::nullopt;
    if (size == 0) return std::string();
    // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string name(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(size), name.data(), bytes, nullptr, nullptr);
    return name;
}

}  // namespace quorvanel::device_platform
