/*
 * Exercises report_capture_delivery, which turns the capture outbox and three state files (context
 * issues, handoffs, delivery receipts) into status lines. DeliveryHarness builds a fake context
 * holding one saved sign-in, queues outbox records through the real enqueue path, writes state
 * files atomically and returns only the output of one report taken at a fixed clock. Each test
 * sets up state through the harness first and then compares the report, mostly line for line.
 */
#include "cli/status_delivery.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "capture/capture_context.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/outbox_delivery.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// Fixed clock passed to every report, so receipt age checks are deterministic.
constexpr double kNow = 1'800'000'000.0;
// The single line expected when the outbox cannot be listed or one of its records cannot be read.
const std::string kOutboxUnavailable =
    "Capture delivery: local state is unavailable; pending results were kept. Check local permissions; capture "
    "remains unverified.\n";

struct DeliveryHarness {
    FakeContext fake;
    SignIn sign_in;

    DeliveryHarness() {
        // Saves one sign-in and loads it back, so the harness scope matches what the code under
        // test reads from the config.
        EXPECT_TRUE(testing::save_test_sign_ins(fake.config_path(),
                                                {testing::test_sign_in("https://q.example", "t1", "acme", "Acme")}));
        sign_in = load_sign_ins(*fake).at(0);
    }

    // Stores a record of turns first..last of the session; acknowledged when asked.
    CaptureOutboxEntry enqueue(const std::string& session, std::int64_t first, std::int64_t last, bool acknowledged) {
        JsonValue payload = testing::recorded_capture(session, first, last, 1);
        // covered_through is set to first - 1, so a record for turns 4..6 claims coverage through
        // turn 3 and follows directly from the earlier range.
        JsonObject local = json_object_from_entries({
            {"scope", JsonValue(sign_in_scope_key(sign_in))},
            {"path", JsonValue("/work/session.jsonl")},
            {"covered_through", JsonValue(first - 1)},
            {"actions", JsonValue(JsonArray())},
        });
        auto key = enqueue_capture(*fake, sign_in, payload, local);
        EXPECT_TRUE(key) << key.error().message;
        // Reads the stored entry back, so the returned copy carries the key and payload exactly as
        // saved.
        CaptureOutboxEntry entry = **read_outbox_entry(*fake, *key);
        if (acknowledged) {
            // An acknowledgement matching the payload is written into the entry, marking this
            // range as saved.
            entry.ack = testing::matching_ack(entry.payload);
            EXPECT_TRUE(write_outbox_entry(*fake, entry));
        }
        return entry;
    }

    void write_state(std::string_view name, const std::string& text) {
        // ASSERT inside a void helper only returns from the helper; the file name is streamed so a
        // failure names the file.
        ASSERT_TRUE(write_file_atomic(state_file_path(*fake, name), text)) << name;
    }

    std::string report() {
        // Clearing first makes each call return only the lines of this one report.
        fake.clear_output();
        report_capture_delivery(*fake, kNow);
        return fake.output();
    }
};

TEST(StatusDelivery, EmptyOrDamagedState) {
    DeliveryHarness h;
    EXPECT_EQ(h.report(), "");
    const std::string unreadable =
        "Capture receipts: local state is unreadable; retained acknowledgements remain pending. Check local "
        "permissions and quorvanel status.\n";
    // Three values that are not JSON objects: an array, broken JSON and a bare string.
    for (const std::string damaged : {"[1, 2]", "{not json", "\"text\""}) {
        SCOPED_TRACE(damaged);
        // Damaged issues count as none.
        h.write_state("capture_context_issues.json", damaged);
        EXPECT_EQ(h.report(), "");
        // Damaged handoffs or receipts hold state that completion relies on:
        // they count as empty, and one line says the state is unreadable.
        for (const char* name : {"handoffs.json", "capture_delivery_receipts.json"}) {
            SCOPED_TRACE(name);
            h.write_state(name, damaged);
            EXPECT_EQ(h.report(), unreadable);
            // Each file is reset to an empty object before the next one is damaged, so only one
            // file is unreadable at a time.
            h.write_state(name, "{}");
        }
    }
}

TEST(StatusDelivery, OutboxLinesAndTheEarliestRangeRule) {
    DeliveryHarness h;
    // Two contiguous ranges of one session; only the later one is acknowledged, so its completion
    // must wait for the first.
    const CaptureOutboxEntry first = h.enqueue("0123456789abcdef", 1, 3, false);
    const CaptureOutboxEntry later = h.enqueue("0123456789abcdef", 4, 6, true);
    // std::map orders by key, which matches the outbox order by file name; the 16-character
    // session appears shortened to its first 8 characters.
    std::map<std::string, std::string> by_key = {
        {first.key, "Capture delivery: claude_code session 01234567 turns #1-#3: " + delivery_state(first).message + "."},
        {later.key, "Capture delivery: claude_code session 01234567 turns #4-#6: saved; local completion waits for an "
                    "earlier unsaved range; do not skip its coverage."},
    };
    // Lines follow the outbox's order (its file names).
    std::string expected;
    for (const auto& [key, line] : by_key) expected += line + "\n";
    EXPECT_EQ(h.report(), expected);
}

TEST(StatusDelivery, AnUnreadableEntrySuppressesEveryEntryLine) {
    DeliveryHarness h;
    h.enqueue("0123456789abcdef", 1, 3, false);
    // A second entry whose file is not a record: the listing fails or the
    // record has no identity; either way no partial list is shown.
    ASSERT_TRUE(write_file_atomic(outbox_dir_path(*h.fake) + "/" + std::string(64, 'f') + ".json",
                                  R"({"payload": {"capture": {"agent": "claude_code"}}, "local": {}, "ack": null})"));
    EXPECT_EQ(h.report(), kOutboxUnavailable);
}

TEST(StatusDelivery, IssuesAndHandoffs) {
    DeliveryHarness h;
    h.write_state("capture_context_issues.json",
                  R"({"k": {"agent": "claude_code", "session": "abcdefgh-1234", "reason": "whatever"}})");
    // The expected pending count of 2 matches the two entries with no string capture_scope whose
    // captured turn is above the handoff turn; "verified" has a scope, "done" is caught up, and
    // the bare number is not an object.
    h.write_state("handoffs.json", R"({
        "counted": {"captured_turn": 5, "handoff_turn": 2},
        "verified": {"capture_scope": "scope", "captured_turn": 9, "handoff_turn": 1},
        "null scope counts": {"capture_scope": null, "captured_turn": 2},
        "done": {"captured_turn": 2, "handoff_turn": 2},
        "not an object": 7})");
    const std::string output = h.report();
    // rfind from position 0 returning 0 checks that the output starts with this prefix; the
    // session is shown cut to 8 characters.
    EXPECT_EQ(output.rfind("Quorvanel capture is pending for claude_code session abcdefgh: ", 0), 0u) << output;
    EXPECT_NE(output.find(
                  "\nHandoff delivery: 2 pending with unverified original identity; no account was guessed.\n"),
              std::string::npos)
        << output;
}

TEST(StatusDelivery, ReceiptsOfTheLastDay) {
    DeliveryHarness h;
    // A receipt exactly 86400 seconds old still counts; one second older does not.
    const std::string at_limit = std::to_string(static_cast<std::int64_t>(kNow) - 86400);
    const std::string too_old = std::to_string(static_cast<std::int64_t>(kNow) - 86401);
    h.write_state("capture_delivery_receipts.json", R"({
        "a": {"at": )" + at_limit + R"(, "agent": "claude_code", "session": "0123456789", "first": 1, "last": 4,
              "recorded": 2, "duplicates": 1, "progress": "recorded"},
        "b": {"at": )" + too_old + R"(, "agent": "claude_code", "session": "old", "first": 1, "last": 1},
        "c": {"agent": "codex", "session": "never", "first": 1, "last": 1},
        "d": {"at": " )" + std::to_string(kNow - 10) + R"( ", "agent": "codex", "session": 5, "first": true,
              "last": 2, "recorded": 0, "duplicates": 0, "progress": "empty"},
        "e": {"at": )" + std::to_string(kNow) + R"(, "agent": 3, "progress": "other"}
    })");
    // "a" is at the limit and shown; "b" is too old and "c" has no time, so neither is shown; "d"
    // has its time as a padded string, a numeric session that prints empty and first true printed
    // as #1; "e" has no usable agent, session or turns, so it prints empty fields and #0-#0.
    EXPECT_EQ(h.report(),
              "Capture receipt: claude_code session 01234567 turns #1-#4: 2 new decisions, 1 duplicates; progress "
              "saved.\n"
              "Capture receipt: codex session  turns #1-#2: 0 new decisions, 0 duplicates; no new progress.\n"
              "Capture receipt:  session  turns #0-#0: 0 new decisions, 0 duplicates; separate progress/handoff "
              "delivery is unverified.\n");
}

TEST(StatusDelivery, ReceiptWithDiscardedProposals) {
    DeliveryHarness h;
    h.write_state("capture_delivery_receipts.json", R"({"a": {"at": )" + std::to_string(kNow) +
                                                        R"(, "agent": "claude_code", "session": "s", "first": 1,
        "last": 1, "recorded": 0, "duplicates": 0, "dropped": {"weak_evidence": 2}}})");
    // With no progress field the receipt falls back to the unverified wording, and the
    // weak_evidence count is reported under other.
    EXPECT_EQ(h.report(),
              "Capture receipt: claude_code session s turns #1-#1: 0 new decisions, 0 duplicates; separate "
              "progress/handoff delivery is unverified.\n"
              "Decision proposals discarded: other=2. No decision was created from these items.\n");
}

}  // namespace
}  // namespace quorvanel
