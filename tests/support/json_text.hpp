// JSON values written as text in tests.
#pragma once

#include <string_view>
#include <vector>

#include "base/pyjson.hpp"

namespace quorvanel::testing {

// The parsed text; a text that does not parse fails the current test and
// gives null.
JsonValue parse_json_text(std::string_view text);

// The items of a JSON array text.
std::vector<JsonValue> json_array_items(std::string_view array_text);

}  // namespace quorvanel::testing
