// The child-process runner: every child the program waits for runs through
// run_process, which never blocks on the child's pipes, bounds its output and
// its time, and kills what is left of it on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace quorvanel {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The limits of one run.
struct ProcessOptions {
    // Longest time from the start of the run until the child has exited.
    SteadyClock::duration timeout = std::chrono::seconds(60);
    // After the child exited, how long pipes that stay open (held by the
    // child's descendants) are still drained.
    SteadyClock::duration exit_drain = std::chrono::seconds(1);
    // After the kill, how long to wait for the child's exit.
    SteadyClock::duration kill_wait = std::chrono::seconds(2);
    // Standard output beyond this many bytes fails the run.
    std::uint64_t stdout_limit = 16 * 1024 * 1024;
    // How many standard-error bytes are kept; the rest is read and dropped.
    std::uint64_t stderr_keep = 64 * 1024;
    // Standard error beyond this many bytes (kept or not) fails the run.
    std::uint64_t stderr_limit = 16 * 1024 * 1024;
    // End the child's whole process tree when the run ends.
    bool kill_on_close = true;
};

// A prepared command. run_process takes it as it is: an absent environment or
// working folder means the child inherits the process's own.
struct ProcessCommand {
    std::string program;
    std::vector<std::string> arguments;
    // When present, exactly these entries form the child's environment.
    std::optional<std::vector<std::pair<std::string, std::string>>> environment;
    std::optional<std::string> working_folder;
    // Standard error goes to the null device: nothing of it is read, kept or
    // counted against a limit.
    bool discard_standard_error = false;
};

// What a finished run gives. The outputs are raw bytes here; callers that
// hand them on as text replace invalid UTF-8.
struct ProcessOutput {
    std::string standard_output;
    std::string standard_error;  // at most ProcessOptions::stderr_keep bytes
    std::int32_t exit_code = 0;
};

struct ProcessError {
    enum class Kind {
        NotFound,             // the program (or a folder of the set-up) does not exist
        TimedOut,             // the time-out passed before the child exited
        OutputLimitExceeded,  // standard output or standard error went over its limit
        Failed,               // anything else; `message` says what
    };
    Kind kind = Kind::Failed;
    std::string message;

    static ProcessError not_found() { return {Kind::NotFound, {}}; }
    static ProcessError timed_out() { return {Kind::TimedOut, {}}; }
    static ProcessError output_limit_exceeded() { return {Kind::OutputLimitExceeded, {}}; }
    static ProcessError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

    bool operator==(const ProcessError&) const = default;
};

// The Failed error "the command's exit status could not be read".
ProcessError exit_status_unreadable();

// The Failed error's text when no random name could be drawn for the
// child's private input pipe (Windows).
inline constexpr std::string_view private_pipe_failure_text = "cannot create a private input pipe";

// Runs a command to its end with the given standard input and limits. Blocks
// the calling thread; another thread can stop it only through this thread's
// cancel flag.
Expected<ProcessOutput, ProcessError> run_process(ProcessCommand command, std::string_view input,
                                                  const ProcessOptions& options);

// The limits of run_bounded (git and other short system tools): standard error
// is discarded and the time-out is capped by the thread's deadline.
ProcessOptions bounded_process_options(SteadyClock::duration timeout);

// ---- Per-thread settings ----------------------------------------------------
// Each thread has its own; all start unset. Only the owning thread touches its
// slots; other threads reach a run only through the CancelFlag itself.

// The point by which the current hook must be done with its git runs and
// service requests.
std::optional<SteadyTime> thread_deadline();
void set_thread_deadline(std::optional<SteadyTime> deadline);

// The flag that makes this thread's runs fail with "Cancelled".
std::optional<CancelFlag> thread_cancel_flag();
// Installs a flag and gives back the one it replaces.
std::optional<CancelFlag> swap_cancel_flag(CancelFlag flag);
// Replaces the thread's flag, releasing the one it replaces.
void set_cancel_flag(std::optional<CancelFlag> flag);
// A thread's flag is not released by the thread's end: a thread that installs
// one puts the previous one back (CancelFlagRestore) or clears it before it
// ends, or its one small allocation stays behind.

// Puts a flag returned by swap_cancel_flag back when it goes out of scope.
class [[nodiscard]] CancelFlagRestore {
public:
    explicit CancelFlagRestore(std::optional<CancelFlag> previous) : previous_(std::move(previous)) {}
    ~CancelFlagRestore() { set_cancel_flag(std::move(previous_)); }
    CancelFlagRestore(const CancelFlagRestore&) = delete;
    CancelFlagRestore& operator=(const CancelFlagRestore&) = delete;

private:
    std::optional<CancelFlag> previous_;
};

inline CancelFlagRestore restore_cancel_flag(std::optional<CancelFlag> previous) {
    return CancelFlagRestore(std::move(previous));
}

// Whether the children of this thread's runs may outlive the run (an MCP
// login started by a setup command, for example).
bool keep_children();
void set_keep_children(bool keep);

// Sets keep_children for a scope and puts the previous value back.
class [[nodiscard]] KeepChildrenScope {
public:
    explicit KeepChildrenScope(bool keep) : previous_(keep_children()) { set_keep_children(keep); }
    ~KeepChildrenScope() { set_keep_children(previous_); }
    KeepChildrenScope(const KeepChildrenScope&) = delete;
    KeepChildrenScope& operator=(const KeepChildrenScope&) = delete;

private:
    bool previous_;
};

// The id of the running process.
std::uint64_t current_process_id();

}  // namespace quorvanel
