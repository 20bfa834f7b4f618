// The system operations on Windows.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/process_platform.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"
#include "base/wide_text.hpp"
#include "base/win32_windows.hpp"

namespace quorvanel::system_platform {

namespace {

std::string last_error_text() { return process_platform::os_error_text(static_cast<int>(GetLastError())); }

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Standard output or standard error. A console gets UTF-16 (its code page
// may be anything); a file or pipe gets the bytes as they are.
class StandardOutputWriter : public OutputWriter {
public:
    explicit StandardOutputWriter(DWORD stream) : stream_(stream) {}
    IoResult write(std::string_view bytes) override {
        HANDLE out = GetStdHandle(stream_);
        if (!out || out == INVALID_HANDLE_VALUE) return unexpected(std::string("the standard stream is not available"));
        if (is_console(out)) return write_console(out, bytes);
        while (!bytes.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) return unexpected(last_error_text());
            bytes.remove_prefix(written);
        }
        return {};
    }
    IoResult flush() override {
        HANDLE out = GetStdHandle(stream_);
        if (is_console(out)) return write_console(out, {}, true);
        return {};
    }

private:
    // Holds back a character cut between two writes until its last byte comes.
    IoResult write_console(HANDLE out, std::string_view bytes, bool flushing = false) {
        pending_.append(bytes);
        std::size_t whole = flushing ? pending_.size() : complete_prefix(pending_);
        std::wstring text = widen(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
            if (!WriteConsoleW(out, text.data() + done, chunk, &written, nullptr)) return unexpected(last_error_text());
            done += written;
        }
        return {};
    }

    // The length of the text without an unfinished UTF-8 sequence at its end.
    static std::size_t complete_prefix(const std::string& text) {
        std::size_t n = text.size();
        for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
            unsigned char c = static_cast<unsigned char>(text[n - back]);
            if ((c & 0xC0) == 0x80) continue;
            std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return need > back ? n - back : n;
        }
        return n;
    }

    DWORD stream_;
    std::string pending_;
};

// ---- starting a detached program ----
// (The command line and the environment block are the child-process
// runner's.)

Expected<HANDLE, std::string> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return unexpected(last_error_text());
    }
    return copy;
}

}  // namespace

EnvironmentMap process_environment() {
    EnvironmentMap environment;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return environment;
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // A name may itself start with "=" (the per-drive folders "=C:").
        auto equals = text.find(L'=', 1);
        if (equals == std::wstring_view::npos) continue;
        environment.emplace_back(narrow(text.data(), equals),
                                 narrow(text.data() + equals + 1, text.size() - equals - 1));
    }
    FreeEnvironmentStringsW(block);
    return environment;
}

std::optional<std::string> current_folder() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring folder(n, L'\0');
    n = GetCurrentDirectoryW(n, folder.data());
    if (n == 0 || n >= folder.size()) return std::nullopt;
    return narrow(folder.data(), n);
}

std::unique_ptr<OutputWriter> standard_output_writer() {
    return std::make_unique<StandardOutputWriter>(STD_OUTPUT_HANDLE);
}

std::unique_ptr<OutputWriter> standard_error_writer() {
    return std::make_unique<StandardOutputWriter>(STD_ERROR_HANDLE);
}

namespace {

// One try at starting the worker, with handles of its own; `system_failed`
// as start_process_retrying reads it.
Expected<void, std::string> start_detached_once(const std::string& program, const std::vector<std::string>& arguments,
                                                const EnvironmentMap& environment, const FileHandle* log,
                                                bool& system_failed) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ScopedHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_device.valid()) return unexpected(last_error_text());
    HANDLE log_handle = log != nullptr ? reinterpret_cast<HANDLE>(log->native()) : null_device.get();
    auto out = inheritable_copy(log_handle);
    if (!out) return unexpected(out.error());
    ScopedHandle out_handle(*out);
    auto err = inheritable_copy(log_handle);
    if (!err) return unexpected(err.error());
    ScopedHandle err_handle(*err);

    // Only these three handles reach the worker, whatever else of this
    // process happens to be inheritable.
    StandardHandlesStartup startup;
    if (!startup.set(null_device.get(), out_handle.get(), err_handle.get())) return unexpected(last_error_text());

    std::wstring line = process_platform::command_line(program, arguments);
    std::vector<wchar_t> block = process_platform::environment_block(environment);
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                  EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                        startup.startup_info(), &info)) {
        system_failed = GetLastError() == ERROR_INTERNAL_ERROR;
        return unexpected(last_error_text());
    }
    ScopedHandle thread(info.hThread);
    ScopedHandle process(info.hProcess);
    return {};
}

}  // namespace

Expected<void, std::string> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                                           const EnvironmentMap& environment, const FileHandle* log) {
    return start_process_retrying([&](bool& system_failed) {
        return start_detached_once(program, arguments, environment, log, system_failed);
    });
}

bool open_address(std::string_view address) {
    std::wstring wide = widen(address);
    // The shell may hand the address to an extension that needs COM on this
    // thread; a thread that already has it keeps its own set-up.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct ComScope {
        bool started;
        ~ComScope() {
            if (started) CoUninitialize();
        }
    } com_scope{SUCCEEDED(com)};
    // A browser the shell starts inherits our environment: the service token
    // is taken out of it for as long as the shell needs to start one, and the
    // shell is made to finish before we put it back.
    const wchar_t* token_name = L"QUORVANEL_TOKEN";
    std::optional<std::wstring> token;
    if (DWORD size = GetEnvironmentVariableW(token_name, nullptr, 0); size > 0) {
        std::wstring value(size, L'\0');
        DWORD length = GetEnvironmentVariableW(token_name, value.data(), size);
        value.resize(length < size ? length : 0);
        token = std::move(value);
        SetEnvironmentVariableW(token_name, nullptr);
    }
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOASYNC;
    request.lpVerb = L"open";
    request.lpFile = wide.c_str();
    request.nShow = SW_SHOWNORMAL;
    const BOOL opened = ShellExecuteExW(&request);
    if (token) SetEnvironmentVariableW(token_name, token->c_str());
    return opened != FALSE;
}

bool standard_streams_are_terminals() {
    return is_console(GetStdHandle(STD_INPUT_HANDLE)) && is_console(GetStdHandle(STD_OUTPUT_HANDLE));
}

std::optional<std::string> read_standard_input_line() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line;
    wchar_t buffer[512];
    for (;;) {
        DWORD got = 0;
        if (!ReadConsoleW(in, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr)) return std::nullopt;
        if (got == 0) break;
        line.append(buffer, got);
        if (line.find(L'\n') != std::wstring::npos) break;
    }
    auto end = line.find(L'\n');
    if (end != std::wstring::npos) line.resize(end + 1);
    if (line.empty()) return std::string();
    // A lone surrogate cannot become UTF-8: such an answer never confirms.
    return narrow_strict(line.data(), line.size());
}

WhichRules which_rules() { return windows_which_rules(); }

void end_process_now(int exit_code) {
    std::fflush(nullptr);
    // ExitProcess would first tell every DLL of the end, under the loader's
    // lock, which a thread still loading a library holds.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_code));
}

}  // namespace quorvanel::system_platform
