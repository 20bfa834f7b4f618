/*
 * Reads and writes the process environment on Windows through the wide-character API, converting
 * between UTF-8 and UTF-16 both ways.
 */
#include <windows.h>

#include "support/process_env.hpp"

namespace quorvanel::testing {

namespace {

std::wstring widen(const std::string& text) {
    // The first call, with a null buffer, only asks for the length; an empty or unconvertible text
    // gives 0 and so an empty result.
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                              nullptr);
    }
    return out;
}

}  // namespace

std::optional<std::string> get_process_env(const std::string& name) {
    const std::wstring wide = widen(name);
    DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // Zero means the variable is not set; with a null buffer the returned size also counts the
    // terminating null.
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD length = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    // On success the returned length leaves out the null: "abc" gives size 4, then length 3. A
    // length not below size leaves the value empty.
    value.resize(length < size ? length : 0);
    return narrow(value);
}

void set_process_env(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring wide = widen(name);
    ::SetEnvironmentVariableW(wide.c_str(), value ? widen(*value).c_str() : nullptr);
}

}  // namespace quorvanel::testing
