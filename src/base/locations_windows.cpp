/*
 * Reads a variable of the process environment through the wide-character Windows API with strict
 * UTF-16 to UTF-8 conversion, and gets the running executable's path from GetModuleFileNameW,
 * growing the buffer while the path fills it.
 */
#include <windows.h>

#include <string>

#include "base/locations.hpp"
#include "base/wide_text.hpp"

namespace quorvanel {

std::optional<std::string> process_env_var(std::string_view name) {
    auto wide_name = widen_strict(name);
    if (!wide_name || wide_name->empty()) return std::nullopt;
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
    // A size of zero with ERROR_ENVVAR_NOT_FOUND means absent. Any other zero result is taken as
    // an empty value, which is why the error code is cleared before the call.
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    // The first call's size counts the terminator, and the second call's length does not, so on
    // success length is below size.
    DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), size);
    if (length == 0 || length >= size) {
        // Changed between the two calls: take it as absent.
        return std::nullopt;
    }
    // Strict conversion gives none for UTF-16 that is not valid.
    return narrow_strict(value.data(), length);
}

std::optional<std::string> running_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        // A length equal to the buffer size means the path was cut short.
        if (length < buffer.size()) return narrow(buffer.data(), length);
        // The loop stops once the buffer has reached 32768 characters.
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quorvanel
