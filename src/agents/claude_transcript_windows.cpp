// Session-file access of the transcript reader on Windows.
#include <windows.h>

#include <string>

#include "agents/claude_transcript_platform.hpp"
#include "base/pystr.hpp"
#include "base/wide_text.hpp"

namespace quorvanel::transcript_platform {

namespace {

// The system's text for an error code, without its line end.
std::string system_text(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through this pointer, hence the cast of its address; the buffer is freed with LocalFree.
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = narrow_replacing(text, length);
    if (text != nullptr) ::LocalFree(text);
    // Stripping drops the line end the system text carries; an empty result, as when formatting
    // fails, becomes "error <code>".
    out = py_strip(out);
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

// native_ holds the HANDLE as an integer; this converts it back for the Win32 calls.
HANDLE as_handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

void SequentialFile::close() {
    if (native_ != invalid) ::CloseHandle(as_handle(native_));
    native_ = invalid;
}

Expected<SequentialFile, std::string> SequentialFile::open(std::string_view path) {
    // Claude Code keeps appending to the session file while it is read.
    HANDLE handle = ::CreateFileW(widen_decoded(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return unexpected(system_text(::GetLastError()));
    return SequentialFile(reinterpret_cast<std::intptr_t>(handle));
}

Expected<std::size_t, std::string> SequentialFile::read(char* buffer, std::size_t size) {
    // ReadFile takes a DWORD count, so requests are capped at 0x40000000 bytes per call and the
    // caller keeps reading until 0.
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(as_handle(native_), buffer, want, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        // End-of-file and broken-pipe codes both read as end of file, giving the 0 the header
        // promises.
        if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
        return unexpected(system_text(code));
    }
    return static_cast<std::size_t>(got);
}

double file_modified_seconds(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(widen_decoded(path).c_str(), GetFileExInfoStandard, &data)) return 0.0;
    const std::uint64_t ticks = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601.
    constexpr std::uint64_t unix_epoch_ticks = 116444736000000000ull;
    // A write time at or before 1970 gives 0.
    if (ticks <= unix_epoch_ticks) return 0.0;
    const std::uint64_t since = ticks - unix_epoch_ticks;
    // Whole seconds and the tick remainder are converted separately, e.g. 25000000 ticks give 2 +
    // 0.5 = 2.5, so the fraction stays exact beside a large tick count.
    return static_cast<double>(since / 10000000) + static_cast<double>(since % 10000000) / 1e7;
}

}  // namespace quorvanel::transcript_platform
