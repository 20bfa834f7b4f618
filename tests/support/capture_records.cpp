/*
 * Builds capture records and the acknowledgements that answer them, for the delivery tests.
 * recorded_capture gives a capture payload, and capture_member reaches into it so a test can add
 * or change members. matching_ack reads that payload back and echoes each value an answer must
 * repeat. It adds the delivery, progress, revisions and decision outcome sections only when the
 * capture declares them, using uuid_text for the revision ids.
 */
#include "support/capture_records.hpp"

#include <cstdio>

namespace quorvanel::testing {

JsonValue recorded_capture(std::string session_id, std::int64_t first_turn, std::int64_t last_turn, int decisions) {
    JsonArray items;
    for (int i = 0; i < decisions; ++i) {
        // Every decision cites first_turn as its only evidence turn, and titles count from 1, so
        // decisions = 2 gives titles ending in 1 and 2.
        items.push_back(JsonValue(json_object_from_entries({
            {"kind", JsonValue("decision")},
            {"title", JsonValue("Use the outbox for decision " + std::to_string(i + 1))},
            {"evidence_turns", JsonValue(JsonArray{JsonValue(first_turn)})},
        })));
    }
    return JsonValue(json_object_from_entries({
        {"capture", JsonValue(json_object_from_entries({
                        {"agent", JsonValue("claude_code")},
                        {"session_id", JsonValue(std::move(session_id))},
                        {"repository", JsonValue("github.com/acme/widgets")},
                        {"branch", JsonValue("main")},
                        {"trigger", JsonValue("stop")},
                        {"first_turn", JsonValue(first_turn)},
                        {"last_turn", JsonValue(last_turn)},
                        {"first_turn_at", JsonValue("2026-03-01T09:00:00Z")},
                        {"status", JsonValue("recorded")},
                        {"decisions", JsonValue(std::move(items))},
                    }))},
    }));
}

JsonObject& capture_member(JsonValue& payload) {
    // Expects a payload whose capture member is an object, as recorded_capture builds it, and the
    // reference lets a test edit the record in place before it is acknowledged.
    return json_object_get_mut(payload.as_object(), "capture")->as_object();
}

std::string uuid_text(int number) {
    char tail[13];
    // %012d zero-pads the number to 12 digits, so 7 gives eleven zeros and a 7, and tail holds
    // those 12 characters plus the terminating null.
    std::snprintf(tail, sizeof tail, "%012d", number);
    return std::string("0f0e0d0c-0b0a-4908-8706-") + tail;
}

JsonValue matching_ack(const JsonValue& payload) {
    const JsonObject& capture = json_object_get(payload.as_object(), "capture")->as_object();
    const JsonArray& decisions = json_object_get(capture, "decisions")->as_array();
    JsonArray echoed_decisions;
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        // Decision echoes are numbered from 1 in the record's order.
        echoed_decisions.push_back(JsonValue(json_object_from_entries({
            {"number", JsonValue(static_cast<std::int64_t>(i + 1))},
            {"status", JsonValue("recorded")},
        })));
    }
    // session_id, first_turn and last_turn are copied from the record, and recorded equals the
    // number of decisions, with no duplicates and nothing dropped.
    JsonObject ack = json_object_from_entries({
        {"capture", JsonValue(json_object_from_entries({
                        {"id", JsonValue("cap-1")},
                        {"status", JsonValue("recorded")},
                        {"session_id", *json_object_get(capture, "session_id")},
                        {"first_turn", *json_object_get(capture, "first_turn")},
                        {"last_turn", *json_object_get(capture, "last_turn")},
                        {"recorded", JsonValue(static_cast<std::int64_t>(decisions.size()))},
                        {"duplicates", JsonValue(0)},
                        {"dropped", JsonValue(JsonObject())},
                    }))},
        {"decisions", JsonValue(std::move(echoed_decisions))},
    });
    // The delivery echo appears only when the record has delivery_contract; its agent is the
    // record's, and any delivery_scope object adds its members to it.
    if (json_object_get(capture, "delivery_contract") != nullptr) {
        JsonObject delivery = json_object_from_entries({
            {"contract", JsonValue(1)},
            {"agent", *json_object_get(capture, "agent")},
            {"project_id", JsonValue("project-1")},
            {"device_id", JsonValue("device-1")},
        });
        if (const JsonValue* scope = json_object_get(capture, "delivery_scope"); scope && scope->is_object()) {
            for (const JsonEntry& entry : scope->as_object()) json_object_insert(delivery, entry.key, entry.value);
        }
        json_object_insert(ack, "delivery", JsonValue(std::move(delivery)));
    }
    if (const JsonValue* progress = json_object_get(capture, "progress")) {
        // A null progress is answered as empty, and any other value as recorded with a fixed id.
        json_object_insert(ack, "progress",
                           progress->is_null()
                               ? JsonValue(json_object_from_entries({{"status", JsonValue("empty")}}))
                               : JsonValue(json_object_from_entries(
                                     {{"status", JsonValue("recorded")}, {"id", JsonValue("progress-1")}})));
    }
    if (const JsonValue* revisions = json_object_get(capture, "revisions"); revisions && revisions->is_array()) {
        JsonArray items;
        int index = 0;
        for (const JsonValue& proposal : revisions->as_array()) {
            const JsonValue* expected = json_object_get(proposal.as_object(), "expected_version");
            // Each proposal must carry expected_version, and the answer applies it one version
            // later, e.g. the second proposal with expected_version 4 gets index 1, id
            // uuid_text(101) and version 5.
            JsonObject item = json_object_from_entries({
                {"index", JsonValue(index)},
                {"id", JsonValue(uuid_text(100 + index))},
                {"status", JsonValue("applied")},
                {"version", JsonValue(expected->as_int() + 1)},
                {"expected_version", *expected},
            });
            // A proposal's number is echoed only when the proposal has one.
            if (const JsonValue* number = json_object_get(proposal.as_object(), "number")) {
                json_object_insert(item, "number", *number);
            }
            items.push_back(JsonValue(std::move(item)));
            ++index;
        }
        json_object_insert(ack, "revisions",
                           JsonValue(json_object_from_entries(
                               {{"status", JsonValue("recorded")}, {"items", JsonValue(std::move(items))}})));
    }
    // Decision outcomes appear only under candidate_contract: one per decision, with the index
    // from 0 and the number from 1, so two decisions give (0, 1) and (1, 2).
    if (json_object_get(capture, "candidate_contract") != nullptr) {
        JsonArray items;
        for (std::size_t i = 0; i < decisions.size(); ++i) {
            items.push_back(JsonValue(json_object_from_entries({
                {"index", JsonValue(static_cast<std::int64_t>(i))},
                {"status", JsonValue("recorded")},
                {"number", JsonValue(static_cast<std::int64_t>(i + 1))},
            })));
        }
        json_object_insert(ack, "decision_outcomes",
                           JsonValue(json_object_from_entries(
                               {{"status", JsonValue("recorded")}, {"items", JsonValue(std::move(items))}})));
    }
    return JsonValue(std::move(ack));
}

}  // namespace quorvanel::testing
