// Delivery marks: what composed context already reached a session epoch.
//
// After a hook has printed a context text it stores a mark (the text's
// digest, the origin it came from and the epoch it reached) in
// `session_context.json`; before printing it asks whether the same text
// already reached the same epoch from the same origin, so that a session is
// not handed the same text in every prompt. After a delivered instruction
// answer the receipt is stored as the session's instruction profile, which
// the next request sends back.
//
// Nothing here reports an error: the worst outcome of a failure is a text
// delivered twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core.hpp"
#include "hooks/instruction_composition.hpp"
#include "hooks/session_context.hpp"

namespace quorvanel {

enum class ContextMarkMode {
    // The composition's own context text under its composition origin.
    Composition,
    // The answer's whole markdown under the "legacy" origin.
    Plain,
};

struct DeliveryCheck {
    std::string origin;
    // Lowercase SHA-256 hex of the considered text.
    std::string digest;
    // The record the composed context was requested for (key and epoch).
    SessionContext record;
    std::string mark_key;
    std::string text;
    bool already_delivered = false;
};

// "composition-v1:<origin>|[member, workspace, project]" for a composed
// context with a composition; none without one.
std::optional<std::string> context_delivery_key(const ComposedContext& composed);

// Whether the text reached the session's epoch within seven days. None when
// the request had no session record, or, in composition mode, no
// composition. An empty composition text removes its earlier mark.
std::optional<DeliveryCheck> context_already_delivered(SystemContext& context, const ComposedContext& composed,
                                                       std::string_view mark_key, ContextMarkMode mode,
                                                       const ServiceClock& clock = system_service_clock());

enum class ForceMark { No, Yes };

// Stores the mark of a printed text (not for an empty text, nor for one
// already delivered unless forced), only while its record is current.
void record_context_delivery(const DeliveryCheck& check, SystemContext& context, ForceMark force,
                             const ServiceClock& clock = system_service_clock());

// Stores a delivered instruction's receipt as the session's profile. A scope
// that differs from the record's other profile removes the whole record.
void record_instruction_receipt(const ComposedContext& composed, SystemContext& context,
                                const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
