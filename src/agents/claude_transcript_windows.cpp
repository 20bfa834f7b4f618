// Session-file access of the transcript reader on Windows.
#include <windows.h>

#include <string>

#include "agents/claude_transcript_platform.hpp"
#include "base/pystr.hpp"

namespace quorvanel::transcript_platform {

namespace {

std::wstring widen(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (char32_t cp : utf8_decode(utf8)) {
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

// The system's text for an error code, without its line end.
std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    for (DWORD i = 0; i < length; ++i) {
        char32_t unit = static_cast<char16_t>(text[i]);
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
    if (text != nullptr) ::LocalFree(text);
    out = py_strip(out);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

SequentialFile::~SequentialFile() { close(); }

SequentialFile& SequentialFile::operator=(SequentialFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = other.native_;
        other.native_ = invalid;
    }
    return *this;
}

void SequentialFile::close() {
    if (native_ != invalid) ::CloseHandle(as_handle(native_));
    native_ = invalid;
}

Expected<SequentialFile, std::string> SequentialFile::open(std::string_view path) {
    // Claude Code keeps appending to the session file while it is read.
    HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_text(::GetLastError()));
    return SequentialFile(reinterpret_cast<std::intptr_t>(handle));
}

Expected<std::size_t, std::string> SequentialFile::read(char* buffer, std::size_t size) {
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(as_handle(native_), buffer, want, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
        return unexpected(system_text(code));
    }
    return static_cast<std::size_t>(got);
}

double file_modified_seconds(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return 0.0;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601.
    constexpr std::uint64_t unix_epoch_ticks = 116444736000000000ull;
    if (ticks <= unix_epoch_ticks) return 0.0;
    const std::uint64_t since = ticks - unix_epoch_ticks;
    return static_cast<double>(since / 10000000) + static_cast<double>(since % 10000000) / 1e7;
}

}  // namespace quorvanel::transcript_platform
