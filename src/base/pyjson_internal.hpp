// Internals shared by the JSON value and its parser; nothing else includes this.
#pragma once

#include <cstddef>

#include "base/pyjson.hpp"

namespace quorvanel {

// Lets the parser build a payload in place instead of moving a new value in.
struct JsonValueAccess {
    static JsonValue::Payload& payload(JsonValue& value) { return value.payload_; }
};

// Fills an empty object with members read in order, by json_object_insert's
// rule: a repeated key keeps its first place and takes its last value. The
// members are moved from.
void json_object_fill_parsed(JsonObject& object, JsonEntry* members, std::size_t count);

}  // namespace quorvanel
