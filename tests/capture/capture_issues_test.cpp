/*
 * Tests how update_capture_context_issue keeps one issue entry per scope, agent and session in the
 * capture_context_issues.json state file. The helpers read that file back as compact JSON.
 * mark_notified edits the stored "notified" field directly, which stands in for the issue having
 * been shown, and the next update then decides whether it survives. Each test or case builds its
 * own FakeContext, so no state file carries over between them.
 */
#include "capture/capture_issues.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/state_files.hpp"
#include "capture/capture_backoff.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

const std::string scope = "https://app.example|credential:abc";
// Entry keys join scope, agent and session with "|". SessionsAndScopesHoldSeparateIssues checks
// this shape for a second scope.
const std::string key = scope + "|claude_code|session-1";

// Yields "(none)" when the file is absent or unreadable, so a failed expectation still prints
// readable text.
std::string issues_text(FakeContext& fake) {
    auto value = read_json_file(fake.state_path("capture_context_issues.json"));
    return value ? json_dumps_compact(*value) : "(none)";
}

// ASSERT_TRUE inside a void helper returns only from the helper, so the calling test keeps running
// after a failed update.
void set_issue(FakeContext& fake, std::optional<std::string_view> reason, std::string_view session = "session-1",
               std::string_view scope_key = scope) {
    ASSERT_TRUE(update_capture_context_issue(fake.context(), scope_key, "claude_code", session, reason).has_value());
}

// Yields "(none)" when the file is not an object or has no entry under issue_key.
std::string issue_of(FakeContext& fake, const std::string& issue_key = key) {
    const JsonValue issues = test_json(issues_text(fake));
    const JsonValue* issue = issues.is_object() ? json_object_get(issues.as_object(), issue_key) : nullptr;
    return issue ? json_dumps_compact(*issue) : "(none)";
}

// Needs an existing entry under key, so set_issue must run first. The whole file is then rewritten
// with the edited entry.
void mark_notified(FakeContext& fake, const JsonValue& notified) {
    JsonValue issues = test_json(issues_text(fake));
    json_object_insert(json_object_get_mut(issues.as_object(), key)->as_object(), "notified", notified);
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("capture_context_issues.json"), issues).has_value());
}

TEST(CaptureContextIssue, ClearingWritesTheFileEvenWithoutAnIssue) {
    FakeContext fake;
    set_issue(fake, std::nullopt);
    // Clearing with nothing stored still writes an empty object instead of leaving the file
    // absent.
    EXPECT_EQ(issues_text(fake), "{}");
    // A damaged file counts as empty and is replaced.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("capture_context_issues.json"), JsonValue(JsonArray{}))
                    .has_value());
    set_issue(fake, "timeout");
    EXPECT_EQ(issue_of(fake), R"({"agent": "claude_code", "session": "session-1", "reason": "timeout",)"
                              R"( "manual_required": false, "notified": false})");
    set_issue(fake, std::nullopt);
    EXPECT_EQ(issues_text(fake), "{}");
}

TEST(CaptureContextIssue, AShownIssueStaysShownUntilItChanges) {
    struct Case {
        const char* notified;
        const char* next_reason;
        bool stays_shown;
    };
    // The numbers 1 and 1.0 count as shown, but the string "true" does not. A new reason always
    // drops the shown state, even when it was true.
    const Case cases[] = {
        {"true", "timeout", true},
        {"1", "timeout", true},
        {"1.0", "timeout", true},
        {"\"true\"", "timeout", false},
        {"false", "timeout", false},
        {"true", "cli_error", false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        set_issue(fake, "timeout");
        mark_notified(fake, test_json(c.notified));
        set_issue(fake, std::string_view(c.next_reason));
        const JsonValue issue = test_json(issue_of(fake));
        EXPECT_EQ(json_object_get(issue.as_object(), "notified")->as_bool(), c.stays_shown)
            << c.notified << " " << c.next_reason;
        // The reason is replaced whether or not the shown state is kept.
        EXPECT_EQ(json_object_get(issue.as_object(), "reason")->as_string(), c.next_reason);
    }
}

TEST(CaptureContextIssue, TheThirdAgentFailureMakesTheIssueManualAndUnshown) {
    FakeContext fake;
    // Two earlier failure records leave the issue automatic, and a repeated reason keeps its shown
    // state.
    for (int failure = 1; failure <= 2; ++failure) {
        ASSERT_TRUE(write_failure_record(fake.context(), "not_logged_in", "claude_code", scope, "session-1", 1, 0.0)
                        .has_value());
    }
    set_issue(fake, "not_logged_in");
    mark_notified(fake, JsonValue(true));
    set_issue(fake, "not_logged_in");
    EXPECT_EQ(issue_of(fake), R"({"agent": "claude_code", "session": "session-1", "reason": "not_logged_in",)"
                              R"( "manual_required": false, "notified": true})");

    ASSERT_TRUE(write_failure_record(fake.context(), "not_logged_in", "claude_code", scope, "session-1", 1, 0.0)
                    .has_value());
    // With the third record the same reason flips manual_required to true and resets notified to
    // false.
    set_issue(fake, "not_logged_in");
    EXPECT_EQ(issue_of(fake), R"({"agent": "claude_code", "session": "session-1", "reason": "not_logged_in",)"
                              R"( "manual_required": true, "notified": false})");
    // Only the agent's own program failures need a manual capture.
    set_issue(fake, "invalid_output");
    // Switching to invalid_output turns manual_required back to false despite three recorded
    // failures.
    EXPECT_EQ(json_dumps_compact(*json_object_get(test_json(issue_of(fake)).as_object(), "manual_required")), "false");
}

TEST(CaptureContextIssue, SessionsAndScopesHoldSeparateIssues) {
    FakeContext fake;
    set_issue(fake, "timeout");
    set_issue(fake, "extraction_paused", "session-2");
    set_issue(fake, "invalid_saved_coverage", "session-1", "https://other.example|credential:x");
    // Clearing session-2 removes only its entry. The two remaining entries keep the order in which
    // they were first set.
    set_issue(fake, std::nullopt, "session-2");
    const JsonObject issues = test_json(issues_text(fake)).as_object();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues.entry_at(0).key, key);
    EXPECT_EQ(issues.entry_at(1).key, "https://other.example|credential:x|claude_code|session-1");
}

}  // namespace
}  // namespace quorvanel
