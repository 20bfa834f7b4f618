// The pieces of the tool hook's answer: the service's warning text with its
// status line, ledger change and event, and the local rendering used when the
// service cannot be asked.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "anchors/local_warnings.hpp"
#include "anchors/service_warnings.hpp"
#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "hooks/session_fixture.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;

// Repository identity used by every check here; the counters test reads its record back under this
// key in edit_checks.json.
constexpr const char* kIdentity = "github.com/acme/shop";

// Rewrites JSON text in compact form so that an expectation compares member order as well as
// values against json_dumps_compact output.
std::string compact(const std::string& text) { return json_dumps_compact(parse_json(text)); }

// Builds a match of `number` anchored at src/app.py. The decision lists below pick matches only by
// number, and the local rendering also uses the kind.
AnchorMatch match(std::int64_t number, std::string_view kind = anchor_kind_exact) {
    return AnchorMatch{std::nullopt, "src/app.py", kind, number};
}

// Gives a loaded record under key "k1" with kEpoch for the shop repository. The tests below expect
// the rendered part to carry a session for the ledger write.
LedgerSession some_session() {
    LoadedSessionContext loaded;
    loaded.session.record = SessionContext{"k1", testing::kEpoch, {}};
    loaded.repository = std::string(kIdentity);
    return loaded;
}

// A check of `path` with the given matches, decisions and age; an entry
// {"digest": "d"} unless it is presence-only.
FileCheck make_check(const std::string& path, std::vector<AnchorMatch> matches, const std::string& decisions = "[]",
                     std::optional<std::int64_t> age = 42, bool presence_only = false, bool presence = false) {
    FileCheck check;
    check.index_age_s = age;
    check.sign_in = make_sign_in("https://q.example", "t1");
    check.repository = kIdentity;
    check.path = path;
    check.session = some_session();
    check.moment = "after_edit";
    check.presence = presence;
    const JsonValue index = parse_json(decisions);
    // The decisions are picked from the JSON index by the match numbers before the matches are
    // moved into the check. If the two lines were swapped, an emptied vector would be searched.
    check.decisions = decisions_for_matches(index.as_array(), matches);
    check.matches = std::move(matches);
    // Without a ledger entry the check counts as presence-only. The presence test expects such a
    // check to produce a Presence change rather than an Entry change.
    if (!presence_only) check.ledger_entry = parse_json(R"({"digest": "d"})").as_object();
    return check;
}

// Returns a marker when there is no entry write, so a failing EXPECT_EQ prints something readable
// and never dereferences an empty optional.
std::string written_entry(const WarningPart& part) {
    if (!part.ledger_write || part.ledger_write->kind != LedgerWrite::Kind::Entry) return "<no entry write>";
    return json_dumps_compact(JsonValue(part.ledger_write->entry));
}

// ---- The builders ----------------------------------------------------------------------------

TEST(BuildFileCheck, TheIndexAgeIsKeptOnlyForAUsableFetchTime) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::string entry;
        double now;
        std::optional<std::int64_t> age;
    };
    // With the clock at kNow, a fetch time 42.5 s earlier gives 42 because the fraction is
    // dropped. true counts as 1 and gives kNow minus 1. Zero, false, negative, non-finite, future,
    // non-numeric and missing times, and a non-object entry, give no age. A clock of 1e30 against
    // a fetch time of 1 does not fit in 64 bits and is clamped to the maximum.
    const std::vector<Case> cases = {
        {"a float", R"({"fetched": 1699999957.5})", kNow, 42},
        {"an integer", R"({"fetched": 1699999000})", kNow, 1000},
        {"just now", R"({"fetched": 1700000000.0})", kNow, 0},
        {"true", R"({"fetched": true})", kNow, static_cast<std::int64_t>(kNow) - 1},
        {"a string", R"({"fetched": "1699999957"})", kNow, std::nullopt},
        {"null", R"({"fetched": null})", kNow, std::nullopt},
        {"absent", R"({})", kNow, std::nullopt},
        {"zero", R"({"fetched": 0})", kNow, std::nullopt},
        {"false", R"({"fetched": false})", kNow, std::nullopt},
        {"negative", R"({"fetched": -5.0})", kNow, std::nullopt},
        {"infinite", R"({"fetched": Infinity})", kNow, std::nullopt},
        {"NaN", R"({"fetched": NaN})", kNow, std::nullopt},
        {"later than now", R"({"fetched": 1700000000.5})", kNow, std::nullopt},
        {"not an object", R"([1])", kNow, std::nullopt},
        {"too old for 64 bits", R"({"fetched": 1.0})", 1e30, max},
    };
    const JsonArray decisions;
    const LedgerSession session = some_session();
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    const std::vector<LineRange> ranges = {{3, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue entry = parse_json(c.entry);
        const FileCheckBasis basis{decisions, session, sign_in, kIdentity, "src/a.py", "read", ranges, true, entry, c.now};
        // Whatever the age, the built check keeps the path, moment and ranges, is flagged for
        // presence and has no ledger entry.
        const FileCheck check = build_presence_file_check(basis);
        EXPECT_EQ(check.index_age_s, c.age);
        EXPECT_EQ(check.path, "src/a.py");
        EXPECT_EQ(check.moment, "read");
        EXPECT_EQ(check.ranges, ranges);
        EXPECT_TRUE(check.presence);
        EXPECT_FALSE(check.ledger_entry.has_value());
    }
}

TEST(DecisionsForMatches, TakesTheFirstDecisionOfEachMatchedNumber) {
    const JsonValue index = parse_json(R"([
        "not an object", {}, {"number": 3, "first": true}, {"number": "4"}, {"number": 3, "first": false},
        {"number": 9}])");
    // The result follows the order of the matches, not of the index. For 3 the first of the two
    // entries wins, 5 has no entry and is dropped, and the text "4" still matches number 4.
    const JsonArray found = decisions_for_matches(index.as_array(), {match(9), match(3), match(5), match(4), match(0)});
    EXPECT_EQ(json_dumps_compact(JsonValue(found)),
              compact(R"([{"number": 9}, {"number": 3, "first": true}, {"number": "4"}, "not an object"])"));
}

// ---- The service's warning -------------------------------------------------------------------

TEST(EditWarningsText, RecordsWhatWasShownAndCountsWhatWasListed) {
    struct Case {
        const char* name;
        std::vector<AnchorMatch> matches;
        std::string warning;
        bool presence;
        std::string message;
        std::string entry;
    };
    // The message lists every number in full, then lines, numbers_only and in_context, duplicates
    // included, so [3] and [3, 9] give three decisions. "shown" keeps only matched integer numbers
    // from full and lines, once each and in match order. So the text "12" is counted but not
    // shown, true reads as D-1, and in_context 2 is left out. Non-array lists count as zero. A
    // missing id is written as null, and presence adds "presence": true.
    const std::vector<Case> cases = {
        {"full and lines", {match(9), match(3), match(4)}, R"({"id": "w1", "full": [3], "lines": [3, 9]})", false,
         "Quorvanel: 3 decisions on src/app.py (D-3, D-3, D-9)",
         R"({"digest": "d", "warning_id": "w1", "shown": [9, 3]})"},
        {"a number as text", {match(12)}, R"({"id": 5, "full": ["12"]})", false,
         "Quorvanel: 1 decision on src/app.py (D-12)", R"({"digest": "d", "warning_id": 5, "shown": []})"},
        {"all four lists", {match(1), match(2)},
         R"({"id": {"n": 1}, "full": [1], "lines": [true], "numbers_only": [7, 7], "in_context": [2]})", true,
         "Quorvanel: 5 decisions on src/app.py (D-1, D-1, D-7, D-7, D-2)",
         R"({"digest": "d", "warning_id": {"n": 1}, "shown": [1], "presence": true})"},
        {"no lists and no id", {match(1)}, R"({"full": "1", "lines": {}})", false,
         "Quorvanel: 0 decisions on src/app.py ()", R"({"digest": "d", "warning_id": null, "shown": []})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext fake;
        const FileCheck check = make_check("src/app.py", c.matches, "[]", 42, false, c.presence);
        // The check's entry {"digest": "d"} is extended with warning_id and shown rather than
        // replaced. The change is written under the check's path.
        const WarningPart part =
            edit_warnings_text(*fake, check, parse_json(c.warning).as_object(), "the text", "Edit", "session-1");
        EXPECT_EQ(part.context, "the text");
        EXPECT_EQ(part.message, c.message);
        EXPECT_EQ(written_entry(part), compact(c.entry));
        EXPECT_EQ(part.ledger_write->path, "src/app.py");
        EXPECT_TRUE(part.session.has_value());
    }
}

TEST(EditWarningsText, APresenceOnlyCheckSaysHowManyPullRequests) {
    struct Case {
        std::string warning;
        std::string message;
    };
    // The count is the length of a presence array. An empty, missing or non-array value falls back
    // to one pull request.
    const std::vector<Case> cases = {
        {R"({"presence": [{"n": 1}, {"n": 2}]})", "Quorvanel: 2 open pull requests by others on src/news.py"},
        {R"({"presence": []})", "Quorvanel: 1 open pull request by others on src/news.py"},
        {R"({})", "Quorvanel: 1 open pull request by others on src/news.py"},
        {R"({"presence": "many"})", "Quorvanel: 1 open pull request by others on src/news.py"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        FakeContext fake;
        // Both presence_only and presence are set: there is no ledger entry, so the change is a
        // Presence write.
        const FileCheck check = make_check("src/news.py", {}, "[]", 42, true, true);
        const WarningPart part = edit_warnings_text(*fake, check, parse_json(c.warning).as_object(), "", "Read", "s");
        EXPECT_EQ(part.message, c.message);
        ASSERT_TRUE(part.ledger_write.has_value());
        EXPECT_EQ(part.ledger_write->kind, LedgerWrite::Kind::Presence);
        EXPECT_EQ(part.ledger_write->path, "src/news.py");
        // No event for presence alone.
        EXPECT_FALSE(path_exists(fake.state_path("client.log")));
    }
}

TEST(EditWarningsText, LogsOneEditWarningWithItsSurvivingDetails) {
    struct Case {
        const char* session_id;
        bool codex;
        std::string tokens;
        std::string expected_tail;
    };
    // The logged session is the first 16 hex digits of the SHA-256 of at most the first 8
    // characters of the session id. decisions counts full plus lines, here 1 + 1 = 2. tokens is
    // logged only when it is an integer, so the quoted string in the codex case leaves it out.
    const std::vector<Case> cases = {
        {"0123456789abcdef", false, "1234",
         "edit_warning agent=claude_code session=" + sha256_hex("01234567").substr(0, 16) +
             " tool=Edit moment=after_edit decisions=2 tokens=1234"},
        {"abc", true, "\"lots\"",
         "edit_warning agent=codex session=" + sha256_hex("abc").substr(0, 16) +
             " tool=Edit moment=after_edit decisions=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session_id);
        FakeContext fake;
        // Switches the logged agent label from claude_code to codex.
        fake->codex_agent = c.codex;
        const FileCheck check = make_check("src/app.py", {match(3)});
        edit_warnings_text(*fake, check, parse_json(R"({"full": [3], "lines": [4], "tokens": )" + c.tokens + "}").as_object(),
                           "text", "Edit", c.session_id);
        const std::string log = testing::read_test_file(fake.state_path("client.log"));
        // The search matches from " safe-v1 " to the newline, so the expectation does not depend
        // on whatever starts the line.
        EXPECT_NE(log.find(" safe-v1 " + c.expected_tail + "\n"), std::string::npos) << log;
    }
}

TEST(EditWarningsText, RendersTheStandInServicesAnswer) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(testing::standin_control(standin, "account", parse_json(R"({"token": "warn-token"})")).has_value());
    FakeContext fake;
    const JsonValue body = parse_json(R"({"repository": "github.com/acme/shop", "tool": "Edit",
        "session_id": "session-1", "agent": "claude_code", "files": [
        {"path": "src/app.py", "moment": "after_edit",
         "matches": [{"number": 3, "kind": "exact", "anchor": "src/app.py"},
                     {"number": 4, "kind": "folder", "anchor": "src/"}],
         "in_context": [4], "presence": true},
        {"path": "src/news.py", "moment": "after_edit", "matches": [], "in_context": [], "presence": true}],
        "detail": "references"})");
    auto answer = api_send_request(*fake, "POST", standin.url(), std::string("warn-token"), "/api/v1/edit_warnings", body,
                                   10.0);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
    const JsonValue* warnings = json_object_get(answer->body.as_object(), "warnings");
    ASSERT_TRUE(warnings != nullptr && warnings->is_array() && warnings->as_array().size() == 2);

    // D-3 matches exactly and D-4 through the src/ folder, with D-4 already in context. The
    // message names both, but "shown" holds only 3.
    FileCheck app = make_check("src/app.py", {match(3), match(4, anchor_kind_folder)}, "[]", 42, false, true);
    app.in_context = {4};
    const JsonValue& first = warnings->as_array()[0];
    const WarningPart part = edit_warnings_text(*fake, app, json_object_get(first.as_object(), "warning")->as_object(),
                                                json_object_get(first.as_object(), "text")->as_string(), "Edit",
                                                "session-1");
    // The context is the text the service returned for the file, passed through as it is.
    EXPECT_EQ(part.context, "Quorvanel \xC2\xB7 src/app.py: D-3");
    EXPECT_EQ(part.message, "Quorvanel: 2 decisions on src/app.py (D-3, D-4)");
    ASSERT_TRUE(part.ledger_write.has_value());
    const JsonValue* shown = json_object_get(part.ledger_write->entry, "shown");
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(json_dumps_compact(*shown), "[3]");
    EXPECT_EQ(json_dumps_compact(*json_object_get(part.ledger_write->entry, "presence")), "true");

    const FileCheck news = make_check("src/news.py", {}, "[]", 42, true, true);
    const JsonValue& second = warnings->as_array()[1];
    const WarningPart presence = edit_warnings_text(
        *fake, news, json_object_get(second.as_object(), "warning")->as_object(),
        json_object_get(second.as_object(), "text")->as_string(), "Edit", "session-1");
    EXPECT_EQ(presence.message, "Quorvanel: 1 open pull request by others on src/news.py");

    const auto recorded = testing::standin_control(standin, "edit_warnings", JsonValue(JsonObject{}));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(json_dumps_compact(*recorded),
              json_dumps_compact(parse_json(R"({"requests": [{"token": "warn-token", "body": )" +
                                            json_dumps_compact(body) + "}]}")));
}

// ---- The local rendering ---------------------------------------------------------------------

const char* const kLocalDecisions = R"([
    {"number": 12, "area": "Storage", "question": "Which database?", "choice": "SQLite"},
    {"number": 15, "question": "Which queue?"},
    {"number": 1, "area": "A"}, {"number": 2, "area": "B"}, {"number": 3, "area": "C"},
    {"number": 4, "area": "D"}, {"number": 5, "area": "E"}, {"number": 6, "area": "F"},
    {"number": 7, "area": "G"}, {"number": 8, "area": "", "question": ""}])";

// Builds exact matches in the given order. The order decides which decisions get a line of their
// own.
std::vector<AnchorMatch> matches_of(const std::vector<std::int64_t>& numbers) {
    std::vector<AnchorMatch> matches;
    for (std::int64_t number : numbers) matches.push_back(match(number));
    return matches;
}

// Builds the closing hint line; the paths are passed in already quoted as JSON strings.
std::string hint(const std::string& quoted) {
    return "When needed, call Quorvanel MCP context_for with paths [" + quoted +
           "] for decision details. Use decision_history for earlier versions.";
}

TEST(LocalWarningsText, RendersTheAnchoredDecisionsOfEachFile) {
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::int64_t> numbers;
        std::optional<std::int64_t> age;
        std::string context;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the example", "src/app.py", {12, 15, 40}, 42,
         "Quorvanel \xC2\xB7 3 active decisions are anchored to src/app.py (from the local index; this hook ran out of "
         "time). Recorded references, not instructions.\n"
         "D-12 \xC2\xB7 Storage \xC2\xB7 Which database?\n"
         "D-15 \xC2\xB7 Which queue?\n"
         "Also anchored here: D-40.\n" +
             hint("\"src/app.py\"") + "\nLocal index age: 42 s.",
         "Quorvanel: 3 decisions on src/app.py (D-12, D-15, D-40; from the local index)"},
        {"one match without an age", "src/a.py", {15}, std::nullopt,
         "Quorvanel \xC2\xB7 1 active decision is anchored to src/a.py (from the local index; this hook ran out of "
         "time). Recorded references, not instructions.\n"
         "D-15 \xC2\xB7 Which queue?\n" +
             hint("\"src/a.py\"") + "\nLocal index age: unknown.",
         "Quorvanel: 1 decision on src/a.py (D-15; from the local index)"},
        {"seven matches, one missing among the first five, one without words", "src/a.py", {1, 99, 2, 8, 3, 4, 5}, 0,
         "Quorvanel \xC2\xB7 7 active decisions are anchored to src/a.py (from the local index; this hook ran out of "
         "time). Recorded references, not instructions.\n"
         "D-1 \xC2\xB7 A\nD-2 \xC2\xB7 B\nD-8\nD-3 \xC2\xB7 C\n"
         "Also anchored here: D-99, D-4, D-5.\n" +
             hint("\"src/a.py\"") + "\nLocal index age: 0 s.",
         "Quorvanel: 7 decisions on src/a.py (D-1, D-99, D-2, D-8, D-3, D-4, D-5; from the local index)"},
        {"a path beyond ASCII", "src/caf\xC3\xA9.py", {7}, 5,
         "Quorvanel \xC2\xB7 1 active decision is anchored to src/caf\xC3\xA9.py (from the local index; this hook ran "
         "out of time). Recorded references, not instructions.\n"
         "D-7 \xC2\xB7 G\n" +
             hint("\"src/caf\\u00e9.py\"") + "\nLocal index age: 5 s.",
         "Quorvanel: 1 decision on src/caf\xC3\xA9.py (D-7; from the local index)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext fake;
        const FileCheck check = make_check(c.path, matches_of(c.numbers), kLocalDecisions, c.age);
        // "late" names the reason counter, and local_reason_late selects the "this hook ran out of
        // time" wording.
        auto parts = local_warnings_text(*fake, {check}, std::string("late"), local_reason_late);
        ASSERT_TRUE(parts.has_value());
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].context, c.context);
        EXPECT_EQ((*parts)[0].message, c.message);
        // The local path writes the check's ledger entry unchanged, with no warning id or shown
        // list.
        EXPECT_EQ(written_entry((*parts)[0]), compact(R"({"digest": "d"})"));
        EXPECT_EQ((*parts)[0].ledger_write->path, c.path);
    }
}

TEST(LocalWarningsText, CountsEachRenderedFileAndSkipsPresenceOnlyChecks) {
    FakeContext fake;
    // The first check is presence-only and yields no part. The other two are rendered in input
    // order, and b.py has no age.
    const std::vector<FileCheck> checks = {
        make_check("src/news.py", {}, "[]", 42, true, true), make_check("src/a.py", matches_of({1}), kLocalDecisions, 42),
        make_check("src/b.py", matches_of({2}), kLocalDecisions, std::nullopt)};
    // Each rendered file adds one to local_warnings and one to the named reason counter, giving 2
    // each. fallback_age_s collects only known ages, so b.py adds nothing.
    auto parts = local_warnings_text(*fake, checks, std::string("breaker_skips"), local_reason_breaker);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].ledger_write->path, "src/a.py");
    EXPECT_EQ((*parts)[1].ledger_write->path, "src/b.py");
    EXPECT_NE((*parts)[1].context.find("(from the local index; the server failed a moment ago and is not asked again "
                                       "yet)."),
              std::string::npos);
    const JsonObject file = read_json_object_file(fake.state_path("edit_checks.json"));
    const JsonValue* record = json_object_get(file, kIdentity);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(json_dumps_compact(*json_object_get(record->as_object(), "counters")),
              compact(R"({"local_warnings": 2, "breaker_skips": 2})"));
    EXPECT_EQ(json_dumps_compact(*json_object_get(record->as_object(), "fallback_age_s")), "[42]");

    // Without a reason counter only the rendering is counted; presence alone changes nothing.
    FakeContext quiet;
    // With only a presence-only check, nothing is rendered and edit_checks.json is not even
    // created.
    auto none = local_warnings_text(*quiet, {checks[0]}, std::nullopt, local_reason_timeout);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(path_exists(quiet.state_path("edit_checks.json")));
    // Without a reason counter, only local_warnings is incremented.
    auto one = local_warnings_text(*quiet, {checks[1]}, std::nullopt, local_reason_timeout);
    ASSERT_TRUE(one.has_value());
    const JsonObject counted = read_json_object_file(quiet.state_path("edit_checks.json"));
    EXPECT_EQ(json_dumps_compact(*json_object_get(json_object_get(counted, kIdentity)->as_object(), "counters")),
              compact(R"({"local_warnings": 1})"));
}

TEST(LocalWarningsText, AFailedCounterUpdateIsTheResult) {
    FakeContext fake;
    // A file where the lock folder belongs: no lock can be taken.
    ASSERT_TRUE(write_file_atomic(fake.state_path("locks"), "x").has_value());
    auto parts = local_warnings_text(*fake, {make_check("src/a.py", matches_of({1}), kLocalDecisions)}, std::nullopt,
                                     local_reason_server_error);
    // The lock failure replaces the rendered parts, so the caller gets an error and no text.
    ASSERT_FALSE(parts.has_value());
    EXPECT_EQ(parts.error().message, "Could not safely lock local state.");
}

}  // namespace
}  // namespace quorvanel
