// Reading an input that may never end. A hook's event arrives on standard
// input through a pipe that the agent may keep open, and the hook must still
// be done inside the agent's time-out; an event of any size must not be
// buffered whole.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/core.hpp"
#include "base/process.hpp"

namespace quorvanel {

struct BoundedInput {
    enum class End {
        // The input ended.
        Complete,
        // A read failed; `bytes` holds what came before.
        Failed,
        // The deadline passed or the limit was exceeded first.
        CutShort,
    };
    End end = End::Complete;
    std::string bytes;
};

// Reads what is left of the input until its end, the deadline (when given)
// or more than `limit` bytes, whichever comes first. An input of exactly
// `limit` bytes is complete.
BoundedInput read_input_bounded(InputReader& reader, std::optional<SteadyTime> deadline, std::size_t limit);

// The process's standard input. Its read_until waits for input only until
// the deadline (bounded_input_posix.cpp, bounded_input_windows.cpp).
std::unique_ptr<InputReader> standard_input_reader();

}  // namespace quorvanel
