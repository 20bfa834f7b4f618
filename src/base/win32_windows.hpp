// Small pieces every Windows body needs: a handle closed when it goes out of
// scope and the current user's SID. Included only by the Windows bodies
// (*_windows.cpp); shared headers never see system types.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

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

// The SID of the user this process runs as, in its string form ("S-1-5-...").
// Read once per run. The error is the Windows error code, 0 when the SID
// could not be turned into text.
Expected<std::string, DWORD> current_user_sid();

}  // namespace quorvanel
