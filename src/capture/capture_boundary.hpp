// Where a session's capture boundary falls among its turns: the service names
// the boundary as a UTC time, the turns carry the times the agent wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"

namespace quorvanel {

// The number of the last turn at or before the time: 0 without a time;
// otherwise the largest number among the turns whose time is missing,
// unreadable, or not later than the given one, and 0 when there is none.
// Times with an offset from UTC compare as the instants they name, and RFC
// 3339's lower-case "t" and "z" read as upper case. None when
// the time is given but cannot be read: no turn can be placed before or
// after it, and the caller must not take the session as covered.
std::optional<std::int64_t> turn_at_or_before(const std::vector<TranscriptTurn>& turns,
                                              const std::optional<std::string>& time);

}  // namespace quorvanel
