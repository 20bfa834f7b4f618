// Win32 body of the child-process runner. The child is started suspended,
// put into a kill-on-close job (so that closing the job ends its whole
// tree) and only then resumed. Its standard input is a private named pipe
// written with overlapped I/O, so a child that never reads cannot block us;
// its output pipes are polled with PeekNamedPipe, so reads never block.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process_platform.hpp"
#include "base/pystr.hpp"
#include "base/random_source.hpp"
#include "base/wide_text.hpp"
#include "base/win32_windows.hpp"

namespace quorvanel::process_platform {

// ---- the command line ----

namespace {

bool needs_quotes(const std::wstring& arg) {
    return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}

// Quotes an argument so that the C runtime's parser gives it back exactly:
// backslashes are literal except before a quote, where each one is doubled
// and the quote itself is escaped; trailing backslashes are doubled before
// the closing quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!needs_quotes(arg)) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        slashes = 0;
        line += c;
    }
    line.append(slashes * 2, L'\\');
    line += L'"';
}

// The program name is parsed by other rules (no escapes, quotes only
// group), and a Windows file name cannot hold a quote anyway.
void append_program_name(std::wstring& line, const std::wstring& program) {
    if (!program.empty() && program.find_first_of(L" \t") == std::wstring::npos) {
        line += program;
    } else {
        line += L'"';
        line += program;
        line += L'"';
    }
}

}  // namespace

std::wstring command_line(std::string_view program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_program_name(line, widen(program));
    for (const auto& argument : arguments) {
        line += L' ';
        append_argument(line, widen(argument));
    }
    return line;
}

// A UTF-16 environment block in the order Windows keeps one: sorted by
// name without regard to case.
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    wide.reserve(entries.size());
    for (const auto& [key, value] : entries) wide.emplace_back(widen(key), widen(value));
    std::stable_sort(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                    static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
    });
    std::vector<wchar_t> block;
    for (const auto& [key, value] : wide) {
        block.insert(block.end(), key.begin(), key.end());
        block.push_back(L'=');
        block.insert(block.end(), value.begin(), value.end());
        block.push_back(L'\0');
    }
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

namespace {

constexpr DWORD kPipeBuffer = 65536;

using Handle = ScopedHandle;

struct LocalMemory {
    void* p = nullptr;
    ~LocalMemory() {
        if (p) LocalFree(p);
    }
};

ProcessError error_from(DWORD code) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ProcessError::not_found();
    return ProcessError::failed(os_error_text(static_cast<int>(code)));
}

ProcessError last_error() { return error_from(GetLastError()); }

DWORD whole_ms(SteadyClock::duration span) {
    if (span <= SteadyClock::duration::zero()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms >= 0xFFFFFFFELL ? 0xFFFFFFFE : static_cast<DWORD>(ms);
}

// ---- program lookup ----

bool is_file(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_extension(const std::wstring& program) {
    std::size_t start = program.find_last_of(L"\\/:");
    std::wstring name = start == std::wstring::npos ? program : program.substr(start + 1);
    std::size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && dot > 0 && dot + 1 < name.size();
}

std::wstring own_variable(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

void append_folders(std::vector<std::wstring>& folders, const std::wstring& search) {
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(L';', start);
        if (end == std::wstring::npos) end = search.size();
        std::wstring folder = search.substr(start, end - start);
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (!folder.empty()) folders.push_back(folder);
        start = end + 1;
    }
}

// The file CreateProcess is given. A bare name is looked up in the child's
// PATH (when the caller gave it an environment holding one), then in the
// process's PATH, then in the system folders; never in the current folder.
// Without an extension the name gets ".exe", as CreateProcess would add.
Expected<std::wstring, ProcessError> resolve_program(const ProcessCommand& command) {
    std::wstring program = widen(command.program);
    if (program.empty()) return unexpected(ProcessError::not_found());
    const bool extension = has_extension(program);
    if (program.find_first_of(L"\\/:") != std::wstring::npos) {
        if (!extension && is_file(program + L".exe")) return program + L".exe";
        return program;
    }

    std::vector<std::wstring> folders;
    if (command.environment) {
        for (const auto& [key, value] : *command.environment) {
            if (equals_ignore_ascii_case(key, "PATH")) {
                append_folders(folders, widen(value));
                break;
            }
        }
    }
    append_folders(folders, own_variable(L"PATH"));
    wchar_t system[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) folders.emplace_back(system, n);
    n = GetWindowsDirectoryW(system, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) folders.emplace_back(system, n);

    const std::wstring name = extension ? program : program + L".exe";
    for (const auto& folder : folders) {
        std::wstring candidate = folder;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += name;
        if (is_file(candidate)) return candidate;
    }
    return unexpected(ProcessError::not_found());
}

// ---- the private input pipe ----

// The server end of the child's standard input with its overlapped-write
// state. The buffer and the OVERLAPPED record live on the heap because a
// write the system will not give up must keep them for the rest of the
// process.
struct InputPipe {
    HANDLE pipe = nullptr;
    HANDLE event = nullptr;
    char* buffer = nullptr;
    OVERLAPPED* overlapped = nullptr;
    bool pending = false;

    InputPipe() = default;
    InputPipe(const InputPipe&) = delete;
    InputPipe& operator=(const InputPipe&) = delete;
    ~InputPipe() { cancel_stdin_write(50); }

    bool open() const { return pipe != nullptr; }

    // Ends a pending write (cancelling it, waiting at most wait_ms for the
    // system to let go), then closes the pipe.
    void cancel_stdin_write(DWORD wait_ms) {
        if (!pipe && !event && !buffer) return;
        if (pending) {
            CancelIoEx(pipe, overlapped);
            DWORD waited = WaitForSingleObject(event, wait_ms);
            DWORD n = 0;
            BOOL done = GetOverlappedResult(pipe, overlapped, &n, FALSE);
            if (waited != WAIT_OBJECT_0 || (!done && GetLastError() == ERROR_IO_INCOMPLETE)) {
                // The system may still write from the buffer: leave all of
                // it to the process's end rather than free it under the I/O.
                pipe = nullptr;
                event = nullptr;
                buffer = nullptr;
                overlapped = nullptr;
                pending = false;
                return;
            }
            pending = false;
        }
        if (pipe) CloseHandle(pipe);
        if (event) CloseHandle(event);
        delete[] buffer;
        delete overlapped;
        pipe = nullptr;
        event = nullptr;
        buffer = nullptr;
        overlapped = nullptr;
    }
};

// None when the system's generator fails: a name others could guess would
// let them take the pipe first.
std::optional<std::wstring> pipe_name() {
    const std::optional<std::string> hex = random_hex(16);
    if (!hex) return std::nullopt;
    return L"\\\\.\\pipe\\quorvanel-" + std::to_wstring(GetCurrentProcessId()) + L"-" + widen(*hex);
}

// "D:P(A;;GA;;;SY)(A;;GA;;;<user>)": only SYSTEM and the current user may
// touch the pipe.
Expected<std::wstring, ProcessError> owner_only_sddl() {
    auto sid = current_user_sid();
    if (!sid) return unexpected(error_from(sid.error() == 0 ? ERROR_INVALID_SID : sid.error()));
    return L"D:P(A;;GA;;;SY)(A;;GA;;;" + widen(*sid) + L")";
}

}  // namespace

std::string os_error_text(int code) {
    wchar_t* message = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&message), 0,
                             nullptr);
    std::string text;
    if (n > 0 && message) text = narrow(message, n);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "Unknown error";
    return text + " (os error " + std::to_string(code) + ")";
}

class WindowsChild final : public ChildProcess {
public:
    bool kill_on_close = false;
    Handle job;
    Handle process;
    Handle out;
    Handle err;
    InputPipe input;

    Handle& output(OutputPipe pipe) { return pipe == OutputPipe::Stdout ? out : err; }

    // A failure after the child started: it is killed and waited for.
    ProcessError abort_started(ProcessError error, SteadyClock::duration kill_wait) {
        TerminateProcess(process.get(), 1);
        wait_for_exit_until(SteadyClock::now() + kill_wait);
        return error;
    }

    ExitState poll_exit(std::int32_t& code) override {
        DWORD state = WaitForSingleObject(process.get(), 0);
        if (state == WAIT_TIMEOUT) return ExitState::Running;
        if (state != WAIT_OBJECT_0) return ExitState::Unreadable;
        DWORD exit_code = 0;
        if (!GetExitCodeProcess(process.get(), &exit_code)) return ExitState::Unreadable;
        code = static_cast<std::int32_t>(exit_code);
        return ExitState::Exited;
    }

    bool output_open(OutputPipe pipe) const override {
        return pipe == OutputPipe::Stdout ? out.valid() : err.valid();
    }

    PipeRead read_output(OutputPipe pipe, char* buffer, std::size_t max) override {
        Handle& handle = output(pipe);
        if (!handle.valid()) return {PipeRead::State::Closed, 0};
        DWORD waiting = 0;
        if (!PeekNamedPipe(handle.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
            handle.reset();
            return {PipeRead::State::Closed, 0};
        }
        DWORD want = static_cast<DWORD>(std::min<std::size_t>({waiting, max, kPipeBuffer}));
        if (want == 0) return {PipeRead::State::Nothing, 0};
        for (;;) {
            DWORD got = 0;
            if (ReadFile(handle.get(), buffer, want, &got, nullptr) && got > 0) return {PipeRead::State::Data, got};
            if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
            handle.reset();
            return {PipeRead::State::Closed, 0};
        }
    }

    void close_output(OutputPipe pipe) override { output(pipe).reset(); }

    bool input_open() const override { return input.open(); }
    bool input_pending() const override { return input.pending; }

    std::size_t pump_input(const char* data, std::size_t size) override {
        if (!input.open() || size == 0) return 0;
        DWORD n = 0;
        if (input.pending) {
            if (GetOverlappedResult(input.pipe, input.overlapped, &n, FALSE)) {
                input.pending = false;
                return n;
            }
            if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
            input.pending = false;
            input.cancel_stdin_write(50);
            return 0;
        }
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, kPipeBuffer));
        std::memcpy(input.buffer, data, chunk);
        ResetEvent(input.event);
        *input.overlapped = OVERLAPPED{};
        input.overlapped->hEvent = input.event;
        if (WriteFile(input.pipe, input.buffer, chunk, nullptr, input.overlapped)) {
            if (GetOverlappedResult(input.pipe, input.overlapped, &n, FALSE)) return n;
            input.cancel_stdin_write(50);
            return 0;
        }
        if (GetLastError() == ERROR_IO_PENDING) {
            input.pending = true;
            return 0;
        }
        input.cancel_stdin_write(50);
        return 0;
    }

    void close_input(SteadyClock::duration wait) override { input.cancel_stdin_write(whole_ms(wait)); }

    void wait(SteadyClock::duration wait, bool child_exited, bool input_waiting) override {
        HANDLE handles[2];
        DWORD count = 0;
        if (!child_exited) handles[count++] = process.get();
        if (input_waiting && input.pending) handles[count++] = input.event;
        DWORD ms = whole_ms(wait);
        if (count > 0) {
            WaitForMultipleObjects(count, handles, FALSE, ms);
        } else if (ms > 0) {
            Sleep(ms);
        }
    }

    void end(bool child_exited) override {
        if (kill_on_close) {
            // Closing the job's last handle ends every process still in it.
            job.reset();
        } else if (!child_exited) {
            TerminateProcess(process.get(), 1);
        }
    }

    std::optional<std::int32_t> wait_for_exit_until(SteadyTime deadline) override {
        for (;;) {
            std::int32_t code = 0;
            ExitState state = poll_exit(code);
            if (state == ExitState::Exited) return code;
            if (state == ExitState::Unreadable) return std::nullopt;
            SteadyTime now = SteadyClock::now();
            if (now >= deadline) return std::nullopt;
            WaitForSingleObject(process.get(), std::min<DWORD>(2, std::max<DWORD>(1, whole_ms(deadline - now))));
        }
    }
};

namespace {

// One try at starting the command, with pipes, job and start-up information
// of its own. `system_failed` is set when CreateProcessW failed with
// ERROR_INTERNAL_ERROR (see start_process_retrying).
Expected<std::unique_ptr<ChildProcess>, ProcessError> start_child_once(const ProcessCommand& command,
                                                                       const std::wstring& application,
                                                                       bool kill_on_close,
                                                                       SteadyClock::duration kill_wait,
                                                                       bool& system_failed) {
    auto child = std::make_unique<WindowsChild>();
    child->kill_on_close = kill_on_close;

    if (kill_on_close) {
        child->job = Handle(CreateJobObjectW(nullptr, nullptr));
        if (!child->job.valid()) return unexpected(last_error());
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(child->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            return unexpected(last_error());
        }
    }

    // The private input pipe: a fresh random name, first instance only,
    // local clients only, reachable by SYSTEM and the current user alone.
    const std::optional<std::wstring> random_name = pipe_name();
    if (!random_name) return unexpected(ProcessError::failed(std::string(private_pipe_failure_text)));
    const std::wstring& name = *random_name;
    auto sddl = owner_only_sddl();
    if (!sddl) return unexpected(std::move(sddl).error());
    LocalMemory descriptor;
    {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &raw, nullptr)) {
            return unexpected(last_error());
        }
        descriptor.p = raw;
    }
    SECURITY_ATTRIBUTES server_security{sizeof(SECURITY_ATTRIBUTES), descriptor.p, FALSE};
    HANDLE server = CreateNamedPipeW(name.c_str(),
                                     PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     1, kPipeBuffer, kPipeBuffer, 0, &server_security);
    if (server == INVALID_HANDLE_VALUE) return unexpected(last_error());
    child->input.pipe = server;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle client(CreateFileW(name.c_str(), GENERIC_READ, 0, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!client.valid()) return unexpected(last_error());
    child->input.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!child->input.event) return unexpected(last_error());
    child->input.buffer = new char[kPipeBuffer];
    child->input.overlapped = new OVERLAPPED{};

    // The output pipes: the child's ends are inheritable, ours are not.
    Handle out_write;
    Handle err_write;
    for (OutputPipe pipe : {OutputPipe::Stdout, OutputPipe::Stderr}) {
        if (pipe == OutputPipe::Stderr && command.discard_standard_error) {
            err_write = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!err_write.valid()) return unexpected(last_error());
            continue;
        }
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, &inherited, kPipeBuffer)) return unexpected(last_error());
        child->output(pipe) = Handle(read);
        (pipe == OutputPipe::Stdout ? out_write : err_write) = Handle(write);
        if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return unexpected(last_error());
    }

    std::wstring line = command_line(command.program, command.arguments);

    std::vector<wchar_t> environment;
    if (command.environment) environment = environment_block(*command.environment);
    std::wstring folder;
    if (command.working_folder) folder = widen(*command.working_folder);

    // Only the three standard handles are inherited, whatever else of ours
    // happens to be inheritable at this moment.
    StandardHandlesStartup startup;
    if (!startup.set(client.get(), out_write.get(), err_write.get())) return unexpected(last_error());

    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        command.environment ? environment.data() : nullptr,
                        command.working_folder ? folder.c_str() : nullptr, startup.startup_info(), &info)) {
        const DWORD error = GetLastError();
        system_failed = error == ERROR_INTERNAL_ERROR;
        return unexpected(error_from(error));
    }
    child->process = Handle(info.hProcess);
    Handle thread(info.hThread);
    client.reset();
    out_write.reset();
    err_write.reset();

    // In the job before it runs a single instruction, so that nothing it
    // starts can escape the job.
    if (kill_on_close && !AssignProcessToJobObject(child->job.get(), child->process.get())) {
        return unexpected(child->abort_started(last_error(), kill_wait));
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        return unexpected(
            child->abort_started(ProcessError::failed("cannot resume the suspended command"), kill_wait));
    }
    return std::unique_ptr<ChildProcess>(std::move(child));
}

}  // namespace

Expected<std::unique_ptr<ChildProcess>, ProcessError> start_child(ProcessCommand command, bool kill_on_close,
                                                                  SteadyClock::duration kill_wait) {
    auto application = resolve_program(command);
    if (!application) return unexpected(std::move(application).error());
    return start_process_retrying([&](bool& system_failed) {
        return start_child_once(command, *application, kill_on_close, kill_wait, system_failed);
    });
}

}  // namespace quorvanel::process_platform

namespace quorvanel {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(GetCurrentProcessId()); }

}  // namespace quorvanel
