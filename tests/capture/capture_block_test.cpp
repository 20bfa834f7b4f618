/*
 * Tests how select_capture_block picks the next span of transcript turns to extract, and when it
 * stops instead. Each case builds a synthetic transcript with transcript_of and may save a capture
 * cursor for the session. choose then queues one settings answer on a FakeContext and calls
 * select_capture_block, collecting the lines it prints. A chosen CaptureBlock is checked for its
 * start, turns, boundary, context and branch. A CaptureBlockStop is checked for its status, its
 * single printed line, the issue recorded in the state directory and the client log. Further tests
 * cover settings answers that become errors and the wait-idle hold-back driven by the transcript
 * file's modification time.
 */
#include "capture/capture_block.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_transcript_platform.hpp"
#include "base/crypto.hpp"
#include "base/state_files.hpp"
#include "capture/extraction_input.hpp"
#include "delivery/capture_cursor.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// The same scope goes to write_capture_cursor and select_capture_block, and it prefixes the key of
// the issue entry seeded later, so cursor, issues and selection all refer to one session record.
const std::string scope = "https://app.example|credential:abc";

// `count` turns; turn n renders to chars(n) characters (at least its header).
Transcript transcript_of(std::uint64_t count, std::size_t (*chars)(std::uint64_t), std::string path = "") {
    // Every turn shares one agent and session id, so a cursor saved by set_cursor for "session-1"
    // applies to these turns.
    Transcript transcript;
    transcript.agent = "claude_code";
    transcript.session_id = "session-1";
    transcript.path = std::move(path);
    for (std::uint64_t n = 1; n <= count; ++n) {
        TranscriptTurn turn;
        turn.number = n;
        char time[32];
        // Turn n is stamped n minutes after midnight, with hours from n / 60 and minutes from n %
        // 60: turn 7 becomes 00:07:00Z and turn 130 becomes 02:10:00Z. The boundary cases rely on
        // this mapping from clock time to turn number.
        std::snprintf(time, sizeof time, "2025-05-07T%02d:%02d:00Z", static_cast<int>(n / 60), static_cast<int>(n % 60));
        turn.timestamp = time;
        // The minute keeps the first 16 characters, date through minutes, and the next line swaps
        // the 'T' at index 10 for a space.
        turn.minute = std::string(time).substr(0, 16);
        turn.minute[10] = ' ';
        turn.branch = "main";
        turn.messages.push_back({MessageRole::User, ""});
        // The header size is measured while the text is empty, so the padding added next makes the
        // whole rendered turn come to chars(n) characters.
        const std::size_t header = render_turn_text(turn).size();
        // When chars(n) is no larger than the header the text stays empty, so the turn renders to
        // just its header.
        turn.messages.back().text = std::string(chars(n) > header ? chars(n) - header : 0, 'x');
        transcript.turns.push_back(std::move(turn));
    }
    return transcript;
}

// At 60 characters a turn is small enough that only the turn count, the boundary or the cursor
// limits a block.
std::size_t short_turn(std::uint64_t) { return 60; }
// 1,000-character turns make the character limit on context easy to see: 20 of them make 20,000
// characters.
std::size_t kilo_turn(std::uint64_t) { return 1000; }
// The 90,000-character first turn is over the block's character limit, so the cases expect it to
// make a block by itself.
std::size_t huge_first_turn(std::uint64_t n) { return n == 1 ? 90'000 : 60; }

// The selection result together with every line select_capture_block passed to its output
// callback, in order.
struct Choice {
    Expected<CaptureBlockChoice, CommandError> result;
    std::vector<std::string> lines;
};

// Each call queues exactly one settings response, so the test that counts requests expects one per
// selection. The base URL, token "t", scope and agent name are fixed, and `now` is the clock value
// the wait-idle check compares against.
Choice choose(FakeContext& fake, const Transcript& transcript, const std::string& settings,
              std::optional<std::string> repository = std::nullopt, CaptureOptions options = {}, double now = 0) {
    fake.add_response(200, test_json(settings));
    CaptureTarget target;
    // With no repository the target holds nothing, which the cases use to show that the capture
    // switch and boundary are ignored.
    target.repository = std::move(repository);
    std::vector<std::string> lines;
    auto result = select_capture_block(fake.context(), transcript, target, "https://app.example", "t", scope,
                                       "claude_code", options, [&](std::string_view line) { lines.emplace_back(line); },
                                       now);
    return {std::move(result), std::move(lines)};
}

// Always returns a readable block, even on an error or a stop: ADD_FAILURE records the failure
// without ending the test, and the function-static empty block stands in so callers can still read
// fields.
const CaptureBlock& block_of(const Choice& choice) {
    static const CaptureBlock none;
    if (!choice.result.has_value()) {
        ADD_FAILURE() << choice.result.error().message;
        return none;
    }
    const auto* block = std::get_if<CaptureBlock>(&*choice.result);
    // For a stop, the last printed line goes into the failure message to show why selection
    // stopped.
    if (block == nullptr) ADD_FAILURE() << "stopped: " << (choice.lines.empty() ? "" : choice.lines.back());
    return block != nullptr ? *block : none;
}

// Reports the reason of the first entry in capture_context_issues.json. A missing file, a
// non-object or an empty object all give "(none)", which is what the cases expect when nothing was
// recorded.
std::string issue_reason(FakeContext& fake) {
    auto issues = read_json_file(fake.state_path("capture_context_issues.json"));
    if (!issues || !issues->is_object() || issues->as_object().empty()) return "(none)";
    return json_object_get(issues->as_object().entry_at(0).value.as_object(), "reason")->as_string();
}

// ASSERT_TRUE inside a void helper only returns from the helper, so a failed cursor write is
// recorded but the calling test keeps running.
void set_cursor(FakeContext& fake, std::int64_t turn) {
    ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", turn).has_value());
}

TEST(SelectCaptureBlock, WhereTheBlockStartsEndsAndWhatItTakesAsContext) {
    struct Case {
        const char* name;
        std::uint64_t turns;
        std::size_t (*chars)(std::uint64_t);
        std::int64_t cursor;
        std::string settings;
        bool repository;
        std::uint64_t block_size;
        std::uint64_t start, first, last, boundary;
        std::vector<std::uint64_t> context;  // first and last context turn, or empty
        std::size_t context_count;
    };
    // Capture is on and no boundary is set; the cases append further fields to this prefix and
    // close the object themselves.
    const std::string open = R"({"target": {"captured": true, "capture_after": null})";
    // First case traced: the cursor is 10 but coverage runs through 14, so the block starts after
    // 14 and runs 15–40. The boundary 00:03:30 lands on turn 3 (00:03), and context takes the 11
    // turns 4–14 that follow the boundary. In the 130-turn case, context after the cursor at 120
    // is 91–120, thirty turns, while 45 kilo turns give 21–40, twenty turns of 1,000 characters.
    const Case cases[] = {
        {"coverage beyond the cursor, boundary behind it", 40, short_turn, 10,
         R"({"target": {"captured": true, "capture_after": "2025-05-07T00:03:30Z"}, "coverage": {"contract": 1, "through": 14}})",
         true, 120, 14, 15, 40, 3, {4, 14}, 11},
        {"cursor alone", 40, short_turn, 10, open + R"(, "last_captured_turn": 0})", true, 120, 10, 11, 40, 0, {1, 10},
         10},
        {"a service count ahead of the cursor", 40, short_turn, 2, open + R"(, "last_captured_turn": "7"})", true, 5, 7,
         8, 12, 0, {1, 7}, 7},
        {"boundary ahead of both", 40, short_turn, 2,
         R"({"target": {"captured": true, "capture_after": "2025-05-07T00:20:00Z"}, "coverage": {"contract": 1, "through": 0}})",
         true, 120, 20, 21, 40, 20, {}, 0},
        {"a first turn over the character limit goes alone", 5, huge_first_turn, 0, open + "}", false, 120, 0, 1, 1, 0,
         {}, 0},
        {"the turn after it starts the next block", 5, huge_first_turn, 1, open + "}", false, 120, 1, 2, 5, 0, {}, 0},
        {"130 turns: the first 120", 130, short_turn, 0, open + "}", false, 120, 0, 1, 120, 0, {}, 0},
        {"130 turns: the other 10", 130, short_turn, 120, open + "}", false, 120, 120, 121, 130, 0, {91, 120}, 30},
        {"block size 0 takes one turn", 10, short_turn, 3, open + "}", false, 0, 3, 4, 4, 0, {1, 3}, 3},
        {"20,000 characters of context", 45, kilo_turn, 40, open + "}", false, 120, 40, 41, 45, 0, {21, 40}, 20},
        {"context stops at the boundary", 45, kilo_turn, 40,
         R"({"target": {"captured": true, "capture_after": "2025-05-07T00:30:00Z"}})", true, 120, 40, 41, 45, 30,
         {31, 40}, 10},
        // A boundary with an offset from UTC names the same instant: 00:05:30Z
        // and 00:07:00Z, the latter exactly the time of turn 7.
        {"a boundary two hours ahead of UTC", 10, short_turn, 0,
         R"({"target": {"captured": true, "capture_after": "2025-05-07T02:05:30+02:00"}})", true, 120, 5, 6, 10, 5,
         {}, 0},
        {"a boundary five and a half hours behind UTC", 10, short_turn, 0,
         R"({"target": {"captured": true, "capture_after": "2025-05-06T18:37:00.000-05:30"}})", true, 120, 7, 8, 10,
         7, {}, 0},
        {"no repository: the switch and boundary do not apply", 10, short_turn, 0,
         R"({"target": {"captured": false, "capture_after": "2030-01-01T00:00:00Z"}})", false, 120, 0, 1, 10, 0, {}, 0},
        {"no repository: an answer that is no object covers nothing", 10, short_turn, 4, "[1, 2]", false, 120, 4, 5, 10,
         0, {1, 4}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext fake;
        // A cursor of 0 means none is saved, so selection relies only on the service's answer.
        if (c.cursor != 0) set_cursor(fake, c.cursor);
        CaptureOptions options;
        // A block size of 0 still yields one turn, as the case "block size 0 takes one turn"
        // expects (4 through 4).
        options.block_size = c.block_size;
        Choice choice = choose(fake, transcript_of(c.turns, c.chars), c.settings,
                               c.repository ? std::optional<std::string>("github.com/acme/widgets") : std::nullopt,
                               options);
        const CaptureBlock& block = block_of(choice);
        // An empty block means block_of has already reported the failure, so the field checks
        // would only add noise.
        if (block.turns.empty()) continue;
        EXPECT_EQ(block.start_turn, c.start);
        EXPECT_EQ(block.turns.front().number, c.first);
        EXPECT_EQ(block.turns.back().number, c.last);
        // The turns run contiguously from first to last, with no gaps.
        EXPECT_EQ(block.turns.size(), c.last - c.first + 1);
        EXPECT_EQ(block.boundary_turn, c.boundary);
        EXPECT_EQ(block.context.size(), c.context_count);
        // Only the two ends of the context are compared; context_count covers the turns between
        // them.
        if (!c.context.empty() && !block.context.empty()) {
            EXPECT_EQ(block.context.front().number, c.context[0]);
            EXPECT_EQ(block.context.back().number, c.context[1]);
        }
        // The branch comes from the turns' own branch ("main") and is set only when a repository
        // is known.
        EXPECT_EQ(block.branch, c.repository ? std::optional<std::string>("main") : std::nullopt);
        // Choosing a block prints nothing; only stops print lines.
        EXPECT_TRUE(choice.lines.empty());
        // The settings request names the repository and branch only when known.
        ASSERT_EQ(fake.requests().size(), 1u);
        // True exactly when the request path contains a repository query parameter.
        EXPECT_EQ(fake.requests()[0].path.find("repository=") != std::string::npos, c.repository);
    }
}

TEST(SelectCaptureBlock, StopsBeforeAnyExtraction) {
    // This line is shared by every kind of bad coverage answer: a negative, float, boolean or null
    // through, or another contract number.
    const std::string invalid_line =
        "Saved turn coverage is invalid or unsupported; no new extraction ran. Check quorvanel status.";
    const std::string unreadable_boundary_line =
        "The service's capture boundary is not a time Quorvanel can read; no new extraction ran. Check quorvanel "
        "status.";
    struct Case {
        const char* name;
        std::string settings;
        bool repository;
        std::int64_t cursor;
        bool dry_run;
        CaptureStatus status;
        std::string line;
        const char* issue;
    };
    // In a dry run the same stop and line come out but no issue is recorded, so issue_reason gives
    // "(none)". In "covered by the service", coverage through 12 passes both the cursor 3 and the
    // 10 turns present, and the line reports turn #12.
    const Case cases[] = {
        {"negative through", R"({"coverage": {"contract": 1, "through": -1}, "last_captured_turn": 9})", false, 0,
         false, CaptureStatus::Pending, invalid_line, "invalid_saved_coverage"},
        {"another contract", R"({"coverage": {"contract": 2, "through": 5}})", false, 0, false, CaptureStatus::Pending,
         invalid_line, "invalid_saved_coverage"},
        {"a boolean through", R"({"coverage": {"contract": 1, "through": true}})", false, 0, false,
         CaptureStatus::Pending, invalid_line, "invalid_saved_coverage"},
        {"a float through", R"({"coverage": {"contract": 1, "through": 5.0}})", false, 0, false,
         CaptureStatus::Pending, invalid_line, "invalid_saved_coverage"},
        {"null coverage", R"({"coverage": null, "last_captured_turn": 3})", false, 0, false, CaptureStatus::Pending,
         invalid_line, "invalid_saved_coverage"},
        {"null coverage in a dry run", R"({"coverage": null})", false, 0, true, CaptureStatus::Pending, invalid_line,
         "(none)"},
        {"capture off", R"({"target": {"captured": false}})", true, 0, false, CaptureStatus::Done,
         "Automatic capture is off or paused; nothing was extracted.", "(none)"},
        {"a boundary after every turn", R"({"target": {"captured": true, "capture_after": "2030-01-01T00:00:00Z"}})",
         true, 0, false, CaptureStatus::Done,
         "Session \xE2\x80\x9Csession-1\xE2\x80\x9D: nothing new after turn #10.", "(none)"},
        // A boundary that cannot be read covers nothing: the session stays
        // pending with its issue, to be tried again.
        {"a boundary that is no time", R"({"target": {"captured": true, "capture_after": "soon"}})", true, 0, false,
         CaptureStatus::Pending, unreadable_boundary_line, "invalid_capture_boundary"},
        {"a boundary with an offset out of range",
         R"({"target": {"captured": true, "capture_after": "2025-05-07T00:05:00+25:00"}})", true, 0, false,
         CaptureStatus::Pending, unreadable_boundary_line, "invalid_capture_boundary"},
        {"a boundary that is no time in a dry run", R"({"target": {"captured": true, "capture_after": "soon"}})", true,
         0, true, CaptureStatus::Pending, unreadable_boundary_line, "(none)"},
        {"covered by the service", R"({"coverage": {"contract": 1, "through": 12}})", false, 3, false,
         CaptureStatus::Done, "Session \xE2\x80\x9Csession-1\xE2\x80\x9D: nothing new after turn #12.", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext fake;
        // Only the last case saves a cursor (3), showing that service coverage wins over a lower
        // cursor.
        if (c.cursor != 0) set_cursor(fake, c.cursor);
        CaptureOptions options;
        options.dry_run = c.dry_run;
        Choice choice = choose(fake, transcript_of(10, short_turn), c.settings,
                               c.repository ? std::optional<std::string>("github.com/acme/widgets") : std::nullopt,
                               options);
        // A stop is a successful result holding CaptureBlockStop, not an error.
        ASSERT_TRUE(choice.result.has_value()) << choice.result.error().message;
        const auto* stopped = std::get_if<CaptureBlockStop>(&*choice.result);
        ASSERT_NE(stopped, nullptr);
        EXPECT_EQ(stopped->status, c.status);
        // Every stop prints exactly one line.
        EXPECT_EQ(choice.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(issue_reason(fake), c.issue);
        // The stop for an unreadable boundary is logged; the others are not.
        const bool unreadable = c.line == unreadable_boundary_line;
        // Only a stop for an unreadable boundary writes this skip event, with the agent, a hashed
        // session and the reason. Every other case expects the client log to stay empty.
        const std::vector<std::string> logged =
            unreadable ? std::vector<std::string>{"safe-v1 skip agent=claude_code session=" +
                                                  sha256_hex("session-").substr(0, 16) +
                                                  " reason=invalid_capture_boundary"}
                       : std::vector<std::string>{};
        EXPECT_EQ(testing::client_log_events(fake.state_dir()), logged);
    }

    // Nothing new clears an issue the session had.
    FakeContext fake;
    // An issue entry is seeded under the key scope|agent|session so there is something for the
    // next selection to clear.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("capture_context_issues.json"),
                                       JsonValue(json_object_from_entries(
                                           {{scope + "|claude_code|session-1", test_json(R"({"reason": "timeout"})")}})))
                    .has_value());
    // The cursor at 10 equals the last of the 10 turns, so there is nothing new to select.
    set_cursor(fake, 10);
    // With "{}" and no repository the settings answer is accepted and nothing is covered, so the
    // cursor alone decides.
    Choice choice = choose(fake, transcript_of(10, short_turn), "{}");
    EXPECT_EQ(issue_reason(fake), "(none)");
}

TEST(SelectCaptureBlock, AnswersThatCannotConfirmCaptureForARepositoryAreErrors) {
    // With a repository the answer has to hold a target object whose captured field is a boolean.
    // Each of these lacks that, including "{}", which is accepted when no repository is given.
    for (const char* settings : {"[]", "{}", R"({"target": []})", R"({"target": {"captured": 1}})",
                                 R"({"target": {"captured": null}})"}) {
        FakeContext fake;
        Choice choice = choose(fake, transcript_of(3, short_turn), settings, "github.com/acme/widgets");
        ASSERT_FALSE(choice.result.has_value()) << settings;
        EXPECT_EQ(choice.result.error(),
                  (CommandError{CommandErrorKind::ClientError,
                                "Quorvanel could not confirm automatic capture settings; nothing was extracted."}));
    }
    // A refused settings request ends the run with its own error.
    FakeContext fake;
    // A 401 response fails before any selection starts, and the error kind is NotSignedIn rather
    // than the generic ClientError.
    fake.add_response(401, test_json(R"({"message": "no"})"));
    CaptureTarget target;
    // The default target has no repository, so this shows the refusal comes from the request
    // status and not from settings validation.
    auto refused = select_capture_block(fake.context(), transcript_of(3, short_turn), target, "https://app.example", "t",
                                        scope, "claude_code", CaptureOptions{}, [](std::string_view) {}, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CommandErrorKind::NotSignedIn);
}

TEST(SelectCaptureBlock, WaitIdleHoldsBackOnlyAShortLastBlockOfAFreshFile) {
    FakeContext fake;
    const std::string path = fake.root() + "/session.jsonl";
    testing::write_test_file(path, "{}\n");
    // The file's real modification time is the reference; each case sets `now` to this plus an
    // age, so no real waiting is needed.
    const double written = transcript_platform::file_modified_seconds(path);
    ASSERT_GT(written, 0.0);
    // Shared prefix of the "active" line; the age in seconds and the rest of the text follow it.
    const std::string active_40 = "Session \xE2\x80\x9Csession-1\xE2\x80\x9D is active (last turn ";
    struct Case {
        const char* name;
        std::uint64_t turns;
        std::size_t (*chars)(std::uint64_t);
        std::uint64_t block_size;
        double age;
        std::optional<std::string> line;  // none: the block goes on
    };
    // The age shown is whole seconds rounded down (100.7 shows as 100). 599 s holds the block back
    // while 600 s lets it through, so ten minutes of idle is enough. Holding back applies only to
    // a short last block: a block filled to block_size or cut by the character limit goes on at
    // once.
    const Case cases[] = {
        {"written 100.7 s ago", 5, short_turn, 120, 100.7,
         active_40 + "100 s ago): turns #1\xE2\x80\x93#5 wait until it has been idle 10 min."},
        {"written 599 s ago", 5, short_turn, 120, 599.0,
         active_40 + "599 s ago): turns #1\xE2\x80\x93#5 wait until it has been idle 10 min."},
        {"written 600 s ago", 5, short_turn, 120, 600.0, std::nullopt},
        // A file time ahead of the clock waits too, but never shows a negative age.
        {"written 40 s in the future", 5, short_turn, 120, -40.0,
         active_40 + "0 s ago): turns #1\xE2\x80\x93#5 wait until it has been idle 10 min."},
        {"a full block", 5, short_turn, 5, 1.0, std::nullopt},
        {"a block cut by the character limit", 5, huge_first_turn, 120, 1.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case gives each selection its own single settings response; the
        // transcript file itself stays under the outer fake's root.
        FakeContext one;
        CaptureOptions options;
        options.wait_idle = true;
        options.block_size = c.block_size;
        Choice choice = choose(one, transcript_of(c.turns, c.chars, path), "{}", std::nullopt, options, written + c.age);
        ASSERT_TRUE(choice.result.has_value());
        if (c.line) {
            ASSERT_TRUE(std::holds_alternative<CaptureBlockStop>(*choice.result));
            // Being held back counts as done for this run (Done), not as pending.
            EXPECT_EQ(std::get<CaptureBlockStop>(*choice.result).status, CaptureStatus::Done);
            EXPECT_EQ(choice.lines, std::vector<std::string>{*c.line});
        } else {
            EXPECT_TRUE(std::holds_alternative<CaptureBlock>(*choice.result));
            EXPECT_TRUE(choice.lines.empty());
        }
    }
    // Without wait-idle the fresh file does not matter; an unreadable file
    // time lets the block go on.
    Choice plain = choose(fake, transcript_of(5, short_turn, path), "{}", std::nullopt, CaptureOptions{}, written);
    EXPECT_TRUE(std::holds_alternative<CaptureBlock>(*plain.result));
    CaptureOptions waiting;
    waiting.wait_idle = true;
    // The path points at a file that does not exist, so its time cannot be read and wait-idle does
    // not hold the block back.
    Choice missing = choose(fake, transcript_of(5, short_turn, fake.root() + "/gone.jsonl"), "{}", std::nullopt,
                            waiting, written);
    EXPECT_TRUE(std::holds_alternative<CaptureBlock>(*missing.result));
}

}  // namespace
}  // namespace quorvanel
