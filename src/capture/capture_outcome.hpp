// What a capture run gives back and where it says what it does: the status
// with the number of captured blocks, and the sink its lines go to (printed
// by a terminal command, dropped by a background worker).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/command_error.hpp"
#include "base/result.hpp"

namespace quorvanel {

// Takes one line of text, without its line end.
using LineSink = std::function<void(std::string_view line)>;

// The run's status; the number is the `capture` command's exit code.
enum class CaptureStatus : int {
    // Ended normally: caught up, nothing new, a limit reached, capture off,
    // the session still active, a dry run.
    Done = 0,
    // Turns stay pending: an earlier result awaits delivery or completion,
    // saved context or coverage unusable, the extractor paused or failed.
    Pending = 1,
    // Another run holds this agent's extractor lock for the sign-in.
    Busy = 2,
    // Automatic capture waits, or needs a manual capture, after failures.
    BackingOff = 3,
};

struct CaptureRunResult {
    CaptureStatus status = CaptureStatus::Done;
    // Blocks captured and completed by this run.
    std::uint64_t captured = 0;

    friend bool operator==(const CaptureRunResult&, const CaptureRunResult&) = default;
};

// A status with the count so far, or the error that ended the run.
using CaptureOutcome = Expected<CaptureRunResult, CommandError>;

}  // namespace quorvanel
