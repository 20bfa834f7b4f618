/*
 * Checks the notices a hook gets about capture delivery for one agent session.
 * capture_notices_for_hook reads receipts, context issues, outbox entries and state health from
 * the fake state directory. It returns one line per thing to tell, joined by newlines. It also
 * records what was told in those files, so the next call for the same session repeats nothing. The
 * formatters for one receipt and one issue are also checked directly on odd input.
 */
#include "delivery/delivery_reports.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/capture_outbox.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::parse_json_text;

// Wall time in seconds that the fixture starts at; receipt ages are measured from it.
constexpr double kNow = 1'700'000'000.0;
// Sentence that ends a receipt line when the receipt has no progress status.
const std::string kDeliveryOnly =
    "This confirms capture delivery only; progress and handoffs may still be pending.";

// The clock's second callable reads now, so a test can move wall time by assigning it, while the
// first passes steady time through.
struct Notices {
    FakeContext fake;
    double now = kNow;
    ServiceClock clock{[] { return SteadyClock::now(); }, [this] { return now; }};

    // Defaults to session s1 of the agent that most receipts and issues below belong to.
    std::string call(std::string_view agent = "claude_code", std::string_view session = "s1") {
        return capture_notices_for_hook(fake.context(), agent, session, clock);
    }
    void write(const std::string& name, const std::string& json_text) {
        ASSERT_TRUE(write_json_file_atomic(fake.state_path(name), parse_json_text(json_text)).has_value());
    }
    JsonObject read(const std::string& name) const { return read_json_object_file(fake.state_path(name)); }
    bool exists(const std::string& name) const { return path_exists(fake.state_path(name)); }
};

// first 3 and last 7 give turns #3-#7, and recorded 2, duplicates 1 and dropped 1 plus 2 give the
// counts 2, 1 and 3. at is written as whole seconds, and extra members are spliced in after it.
std::string receipt(const std::string& session, double at, const std::string& extra = "") {
    return R"({"agent": "claude_code", "session": ")" + session +
           R"(", "workspace": null, "first": 3, "last": 7, "recorded": 2, "duplicates": 1, "dropped": {"quote": 1, "other": 2}, "revisions": null, "candidates": null, "progress": "recorded", "at": )" +
           std::to_string(static_cast<std::int64_t>(at)) + extra + R"(, "notified": false})";
}

// True only when the member is an object whose notified is the boolean true.
bool notified(const JsonObject& file, const std::string& key) {
    const JsonValue* value = json_object_get(file, key);
    const JsonValue* flag = value && value->is_object() ? json_object_get(value->as_object(), "notified") : nullptr;
    return flag && flag->is_bool() && flag->as_bool();
}

// Progress recorded adds the saved sentence; once the receipt is marked notified, the second call
// has nothing to tell.
TEST(CaptureNotices, ReceiptLineIsToldOnceAndMarked) {
    Notices n;
    n.write("capture_delivery_receipts.json", "{\"k1\": " + receipt("s1", kNow - 10) + "}");
    EXPECT_EQ(n.call(),
              "Quorvanel acknowledged capture for turns #3-#7: 2 new decisions, 1 duplicates, 3 discarded. Progress "
              "for this block was also saved.");
    EXPECT_TRUE(notified(n.read("capture_delivery_receipts.json"), "k1"));
    EXPECT_EQ(n.call(), "");
}

// A receipt with all-zero counts, including duplicates 0.0 and dropped 0 and false, progress
// empty, no revisions and no candidates gives no line. One dropped proposal brings the line back.
// Progress empty ends the line with the no-new-progress sentence, and a missing progress ends it
// with the delivery-only one.
TEST(CaptureNotices, ReceiptForms) {
    struct Case {
        const char* receipt;
        std::optional<std::string> line;
    };
    // Max plus 5 stays max, minus max plus -5 stops at min, and an over-large literal is taken as
    // max before -1 brings it to max minus 1. Strings, fractions and null add nothing.
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    const std::string min = std::to_string(std::numeric_limits<std::int64_t>::min());
    const std::string head = "Quorvanel acknowledged capture for turns #1-#2: 0 new decisions, 0 duplicates, ";
    const Case cases[] = {
        // No progress word: delivery alone is confirmed.
        {R"({"first": 1, "last": 2, "recorded": 0, "duplicates": 0, "dropped": {}})", head + "0 discarded. " + kDeliveryOnly},
        // An empty receipt says nothing.
        {R"({"first": 1, "last": 2, "recorded": 0, "duplicates": 0.0, "dropped": {"a": 0, "b": false}, "progress": "empty", "revisions": {"items": [], "discarded": 0}, "candidates": []})",
         std::nullopt},
        {R"({"first": 1, "last": 2, "recorded": 0, "duplicates": 0, "dropped": {}, "progress": "empty"})",
         std::nullopt},
        // Discarded proposals make it worth telling.
        {R"({"first": 1, "last": 2, "recorded": 0, "duplicates": 0, "dropped": {"a": 1}, "progress": "empty"})",
         head + "1 discarded. This block contained no new progress."},
        // Counts from the service stop at the 64-bit limits instead of wrapping.
        {R"({"first": 1, "last": 2, "dropped": {"a": 9223372036854775807, "b": 5, "c": true}})",
         head + max + " discarded. " + kDeliveryOnly},
        {R"({"first": 1, "last": 2, "dropped": {"a": -9223372036854775807, "b": -5}})",
         head + min + " discarded. " + kDeliveryOnly},
        {R"({"first": 1, "last": 2, "dropped": {"a": 99999999999999999999999, "b": -1}})",
         head + std::to_string(std::numeric_limits<std::int64_t>::max() - 1) + " discarded. " + kDeliveryOnly},
        {R"({"first": 1, "last": 2, "dropped": {"a": "7", "b": 1.5, "c": null}})", head + "0 discarded. " + kDeliveryOnly},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture_receipt_lines(parse_json_text(c.receipt)), c.line) << c.receipt;
    }
}

// A receipt with nothing to tell still gets marked notified, though no line is returned.
TEST(CaptureNotices, EmptyReceiptIsMarkedWithoutALine) {
    Notices n;
    n.write("capture_delivery_receipts.json",
            R"({"k1": {"agent": "claude_code", "session": "s1", "first": 1, "last": 2, "recorded": 0, "duplicates": 0, "dropped": {}, "progress": "empty", "at": )" +
                std::to_string(static_cast<std::int64_t>(kNow)) + "}}");
    EXPECT_EQ(n.call(), "");
    EXPECT_TRUE(notified(n.read("capture_delivery_receipts.json"), "k1"));
}

// A receipt exactly 86400 seconds old is still told, one second older it is not, and a receipt of
// s2 is left alone. None of the three members is removed from the file.
TEST(CaptureNotices, ReceiptAgeAndSession) {
    Notices n;
    n.write("capture_delivery_receipts.json", "{\"exact\": " + receipt("s1", kNow - 86400) +
                                                  ", \"older\": " + receipt("s1", kNow - 86401) +
                                                  ", \"other\": " + receipt("s2", kNow) + "}");
    const std::string before = testing::read_test_file(n.fake.state_path("capture_delivery_receipts.json"));
    const std::string text = n.call();
    EXPECT_EQ(text.find("Quorvanel acknowledged capture"), 0u);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "only the receipt of exactly one day is told: " << text;
    const JsonObject after = n.read("capture_delivery_receipts.json");
    EXPECT_TRUE(notified(after, "exact"));
    EXPECT_FALSE(notified(after, "older"));
    EXPECT_FALSE(notified(after, "other"));
    EXPECT_EQ(after.size(), 3u);
    EXPECT_NE(before, "");
}

// The session is cut to its first eight characters, as the nine escaped characters of the fourth
// case show too. A manual_required of true or 1 adds the paused-retries sentence, and false does
// not. An agent that is not a string prints as nothing. An issue that is not an object, or has an
// unknown reason, gets the could-not-be-read text.
TEST(CaptureNotices, ContextIssueLines) {
    struct Case {
        const char* issue;
        std::string line;
    };
    const Case cases[] = {
        {R"({"agent": "claude_code", "session": "abcdefgh1234", "reason": "invalid_saved_coverage", "manual_required": false})",
         "Quorvanel capture is pending for claude_code session abcdefgh: saved turn coverage is invalid or "
         "unsupported; check compatible app/client versions. No new capture was saved."},
        {R"({"agent": "claude_code", "session": "abcdefgh1234", "reason": "invalid_capture_boundary"})",
         "Quorvanel capture is pending for claude_code session abcdefgh: the server's capture boundary is not a "
         "readable time; check compatible app/client versions. No new capture was saved."},
        {R"({"agent": "codex", "session": "s", "reason": "cli_missing", "manual_required": true})",
         "Quorvanel capture is pending for codex session s: the agent CLI is missing; automatic capture uses bounded "
         "backoff; install its CLI and run quorvanel capture to retry now. No new capture was saved. Automatic "
         "retries are paused after three failed attempts; manual recovery is required."},
        {R"({"agent": 5, "session": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "reason": "timeout", "manual_required": 1})",
         "Quorvanel capture is pending for  session \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9: "
         "extraction failed; the hooks and watcher retry with backoff, or run quorvanel capture to retry now. No new "
         "capture was saved. Automatic retries are paused after three failed attempts; manual recovery is required."},
        {R"("not an object")", "Quorvanel capture is pending for  session : saved progress could not be read. No new capture was saved."},
        {R"({"reason": "something new"})", "Quorvanel capture is pending for  session : saved progress could not be read. No new capture was saved."},
    };
    for (const Case& c : cases) EXPECT_EQ(pending_capture_notice(parse_json_text(c.issue)), c.line) << c.issue;
}

// Only s1's unnotified issue a is told and marked. c was already notified, b belongs to s2 and
// stays unmarked, and the non-object member d is kept as it was.
TEST(CaptureNotices, IssuesAreToldOncePerSession) {
    Notices n;
    n.write("capture_context_issues.json",
            R"({"a": {"agent": "claude_code", "session": "s1", "reason": "not_signed_in"},
                "b": {"agent": "claude_code", "session": "s2", "reason": "not_signed_in"},
                "c": {"agent": "claude_code", "session": "s1", "reason": "timeout", "notified": true},
                "d": 7})");
    EXPECT_EQ(n.call(), "Quorvanel capture is pending for claude_code session s1: authorization is unavailable; run "
                        "quorvanel init with the original account and workspace. No new capture was saved.");
    EXPECT_EQ(n.call(), "");
    const JsonObject issues = n.read("capture_context_issues.json");
    EXPECT_TRUE(notified(issues, "a"));
    EXPECT_FALSE(notified(issues, "b"));
    EXPECT_EQ(json_dumps_compact(*json_object_get(issues, "d")), "7");
}

// With no state at all, the call creates an empty issues file and none of the receipts, notices or
// health files.
TEST(CaptureNotices, NothingToTellWritesOnlyTheIssuesFile) {
    Notices n;
    EXPECT_EQ(n.call(), "");
    EXPECT_TRUE(n.exists("capture_context_issues.json"));
    EXPECT_EQ(n.read("capture_context_issues.json").size(), 0u);
    for (const char* name : {"capture_delivery_receipts.json", "capture_delivery_notices.json",
                             "capture_delivery_health.json"}) {
        EXPECT_FALSE(n.exists(name)) << name;
    }
}

// An array in cursors.json makes the state unreadable, and the health file remembers per
// agent:session key that this was told. Once cursors.json reads again, s1's next call drops its
// key, while s2's key stays because s2 is not called.
TEST(CaptureNotices, UnreadableStateIsToldOnceUntilItReadsAgain) {
    Notices n;
    n.write("cursors.json", "[1, 2]");
    EXPECT_EQ(n.call(), capture_delivery_unavailable_text);
    EXPECT_EQ(n.call(), "");
    // Another session is told on its own.
    EXPECT_EQ(n.call("claude_code", "s2"), capture_delivery_unavailable_text);
    n.write("cursors.json", "{}");
    EXPECT_EQ(n.call(), "");
    const JsonObject health = n.read("capture_delivery_health.json");
    EXPECT_EQ(json_object_get(health, "claude_code:s1"), nullptr);
    ASSERT_NE(json_object_get(health, "claude_code:s2"), nullptr);
    // Once cleared, a new problem is told again.
    n.write("cursors.json", "[]");
    EXPECT_EQ(n.call(), capture_delivery_unavailable_text);
}

// The broken receipts file is reported as unavailable and left byte for byte as it was.
TEST(CaptureNotices, UnreadableReceiptsFileIsKeptAndNotToldAsSaved) {
    Notices n;
    n.write("capture_context_issues.json", "{}");
    testing::write_test_file(n.fake.state_path("capture_delivery_receipts.json"), "{not json");
    EXPECT_EQ(n.call(), capture_delivery_unavailable_text);
    EXPECT_EQ(testing::read_test_file(n.fake.state_path("capture_delivery_receipts.json")), "{not json");
}

// Outbox entries of the session, told once per delivery state.
struct OutboxNotices : Notices {
    SignIn sign_in;
    std::string key;

    // Enqueues one capture of s1 turns 4 to 6 with a delivery scope and target ids, and keeps its
    // outbox key; key stays empty if enqueuing fails.
    OutboxNotices() {
        sign_in.url = "https://app.example";
        sign_in.token = "token-1";
        JsonValue payload = testing::recorded_capture("s1", 4, 6);
        stamp_delivery_scope(payload, sign_in);
        fill_delivery_target_ids(payload, parse_json_text(R"({"project_id": "p", "task_id": null, "device_id": "d"})"));
        auto stored = enqueue_capture(fake.context(), sign_in, payload,
                                      json_object_from_entries({{"scope", JsonValue(sign_in_scope_key(sign_in))}}));
        EXPECT_TRUE(stored.has_value());
        if (stored) key = *stored;
    }
    // Rewrites the stored entry with a new error code, which changes the delivery state the next
    // notice compares against.
    void set_error(std::optional<std::string> code) {
        auto entry = read_outbox_entry(fake.context(), key);
        ASSERT_TRUE(entry && *entry);
        (*entry)->error = std::move(code);
        ASSERT_TRUE(write_outbox_entry(fake.context(), **entry).has_value());
    }
};

// A repeat with the same error, or a call for s2, is silent, while a new error code gives a
// different line once. The notices file keeps a string under the entry's key for the state last
// told.
TEST(CaptureNotices, OutboxEntryIsToldAgainOnlyWhenItsStateChanges) {
    OutboxNotices n;
    n.set_error("network");
    const std::string first = n.call();
    EXPECT_EQ(first.find("Quorvanel capture for turns #4-#6 is "), 0u) << first;
    EXPECT_NE(first.find(" Do not report it as saved."), std::string::npos);
    EXPECT_EQ(n.call(), "");
    EXPECT_EQ(n.call("claude_code", "s2"), "") << "another session's entry is not told";
    n.set_error("http_429");
    const std::string second = n.call();
    EXPECT_NE(second, "");
    EXPECT_NE(second, first);
    EXPECT_EQ(n.call(), "");
    const JsonObject notices = n.read("capture_delivery_notices.json");
    const JsonValue* told = json_object_get(notices, n.key);
    ASSERT_NE(told, nullptr);
    EXPECT_TRUE(told->is_string());
}

// The member for a key with no outbox entry is removed even by a call of another agent and
// session, while the live entry's member stays.
TEST(CaptureNotices, LeftEntriesLoseTheirMemberOnTheNextCallOfAnySession) {
    OutboxNotices n;
    // The first call tells the pending entry and stores its member.
    ASSERT_NE(n.call(), "");
    n.write("capture_delivery_notices.json",
            "{\"" + n.key + "\": \"pending\", \"" + std::string(64, 'a') + "\": \"network\"}");
    EXPECT_EQ(n.call("codex", "other"), "");
    const JsonObject told = n.read("capture_delivery_notices.json");
    EXPECT_EQ(told.size(), 1u);
    EXPECT_NE(json_object_get(told, n.key), nullptr);
}

// An outbox file holding an empty object is not a readable entry, so the outbox part becomes the
// unavailable line, placed after the issue line.
TEST(CaptureNotices, ABrokenOutboxIsUnavailableButOtherSectionsStillTell) {
    Notices n;
    n.write("capture_context_issues.json", R"({"a": {"agent": "claude_code", "session": "s1", "reason": "timeout"}})");
    std::filesystem::create_directories(n.fake.state_path("capture_outbox"));
    testing::write_test_file(n.fake.state_path("capture_outbox/" + std::string(64, 'b') + ".json"), "{}");
    const std::string text = n.call();
    EXPECT_EQ(text.find("Quorvanel capture is pending for claude_code session s1"), 0u) << text;
    EXPECT_NE(text.find("\n" + std::string(capture_delivery_unavailable_text)), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvanel
