// Standard input on Windows. An anonymous pipe cannot be waited on, so it is
// asked without blocking how much is waiting, a few milliseconds apart, until
// the deadline. A console is waited on (a typed line may still hold the read
// up); files never block.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "base/bounded_input.hpp"
#include "base/process_platform.hpp"

namespace quorvanel {

namespace {

std::string error_text(DWORD error) { return process_platform::os_error_text(static_cast<int>(error)); }

// The end of the input, as a closed pipe reports it.
bool is_end_of_input(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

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
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (!in || in == INVALID_HANDLE_VALUE) return std::optional<std::size_t>(0);
        if (GetFileType(in) == FILE_TYPE_PIPE) return read_pipe_until(in, buffer, size, deadline);
        DWORD mode = 0;
        if (GetConsoleMode(in, &mode)) {
            for (;;) {
                DWORD wait = static_cast<DWORD>(std::clamp<long long>(milliseconds_left(deadline), 0, 60'000));
                DWORD waited = WaitForSingleObject(in, wait);
                if (waited != WAIT_TIMEOUT) break;
                if (SteadyClock::now() >= deadline) return std::optional<std::size_t>();
            }
        }
        return plain_read(buffer, size);
    }

private:
    static long long milliseconds_left(SteadyTime deadline) {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    }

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
                return unexpected(error_text(error));
            }
            // Asking for no more than is waiting keeps the read from blocking.
            if (waiting > 0) return plain_read(buffer, std::min<std::size_t>(size, waiting));
            const long long left = milliseconds_left(deadline);
            if (left <= 0) return std::optional<std::size_t>();
            Sleep(static_cast<DWORD>(std::min<long long>(left, 5)));
        }
    }
};

}  // namespace

std::unique_ptr<InputReader> standard_input_reader() { return std::make_unique<StandardInputReader>(); }

}  // namespace quorvanel
