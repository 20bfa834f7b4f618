/*
 * Exercises capture backoff state kept in two JSON state files. failures.json holds session
 * records for the kinds timeout, cli_error and invalid_output. extractor_failures.json holds
 * agent-wide records for not_logged_in and cli_missing. write_failure_record counts a failure into
 * the right file and returns the wait in minutes and a recovery flag. check_capture_backoff reads
 * both files to give a verdict, and clear_capture_failures removes the records together with
 * related capture issues. Each test uses a fresh FakeContext, so its state starts empty.
 */
#include "capture/capture_backoff.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/state_files.hpp"
#include "capture/capture_issues.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

constexpr double now = 1'700'000'000.25;
const std::string scope = "https://app.example|[\"acme\", \"dev@acme.example\"]";
// Keys join scope, agent and session with |; the agent-wide key leaves the session empty.
const std::string session_key = scope + "|claude_code|session-1";
const std::string agent_key = scope + "|claude_code|";

// Gives the compact JSON of a state file, or (none) when nothing is read, so an absent file stays
// distinct from an empty object.
std::string file_text(FakeContext& fake, std::string_view name) {
    auto value = read_json_file(fake.state_path(std::string(name)));
    return value ? json_dumps_compact(*value) : "(none)";
}

// The compact text of {key: value}.
std::string keyed(const std::string& key, std::string_view value) {
    return json_dumps_compact(JsonValue(json_object_from_entries({{key, test_json(value)}})));
}

// ASSERT inside a void helper ends only this helper, not the calling test.
void store(FakeContext& fake, std::string_view name, JsonObject object) {
    ASSERT_TRUE(write_json_file_atomic(fake.state_path(std::string(name)), JsonValue(std::move(object))).has_value());
}

// Records a failure for claude_code at the fixed now. nullopt means either a failed write, which
// the EXPECT flags, or a kind that is not recorded.
std::optional<FailureRecorded> record(FakeContext& fake, std::string_view kind, std::int64_t first_turn,
                                      std::string_view session = "session-1") {
    auto written = write_failure_record(fake.context(), kind, "claude_code", scope, session, first_turn, now);
    EXPECT_TRUE(written.has_value());
    return written ? *written : std::nullopt;
}

// Passes false for the flag; a later test shows that true gives Clear even when recovery is
// required.
CaptureBackoff check(FakeContext& fake, double at = now) {
    return check_capture_backoff(fake.context(), false, scope, "session-1", at);
}

TEST(CaptureBackoff, SessionFailuresOfOneBlockWaitFiveFifteenThenSixtyMinutes) {
    FakeContext fake;
    EXPECT_EQ(check(fake), CaptureBackoff{});
    // The fourth failure stays at the sixty-minute cap.
    const std::int64_t expected_minutes[] = {5, 15, 60, 60};
    for (std::int64_t count = 1; count <= 4; ++count) {
        EXPECT_EQ(record(fake, "timeout", 7), (FailureRecorded{expected_minutes[count - 1], false}));
        // until is now plus the wait in seconds; for example, the second failure stores now + 900.
        const JsonObject stored = test_json(file_text(fake, "failures.json")).as_object();
        EXPECT_EQ(json_dumps_compact(*json_object_get(stored, session_key)),
                  json_dumps_compact(JsonValue(json_object_from_entries({
                      {"first_turn", JsonValue(7)},
                      {"count", JsonValue(count)},
                      {"error", JsonValue("timeout")},
                      {"until", JsonValue(now + 60.0 * static_cast<double>(expected_minutes[count - 1]))},
                  }))));
        EXPECT_EQ(check(fake), (CaptureBackoff{BackoffVerdict::Wait, expected_minutes[count - 1]}));
    }
    // A failure of a later block starts again at one; 7.0 is the same block.
    EXPECT_EQ(record(fake, "invalid_output", 9), (FailureRecorded{5, false}));
    EXPECT_EQ(record(fake, "cli_error", 9), (FailureRecorded{15, false}));
    // A stored count of -4 is not carried on: the next failure waits five minutes, as a first
    // failure does.
    store(fake, "failures.json",
          json_object_from_entries({{session_key, test_json(R"({"first_turn": 9.0, "count": -4})")}}));
    EXPECT_EQ(record(fake, "timeout", 9), (FailureRecorded{5, false}));

    // Kinds outside the five write nothing.
    FakeContext clean;
    EXPECT_EQ(record(clean, "paused", 1), std::nullopt);
    EXPECT_EQ(record(clean, "segfault", 1), std::nullopt);
    EXPECT_EQ(file_text(clean, "failures.json"), "(none)");
    EXPECT_EQ(file_text(clean, "extractor_failures.json"), "(none)");
}

TEST(CaptureBackoff, TheThirdAgentFailureRequiresRecovery) {
    FakeContext fake;
    // An agent kind goes under the agent key with first_turn 0, whatever turn was passed, and
    // until now + 300.
    EXPECT_EQ(record(fake, "not_logged_in", 12), (FailureRecorded{5, false}));
    EXPECT_EQ(file_text(fake, "extractor_failures.json"),
              keyed(agent_key, R"({"first_turn": 0, "count": 1, "error": "not_logged_in", "until": 1700000300.25})"));
    // Any session of the agent counts up the same record.
    EXPECT_EQ(record(fake, "cli_missing", 1, "session-2"), (FailureRecorded{15, false}));
    // The third agent failure waits sixty minutes and sets the recovery flag.
    EXPECT_EQ(record(fake, "not_logged_in", 4, "session-3"), (FailureRecorded{60, true}));
    // Recovery wins over the time: long after `until` it still holds.
    EXPECT_EQ(check(fake, now + 1e6).verdict, BackoffVerdict::RecoveryRequired);
    EXPECT_EQ(check_capture_backoff(fake.context(), true, scope, "session-1", now).verdict, BackoffVerdict::Clear);

    struct Case {
        const char* agent_record;
        BackoffVerdict expected;
    };
    // A count of 3 also counts when written as the string "3" or as 3.9. A string until is
    // ignored, and a record that is not an object counts as none.
    const Case cases[] = {
        {R"({"count": 3, "until": 0})", BackoffVerdict::RecoveryRequired},
        {R"({"count": "3", "until": 0})", BackoffVerdict::RecoveryRequired},
        {R"({"count": 3.9})", BackoffVerdict::RecoveryRequired},
        {R"({"count": 2, "until": 0})", BackoffVerdict::Clear},
        {R"({"count": 2, "until": "9999999999"})", BackoffVerdict::Clear},
        {R"([3])", BackoffVerdict::Clear},
    };
    for (const Case& c : cases) {
        FakeContext one;
        store(one, "extractor_failures.json", json_object_from_entries({{agent_key, test_json(c.agent_record)}}));
        EXPECT_EQ(check(one).verdict, c.expected) << c.agent_record;
    }
}

TEST(CaptureBackoff, WaitsTheCeilingOfTheLatestTime) {
    struct Case {
        JsonValue session_until;
        JsonValue agent_until;
        CaptureBackoff expected;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // The wait in minutes is the ceiling of the later until minus now, over sixty: 90 s gives 2,
    // 60 s gives 1 and 0.5 s gives 1. An until at or before now, or one that is not a number or is
    // NaN, gives no wait. Both files are read, so 1800 s sets 30 minutes whichever record holds
    // it.
    const Case cases[] = {
        {JsonValue(now + 90), JsonValue(), {BackoffVerdict::Wait, 2}},
        {JsonValue(now + 60), JsonValue(), {BackoffVerdict::Wait, 1}},
        {JsonValue(now + 0.5), JsonValue(), {BackoffVerdict::Wait, 1}},
        {JsonValue(now), JsonValue(), {}},
        {JsonValue(now - 1), JsonValue(), {}},
        {JsonValue(now + 600), JsonValue(now + 1800), {BackoffVerdict::Wait, 30}},
        {JsonValue(now + 1800), JsonValue(now + 600), {BackoffVerdict::Wait, 30}},
        {JsonValue(true), JsonValue(), {}},
        {JsonValue("9999999999"), JsonValue(), {}},
        // An `until` no clock reaches holds at the largest wait.
        {JsonValue(infinity), JsonValue(), {BackoffVerdict::Wait, most}},
        {JsonValue(1e300), JsonValue(), {BackoffVerdict::Wait, most}},
        {JsonValue(std::nan("")), JsonValue(), {}},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        if (!c.session_until.is_null()) {
            store(fake, "failures.json",
                  json_object_from_entries({{session_key, JsonValue(json_object_from_entries(
                                                              {{"count", JsonValue(1)}, {"until", c.session_until}}))}}));
        }
        if (!c.agent_until.is_null()) {
            store(fake, "extractor_failures.json",
                  json_object_from_entries({{agent_key, JsonValue(json_object_from_entries(
                                                            {{"count", JsonValue(1)}, {"until", c.agent_until}}))}}));
        }
        EXPECT_EQ(check(fake), c.expected) << json_dumps_compact(c.session_until);
    }
}

TEST(CaptureBackoff, RecordsUnderTheServiceAliasesCount) {
    // The public origin has three aliases, and the first is the key form that writes use.
    const std::vector<std::string> aliases = server_origin_aliases(QV_PUBLIC_APP_ORIGIN);
    ASSERT_EQ(aliases.size(), 3u);
    FakeContext fake;
    // An old record kept under the bare apex origin is found when asked by
    // the app origin, and a new failure moves it to the primary key.
    store(fake, "failures.json",
          json_object_from_entries({{aliases[1] + "|claude_code|session-1",
                                     test_json(R"({"first_turn": 4, "count": 1, "until": 1700000600.25})")}}));
    // The stored until lies 600 s after now, which gives ten minutes.
    EXPECT_EQ(check_capture_backoff(fake.context(), false, aliases[0], "session-1", now),
              (CaptureBackoff{BackoffVerdict::Wait, 10}));
    ASSERT_TRUE(write_failure_record(fake.context(), "timeout", "claude_code", aliases[0], "session-1", 4, now)
                    .has_value());
    const JsonObject stored = test_json(file_text(fake, "failures.json")).as_object();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.entry_at(0).key, aliases[0] + "|claude_code|session-1");
    // first_turn 4 matches, so the moved record counts on from 1 to 2 instead of starting over.
    EXPECT_EQ(json_as_int(json_object_get(stored.entry_at(0).value.as_object(), "count")), 2);

    ASSERT_TRUE(clear_capture_failures(fake.context(), false, aliases[0], "session-1").has_value());
    EXPECT_EQ(file_text(fake, "failures.json"), "{}");
}

TEST(ClearCaptureFailures, RemovesTheRecordsAndTheAgentIssuesOnly) {
    FakeContext fake;
    record(fake, "timeout", 3);
    record(fake, "not_logged_in", 3);
    record(fake, "timeout", 5, "session-2");
    const JsonValue issue = test_json(R"({"agent": "claude_code", "reason": "not_logged_in"})");
    store(fake, "capture_context_issues.json",
          json_object_from_entries({
              {scope + "|claude_code|session-1", test_json(R"({"reason": "cli_missing"})")},
              {scope + "|claude_code|session-2", test_json(R"({"reason": "timeout"})")},
              {scope + "|claude_code|session-3", issue},
              {scope + "|codex|session-3", issue},
              {"https://other.example|credential:x|claude_code|session-3", issue},
          }));
    // Clearing session-1 drops its failures.json record and the whole agent record, and the
    // session-2 record stays. Among the issues, this scope's claude_code entry for session-1 and
    // its not_logged_in entry for session-3 go. The session-2 timeout entry, the codex entry and
    // the other origin's entry stay.
    ASSERT_TRUE(clear_capture_failures(fake.context(), false, scope, "session-1").has_value());
    EXPECT_EQ(file_text(fake, "failures.json"),
              keyed(scope + "|claude_code|session-2",
                    R"({"first_turn": 5, "count": 1, "error": "timeout", "until": 1700000300.25})"));
    EXPECT_EQ(file_text(fake, "extractor_failures.json"), "{}");
    const JsonObject issues = test_json(file_text(fake, "capture_context_issues.json")).as_object();
    std::vector<std::string> kept;
    for (const JsonEntry& entry : issues) kept.push_back(entry.key);
    EXPECT_EQ(kept, (std::vector<std::string>{scope + "|claude_code|session-2", scope + "|codex|session-3",
                                              "https://other.example|credential:x|claude_code|session-3"}));
    EXPECT_EQ(check(fake), CaptureBackoff{});

    // Nothing to clear: the failure files are not created, the issues file is.
    FakeContext clean;
    ASSERT_TRUE(clear_capture_failures(clean.context(), false, scope, "session-1").has_value());
    EXPECT_EQ(file_text(clean, "failures.json"), "(none)");
    EXPECT_EQ(file_text(clean, "capture_context_issues.json"), "{}");
}

TEST(CaptureBackoff, LockFailuresAreErrorsAndWriteNothing) {
    FakeContext fake;
    // A JSON file written at the locks state path makes locking fail. Both calls then return the
    // lock error, and failures.json stays absent.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("locks"), JsonValue(1)).has_value());
    auto written = write_failure_record(fake.context(), "timeout", "claude_code", scope, "session-1", 1, now);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), (CommandError{CommandErrorKind::Error, "Could not safely lock local state."}));
    EXPECT_EQ(file_text(fake, "failures.json"), "(none)");
    auto cleared = clear_capture_failures(fake.context(), false, scope, "session-1");
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error().message, "Could not safely lock local state.");
}

TEST(ExtractorFailureKind, KeepsTheFiveRecordedKinds) {
    // The five recorded names come back unchanged. Matching is case-sensitive, and empty, unknown
    // or absent kinds give nullopt.
    for (const char* kind : {"timeout", "cli_error", "cli_missing", "not_logged_in", "invalid_output"}) {
        EXPECT_EQ(extractor_failure_kind(std::string(kind)), kind);
    }
    for (const char* kind : {"paused", "", "Timeout"}) EXPECT_EQ(extractor_failure_kind(std::string(kind)), std::nullopt);
    EXPECT_EQ(extractor_failure_kind(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quorvanel
