#include "delivery/local_completion.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/state_files.hpp"
#include "delivery/capture_cursor.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/handoff_records.hpp"
#include "service/sign_in.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::FakeContext;
using testing::test_json;

constexpr double now = 1'800'000'000.0;
const EpochClock fixed_clock = [] { return now; };

class LocalCompletionTest : public ::testing::Test {
protected:
    FakeContext fake;
    SignIn sign_in;
    std::string scope;

    void SetUp() override {
        ASSERT_TRUE(save_sign_in(fake.context(), test_json(R"({"url": "https://app.example", "token": "t-1",)"
                                                           R"( "workspace": "acme", "email": "dev@acme.example"})")
                                                     .as_object())
                        .has_value());
        sign_in = load_sign_ins(fake.context()).at(0);
        scope = sign_in_scope_key(sign_in);
    }

    // A stored entry for turns first..last, acknowledged unless told otherwise.
    CaptureOutboxEntry pending(std::int64_t first, std::int64_t last, const std::string& trigger = "hook",
                               bool acknowledged = true, const std::function<void(JsonObject&)>& change = {}) {
        JsonValue payload = testing::recorded_capture("session-1", first, last, 2);
        json_object_insert(capture_member(payload), "trigger", JsonValue(trigger));
        if (change) change(capture_member(payload));
        JsonObject local = json_object_from_entries({
            {"scope", JsonValue(scope)},
            {"path", JsonValue("C:/s/session-1.jsonl")},
            {"covered_through", JsonValue(first - 1)},
            {"actions", test_json(R"([{"turn": 2, "text": "Ship it / now"}])")},
        });
        auto key = enqueue_capture(fake.context(), sign_in, payload, local);
        EXPECT_TRUE(key.has_value()) << key.error().message;
        CaptureOutboxEntry entry = **read_outbox_entry(fake.context(), *key);
        if (acknowledged) {
            entry.ack = testing::matching_ack(entry.payload);
            json_object_insert(json_object_get_mut(entry.ack->as_object(), "capture")->as_object(), "duplicates",
                               JsonValue(1));
            EXPECT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        }
        return entry;
    }

    Expected<bool, CommandError> complete(const CaptureOutboxEntry& entry) {
        return complete_acknowledged_capture(fake.context(), entry, fixed_clock);
    }
    std::int64_t cursor() { return read_capture_cursor(fake.context(), scope, "claude_code", "session-1"); }
    std::size_t outbox_size() { return list_outbox_entries(fake.context())->size(); }
    std::string state_text(const std::string& name) {
        auto value = read_json_file(fake.state_path(name));
        return value ? json_dumps_compact(*value) : "(none)";
    }
    JsonObject receipts() { return test_json(state_text("capture_delivery_receipts.json")).as_object(); }
    std::string handoff_text() {
        auto value = read_json_file(fake.state_path("handoffs.json"));
        if (!value) return "(none)";
        const JsonValue* record = json_object_get(value->as_object(), scope + "|claude_code|session-1");
        return record != nullptr ? json_dumps_compact(*record) : "(none)";
    }
};

TEST_F(LocalCompletionTest, RangesCompleteOnlyInOrder) {
    // The second range's own `covered_through` does not let it overtake an
    // earlier range that is still in the outbox.
    CaptureOutboxEntry early = pending(1, 5);
    CaptureOutboxEntry late = pending(6, 9);
    EXPECT_EQ(*complete(late), false);
    EXPECT_EQ(cursor(), 0);
    EXPECT_EQ(outbox_size(), 2u);
    EXPECT_EQ(state_text("capture_delivery_receipts.json"), "(none)");

    EXPECT_EQ(*complete(early), true);
    EXPECT_EQ(cursor(), 5);
    EXPECT_EQ(*complete(late), true);
    EXPECT_EQ(cursor(), 9);
    EXPECT_EQ(outbox_size(), 0u);

    const JsonObject stored = receipts();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.entry_at(0).key, early.key);
    EXPECT_EQ(json_dumps_compact(stored.entry_at(0).value),
              R"({"agent": "claude_code", "session": "session-1", "workspace": "acme", "first": 1, "last": 5,)"
              R"( "recorded": 2, "duplicates": 1, "dropped": {}, "revisions": null, "candidates": null,)"
              R"( "progress": null, "at": 1800000000.0, "notified": false})");
    // Two captures of two and one duplicate decisions each, and their actions.
    const JsonValue handoff = test_json(handoff_text());
    EXPECT_EQ(json_as_int(json_object_get(handoff.as_object(), "decisions")), 6);
    EXPECT_EQ(json_as_int(json_object_get(handoff.as_object(), "captured_turn")), 9);
    EXPECT_EQ(json_object_get(handoff.as_object(), "actions")->as_array().size(), 2u);
}

TEST_F(LocalCompletionTest, WhatHoldsARangeBack) {
    struct Case {
        const char* name;
        std::int64_t cursor;
        std::optional<std::int64_t> covered_through;  // none: removed
        bool earlier_entry;
        bool earlier_acknowledged;
        bool expected;
    };
    const Case cases[] = {
        {"cursor behind, nothing recovered", 3, std::nullopt, false, false, false},
        {"cursor behind, turns before recovered", 3, 5, false, false, true},
        {"cursor behind, another covered turn", 3, 4, false, false, false},
        {"cursor at the turn before", 5, std::nullopt, false, false, true},
        {"an earlier range past the boundary", 5, std::nullopt, true, false, true},
        {"an earlier range the service took after all", 5, std::nullopt, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fake.state_dir());
        if (c.cursor != 0) {
            ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", c.cursor).has_value());
        }
        if (c.earlier_entry) {
            CaptureOutboxEntry earlier = pending(1, 2, "hook", c.earlier_acknowledged);
            earlier.error = "capture_boundary";
            earlier.attempts = 1;
            ASSERT_TRUE(write_outbox_entry(fake.context(), earlier).has_value());
        }
        CaptureOutboxEntry entry = pending(6, 9);
        json_object_remove(entry.local.as_object(), "covered_through");
        if (c.covered_through) {
            json_object_insert(entry.local.as_object(), "covered_through", JsonValue(*c.covered_through));
        }
        ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        auto earliest = is_earliest_pending_range(fake.context(), entry);
        ASSERT_TRUE(earliest.has_value());
        EXPECT_EQ(*earliest, c.expected);
        // Completion answers the same and changes nothing when it must wait.
        EXPECT_EQ(*complete(entry), c.expected);
        if (!c.expected) {
            EXPECT_EQ(state_text("capture_delivery_receipts.json"), "(none)");
        }
    }
}

TEST_F(LocalCompletionTest, TheTriggerDecidesTheCursorStepAndTheNotice) {
    struct Case {
        const char* trigger;
        std::int64_t cursor_after;
        bool handoff;
        bool notified;
    };
    for (const Case& c : {Case{"paste", 0, false, true}, Case{"manual", 9, true, true}, Case{"watcher", 9, true, false},
                          Case{"hook", 9, true, false}}) {
        SCOPED_TRACE(c.trigger);
        std::filesystem::remove_all(fake.state_dir());
        // Imported text is never held back by a lagging cursor.
        CaptureOutboxEntry entry = pending(6, 9, c.trigger);
        if (std::string(c.trigger) != "paste") {
            ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", 5).has_value());
        }
        ASSERT_EQ(*complete(entry), true);
        EXPECT_EQ(cursor(), c.cursor_after);
        EXPECT_EQ(handoff_text() != "(none)", c.handoff);
        EXPECT_EQ(json_dumps_compact(*json_object_get(receipts().entry_at(0).value.as_object(), "notified")),
                  c.notified ? "true" : "false");
        EXPECT_EQ(outbox_size(), 0u);
    }
}

TEST_F(LocalCompletionTest, SavedProgressGoesToTheHandoffProgress) {
    for (const char* progress : {"null", R"({"summary": "s", "next_steps": "", "open_questions": ""})"}) {
        SCOPED_TRACE(progress);
        std::filesystem::remove_all(fake.state_dir());
        ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "https://app.example", false, {"session-1", "p"}, 12,
                                           1, {})
                        .has_value());
        CaptureOutboxEntry entry =
            pending(1, 9, "hook", true, [&](JsonObject& capture) { json_object_insert(capture, "progress", test_json(progress)); });
        ASSERT_EQ(*complete(entry), true);
        const JsonObject handoff = test_json(handoff_text()).as_object();
        EXPECT_EQ(json_as_int(json_object_get(handoff, "incremental_from")), 1);
        EXPECT_EQ(json_as_int(json_object_get(handoff, "progress_turn")), 9);
        EXPECT_EQ(json_as_int(json_object_get(handoff, "captured_turn")), 0);
        EXPECT_EQ(json_as_int(json_object_get(handoff, "decisions")), 1);
        EXPECT_EQ(cursor(), 9);
    }
}

TEST_F(LocalCompletionTest, EveryStepRepeatedAfterAStopChangesNothingMore) {
    CaptureOutboxEntry entry = pending(1, 5);
    // Stopped after the handoff step: the repeat does not count it twice.
    ASSERT_TRUE(record_handoff_capture(fake.context(), scope, "https://app.example", false, {"session-1", "p"}, 5, 3,
                                       {})
                    .has_value());
    const std::string handoff = handoff_text();
    ASSERT_EQ(*complete(entry), true);
    EXPECT_EQ(handoff_text(), handoff);
    EXPECT_EQ(cursor(), 5);

    // Stopped before the removal: the repeat keeps the receipt as it was
    // (also after the hooks showed it) and only removes the entry.
    JsonObject shown = receipts();
    json_object_insert(json_object_get_mut(shown, entry.key)->as_object(), "notified", JsonValue(true));
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("capture_delivery_receipts.json"), JsonValue(shown)).has_value());
    const std::string receipts_before = state_text("capture_delivery_receipts.json");
    const std::string cursors_before = testing::read_test_file(cursors_file_path(fake.context()));
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    ASSERT_EQ(*complete(entry), true);
    EXPECT_EQ(state_text("capture_delivery_receipts.json"), receipts_before);
    EXPECT_EQ(testing::read_test_file(cursors_file_path(fake.context())), cursors_before);
    EXPECT_EQ(handoff_text(), handoff);
    EXPECT_EQ(outbox_size(), 0u);
}

TEST_F(LocalCompletionTest, UnreadableLocalStateKeepsEverything) {
    CaptureOutboxEntry entry = pending(1, 5);
    for (const char* name : {"cursors.json", "handoffs.json", "capture_delivery_receipts.json"}) {
        SCOPED_TRACE(name);
        const std::string path = fake.state_path(name);
        ASSERT_TRUE(write_json_file_atomic(path, test_json("[1, 2]")).has_value());
        auto completed = complete(entry);
        ASSERT_FALSE(completed.has_value());
        EXPECT_EQ(completed.error(), (CommandError{CommandErrorKind::ClientError, std::string(local_state_unreadable_text)}));
        EXPECT_EQ(state_text(name), "[1, 2]");
        EXPECT_EQ(outbox_size(), 1u);
        std::filesystem::remove(path);
    }
    // Missing files pass.
    EXPECT_TRUE(check_local_capture_state(fake.context()).has_value());
    EXPECT_EQ(*complete(entry), true);
}

TEST_F(LocalCompletionTest, EntriesThatCannotCompleteAreErrors) {
    struct Case {
        const char* name;
        std::function<void(CaptureOutboxEntry&)> change;
        CommandError expected;
    };
    const Case cases[] = {
        {"no acknowledgement", [](CaptureOutboxEntry& e) { e.ack.reset(); },
         {CommandErrorKind::Error, "Capture delivery has not been acknowledged."}},
        {"an acknowledgement without capture", [](CaptureOutboxEntry& e) { e.ack = test_json(R"({"decisions": []})"); },
         {CommandErrorKind::Error, "Capture acknowledgement is missing."}},
        {"a payload without capture", [](CaptureOutboxEntry& e) { e.payload = test_json("{}"); },
         {CommandErrorKind::Error, "Pending capture is invalid."}},
        {"another agent",
         [](CaptureOutboxEntry& e) { json_object_insert(capture_member(e.payload), "agent", JsonValue("cursor")); },
         {CommandErrorKind::Error, "Pending capture agent is invalid."}},
        {"no scope", [](CaptureOutboxEntry& e) { json_object_insert(e.local.as_object(), "scope", JsonValue("")); },
         {CommandErrorKind::ClientError, "Pending capture destination is missing; its result has been retained."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fake.state_dir());
        CaptureOutboxEntry entry = pending(1, 5);
        c.change(entry);
        auto completed = complete(entry);
        ASSERT_FALSE(completed.has_value());
        EXPECT_EQ(completed.error(), c.expected);
        EXPECT_EQ(cursor(), 0);
    }
}

TEST(ExpiredEntryKeys, ReceiptsOlderThanADayGo) {
    const JsonObject receipts = test_json(R"({
        "exactly a day": {"at": 1799913600},
        "a day and a half second": {"at": 1799913599.5},
        "old text with blanks": {"at": "  1799900000.0 "},
        "fresh text": {"at": "1799999000"},
        "no number": {"at": "yesterday"},
        "no time": {},
        "not an object": 5,
        "true": {"at": true},
        "fresh": {"at": 1799999999.0}
    })").as_object();
    EXPECT_EQ(expired_entry_keys(receipts, fixed_clock),
              (std::vector<std::string>{"a day and a half second", "old text with blanks", "no number", "no time",
                                        "not an object", "true"}));
}

TEST_F(LocalCompletionTest, AddingAReceiptPrunesAndKeepsAnExistingOne) {
    const std::string path = fake.state_path("capture_delivery_receipts.json");
    ASSERT_TRUE(write_json_file_atomic(path, test_json(R"({"old": {"at": 1}, "k": {"at": 1799999999, "notified": true},)"
                                                       R"( "kept": {"at": 1799999000}})"))
                    .has_value());
    const JsonObject receipt = json_object_from_entries({{"at", JsonValue(now)}, {"notified", JsonValue(false)}});
    ASSERT_TRUE(update_capture_receipts(fake.context(), path, receipt, "k", fixed_clock).has_value());
    ASSERT_TRUE(update_capture_receipts(fake.context(), path, receipt, "new", fixed_clock).has_value());
    EXPECT_EQ(state_text("capture_delivery_receipts.json"),
              R"({"k": {"at": 1799999999, "notified": true}, "kept": {"at": 1799999000},)"
              R"( "new": {"at": 1800000000.0, "notified": false}})");
}

}  // namespace
}  // namespace quorvanel
