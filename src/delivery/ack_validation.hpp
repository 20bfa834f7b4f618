// The check of the service's acknowledgement of a delivered capture. The
// client counts a capture as saved only when every echo in the answer
// matches the record it sent; anything else keeps the record pending.
#pragma once

#include <string_view>

#include "base/pyjson.hpp"

namespace quorvanel {

// 36 characters: "-" at positions 9, 14, 19 and 24 (counting from 1), a
// hexadecimal digit of either case everywhere else.
bool is_uuid_shaped(std::string_view text);

// True when the acknowledgement answers the `{"capture": {...}}` record:
// the capture echo and its decisions always; the delivery scope, progress,
// revision and decision-outcome echoes where the record declared them.
// Never fails: whatever is missing or malformed gives false.
bool validate_capture_ack(const JsonValue& payload, const JsonValue& ack);

}  // namespace quorvanel
