/*
 * Implements the helper's operating-system services with Win32 wide-string calls, converting to
 * and from UTF-8 at each boundary. It also supplies wmain, which converts the arguments before
 * calling helper_main. Reads and writes move at most 65536 bytes per call. Services that only
 * POSIX can answer give -1 or "unknown".
 */
#include <windows.h>

#include <string>
#include <vector>

#include "helper_platform.hpp"

namespace quorvanel::test_helper {

namespace {

std::string narrow(const wchar_t* text, int size) {
    if (size == 0) return {};
    // The first call, given no buffer, measures the UTF-8 length, and the second fills a string of
    // that size; widen does the same in the other direction.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrow(const std::wstring& text) { return narrow(text.data(), static_cast<int>(text.size())); }

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The C runtime's quoting, enough for the helper's own plain arguments.
std::wstring quote(const std::wstring& arg) {
    // An argument with no space, tab or quote goes bare; an empty one still needs quotes to count
    // as an argument.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes matter only before a quote, where each one doubles and one more escapes the
        // quote: two backslashes before a quote become five, then the quote. Before any other
        // character they stay as typed.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // Trailing backslashes double so that the closing quote is not escaped.
    out.append(slashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

bool write_stream(Stream stream, const char* data, std::size_t size) {
    HANDLE handle = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so large buffers go out in pieces of 64 KiB.
        DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

long read_input(char* buffer, std::size_t size) {
    DWORD got = 0;
    DWORD want = size > 65536 ? 65536 : static_cast<DWORD>(size);
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &got, nullptr)) {
        DWORD error = GetLastError();
        // A broken pipe or end of file reads as the end of input (0), as read does on POSIX.
        return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<long>(got);
}

void close_input() {
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    // Clearing the stored handle makes GetStdHandle give null afterwards rather than the closed
    // value.
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
}

void sleep_ms(std::uint64_t ms) {
    while (ms > 0) {
        DWORD chunk = ms > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(ms);
        Sleep(chunk);
        ms -= chunk;
    }
}

std::string own_executable() {
    // 32768 wide characters covers the longest path the system allows; a zero return gives an
    // empty string.
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return narrow(buffer);
}

std::string current_folder() {
    // The first call gives the size including the terminating zero, and the second gives the
    // length without it, which the resize keeps.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    n = GetCurrentDirectoryW(n, buffer.data());
    buffer.resize(n);
    return narrow(buffer);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return entries;
    // The block is a run of zero-terminated entries ended by an empty one.
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        entries.push_back(narrow(p, static_cast<int>(wcslen(p))));
    }
    FreeEnvironmentStringsW(block);
    return entries;
}

std::string environment_value(const std::string& name, bool& found) {
    std::wstring wide = widen(name);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    // A zero result with any error other than ERROR_ENVVAR_NOT_FOUND still counts as set.
    found = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    // The first call's n counts the terminating zero; this call returns the length without it.
    n = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

std::uint64_t start_copy(const std::vector<std::string>& arguments) {
    std::wstring program = widen(own_executable());
    std::wstring line = quote(program) + L" --qv-helper";
    for (const auto& arg : arguments) line += L" " + quote(widen(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // STARTF_USESTDHANDLES, with handle inheritance on, hands the copy this process's three
    // standard streams.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
        return 0;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

std::uint64_t own_process_id() { return GetCurrentProcessId(); }

bool process_alive(std::uint64_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    // A zero-time wait times out only while the process runs; a process that cannot be opened
    // counts as dead.
    bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

void kill_process(std::uint64_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process) return;
    TerminateProcess(process, 1);
    CloseHandle(process);
}

long count_open_descriptors() { return -1; }

std::string input_kind() { return "unknown"; }

bool append_to_file(const std::string& path, const std::string& data) {
    // With only the right to append, each write lands whole at the end,
    // whatever other processes append at the same time (the C runtime's
    // append mode seeks and then writes, which can lose a record).
    HANDLE file = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == data.size();
}

}  // namespace quorvanel::test_helper

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(quorvanel::test_helper::narrow(argv[i], static_cast<int>(wcslen(argv[i]))));
    }
    return quorvanel::test_helper::helper_main(args);
}
