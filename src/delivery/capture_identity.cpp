/*
 * Reads the agent, session and turn range of a `{"capture": {...}}` record and rejects any record
 * that is not a recorded capture with a valid identity. The result points into the payload rather
 * than copying the capture object.
 */
#include "delivery/capture_identity.hpp"

namespace quorvanel {

namespace {

// Counted in bytes of the text, not in characters.
constexpr std::size_t session_id_max_bytes = 120;

}  // namespace

std::optional<CaptureIdentity> capture_identity(const JsonValue& payload) {
    const JsonObject* root = payload.if_object();
    if (root == nullptr) return std::nullopt;
    const JsonValue* capture_value = json_object_get(*root, "capture");
    const JsonObject* capture = capture_value ? capture_value->if_object() : nullptr;
    if (capture == nullptr) return std::nullopt;

    const JsonValue* agent = json_object_get(*capture, "agent");
    const JsonValue* session_id = json_object_get(*capture, "session_id");
    const JsonValue* first_turn = json_object_get(*capture, "first_turn");
    const JsonValue* last_turn = json_object_get(*capture, "last_turn");
    if (agent == nullptr || !agent->is_string() || session_id == nullptr || !session_id->is_string()) {
        return std::nullopt;
    }
    // Both turns must be JSON integers; a float fails here even when it is whole.
    if (first_turn == nullptr || !first_turn->is_int() || last_turn == nullptr || !last_turn->is_int()) {
        return std::nullopt;
    }
    if (agent->as_string() != "claude_code" && agent->as_string() != "codex") return std::nullopt;
    const std::size_t id_bytes = session_id->as_string().size();
    if (id_bytes < 1 || id_bytes > session_id_max_bytes) return std::nullopt;
    // Example: turns 3 to 3 pass, while 3 to 2 and 0 to 4 do not.
    if (first_turn->as_int() < 1 || last_turn->as_int() < first_turn->as_int()) return std::nullopt;

    const JsonValue* status = json_object_get(*capture, "status");
    // `status` must equal the text "recorded", and `decisions` must be an array, although its
    // items are not looked at.
    if (status == nullptr || !json_values_equal(*status, JsonValue("recorded"))) return std::nullopt;
    const JsonValue* decisions = json_object_get(*capture, "decisions");
    if (decisions == nullptr || !decisions->is_array()) return std::nullopt;

    return CaptureIdentity{capture, agent->as_string(), session_id->as_string(), first_turn->as_int(),
                           last_turn->as_int()};
}

}  // namespace quorvanel
