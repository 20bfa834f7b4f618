// Small pieces every Windows body needs: a handle closed when it goes out of
// scope and the current user's SID. Included only by the Windows bodies
// (*_windows.cpp); shared headers never see system types.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvanel {

// Owns a Win32 handle; INVALID_HANDLE_VALUE and null both count as none.
class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    bool valid() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// The start-up information of a child that inherits exactly three handles, as
// its standard input, output and error, whatever else of this process happens
// to be inheritable at that moment. It holds the attribute list and the handle
// array the list points to, so it must live until CreateProcessW returns.
class StandardHandlesStartup {
public:
    StandardHandlesStartup() = default;
    ~StandardHandlesStartup();
    StandardHandlesStartup(const StandardHandlesStartup&) = delete;
    StandardHandlesStartup& operator=(const StandardHandlesStartup&) = delete;

    // Sets the three handles, once; false when Windows refuses, with its
    // error left in GetLastError().
    bool set(HANDLE input, HANDLE output, HANDLE error);
    // For CreateProcessW, with EXTENDED_STARTUPINFO_PRESENT among its flags.
    STARTUPINFOW* startup_info() { return &startup_.StartupInfo; }

private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    HANDLE handles_[3] = {};
    STARTUPINFOEXW startup_{};
};

// How many times a process start that the system itself failed is made.
inline constexpr int process_start_attempts = 3;

// Calls `start` (one whole try at starting a process: its pipes, handles and
// CreateProcessW call, all its own) again while the try sets its
// `bool& system_failed`, which it does when CreateProcessW failed with
// ERROR_INTERNAL_ERROR; process_start_attempts tries at most, 50 ms apart.
// That error is the system failing its own part of a start: CreateProcessW
// gave no process, so none of the child's code ran and nothing can run twice,
// and the next try gets fresh pipes that nothing of the failed one holds. wine
// fails starts this way on a loaded machine, before the child's first
// instruction. Every other outcome is given at once, as is the last try's.
template <typename Start>
auto start_process_retrying(Start&& start) -> decltype(start(std::declval<bool&>())) {
    for (int attempt = 1;; ++attempt) {
        bool system_failed = false;
        auto started = start(system_failed);
        if (!system_failed || attempt >= process_start_attempts) return started;
        ::Sleep(50);
    }
}

// The SID of the user this process runs as, in its string form ("S-1-5-...").
// Read once per run. The error is the Windows error code, 0 when the SID
// could not be turned into text.
Expected<std::string, DWORD> current_user_sid();

}  // namespace quorvanel
