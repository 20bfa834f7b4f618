/*
 * Tests capture_identity, which reads the capture member of a recorded payload and yields its
 * agent, session id, turn range and a pointer to the capture object, or nothing when any of these
 * is missing or out of range. One test reads a complete recorded capture. The other starts every
 * case from a fresh record, edits a single member and checks only whether an identity comes back.
 */
#include "delivery/capture_identity.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_records.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::recorded_capture;

TEST(CaptureIdentity, ReadsTheIdentityOfARecordedCapture) {
    const JsonValue payload = recorded_capture("session-7", 3, 9);
    const auto identity = capture_identity(payload);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->agent, "claude_code");
    EXPECT_EQ(identity->session_id, "session-7");
    EXPECT_EQ(identity->first_turn, 3);
    EXPECT_EQ(identity->last_turn, 9);
    // The identity's capture field points into this payload's own object, not into a copy, so it
    // stays meaningful only while the payload lives unchanged.
    EXPECT_EQ(identity->capture, &json_object_get(payload.as_object(), "capture")->as_object());
}

TEST(CaptureIdentity, RefusesEveryIncompleteOrInsaneIdentity) {
    struct Case {
        const char* name;
        std::function<void(JsonObject&)> change;
        bool accepted;
    };
    // Cases sit in pairs at each boundary: a 120-byte session id passes and 121 fails. Turns must
    // be integers, so 1.0 and "1" fail, and first_turn 0 fails. Of the agent words shown,
    // "claude_code" and "codex" pass and "claude-code" fails. Decisions may be empty but must be
    // an array.
    const Case cases[] = {
        {"codex is an agent word", [](JsonObject& c) { json_object_insert(c, "agent", JsonValue("codex")); }, true},
        {"a one-turn range", [](JsonObject& c) { json_object_insert(c, "last_turn", JsonValue(1)); }, true},
        {"an empty decisions list",
         [](JsonObject& c) { json_object_insert(c, "decisions", JsonValue(JsonArray())); }, true},
        {"a session id of 120 bytes",
         [](JsonObject& c) { json_object_insert(c, "session_id", JsonValue(std::string(120, 's'))); }, true},
        {"a failed extraction", [](JsonObject& c) { json_object_insert(c, "status", JsonValue("failed")); }, false},
        {"no status", [](JsonObject& c) { json_object_remove(c, "status"); }, false},
        {"first turn 0", [](JsonObject& c) { json_object_insert(c, "first_turn", JsonValue(0)); }, false},
        {"last turn below the first",
         [](JsonObject& c) {
             // With first_turn 4 and last_turn 3 the range runs backwards and is refused; only
             // last_turn below first_turn is tested here.
             json_object_insert(c, "first_turn", JsonValue(4));
             json_object_insert(c, "last_turn", JsonValue(3));
         },
         false},
        {"first turn written 1.0", [](JsonObject& c) { json_object_insert(c, "first_turn", JsonValue(1.0)); }, false},
        {"first turn written as text", [](JsonObject& c) { json_object_insert(c, "first_turn", JsonValue("1")); },
         false},
        {"last turn missing", [](JsonObject& c) { json_object_remove(c, "last_turn"); }, false},
        {"a session id of 121 bytes",
         [](JsonObject& c) { json_object_insert(c, "session_id", JsonValue(std::string(121, 's'))); }, false},
        {"an empty session id", [](JsonObject& c) { json_object_insert(c, "session_id", JsonValue("")); }, false},
        {"the command-line agent word",
         [](JsonObject& c) { json_object_insert(c, "agent", JsonValue("claude-code")); }, false},
        {"decisions missing", [](JsonObject& c) { json_object_remove(c, "decisions"); }, false},
        {"decisions an object",
         [](JsonObject& c) { json_object_insert(c, "decisions", JsonValue(JsonObject())); }, false},
    };
    // Each case gets its own record, so an earlier edit never leaks into a later case.
    for (const Case& c : cases) {
        JsonValue payload = recorded_capture();
        c.change(capture_member(payload));
        EXPECT_EQ(capture_identity(payload).has_value(), c.accepted) << c.name;
    }
    // A payload that is not an object, or whose capture member is a string, is refused before any
    // member is read.
    EXPECT_FALSE(capture_identity(JsonValue(JsonArray())));
    EXPECT_FALSE(capture_identity(JsonValue(json_object_from_entries({{"capture", JsonValue("x")}}))));
}

}  // namespace
}  // namespace quorvanel
