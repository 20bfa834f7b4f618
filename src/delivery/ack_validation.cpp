/*
 * Decides whether the service's answer to a capture delivery matches the record that was sent.
 * validate_capture_ack runs each echo check in a fixed order, and every helper returns false at
 * the first mismatch. The delivery-scope echo is checked only when the record has
 * "delivery_contract". The progress and revision echoes are checked only when the capture carries
 * those members, and decision outcomes only when it has "candidate_contract". The basic capture
 * echo is always checked last. None of the checks changes state; each returns one boolean.
 */
#include "delivery/ack_validation.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "agents/handoff_summary.hpp"
#include "delivery/capture_identity.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// The upper bound, in bytes, for service identifiers checked by is_short_id.
constexpr std::size_t id_max_bytes = 120;

// The pointer form also accepts null or non-object values and returns null for them, which lets
// chained lookups stay unchecked.
const JsonValue* member(const JsonValue* object, std::string_view key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    return json_object_get(object->as_object(), key);
}

const JsonValue* member(const JsonObject& object, std::string_view key) { return json_object_get(object, key); }

bool is_text_equal(const JsonValue* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->as_string() == text;
}

// A text of 1 to 120 bytes: the service's identifiers.
bool is_short_id(const JsonValue* value) {
    return value != nullptr && value->is_string() && !value->as_string().empty() &&
           value->as_string().size() <= id_max_bytes;
}

bool is_int_at_least(const JsonValue* value, std::int64_t minimum) {
    return value != nullptr && value->is_int() && value->as_int() >= minimum;
}

bool is_positive_int(const JsonValue* value) { return is_int_at_least(value, 1); }

bool is_uuid_value(const JsonValue* value) { return value != nullptr && value->is_string() && is_uuid_shaped(value->as_string()); }

// Requires contract 1 both in the record and in the echo. The agent must be absent on both sides
// or equal. The project and device ids must be short ids. Every key of the sent delivery_scope
// must be echoed with an equal value. Extra echoed keys are allowed.
bool delivery_echo_matches(const JsonObject& capture, const JsonValue& ack) {
    const JsonValue* contract = member(capture, "delivery_contract");
    if (contract == nullptr || !contract->is_int() || contract->as_int() != 1) return false;
    const JsonValue* delivery = member(&ack, "delivery");
    const JsonValue* scope = member(capture, "delivery_scope");
    if (delivery == nullptr || scope == nullptr || !scope->is_object()) return false;
    if (!delivery->is_object()) return false;
    const JsonValue* echoed_contract = member(delivery, "contract");
    if (echoed_contract == nullptr || !echoed_contract->is_int() || echoed_contract->as_int() != 1) return false;
    const JsonValue* echoed_agent = member(delivery, "agent");
    const JsonValue* sent_agent = member(capture, "agent");
    // Fails if exactly one side has an agent.
    if ((echoed_agent == nullptr) != (sent_agent == nullptr)) return false;
    if (echoed_agent != nullptr && !json_values_equal(*echoed_agent, *sent_agent)) return false;
    if (!is_short_id(member(delivery, "project_id")) || !is_short_id(member(delivery, "device_id"))) return false;
    for (const JsonEntry& entry : scope->as_object()) {
        const JsonValue* echoed = member(delivery, entry.key);
        if (echoed == nullptr || !json_values_equal(*echoed, entry.value)) return false;
    }
    return true;
}

// A null progress in the record expects the status "empty". Any other value must pass the handoff
// summary check, and the echo must say "recorded" with a short id.
bool progress_echo_matches(const JsonValue& sent, const JsonValue& ack) {
    const JsonValue* echoed = member(&ack, "progress");
    if (echoed == nullptr || !echoed->is_object()) return false;
    if (sent.is_null()) return is_text_equal(member(echoed, "status"), "empty");
    return validate_handoff_summary(sent) && is_text_equal(member(echoed, "status"), "recorded") &&
           is_short_id(member(echoed, "id"));
}

// Each echoed item must point to a distinct proposal index and carry a distinct UUID. Because the
// item count equals the proposal count, distinct indexes mean every proposal is answered exactly
// once.
bool revision_echo_matches(const JsonValue& sent, const JsonValue& ack) {
    if (!sent.is_array()) return false;
    const JsonArray& proposals = sent.as_array();
    const JsonValue* echoed = member(&ack, "revisions");
    if (echoed == nullptr || !echoed->is_object() || !is_text_equal(member(echoed, "status"), "recorded")) {
        return false;
    }
    const JsonValue* items = member(echoed, "items");
    if (items == nullptr || !items->is_array() || items->as_array().size() != proposals.size()) return false;

    std::set<std::int64_t> seen_indexes;
    std::set<std::string> seen_ids;
    for (const JsonValue& item : items->as_array()) {
        if (!item.is_object()) return false;
        const JsonValue* index = member(&item, "index");
        if (index == nullptr || !index->is_int() || index->as_int() < 0 ||
            index->as_int() >= static_cast<std::int64_t>(proposals.size())) {
            return false;
        }
        const JsonValue* id = member(&item, "id");
        if (!is_uuid_value(id)) return false;
        const JsonValue* status = member(&item, "status");
        if (status == nullptr || !status->is_string()) return false;
        const std::string& word = status->as_string();
        // Only these four status words are accepted; any other word fails the whole
        // acknowledgement.
        if (word != "applied" && word != "refused" && word != "unchanged" && word != "conflict") return false;

        const JsonValue& proposal = proposals[static_cast<std::size_t>(index->as_int())];
        const JsonValue* expected = member(&proposal, "expected_version");
        // The indexed proposal must be an object with a positive expected_version before its
        // item's version can be checked.
        if (!proposal.is_object() || !is_positive_int(expected)) return false;
        const JsonValue* version = member(&item, "version");
        if (word == "applied") {
            // Guards the +1 below against overflow: "applied" cannot follow the largest int64
            // version.
            if (expected->as_int() == std::numeric_limits<std::int64_t>::max()) return false;
            // For example, expected_version 3 with "applied" needs version 4, while "unchanged"
            // needs version 3. "refused" and "conflict" have no version requirement.
            if (!is_positive_int(version) || version->as_int() != expected->as_int() + 1) return false;
        } else if (word == "unchanged") {
            if (version == nullptr || !version->is_int() || version->as_int() != expected->as_int()) return false;
        }

        if (!seen_indexes.insert(index->as_int()).second) return false;
        if (!seen_ids.insert(id->as_string()).second) return false;

        const JsonValue* sent_number = member(&proposal, "number");
        const JsonValue* echoed_number = member(&item, "number");
        // The number must be echoed exactly when the proposal sent a positive one; echoing a
        // number that was never sent also fails.
        if (is_positive_int(sent_number)) {
            if (!is_positive_int(echoed_number) || echoed_number->as_int() != sent_number->as_int()) return false;
        } else if (is_positive_int(echoed_number)) {
            return false;
        }

        const JsonValue* echoed_expected = member(&item, "expected_version");
        if (!is_positive_int(echoed_expected) || echoed_expected->as_int() != expected->as_int()) return false;
    }
    return true;
}

// The only dropped reasons accepted from the service; any other reason fails the acknowledgement.
bool is_dropped_reason(std::string_view reason) {
    return reason == "action" || reason == "superseded" || reason == "incomplete" || reason == "not_decided" ||
           reason == "no_criteria" || reason == "outside_block" || reason == "low_confidence";
}

// Every sent decision must receive exactly one outcome, chosen by a distinct index in range.
// Recorded, duplicate and dropped outcomes are tallied, then compared with the totals in the
// capture echo. Retained items need a distinct candidate UUID with the reason "content_differs",
// and they do not count toward any total.
bool decision_outcomes_match(const JsonObject& capture, const JsonValue& ack) {
    const JsonValue* contract = member(capture, "candidate_contract");
    const JsonValue* decisions = member(capture, "decisions");
    if (contract == nullptr || !contract->is_int() || contract->as_int() != 1) return false;
    if (decisions == nullptr || !decisions->is_array()) return false;
    const std::size_t count = decisions->as_array().size();

    const JsonValue* outcomes = member(&ack, "decision_outcomes");
    if (outcomes == nullptr || !outcomes->is_object() || !is_text_equal(member(outcomes, "status"), "recorded")) {
        return false;
    }
    const JsonValue* items = member(outcomes, "items");
    if (items == nullptr || !items->is_array() || items->as_array().size() != count) return false;

    std::set<std::int64_t> seen_indexes;
    std::set<std::string> seen_candidates;
    // Reasons are kept in sorted order with their counts. For example, two items dropped for
    // "action" give {"action": 2}.
    std::map<std::string, std::int64_t> dropped;
    std::int64_t recorded = 0;
    std::int64_t duplicates = 0;
    for (const JsonValue& item : items->as_array()) {
        if (!item.is_object()) return false;
        const JsonValue* index = member(&item, "index");
        if (index == nullptr || !index->is_int() || index->as_int() < 0 ||
            index->as_int() >= static_cast<std::int64_t>(count) || !seen_indexes.insert(index->as_int()).second) {
            return false;
        }
        const JsonValue* status = member(&item, "status");
        if (status == nullptr || !status->is_string()) return false;
        const std::string& word = status->as_string();
        if (word == "dropped") {
            const JsonValue* reason = member(&item, "reason");
            if (reason == nullptr || !reason->is_string() || !is_dropped_reason(reason->as_string())) return false;
            ++dropped[reason->as_string()];
        } else if (word == "duplicate") {
            if (!is_positive_int(member(&item, "number"))) return false;
            ++duplicates;
        } else if (word == "recorded") {
            if (!is_positive_int(member(&item, "number"))) return false;
            ++recorded;
        } else if (word == "retained") {
            const JsonValue* candidate = member(&item, "candidate_id");
            if (!is_uuid_value(candidate) || !seen_candidates.insert(candidate->as_string()).second) return false;
            if (!is_text_equal(member(&item, "reason"), "content_differs")) return false;
        } else {
            return false;
        }
    }

    const JsonValue* echo = member(&ack, "capture");
    if (echo == nullptr || !echo->is_object()) return false;
    const JsonValue* echoed_recorded = member(echo, "recorded");
    const JsonValue* echoed_duplicates = member(echo, "duplicates");
    if (echoed_recorded == nullptr || !echoed_recorded->is_int() || echoed_recorded->as_int() != recorded) return false;
    if (echoed_duplicates == nullptr || !echoed_duplicates->is_int() || echoed_duplicates->as_int() != duplicates) {
        return false;
    }
    const JsonValue* echoed_dropped = member(echo, "dropped");
    // The echoed dropped object must have exactly as many reasons as were tallied, so it cannot
    // hold any reason the items did not show.
    if (echoed_dropped == nullptr || !echoed_dropped->is_object() || echoed_dropped->as_object().size() != dropped.size()) {
        return false;
    }
    for (const auto& [reason, reason_count] : dropped) {
        const JsonValue* echoed_count = member(echoed_dropped, reason);
        if (echoed_count == nullptr || !echoed_count->is_int() || echoed_count->as_int() != reason_count) return false;
    }
    return true;
}

// The checks that every acknowledgement must pass: a short capture id with status "recorded";
// session and turn echoes that agree with the sent values; non-negative totals; and a decisions
// array whose entries all have a positive number and status "recorded" or "duplicate".
bool capture_echo_matches(const JsonObject& capture, const JsonValue& ack) {
    const JsonValue* echo = member(&ack, "capture");
    if (echo == nullptr || !echo->is_object()) return false;
    if (!is_short_id(member(echo, "id"))) return false;
    if (!is_text_equal(member(echo, "status"), "recorded")) return false;

    const JsonValue* echoed_session = member(echo, "session_id");
    const JsonValue* sent_session = member(capture, "session_id");
    const bool sent_is_text = sent_session != nullptr && sent_session->is_string();
    // The session must be a string on both sides and equal, or a string on neither side.
    if (echoed_session != nullptr && echoed_session->is_string()) {
        if (!sent_is_text || sent_session->as_string() != echoed_session->as_string()) return false;
    } else if (sent_is_text) {
        return false;
    }

    // Each turn must be an integer on both sides and equal, or an integer on neither side.
    for (std::string_view turn : {"first_turn", "last_turn"}) {
        const JsonValue* echoed = member(echo, turn);
        const JsonValue* sent = member(capture, turn);
        const bool echoed_int = echoed != nullptr && echoed->is_int();
        const bool sent_int = sent != nullptr && sent->is_int();
        if (echoed_int != sent_int) return false;
        if (echoed_int && echoed->as_int() != sent->as_int()) return false;
    }

    if (!is_int_at_least(member(echo, "recorded"), 0) || !is_int_at_least(member(echo, "duplicates"), 0)) return false;
    const JsonValue* dropped = member(echo, "dropped");
    if (dropped == nullptr || !dropped->is_object()) return false;
    for (const JsonEntry& entry : dropped->as_object()) {
        if (!is_int_at_least(&entry.value, 0)) return false;
    }

    const JsonValue* decisions = member(&ack, "decisions");
    if (decisions == nullptr || !decisions->is_array()) return false;
    for (const JsonValue& decision : decisions->as_array()) {
        if (!decision.is_object() || !is_positive_int(member(&decision, "number"))) return false;
        const JsonValue* status = member(&decision, "status");
        if (!is_text_equal(status, "recorded") && !is_text_equal(status, "duplicate")) return false;
    }
    return true;
}


}  // namespace

bool is_uuid_shaped(std::string_view text) {
    if (text.size() != 36) return false;
    // Checks zero-based positions 8, 13, 18 and 23 for a dash, and every other position for a
    // hexadecimal digit.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

bool validate_capture_ack(const JsonValue& payload, const JsonValue& ack) {
    const JsonValue* capture_value = member(&payload, "capture");
    // A payload without a "capture" member can never be acknowledged.
    if (capture_value == nullptr) return false;
    // The delivery echo is checked against the raw capture value, before its identity is parsed.
    if (capture_value->is_object() && member(capture_value->as_object(), "delivery_contract") != nullptr &&
        !delivery_echo_matches(capture_value->as_object(), ack)) {
        return false;
    }

    const auto identity = capture_identity(payload);
    // The acknowledgement must be an object that has a "capture" member, and the payload must give
    // a capture identity.
    if (!identity || !ack.is_object() || member(&ack, "capture") == nullptr) return false;
    const JsonObject& capture = *identity->capture;

    if (const JsonValue* progress = member(capture, "progress"); progress && !progress_echo_matches(*progress, ack)) {
        return false;
    }
    if (const JsonValue* revisions = member(capture, "revisions"); revisions && !revision_echo_matches(*revisions, ack)) {
        return false;
    }
    if (member(capture, "candidate_contract") != nullptr && !decision_outcomes_match(capture, ack)) return false;
    // Runs after all the optional echoes, so it decides only when they all passed.
    return capture_echo_matches(capture, ack);
}

}  // namespace quorvanel
