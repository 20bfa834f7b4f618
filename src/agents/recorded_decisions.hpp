// Decisions the agent recorded during a session through a record_decision
// tool: reading the decision number from the tool's result text, and the
// reference that a transcript keeps of each one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace quorvanel {

// One decision the agent recorded in a session.
struct RecordedDecisionRef {
    // The tool input's "question", white space squashed, at most 200
    // characters plus " …"; empty when missing.
    std::string question;
    // The tool input's "choice", treated the same way.
    std::string choice;
    // The turn that holds the record_decision tool use (not its result).
    std::uint64_t turn = 0;
    // The decision number n of "D-n", at least 1.
    std::int64_t number = 0;

    friend bool operator==(const RecordedDecisionRef&, const RecordedDecisionRef&) = default;
};

// The positive value of the ASCII digits at the start of the text; none when
// there are none, when they read 0 or when they do not fit in 64 bits.
std::optional<std::int64_t> parse_leading_digits(std::string_view text);

// The decision number a record_decision result reports, or none. A result
// that says "Already recorded as D-" is decided by its first such phrase
// alone; otherwise the first "D-<n> recorded" that does not follow a word
// character gives the number.
std::optional<std::int64_t> parse_recorded_decision_number(std::string_view text);

// The reference for a record_decision use in `turn` whose result reported
// `number`; `input` is the tool's input (nullptr when it had none).
RecordedDecisionRef recorded_decision_ref(std::uint64_t turn, std::int64_t number, const JsonValue* input);

}  // namespace quorvanel
