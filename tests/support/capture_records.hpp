// Capture records and acknowledgements for the delivery tests: a recorded
// capture as the capture run posts it, and an acknowledgement that answers it
// by every echo rule, so that a test can break exactly one rule.
#pragma once

#include <cstdint>
#include <string>

#include "base/pyjson.hpp"

namespace quorvanel::testing {

// {"capture": {"agent", "session_id", "repository", "branch", "trigger",
// "first_turn", "last_turn", "first_turn_at", "status": "recorded",
// "decisions": [<decisions> items]}}.
JsonValue recorded_capture(std::string session_id = "session-1", std::int64_t first_turn = 1,
                           std::int64_t last_turn = 2, int decisions = 1);

// The capture object of a record built above (changed in place).
JsonObject& capture_member(JsonValue& payload);

// An acknowledgement that passes every check for the record: the capture echo
// and decisions, and the delivery, progress, revisions and decision outcomes
// echoes where the record declares them.
JsonValue matching_ack(const JsonValue& payload);

// A UUID-shaped text whose last digits are the number.
std::string uuid_text(int number);

}  // namespace quorvanel::testing
