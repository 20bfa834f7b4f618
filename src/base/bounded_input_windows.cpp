// Standard input on Windows. An anonymous pipe cannot be waited on, so it is
// asked without blocking how much is waiting, a few milliseconds apart, until
// the deadline. Where that cannot be asked (a console, or a pipe that does
// not answer the question, as wine's pipes from Unix programs), one read runs
// on a helper thread that is waited for until the deadline; a read that never
// returns is left to the end of the process. Files never block.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/bounded_input.hpp"
#include "base/process_platform.hpp"

namespace quorvanel {

namespace {

std::string error_text(DWORD error) { return process_platform::os_error_text(static_cast<int>(error)); }

// The end of the input, as a closed pipe reports it.
bool is_end_of_input(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

long long milliseconds_left(SteadyTime deadline) {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
}

// One read on a helper thread. The thread owns a share of it, so that a read
// given up at the deadline stays valid until the thread ends.
struct ThreadRead {
    HANDLE input = nullptr;
    HANDLE finished = nullptr;  // a manual-reset event
    std::string bytes;
    DWORD got = 0;
    DWORD error = 0;
    bool ok = false;

    ~ThreadRead() {
        if (finished) CloseHandle(finished);
    }
};

DWORD WINAPI run_thread_read(void* parameter) {
    std::unique_ptr<std::shared_ptr<ThreadRead>> owner(static_cast<std::shared_ptr<ThreadRead>*>(parameter));
    std::shared_ptr<ThreadRead> read = *owner;
    read->ok = ReadFile(read->input, read->bytes.data(), static_cast<DWORD>(read->bytes.size()), &read->got,
                        nullptr) != 0;
    if (!read->ok) read->error = GetLastError();
    SetEvent(read->finished);
    return 0;
}

class StandardInputReader : public InputReader {
public:
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (!in || in == INVALID_HANDLE_VALUE) return std::size_t{0};
        DWORD got = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!ReadFile(in, buffer, chunk, &got, nullptr)) {
            DWORD error = GetLastError();
            if (is_end_of_input(error)) return std::size_t{0};
            return unexpected(error_text(error));
        }
        return static_cast<std::size_t>(got);
    }

    Expected<std::optional<std::size_t>, std::string> read_until(char* buffer, std::size_t size,
                                                                 SteadyTime deadline) override {
        // A read given up earlier may still deliver: no other read may pass it.
        if (pending_) return wait_thread_read(buffer, size, deadline);
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (!in || in == INVALID_HANDLE_VALUE) return std::optional<std::size_t>(0);
        switch (GetFileType(in)) {
            case FILE_TYPE_DISK:
                return plain_read(buffer, size);
            case FILE_TYPE_PIPE:
                return read_pipe_until(in, buffer, size, deadline);
            case FILE_TYPE_CHAR: {
                DWORD mode = 0;
                if (!GetConsoleMode(in, &mode)) return plain_read(buffer, size);  // the null device
                break;
            }
            default:
                break;
        }
        return start_thread_read(in, buffer, size, deadline);
    }

private:
    Expected<std::optional<std::size_t>, std::string> plain_read(char* buffer, std::size_t size) {
        auto got = read(buffer, size);
        if (!got) return unexpected(std::move(got.error()));
        return std::optional<std::size_t>(*got);
    }

    Expected<std::optional<std::size_t>, std::string> read_pipe_until(HANDLE in, char* buffer, std::size_t size,
                                                                      SteadyTime deadline) {
        for (;;) {
            DWORD waiting = 0;
            if (!PeekNamedPipe(in, nullptr, 0, nullptr, &waiting, nullptr)) {
                DWORD error = GetLastError();
                if (is_end_of_input(error)) return std::optional<std::size_t>(0);
                // The pipe does not tell what is waiting; the read will tell
                // whether it is usable at all.
                return start_thread_read(in, buffer, size, deadline);
            }
            // Asking for no more than is waiting keeps the read from blocking.
            if (waiting > 0) return plain_read(buffer, std::min<std::size_t>(size, waiting));
            const long long left = milliseconds_left(deadline);
            if (left <= 0) return std::optional<std::size_t>();
            Sleep(static_cast<DWORD>(std::min<long long>(left, 5)));
        }
    }

    Expected<std::optional<std::size_t>, std::string> start_thread_read(HANDLE in, char* buffer, std::size_t size,
                                                                        SteadyTime deadline) {
        auto read = std::make_shared<ThreadRead>();
        read->input = in;
        read->bytes.resize(std::min<std::size_t>(size, 1u << 20));
        read->finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!read->finished) return unexpected(error_text(GetLastError()));
        auto* share = new std::shared_ptr<ThreadRead>(read);
        HANDLE thread = CreateThread(nullptr, 0, run_thread_read, share, 0, nullptr);
        if (!thread) {
            DWORD error = GetLastError();
            delete share;
            return unexpected(error_text(error));
        }
        CloseHandle(thread);
        pending_ = std::move(read);
        return wait_thread_read(buffer, size, deadline);
    }

    Expected<std::optional<std::size_t>, std::string> wait_thread_read(char* buffer, std::size_t size,
                                                                       SteadyTime deadline) {
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(milliseconds_left(deadline), 0, 0x7fffffff));
        if (WaitForSingleObject(pending_->finished, wait) != WAIT_OBJECT_0) return std::optional<std::size_t>();
        std::shared_ptr<ThreadRead> read = std::move(pending_);
        pending_.reset();
        if (!read->ok) {
            if (is_end_of_input(read->error)) return std::optional<std::size_t>(0);
            return unexpected(error_text(read->error));
        }
        // The helper read no more than the caller's buffer holds.
        const std::size_t count = std::min<std::size_t>(read->got, size);
        std::copy_n(read->bytes.data(), count, buffer);
        return std::optional<std::size_t>(count);
    }

    std::shared_ptr<ThreadRead> pending_;
};

}  // namespace

std::unique_ptr<InputReader> standard_input_reader() { return std::make_unique<StandardInputReader>(); }

}  // namespace quorvanel
