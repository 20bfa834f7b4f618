// The seam between the portable run loop (process.cpp) and the platform's
// process primitives (process_posix.cpp, process_windows.cpp). Internal to
// the runner; tests drive the loop through it with a scripted child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace quorvanel::process_platform {

enum class OutputPipe { Stdout, Stderr };

struct PipeRead {
    enum class State { Data, Nothing, Closed };
    State state = State::Nothing;
    std::size_t count = 0;
};

enum class ExitState { Running, Exited, Unreadable };

// A started child with its three pipes. Every call is non-blocking except
// wait() and wait_for_exit_until(), which are bounded by their arguments.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // Asks for the exit status without waiting; `code` is set on Exited.
    virtual ExitState poll_exit(std::int32_t& code) = 0;

    virtual bool output_open(OutputPipe pipe) const = 0;
    // Reads at most `max` (> 0) bytes of what is waiting in the pipe. A pipe
    // at its end, or failing, is closed and reads as Closed.
    virtual PipeRead read_output(OutputPipe pipe, char* buffer, std::size_t max) = 0;
    virtual void close_output(OutputPipe pipe) = 0;

    virtual bool input_open() const = 0;
    // Whether a write is under way (the system has not yet taken the bytes).
    virtual bool input_pending() const = 0;
    // Moves input forward: gives the number of bytes whose write finished
    // since the last call. A broken or failing pipe is closed.
    virtual std::size_t pump_input(const char* data, std::size_t size) = 0;
    // Closes the input pipe, ending a pending write first and waiting at
    // most `wait` for the system to let go of it.
    virtual void close_input(SteadyClock::duration wait) = 0;

    // Blocks for at most `wait`, returning early when the child exits (when
    // not yet seen to), when output arrives, or when a pending input write
    // makes progress.
    virtual void wait(SteadyClock::duration wait, bool child_exited, bool input_waiting) = 0;

    // Ends the run's processes: with kill-on-close the child's whole tree,
    // otherwise the child alone, and only when it was not seen to exit.
    virtual void end(bool child_exited) = 0;

    // Asks for the exit status every 2 ms until the deadline.
    virtual std::optional<std::int32_t> wait_for_exit_until(SteadyTime deadline) = 0;
};

// Starts the command with a private input pipe and two output pipes. With
// kill_on_close, end() ends the child and all its descendants. A failure
// after the child started kills it (waiting at most kill_wait) first.
Expected<std::unique_ptr<ChildProcess>, ProcessError> start_child(ProcessCommand command, bool kill_on_close,
                                                                  SteadyClock::duration kill_wait);

using ClockFunction = std::function<SteadyTime()>;

// The I/O loop and the clean-up of one run over a started child, with the
// deadline given and time read from `now`.
Expected<ProcessOutput, ProcessError> drive_child(ChildProcess& child, std::string_view input,
                                                  const ProcessOptions& options, SteadyTime deadline,
                                                  const ClockFunction& now);

// The platform's text of an error number: its message, then " (os error N)".
std::string os_error_text(int code);

// POSIX only. A close-on-exec copy of the descriptor numbered 3 or above
// (-1 on failure), for a descriptor that will be duplicated onto a child's
// standard streams: when our own standard streams are closed, new descriptors
// take their numbers, and dup2 of a descriptor onto itself would neither move
// it nor clear its close-on-exec flag.
int descriptor_above_standard_streams(int fd);

// Windows only (the system's own operations start detached programs by the
// same rules). The command line for CreateProcessW: each argument quoted so
// that the C runtime's parser gives it back exactly.
std::wstring command_line(std::string_view program, const std::vector<std::string>& arguments);
// A UTF-16 environment block, sorted by name without regard to case.
std::vector<wchar_t> environment_block(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace quorvanel::process_platform
