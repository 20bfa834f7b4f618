// The identity of a capture record: which agent session and which turn range
// it covers. The outbox keys entries by it and the acknowledgement check
// demands it, so a record without a sane identity is never stored or sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/pyjson.hpp"

namespace quorvanel {

struct CaptureIdentity {
    // The payload's `capture` object the identity was read from; it points
    // into the payload, which must outlive the identity.
    const JsonObject* capture = nullptr;
    // "claude_code" or "codex".
    std::string agent;
    // 1 to 120 bytes.
    std::string session_id;
    // first_turn >= 1, last_turn >= first_turn.
    std::int64_t first_turn = 0;
    std::int64_t last_turn = 0;
};

// The identity of a `{"capture": {...}}` record, or none when the record is
// not a recorded capture with a complete and sane identity (a failed
// extraction has none).
std::optional<CaptureIdentity> capture_identity(const JsonValue& payload);

}  // namespace quorvanel
