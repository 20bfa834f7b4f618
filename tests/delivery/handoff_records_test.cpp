#include "delivery/handoff_records.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state_files.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

const std::string scope = "https://app.example|[\"acme\", \"dev@acme.example\"]";
const std::string key = scope + "|claude_code|session-1";
const HandoffSession session{"session-1", "C:/sessions/session-1.jsonl"};

JsonObject handoffs(FakeContext& fake) {
    auto value = read_json_file(fake.state_path("handoffs.json"));
    EXPECT_TRUE(value && value->is_object());
    return value && value->is_object() ? value->as_object() : JsonObject{};
}

void store_handoffs(FakeContext& fake, JsonObject handoffs) {
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("handoffs.json"), JsonValue(std::move(handoffs))).has_value());
}

// The file holding the session's record (as JSON text), then "other".
void store_record(FakeContext& fake, const std::string& record, const std::string& other = "") {
    JsonObject handoffs = json_object_from_entries({{key, test_json(record)}});
    if (!other.empty()) json_object_insert(handoffs, "other", test_json(other));
    store_handoffs(fake, std::move(handoffs));
}

std::vector<JsonValue> actions_at(std::initializer_list<int> turns) {
    std::vector<JsonValue> actions;
    for (int turn : turns) {
        actions.push_back(JsonValue(json_object_from_entries(
            {{"turn", JsonValue(turn)}, {"text", JsonValue("action " + std::to_string(turn))}})));
    }
    return actions;
}

std::vector<std::int64_t> action_turns(const JsonObject& record) {
    std::vector<std::int64_t> turns;
    for (const JsonValue& item : json_object_get(record, "actions")->as_array()) {
        turns.push_back(json_as_int(json_object_get(item.as_object(), "turn")));
    }
    return turns;
}

TEST(RecordHandoffCapture, CreatesTheRecordInOrderAndOnlyRaisesIt) {
    FakeContext fake;
    // The saved sign-in of this scope gives the credential generation.
    ASSERT_TRUE(save_sign_in(fake.context(), test_json(R"({"url": "https://app.example", "token": "t-1",)"
                                                       R"( "workspace": "acme", "email": "dev@acme.example"})")
                                                 .as_object())
                    .has_value());
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "https://app.example", false, session, 5, 2,
                                       actions_at({3}))
                    .has_value());
    JsonObject record = json_object_get(handoffs(fake), key)->as_object();
    std::vector<std::string> keys;
    for (const JsonEntry& entry : record) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"decisions", "actions", "captured_turn", "captured_at", "path", "agent",
                                              "url", "capture_scope", "credential_generation", "session_id"}));
    EXPECT_EQ(json_as_int(json_object_get(record, "decisions")), 2);
    EXPECT_EQ(json_as_int(json_object_get(record, "captured_turn")), 5);
    EXPECT_TRUE(json_object_get(record, "captured_at")->is_float());
    EXPECT_EQ(json_object_get(record, "path")->as_string(), session.path);
    EXPECT_EQ(json_object_get(record, "agent")->as_string(), "claude_code");
    EXPECT_EQ(json_object_get(record, "credential_generation")->as_string().rfind(scope + "|generation:", 0), 0u);

    // A capture that does not go past the recorded turn adds nothing.
    for (std::int64_t turn : {5, 4}) {
        ASSERT_TRUE(
            record_handoff_capture(fake.context(), scope, "https://app.example", false, session, turn, 7, actions_at({4}))
                .has_value());
        EXPECT_EQ(json_dumps_compact(*json_object_get(handoffs(fake), key)), json_dumps_compact(JsonValue(record)));
    }
}

TEST(RecordHandoffCapture, KeepsTheLastTenActionsAndAnOldGeneration) {
    FakeContext fake;
    std::string stored = R"({"decisions": "3", "actions": [)";
    for (int turn = 1; turn <= 12; ++turn) stored += (turn > 1 ? ", " : "") + std::string(R"({"turn": )") + std::to_string(turn) + "}";
    stored += R"(], "captured_turn": 12, "credential_generation": "old", "extra": true})";
    store_record(fake, stored, "5");

    // No saved sign-in matches the scope: the stored generation stays.
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "https://app.example", false, session, 20, 1,
                                       actions_at({13, 14, 15}))
                    .has_value());
    JsonObject all = handoffs(fake);
    EXPECT_EQ(json_dumps_compact(*json_object_get(all, "other")), "5");
    const JsonObject& record = json_object_get(all, key)->as_object();
    EXPECT_EQ(action_turns(record), (std::vector<std::int64_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(json_as_int(json_object_get(record, "decisions")), 4);
    EXPECT_EQ(json_object_get(record, "credential_generation")->as_string(), "old");
    EXPECT_EQ(record.entry_at(0).key, "decisions");
    EXPECT_EQ(json_object_get(record, "extra")->as_bool(), true);

    // A stored value that is not an object is left alone; a Codex session
    // has its own key.
    store_record(fake, "[1]");
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "u", false, session, 3, 1, {}).has_value());
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "u", true, session, 3, 1, {}).has_value());
    all = handoffs(fake);
    EXPECT_EQ(json_dumps_compact(*json_object_get(all, key)), "[1]");
    EXPECT_NE(json_object_get(all, scope + "|codex|session-1"), nullptr);
}

TEST(RecordHandoffProgress, NarrowsTheRecordToTheProgressRange) {
    FakeContext fake;
    store_record(fake, R"({"decisions": 1, "actions": [{"turn": 3}, {"turn": 6}, "x", {"turn": 11}], "captured_turn": 12})");
    ASSERT_TRUE(record_handoff_progress(fake.context(), scope, false, "session-1", 5, 9).has_value());
    JsonObject record = json_object_get(handoffs(fake), key)->as_object();
    EXPECT_EQ(json_dumps_compact(JsonValue(record)),
              R"({"decisions": 1, "actions": [{"turn": 3}, "x"], "captured_turn": 4, "incremental_from": 5,)"
              R"( "progress_turn": 9})");

    // Only an integer is compared with the first turn; a float or a text
    // is replaced.
    struct Case {
        const char* stored;
        std::int64_t expected;
    };
    for (const Case& c : {Case{"7", 7}, Case{"7.0", 9}, Case{"\"7\"", 9}, Case{"true", 1}, Case{"null", 9}}) {
        store_record(fake, R"({"captured_turn": 20, "incremental_from": )" + std::string(c.stored) + "}");
        ASSERT_TRUE(record_handoff_progress(fake.context(), scope, false, "session-1", 9, 10).has_value());
        record = json_object_get(handoffs(fake), key)->as_object();
        EXPECT_EQ(json_as_int(json_object_get(record, "incremental_from")), c.expected) << c.stored;
        EXPECT_EQ(json_as_int(json_object_get(record, "captured_turn")), c.expected - 1) << c.stored;
    }

    // No record: nothing is created, the file is still written.
    store_handoffs(fake, test_json(R"({"other": {}})").as_object());
    ASSERT_TRUE(record_handoff_progress(fake.context(), scope, false, "session-2", 1, 2).has_value());
    EXPECT_EQ(json_dumps_compact(JsonValue(handoffs(fake))), R"({"other": {}})");
}

TEST(RecordHandoffCapture, ADamagedFileIsReplacedAndALockFailureWritesNothing) {
    FakeContext fake;
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("handoffs.json"), JsonValue(JsonArray{})).has_value());
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "u", false, session, 2, 0, {}).has_value());
    EXPECT_NE(json_object_get(handoffs(fake), key), nullptr);

    // The lock folder is a file: the lock cannot be taken.
    FakeContext blocked;
    ASSERT_TRUE(write_json_file_atomic(blocked.state_path("locks"), JsonValue(1)).has_value());
    auto recorded = record_handoff_capture(blocked.context(), scope, "u", false, session, 2, 0, {});
    ASSERT_FALSE(recorded.has_value());
    EXPECT_EQ(recorded.error().message, "Could not safely lock local state.");
    EXPECT_FALSE(read_json_file(blocked.state_path("handoffs.json")).has_value());
}

TEST(RecordHandoffCapture, DecisionCountStopsAtTheLimitInsteadOfWrapping) {
    FakeContext fake;
    store_record(fake, R"({"decisions": 9223372036854775800, "captured_turn": 1})");
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "u", false, session, 2, 100, {}).has_value());
    EXPECT_EQ(json_as_int(json_object_get(json_object_get(handoffs(fake), key)->as_object(), "decisions")),
              std::numeric_limits<std::int64_t>::max());
}

TEST(UpdateHandoffsEntry, StoresOnlyOverTheRecordAsExpected) {
    const std::string stored = R"({"captured_turn": 5, "handoff_turn": 1, "failed_at": 10.0, "flag": 1})";
    struct Case {
        const char* name;
        std::string expected;
        bool stores;
    };
    const std::vector<Case> cases = {
        {"equal", stored, true},
        {"another key order, numbers by value",
         R"({"flag": true, "failed_at": 10, "handoff_turn": 1.0, "captured_turn": 5})", true},
        {"one value differs", R"({"captured_turn": 6, "handoff_turn": 1, "failed_at": 10.0, "flag": 1})", false},
        {"one key missing", R"({"captured_turn": 5, "handoff_turn": 1, "failed_at": 10.0})", false},
        {"one key more", R"({"captured_turn": 5, "handoff_turn": 1, "failed_at": 10.0, "flag": 1, "x": 0})", false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        store_record(fake, stored, R"({"keep": true})");
        ASSERT_TRUE(update_handoffs_entry(fake.context(), key, test_json(c.expected).as_object(),
                                          test_json(R"({"handoff_turn": 5})").as_object())
                        .has_value())
            << c.name;
        const JsonObject all = handoffs(fake);
        EXPECT_EQ(json_dumps_compact(*json_object_get(all, key)), c.stores ? R"({"handoff_turn": 5})" : stored)
            << c.name;
        // The record keeps its place and the others stay.
        EXPECT_EQ(all.entry_at(0).key, key);
        EXPECT_EQ(json_dumps_compact(*json_object_get(all, "other")), R"({"keep": true})");
    }

    // An absent key or a value that is not an object takes nothing.
    FakeContext fake;
    store_record(fake, "[1]");
    ASSERT_TRUE(update_handoffs_entry(fake.context(), key, JsonObject{}, JsonObject{}).has_value());
    ASSERT_TRUE(update_handoffs_entry(fake.context(), "missing", JsonObject{}, JsonObject{}).has_value());
    const JsonObject all = handoffs(fake);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(json_dumps_compact(*json_object_get(all, key)), "[1]");
}

TEST(CapturedAtSortKey, NewestFirstAndStable) {
    const JsonObject file = test_json(R"({
        "none": {},
        "text": {"captured_at": " 30.5 "},
        "old": {"captured_at": 10},
        "bad text": {"captured_at": "soon"},
        "new": {"captured_at": 40.0},
        "not an object": 99,
        "true": {"captured_at": true},
        "also 30.5": {"captured_at": 30.5},
        "list": {"captured_at": [50]}
    })").as_object();
    std::vector<JsonEntry> entries = file.entries();
    std::stable_sort(entries.begin(), entries.end(), captured_at_sort_key);
    std::vector<std::string> order;
    for (const JsonEntry& entry : entries) order.push_back(entry.key);
    EXPECT_EQ(order, (std::vector<std::string>{"new", "text", "also 30.5", "old", "true", "none", "bad text",
                                               "not an object", "list"}));
}

}  // namespace
}  // namespace quorvanel
