#include "delivery/ack_validation.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_records.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::matching_ack;
using testing::recorded_capture;
using testing::uuid_text;

JsonObject& object_at(JsonValue& value, std::string_view key) {
    return json_object_get_mut(value.as_object(), key)->as_object();
}
JsonObject& object_at(JsonObject& object, std::string_view key) {
    return json_object_get_mut(object, key)->as_object();
}
JsonArray& items_of(JsonValue& ack, std::string_view section) {
    return json_object_get_mut(object_at(ack, section), "items")->as_array();
}
JsonObject& item(JsonValue& ack, std::string_view section, std::size_t i) {
    return items_of(ack, section)[i].as_object();
}

// A record that declares everything an acknowledgement can be asked to echo.
JsonValue full_record() {
    JsonValue payload = recorded_capture("session-1", 4, 6, 2);
    JsonObject& capture = capture_member(payload);
    json_object_insert(capture, "delivery_contract", JsonValue(1));
    json_object_insert(capture, "delivery_scope", JsonValue(json_object_from_entries({
                                                      {"workspace", JsonValue("acme")},
                                                      {"account", JsonValue("dev@acme.example")},
                                                      {"device_id", JsonValue("device-9")},
                                                      {"project_id", JsonValue("project-9")},
                                                      {"task_id", JsonValue()},
                                                  })));
    json_object_insert(capture, "progress", JsonValue(json_object_from_entries({
                                                {"summary", JsonValue("Outbox written")},
                                                {"next_steps", JsonValue("Deliver it")},
                                                {"open_questions", JsonValue("")},
                                            })));
    json_object_insert(capture, "revisions",
                       JsonValue(JsonArray{
                           JsonValue(json_object_from_entries(
                               {{"number", JsonValue(5)}, {"expected_version", JsonValue(2)}})),
                           JsonValue(json_object_from_entries({{"expected_version", JsonValue(1)}})),
                       }));
    json_object_insert(capture, "candidate_contract", JsonValue(1));
    return payload;
}

TEST(AckValidation, UuidShape) {
    EXPECT_TRUE(is_uuid_shaped("0f0e0d0c-0b0a-4908-8706-000000000001"));
    EXPECT_TRUE(is_uuid_shaped("0F0E0D0C-0B0A-4908-8706-ABCDEFABCDEF"));
    EXPECT_FALSE(is_uuid_shaped("0f0e0d0c-0b0a-4908-8706-00000000001"));    // 35 characters
    EXPECT_FALSE(is_uuid_shaped("0f0e0d0c-0b0a-4908-8706-0000000000011"));  // 37 characters
    EXPECT_FALSE(is_uuid_shaped("0f0e0d0c0-b0a-4908-8706-000000000001"));   // dash moved
    EXPECT_FALSE(is_uuid_shaped("0f0e0d0c-0b0a-4908-8706-00000000000g"));
}

TEST(AckValidation, ARecordWithoutDeclarationsNeedsOnlyTheCaptureEcho) {
    const JsonValue payload = recorded_capture();
    const JsonValue ack = matching_ack(payload);
    ASSERT_EQ(json_object_get(ack.as_object(), "delivery"), nullptr);
    EXPECT_TRUE(validate_capture_ack(payload, ack));
    EXPECT_FALSE(validate_capture_ack(JsonValue(JsonArray()), ack));
    EXPECT_FALSE(validate_capture_ack(payload, JsonValue(JsonArray())));
}

// Each case breaks (or bends) one rule of a valid acknowledgement of the full
// record; the first case shows that the unbroken pair passes.
TEST(AckValidation, EachRuleFlippedOnce) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::function<void(JsonValue& payload, JsonValue& ack)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"the valid acknowledgement", [](JsonValue&, JsonValue&) {}, true},
        // The base echo.
        {"capture section missing", [](JsonValue&, JsonValue& a) { json_object_remove(a.as_object(), "capture"); },
         false},
        {"decisions section missing",
         [](JsonValue&, JsonValue& a) { json_object_remove(a.as_object(), "decisions"); }, false},
        {"first_turn 1.0 against 1",
         [](JsonValue& p, JsonValue& a) {
             json_object_insert(capture_member(p), "first_turn", JsonValue(1));
             json_object_insert(object_at(a, "capture"), "first_turn", JsonValue(1.0));
         },
         false},
        {"another last turn",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "capture"), "last_turn", JsonValue(7)); },
         false},
        {"another session",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "capture"), "session_id", JsonValue("x")); },
         false},
        {"session echo missing",
         [](JsonValue&, JsonValue& a) { json_object_remove(object_at(a, "capture"), "session_id"); }, false},
        {"an id of 120 bytes",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(object_at(a, "capture"), "id", JsonValue(std::string(120, 'i')));
         },
         true},
        {"an id of 121 bytes",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(object_at(a, "capture"), "id", JsonValue(std::string(121, 'i')));
         },
         false},
        {"status duplicate",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "capture"), "status", JsonValue("duplicate")); },
         false},
        {"negative duplicates",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "capture"), "duplicates", JsonValue(-1)); },
         false},
        {"a decision numbered 0",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(json_object_get_mut(a.as_object(), "decisions")->as_array()[0].as_object(), "number",
                                JsonValue(0));
         },
         false},
        // The delivery scope.
        {"delivery missing", [](JsonValue&, JsonValue& a) { json_object_remove(a.as_object(), "delivery"); }, false},
        {"delivery contract 2",
         [](JsonValue& p, JsonValue&) { json_object_insert(capture_member(p), "delivery_contract", JsonValue(2)); },
         false},
        {"project id missing though the scope has none",
         [](JsonValue& p, JsonValue& a) {
             json_object_remove(object_at(capture_member(p), "delivery_scope"), "project_id");
             json_object_remove(object_at(a, "delivery"), "project_id");
         },
         false},
        {"a scope member that differs",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "delivery"), "workspace", JsonValue("other")); },
         false},
        {"a scope member missing",
         [](JsonValue&, JsonValue& a) { json_object_remove(object_at(a, "delivery"), "task_id"); }, false},
        {"extra delivery members are ignored",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "delivery"), "region", JsonValue("eu")); },
         true},
        {"another agent",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "delivery"), "agent", JsonValue("codex")); },
         false},
        // Progress.
        {"progress sent null, echoed recorded",
         [](JsonValue& p, JsonValue&) { json_object_insert(capture_member(p), "progress", JsonValue()); }, false},
        {"progress sent null, echoed empty",
         [](JsonValue& p, JsonValue& a) {
             json_object_insert(capture_member(p), "progress", JsonValue());
             json_object_insert(a.as_object(), "progress",
                                JsonValue(json_object_from_entries({{"status", JsonValue("empty")}})));
         },
         true},
        {"progress that is no handoff summary",
         [](JsonValue& p, JsonValue&) { json_object_insert(capture_member(p), "progress", JsonValue("done")); }, false},
        // Revisions.
        {"revision item count differs",
         [](JsonValue&, JsonValue& a) { items_of(a, "revisions").pop_back(); }, false},
        {"revision indexes repeated",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "revisions", 1), "index", JsonValue(0));
             json_object_insert(item(a, "revisions", 1), "number", JsonValue(5));
             json_object_insert(item(a, "revisions", 1), "version", JsonValue(3));
             json_object_insert(item(a, "revisions", 1), "expected_version", JsonValue(2));
         },
         false},
        {"revision index out of range",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 1), "index", JsonValue(2)); }, false},
        {"revision ids repeated",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 1), "id", JsonValue(uuid_text(100))); },
         false},
        {"revision id not UUID-shaped",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 0), "id", JsonValue("rev-1")); },
         false},
        {"applied without version + 1",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 0), "version", JsonValue(2)); }, false},
        {"applied at the largest version overflows",
         [max](JsonValue& p, JsonValue& a) {
             json_object_insert(json_object_get_mut(capture_member(p), "revisions")->as_array()[0].as_object(),
                                "expected_version", JsonValue(max));
             json_object_insert(item(a, "revisions", 0), "expected_version", JsonValue(max));
             json_object_insert(item(a, "revisions", 0), "version", JsonValue::big_int("9223372036854775808"));
         },
         false},
        {"unchanged at the expected version",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "revisions", 0), "status", JsonValue("unchanged"));
             json_object_insert(item(a, "revisions", 0), "version", JsonValue(2));
         },
         true},
        {"unchanged at version + 1",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 0), "status", JsonValue("unchanged")); },
         false},
        {"conflict with any version",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "revisions", 0), "status", JsonValue("conflict"));
             json_object_insert(item(a, "revisions", 0), "version", JsonValue("whatever"));
         },
         true},
        {"an unknown revision status",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 0), "status", JsonValue("merged")); },
         false},
        {"no proposal number, item number 0",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 1), "number", JsonValue(0)); }, true},
        {"no proposal number, item number 3",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "revisions", 1), "number", JsonValue(3)); }, false},
        {"proposal number 5, item number missing",
         [](JsonValue&, JsonValue& a) { json_object_remove(item(a, "revisions", 0), "number"); }, false},
        {"item expected version differs",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "revisions", 1), "status", JsonValue("refused"));
             json_object_insert(item(a, "revisions", 1), "expected_version", JsonValue(4));
         },
         false},
        // Decision outcomes.
        {"decision outcome count differs",
         [](JsonValue&, JsonValue& a) { items_of(a, "decision_outcomes").pop_back(); }, false},
        {"decision outcome index repeated",
         [](JsonValue&, JsonValue& a) { json_object_insert(item(a, "decision_outcomes", 1), "index", JsonValue(0)); },
         false},
        {"dropped for an unknown reason",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "decision_outcomes", 1), "status", JsonValue("dropped"));
             json_object_insert(item(a, "decision_outcomes", 1), "reason", JsonValue("secret"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
             json_object_insert(object_at(object_at(a, "capture"), "dropped"), "secret", JsonValue(1));
         },
         false},
        {"dropped for low confidence, counted",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "decision_outcomes", 1), "status", JsonValue("dropped"));
             json_object_insert(item(a, "decision_outcomes", 1), "reason", JsonValue("low_confidence"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
             json_object_insert(object_at(object_at(a, "capture"), "dropped"), "low_confidence", JsonValue(1));
         },
         true},
        {"dropped for low confidence, not counted",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "decision_outcomes", 1), "status", JsonValue("dropped"));
             json_object_insert(item(a, "decision_outcomes", 1), "reason", JsonValue("low_confidence"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
         },
         false},
        {"an extra dropped reason with count 0",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(object_at(object_at(a, "capture"), "dropped"), "action", JsonValue(0));
         },
         false},
        {"recorded count that does not match",
         [](JsonValue&, JsonValue& a) { json_object_insert(object_at(a, "capture"), "recorded", JsonValue(3)); },
         false},
        {"duplicate counted",
         [](JsonValue&, JsonValue& a) {
             json_object_insert(item(a, "decision_outcomes", 0), "status", JsonValue("duplicate"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
             json_object_insert(object_at(a, "capture"), "duplicates", JsonValue(1));
         },
         true},
        {"retained with upper-case candidate id",
         [](JsonValue&, JsonValue& a) {
             JsonObject& outcome = item(a, "decision_outcomes", 1);
             json_object_insert(outcome, "status", JsonValue("retained"));
             json_object_insert(outcome, "candidate_id", JsonValue("0F0E0D0C-0B0A-4908-8706-ABCDEF000001"));
             json_object_insert(outcome, "reason", JsonValue("content_differs"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
         },
         true},
        {"retained for another reason",
         [](JsonValue&, JsonValue& a) {
             JsonObject& outcome = item(a, "decision_outcomes", 1);
             json_object_insert(outcome, "status", JsonValue("retained"));
             json_object_insert(outcome, "candidate_id", JsonValue(uuid_text(7)));
             json_object_insert(outcome, "reason", JsonValue("superseded"));
             json_object_insert(object_at(a, "capture"), "recorded", JsonValue(1));
         },
         false},
        {"candidate contract 2",
         [](JsonValue& p, JsonValue&) { json_object_insert(capture_member(p), "candidate_contract", JsonValue(2)); },
         false},
    };
    for (const Case& c : cases) {
        JsonValue payload = full_record();
        JsonValue ack = matching_ack(payload);
        c.change(payload, ack);
        EXPECT_EQ(validate_capture_ack(payload, ack), c.accepted) << c.name;
    }
}

TEST(AckValidation, ExtraDroppedReasonsAreOnlyCheckedUnderTheCandidateContract) {
    const JsonValue payload = recorded_capture();
    JsonValue ack = matching_ack(payload);
    json_object_insert(object_at(object_at(ack, "capture"), "dropped"), "action", JsonValue(0));
    EXPECT_TRUE(validate_capture_ack(payload, ack));
    json_object_insert(object_at(object_at(ack, "capture"), "dropped"), "action", JsonValue(-1));
    EXPECT_FALSE(validate_capture_ack(payload, ack));
}

}  // namespace
}  // namespace quorvanel
