// The check of a handoff summary: the progress an extractor reports and the
// answer a handoff run gives share this shape.
#pragma once

#include "base/pyjson.hpp"

namespace quorvanel {

// The longest text, in characters, of each of the three members.
inline constexpr std::size_t handoff_field_max_chars = 4000;

// True for null, and for an object with exactly the members "summary",
// "next_steps" and "open_questions", each a string of at most 4,000
// characters, whose "summary" is not blank.
bool validate_handoff_summary(const JsonValue& value);

}  // namespace quorvanel
