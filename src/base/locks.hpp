// Locks between the client's processes: a lock file beside the data it
// guards, and named locks in the state folder's `locks` folder.
//
// Every lock is an exclusive lock over a whole file, held by one open handle:
// closing the handle releases it. Two acquisitions exclude each other even in
// the same process (each opens its own handle), so a holder that asks again in
// waiting mode waits for itself; no code path may do that.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/result.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

struct SystemContext;

// The texts of this module.
inline constexpr std::string_view local_file_busy_text = "local file is busy";
inline constexpr std::string_view lock_state_failed_text = "Could not safely lock local state.";

// How long the known lock files are waited for.
inline constexpr std::chrono::milliseconds log_lock_wait{50};
inline constexpr std::chrono::seconds settings_lock_wait{5};
inline constexpr std::chrono::seconds setup_lock_wait{1};

// Opens (creating when missing, owner-only) the lock file `name` in the held
// folder and locks it, retrying every 2 ms until `wait` has passed; a zero
// wait makes exactly one attempt. A lock still held elsewhere when the wait
// runs out fails with "local file is busy" (kind WouldBlock).
FileResult<FileHandle> lock_file_in_dir(const PrivateDir& dir, std::string_view name,
                                        std::chrono::nanoseconds wait);

// A held named lock of the state folder; dropping it releases the lock.
class StateLock {
public:
    explicit StateLock(FileHandle handle) : handle_(std::move(handle)) {}
    StateLock(StateLock&&) noexcept = default;
    StateLock& operator=(StateLock&&) noexcept = default;

private:
    FileHandle handle_;
};

enum class LockMode {
    // Wait until the lock is free; bounded by the thread's deadline when one
    // is set (a hook must not outlive its agent's time-out).
    Wait,
    // One attempt: a lock held elsewhere gives none at once.
    Try,
};

// Takes the lock `locks/<name>.lock` of the state folder. Gives the held
// lock; none when the lock is busy in Try mode; or the Error "Could not
// safely lock local state." (folder or file unsafe, locking failed, or the
// thread's deadline passed while waiting).
Expected<std::optional<StateLock>, CommandError> state_lock(const SystemContext& context,
                                                            std::string_view name, LockMode mode);

// The lock file name of a named lock: every character other than ASCII
// letters, digits, "-" and "." becomes "_" (one per character), then ".lock".
std::string state_lock_file_name(std::string_view name);

// ---- Platform primitives (locks_posix.cpp, locks_windows.cpp) ---------------
namespace lock_platform {

enum class Attempt { Locked, Busy };

// One non-blocking attempt to lock the whole file exclusively.
FileResult<Attempt> try_lock_whole_file(const FileHandle& file);
// Blocks until the whole file is locked exclusively.
FileResult<void> lock_whole_file(const FileHandle& file);

}  // namespace lock_platform

}  // namespace quorvanel
