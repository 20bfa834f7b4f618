/*
 * Converts between UTF-8 and UTF-16 by two routes. The system route runs MultiByteToWideChar or
 * WideCharToMultiByte twice, once to size the output and once to fill it, with flags choosing
 * whether bad input substitutes or fails. The own route decodes through utf8_decode or encodes
 * through utf8_append, building surrogate pairs itself.
 */
#include <windows.h>

#include "base/pystr.hpp"
#include "base/wide_text.hpp"

namespace quorvanel {

namespace {

std::optional<std::wstring> convert_to_wide(std::string_view text, DWORD flags) {
    // Empty input is answered directly, because the Windows converters treat a zero length as an
    // error.
    if (text.empty()) return std::wstring();
    // With a null output buffer the call only returns the needed unit count; 0 means failure, such
    // as invalid bytes under MB_ERR_INVALID_CHARS.
    const int size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::optional<std::string> convert_to_utf8(const wchar_t* text, std::size_t length, DWORD flags) {
    if (length == 0) return std::string();
    const int size =
        ::WideCharToMultiByte(CP_UTF8, flags, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, flags, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

// A conversion failure gives an empty string instead of an error.
std::wstring widen(std::string_view text) { return convert_to_wide(text, 0).value_or(std::wstring()); }

std::wstring widen_native_path(std::string_view path) {
    std::wstring wide = widen(path);
    for (wchar_t& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return wide;
}

std::optional<std::wstring> widen_strict(std::string_view text) {
    return convert_to_wide(text, MB_ERR_INVALID_CHARS);
}

std::wstring widen_decoded(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (char32_t cp : utf8_decode(text)) {
        // Split into a surrogate pair: U+1F600 becomes 0xF600, giving high 0xD83D and low 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow(const wchar_t* text, std::size_t length) {
    return convert_to_utf8(text, length, 0).value_or(std::string());
}

std::optional<std::string> narrow_strict(const wchar_t* text, std::size_t length) {
    return convert_to_utf8(text, length, WC_ERR_INVALID_CHARS);
}

std::string narrow_replacing(const wchar_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Going through char16_t reads each unit as an unsigned 16-bit value.
        char32_t unit = static_cast<char16_t>(text[i]);
        // A high surrogate joins only a directly following low surrogate; any other surrogate
        // falls through and is written as U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
            const char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                utf8_append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        utf8_append(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
    }
    return out;
}

}  // namespace quorvanel
