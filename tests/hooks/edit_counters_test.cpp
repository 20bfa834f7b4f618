/*
 * Tests the per-repository counters kept in edit_checks.json, the edit breaker kept in
 * edit_breaker.json, and the hold-back after a failed anchors refresh. update_edit_check_counters
 * applies a list of deltas to one repository's record under a state lock: adds to named counters,
 * appends to lists capped at 500 values, and merges integers into "broad". Damaged files or
 * records are read as empty or left alone. The breaker counts failures in a row, and the third one
 * opens it for 60 seconds. A final test runs two child processes and the parent at once against
 * one state folder to show that no update is lost.
 */
#include "hooks/edit_counters.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_in_another_process.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// The wall-clock time used as "now" in these tests.
constexpr double kNow = 1'700'000'000.0;
constexpr const char* kRepository = "github.com/acme/shop";
// The seven members of a new record. "{version}" is replaced by with_version before comparing.
constexpr const char* kNewRecord =
    R"({"counters": {}, "fetch_ms": [], "cited": [], "reedited": [], "broad": [], "client_version": "{version}", "agent": "claude_code"})";

// The text with "{version}" standing for this build's version.
std::string with_version(std::string text) {
    // 9 is the length of "{version}". Each search starts again from the beginning, after the
    // previous match has been replaced.
    for (auto at = text.find("{version}"); at != std::string::npos; at = text.find("{version}")) {
        text.replace(at, 9, client_version);
    }
    return text;
}

// Expected texts are parsed and dumped again, so comparisons do not depend on spacing or on number
// formatting such as 1700000000 against 1700000000.0.
std::string compact(const std::string& text) { return json_dumps_compact(test_json(with_version(text))); }

std::string stored_text(FakeContext& fake, const std::string& name) {
    auto value = read_json_file(fake.state_path(name));
    return value ? json_dumps_compact(*value) : std::string("<none>");
}

void write_state_text(FakeContext& fake, const std::string& name, const std::string& text) {
    // with_version is applied so that a stored record can claim to come from this build.
    ASSERT_TRUE(write_file_atomic(fake.state_path(name), with_version(text)).has_value());
}

// A list of the numbers from..to-1 as JSON text.
std::string number_list(int from, int to) {
    std::string text = "[";
    // For example, number_list(0, 3) gives "[0, 1, 2]".
    for (int i = from; i < to; ++i) text += (i == from ? "" : ", ") + std::to_string(i);
    return text + "]";
}

TEST(UpdateEditCheckCounters, AppliesEachKindOfDeltaToTheRepositoryRecord) {
    using D = CounterDelta;
    // A record with one counter and one fetch time already stored, used as the "before" state of
    // several cases.
    const std::string filled = R"({"counters": {"reads_checked": 2}, "fetch_ms": [10], "cited": [], "reedited": [], )"
                               R"("broad": [], "client_version": "{version}", "agent": "claude_code"})";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the whole file; none: no file
        bool codex = false;
        std::vector<CounterDelta> deltas;
        std::string after;  // the whole file
    };
    // The cases show these rules. A record made of only refresh_failed is rebuilt and keeps that
    // member at its end. A counter stored as a numeric string counts as its number ("7" + 1 = 8),
    // while a non-numeric string counts as 0. An existing record is not filled with missing lists,
    // but a missing or foreign version or agent becomes null. Lists keep their 500 newest values.
    // A merge keeps the integers of "broad", counting true as 1, and drops strings and fractions,
    // giving a sorted list without duplicates. A record or file of the wrong type is left alone or
    // read as empty.
    const std::vector<Case> cases = {
        {"an empty list creates the record of seven members", std::nullopt, false, {},
         R"({"github.com/acme/shop": )" + std::string(kNewRecord) + "}"},
        {"a record for codex", std::nullopt, true, {D::add("edits_checked", 1)},
         R"({"github.com/acme/shop": {"counters": {"edits_checked": 1}, "fetch_ms": [], "cited": [], "reedited": [], )"
         R"("broad": [], "client_version": "{version}", "agent": "codex"}})"},
        {"a record holding only a failed refresh's time is made new and keeps it",
         std::string(R"({"github.com/acme/shop": {"refresh_failed": 5.5}})"), true, {D::add("edits_checked", 1)},
         R"({"github.com/acme/shop": {"counters": {"edits_checked": 1}, "fetch_ms": [], "cited": [], "reedited": [], )"
         R"("broad": [], "client_version": "{version}", "agent": "codex", "refresh_failed": 5.5}})"},
        {"two adds of one name count both", std::nullopt, false,
         {D::add("edits_checked", 1), D::add("bash_checked", 1), D::add("edits_checked", 1)},
         R"({"github.com/acme/shop": {"counters": {"edits_checked": 2, "bash_checked": 1}, "fetch_ms": [], "cited": [], )"
         R"("reedited": [], "broad": [], "client_version": "{version}", "agent": "claude_code"}})"},
        {"other records are left as they are", R"({"a.example/x/y": "damaged", "b.example/x/y": {"counters": 3}})", false,
         {D::add("errors", 1)},
         R"({"a.example/x/y": "damaged", "b.example/x/y": {"counters": 3}, "github.com/acme/shop": {"counters": {"errors": 1}, )"
         R"("fetch_ms": [], "cited": [], "reedited": [], "broad": [], "client_version": "{version}", "agent": "claude_code"}})"},
        {"a numeric text counts as its number",
         R"({"github.com/acme/shop": {"counters": {"repeats": "7", "late": " 2 ", "x": "seven"}}})", false,
         {D::add("repeats", 1), D::add("late", 1), D::add("x", 1)},
         R"({"github.com/acme/shop": {"counters": {"repeats": 8, "late": 3, "x": 1}, "client_version": null, "agent": null}})"},
        {"counters a string: adds are dropped, appends taken",
         R"({"github.com/acme/shop": {"counters": "many", "client_version": "{version}", "agent": "claude_code"}})", false,
         {D::add("errors", 1), D::append("fetch_ms", JsonValue(12)), D::append("reedited", JsonValue("w-1"))},
         R"({"github.com/acme/shop": {"counters": "many", "client_version": "{version}", "agent": "claude_code", )"
         R"("fetch_ms": [12], "reedited": ["w-1"]}})"},
        {"a record without counters gets them at its end",
         R"({"github.com/acme/shop": {"fetch_ms": [1], "client_version": "{version}", "agent": "claude_code"}})", false,
         {D::add("timeouts", 1)},
         R"({"github.com/acme/shop": {"fetch_ms": [1], "client_version": "{version}", "agent": "claude_code", "counters": {"timeouts": 1}}})"},
        {"fallback ages join the end of the record", "{\"github.com/acme/shop\": " + filled + "}", false,
         {D::add("local_warnings", 1), D::append("fallback_age_s", JsonValue(42)), D::add("late", 1)},
         R"({"github.com/acme/shop": {"counters": {"reads_checked": 2, "local_warnings": 1, "late": 1}, "fetch_ms": [10], )"
         R"("cited": [], "reedited": [], "broad": [], "client_version": "{version}", "agent": "claude_code", "fallback_age_s": [42]}})"},
        {"an append to a member that is not a list starts a new list",
         R"({"github.com/acme/shop": {"cited": {"w": 1}, "client_version": "{version}", "agent": "claude_code"}})", false,
         {D::append("cited", JsonValue())},
         R"({"github.com/acme/shop": {"cited": [null], "client_version": "{version}", "agent": "claude_code"}})"},
        {"the 501st value drops the oldest",
         "{\"github.com/acme/shop\": {\"fetch_ms\": " + number_list(0, 500) +
             R"(, "client_version": "{version}", "agent": "claude_code"}})",
         false, {D::append("fetch_ms", JsonValue(500))},
         "{\"github.com/acme/shop\": {\"fetch_ms\": " + number_list(1, 501) +
             R"(, "client_version": "{version}", "agent": "claude_code"}})"},
        {"a list already too long keeps its 500 newest",
         "{\"github.com/acme/shop\": {\"cited\": " + number_list(0, 510) +
             R"(, "client_version": "{version}", "agent": "claude_code"}})",
         false, {D::append("cited", JsonValue(510))},
         "{\"github.com/acme/shop\": {\"cited\": " + number_list(11, 511) +
             R"(, "client_version": "{version}", "agent": "claude_code"}})"},
        {"merge unites the integers and booleans of broad",
         R"({"github.com/acme/shop": {"broad": [3, true, "x", 2.5], "client_version": "{version}", "agent": "claude_code"}})",
         false, {D::merge({5, 3})},
         R"({"github.com/acme/shop": {"broad": [1, 3, 5], "client_version": "{version}", "agent": "claude_code"}})"},
        {"merge into a broad that is not a list",
         R"({"github.com/acme/shop": {"broad": "all", "client_version": "{version}", "agent": "claude_code"}})", false,
         {D::merge({9, 2, 9})},
         R"({"github.com/acme/shop": {"broad": [2, 9], "client_version": "{version}", "agent": "claude_code"}})"},
        {"another agent's record keeps its counts and loses its agent", "{\"github.com/acme/shop\": " + filled + "}", true,
         {D::add("reads_checked", 1)},
         R"({"github.com/acme/shop": {"counters": {"reads_checked": 3}, "fetch_ms": [10], "cited": [], "reedited": [], )"
         R"("broad": [], "client_version": "{version}", "agent": null}})"},
        {"another version's record loses its version; null stays null",
         R"({"github.com/acme/shop": {"counters": {}, "client_version": "0.13.2", "agent": null}})", false, {},
         R"({"github.com/acme/shop": {"counters": {}, "client_version": null, "agent": null}})"},
        {"a record that is a string takes nothing and stays",
         R"({"github.com/acme/shop": "7", "b.example/x/y": {"counters": {"errors": 1}}})", false,
         {D::add("errors", 1), D::append("fetch_ms", JsonValue(1)), D::merge({1})},
         R"({"github.com/acme/shop": "7", "b.example/x/y": {"counters": {"errors": 1}}})"},
        {"a file that is an array counts as empty", std::string("[1, 2]"), false, {},
         R"({"github.com/acme/shop": )" + std::string(kNewRecord) + "}"},
        {"invalid JSON counts as empty", std::string("{\"github.com/acme/shop\": "), false, {},
         R"({"github.com/acme/shop": )" + std::string(kNewRecord) + "}"},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        // The codex flag chooses between "codex" and "claude_code" as the agent written to a new
        // record.
        fake->codex_agent = c.codex;
        if (c.before) write_state_text(fake, "edit_checks.json", *c.before);
        auto result = update_edit_check_counters(*fake, kRepository, c.deltas);
        // Every case here must succeed, since a damaged file is read as empty rather than reported
        // as an error.
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        EXPECT_EQ(stored_text(fake, "edit_checks.json"), compact(c.after)) << c.name;
    }
}

TEST(UpdateEditCheckCounters, AddsStopAtTheSixtyFourBitLimits) {
    struct Case {
        const char* stored;
        std::int64_t amount;
        const char* after;
    };
    // Adds saturate at the 64-bit limits rather than wrapping: 9223372036854775800 + 100 stays at
    // the maximum, and −1 below the minimum stays at the minimum. An integer text beyond 64 bits
    // reads as 0, while 1e300 saturates to the maximum.
    const std::vector<Case> cases = {
        {R"("9223372036854775807")", 1, "9223372036854775807"},
        {"9223372036854775807", 1, "9223372036854775807"},
        {"9223372036854775800", 100, "9223372036854775807"},
        // A stored count beyond 64 bits reads as 0.
        {"92233720368547758070", 1, "1"},
        {"-9223372036854775808", -1, "-9223372036854775808"},
        {"9223372036854775807", -7, "9223372036854775800"},
        {"1e300", 1, "9223372036854775807"},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        write_state_text(fake, "edit_checks.json",
                         std::string(R"({"github.com/acme/shop": {"counters": {"n": )") + c.stored + "}}}");
        ASSERT_TRUE(update_edit_check_counters(*fake, kRepository, {CounterDelta::add("n", c.amount)}).has_value()) << c.stored;
        const JsonValue file = test_json(testing::read_test_file(fake.state_path("edit_checks.json")));
        // The record is read through if_object because the test expects it to still be an object
        // after the add.
        const JsonValue* counters = json_object_get(*json_object_get(file.as_object(), kRepository)->if_object(), "counters");
        EXPECT_EQ(json_dumps_compact(*json_object_get(counters->as_object(), "n")), c.after) << c.stored;
    }
}

TEST(UpdateEditCheckCounters, LockAndWriteFailuresAreReturnedAndTheFileKept) {
    {
        FakeContext fake;
        write_state_text(fake, "edit_checks.json", R"({"github.com/acme/shop": {"counters": {"errors": 4}}})");
        // A plain file where the lock is expected makes locking fail.
        ASSERT_TRUE(write_file_atomic(fake.state_path("locks"), "x").has_value());
        auto result = update_edit_check_counters(*fake, kRepository, {CounterDelta::add("errors", 1)});
        ASSERT_FALSE(result.has_value());
        // Both functions report a lock failure with the same message, and the stored counters are
        // unchanged.
        EXPECT_EQ(result.error().message, "Could not safely lock local state.");
        EXPECT_EQ(stored_text(fake, "edit_checks.json"), compact(R"({"github.com/acme/shop": {"counters": {"errors": 4}}})"));
        auto breaker = update_edit_breaker(*fake, BreakerOutcome::Failure);
        ASSERT_FALSE(breaker.has_value());
        EXPECT_EQ(breaker.error().message, "Could not safely lock local state.");
    }
    {
        FakeContext fake;
        // Directories with the state files' names make the atomic writes fail after the lock has
        // been taken.
        std::filesystem::create_directories(fake.state_path("edit_checks.json/inside"));
        std::filesystem::create_directories(fake.state_path("edit_breaker.json/inside"));
        auto result = update_edit_check_counters(*fake, kRepository, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "Could not safely write local state.");
        auto breaker = update_edit_breaker(*fake, BreakerOutcome::Failure);
        ASSERT_FALSE(breaker.has_value());
        EXPECT_EQ(breaker.error().message, "Could not safely write local state.");
        // A success that finds the breaker closed has nothing to write.
        EXPECT_TRUE(update_edit_breaker(*fake, BreakerOutcome::Success).has_value());
    }
}

// ---- The breaker ------------------------------------------------------------------------------

struct BreakerHarness {
    FakeContext fake;
    double now = kNow;
    // The steady clock is real, while the wall clock reads the field now, so a test moves time
    // just by setting now.
    ServiceClock clock{[] { return SteadyClock::now(); }, [this] { return now; }};

    // Asserts success, so a test fails as soon as any update cannot be written.
    void update(BreakerOutcome outcome) { ASSERT_TRUE(update_edit_breaker(*fake, outcome, clock).has_value()); }
    std::string stored() { return stored_text(fake, "edit_breaker.json"); }
};

TEST(EditBreaker, TheThirdFailureInARowOpensItForSixtySeconds) {
    BreakerHarness h;
    EXPECT_FALSE(edit_breaker_open(*h.fake, kNow));
    h.update(BreakerOutcome::Failure);
    // Failures below three are stored only as a count, with no "until".
    EXPECT_EQ(h.stored(), R"({"failures": 1})");
    h.update(BreakerOutcome::Failure);
    EXPECT_EQ(h.stored(), R"({"failures": 2})");
    EXPECT_FALSE(edit_breaker_open(*h.fake, kNow));

    h.now = kNow + 0.5;
    h.update(BreakerOutcome::Failure);
    // On the third failure the count resets to 0 and until becomes now + 60: 1700000000.5 + 60 =
    // 1700000060.5.
    EXPECT_EQ(h.stored(), R"({"failures": 0, "until": 1700000060.5})");
    EXPECT_TRUE(edit_breaker_open(*h.fake, kNow + 0.5));
    EXPECT_TRUE(edit_breaker_open(*h.fake, kNow + 60.0));
    // The breaker is open while now is before until, up to and including 60 s ahead. At until
    // itself it is closed again.
    EXPECT_FALSE(edit_breaker_open(*h.fake, kNow + 60.5));
    EXPECT_FALSE(edit_breaker_open(*h.fake, kNow + 3600.0));

    // After the opening a failure counts from one again.
    h.now = kNow + 61.0;
    h.update(BreakerOutcome::Failure);
    // A failure after the window counts from 1 again and keeps the expired until as it was.
    EXPECT_EQ(h.stored(), R"({"failures": 1, "until": 1700000060.5})");
    h.update(BreakerOutcome::Success);
    // A success empties the whole state.
    EXPECT_EQ(h.stored(), "{}");
}

TEST(EditBreaker, UpdatesFromStoredStates) {
    struct Case {
        const char* name;
        const char* before;
        BreakerOutcome outcome;
        const char* after;
    };
    // A stored count is read as a number even from a string or from true, which counts as 1. Any
    // count of two or more opens the breaker on the next failure, the 64-bit maximum included
    // without overflow. A file that is not an object, or is not valid JSON, starts from no
    // failures.
    const std::vector<Case> cases = {
        {"a success empties an open breaker", R"({"failures": 0, "until": 1700000030.0})", BreakerOutcome::Success, "{}"},
        {"a success drops unknown members", R"({"failures": 2, "note": "x"})", BreakerOutcome::Success, "{}"},
        {"failures \"2\" and a failure open it", R"({"failures": "2"})", BreakerOutcome::Failure,
         R"({"failures": 0, "until": 1700000060.0})"},
        {"failures true counts as one", R"({"failures": true})", BreakerOutcome::Failure, R"({"failures": 2})"},
        {"failures beyond two opens at once", R"({"failures": 7, "until": 5})", BreakerOutcome::Failure,
         R"({"failures": 0, "until": 1700000060.0})"},
        {"failures at the limit does not overflow", R"({"failures": 9223372036854775807})", BreakerOutcome::Failure,
         R"({"failures": 0, "until": 1700000060.0})"},
        {"a damaged file counts as empty", R"([1, 2, 3])", BreakerOutcome::Failure, R"({"failures": 1})"},
        {"invalid JSON counts as empty", R"({"failures": )", BreakerOutcome::Failure, R"({"failures": 1})"},
    };
    for (const Case& c : cases) {
        BreakerHarness h;
        write_state_text(h.fake, "edit_breaker.json", c.before);
        h.update(c.outcome);
        EXPECT_EQ(h.stored(), compact(c.after)) << c.name;
    }

    // A clock before 1970 opens it until 60.0.
    BreakerHarness h;
    // A time before zero is treated as zero, so until is 0 + 60 = 60.0 rather than −5 + 60 = 55.
    h.now = -5.0;
    write_state_text(h.fake, "edit_breaker.json", R"({"failures": 2})");
    h.update(BreakerOutcome::Failure);
    EXPECT_EQ(h.stored(), R"({"failures": 0, "until": 60.0})");
}

TEST(EditBreaker, ReadsUntilAsAFloatAndNeverTrustsMoreThanSixtySecondsAhead) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool open;
    };
    // Open means until is later than now by at most 60 s. A later until is read as the mark of a
    // clock that was set back and is ignored. Until is read from a number or from a numeric string
    // with spaces; booleans, integers beyond 64 bits, NaN, Infinity, arrays and invalid JSON all
    // read as closed.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false},
        {"empty object", std::string("{}"), false},
        {"30 s ahead", std::string(R"({"until": 1700000030.0})"), true},
        {"exactly now", std::string(R"({"until": 1700000000})"), false},
        {"past", std::string(R"({"until": 1699999999.5})"), false},
        {"exactly 60 s ahead", std::string(R"({"until": 1700000060})"), true},
        {"60.5 s ahead: a clock set back", std::string(R"({"until": 1700000060.5})"), false},
        {"years ahead", std::string(R"({"until": 1900000000.0})"), false},
        {"a float text with spaces", std::string(R"({"until": " 1700000030.5 "})"), true},
        {"an unreadable text", std::string(R"({"until": "soon"})"), false},
        {"true", std::string(R"({"until": true})"), false},
        {"an integer beyond 64 bits", std::string(R"({"until": 100000000000000000000000})"), false},
        {"NaN", std::string(R"({"until": NaN})"), false},
        {"Infinity", std::string(R"({"until": Infinity})"), false},
        {"an array", std::string(R"([1700000030.0])"), false},
        {"invalid JSON", std::string(R"({"until": 17)"), false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        if (c.file) write_state_text(fake, "edit_breaker.json", *c.file);
        EXPECT_EQ(edit_breaker_open(*fake, kNow), c.open) << c.name;
    }
}

TEST(AnchorsRefresh, AFailureHoldsTheRepositoryBackForAMinuteAndASuccessForgetsIt) {
    struct Case {
        const char* name;
        const char* file;  // none: no file
        bool held;
    };
    // A repository is held back while refresh_failed lies less than 60 s from now in either
    // direction: 59.5 s ago and 30 s ahead hold it back, but exactly 60 s ago or 60 s ahead do
    // not. Unreadable values and non-object records never hold it back.
    const std::vector<Case> cases = {
        {"no file", nullptr, false},
        {"no record", R"({"github.com/acme/other": {"refresh_failed": 1700000000}})", false},
        {"a record without a failure", R"({"github.com/acme/shop": {"counters": {}}})", false},
        {"failed now", R"({"github.com/acme/shop": {"refresh_failed": 1700000000}})", true},
        {"59.5 s ago", R"({"github.com/acme/shop": {"refresh_failed": 1699999940.5}})", true},
        {"60 s ago", R"({"github.com/acme/shop": {"refresh_failed": 1699999940}})", false},
        {"30 s ahead", R"({"github.com/acme/shop": {"refresh_failed": 1700000030}})", true},
        {"60 s ahead: a clock set back", R"({"github.com/acme/shop": {"refresh_failed": 1700000060}})", false},
        {"a float text", R"({"github.com/acme/shop": {"refresh_failed": " 1700000000.5 "}})", true},
        {"an unreadable text", R"({"github.com/acme/shop": {"refresh_failed": "soon"}})", false},
        {"NaN", R"({"github.com/acme/shop": {"refresh_failed": NaN}})", false},
        {"a record that is not an object", R"({"github.com/acme/shop": [1700000000]})", false},
        {"invalid JSON", R"({"github.com/acme/shop": {"refresh_failed": 17)", false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        if (c.file != nullptr) write_state_text(fake, "edit_checks.json", c.file);
        EXPECT_EQ(anchors_refresh_held_back(*fake, kRepository, kNow), c.held) << c.name;
    }

    FakeContext fake;
    write_state_text(fake, "edit_checks.json", R"({"github.com/acme/shop": {"counters": {"a": 1}}})");
    // Noting a time writes refresh_failed into the existing record and keeps its counters.
    ASSERT_TRUE(note_anchors_refresh(*fake, kRepository, kNow).has_value());
    EXPECT_EQ(stored_text(fake, "edit_checks.json"),
              compact(R"({"github.com/acme/shop": {"counters": {"a": 1}, "refresh_failed": 1700000000.0}})"));
    // A repository without a record gets one that holds only the failure time.
    ASSERT_TRUE(note_anchors_refresh(*fake, "github.com/acme/new", kNow + 1.0).has_value());
    EXPECT_TRUE(anchors_refresh_held_back(*fake, "github.com/acme/new", kNow + 1.0));
    ASSERT_TRUE(note_anchors_refresh(*fake, kRepository, std::nullopt).has_value());
    ASSERT_TRUE(note_anchors_refresh(*fake, "github.com/acme/new", std::nullopt).has_value());
    // Noting no time removes refresh_failed. A record that held nothing else, such as acme/new,
    // disappears with it.
    EXPECT_EQ(stored_text(fake, "edit_checks.json"), compact(R"({"github.com/acme/shop": {"counters": {"a": 1}}})"));

    // Nothing to forget writes nothing, not even a missing file.
    FakeContext empty;
    ASSERT_TRUE(note_anchors_refresh(*empty, kRepository, std::nullopt).has_value());
    // Forgetting when there is nothing to forget does not create the file.
    EXPECT_EQ(stored_text(empty, "edit_checks.json"), "<none>");
}

// ---- Several processes counting at once -------------------------------------------------------

constexpr const char* kChildFolder = "QV_COUNTERS_CHILD_FOLDER";
// 25 updates in each of three processes stays below the 500-value list cap, so every appended
// value must survive.
constexpr int kUpdatesPerProcess = 25;

// Each update adds 1 and 2 and appends and merges first_value + i. With first values 0, 1000 and
// 2000, every process's values are distinct from the others'.
void count_many(SystemContext& context, int first_value) {
    for (int i = 0; i < kUpdatesPerProcess; ++i) {
        auto result = update_edit_check_counters(
            context, kRepository,
            {CounterDelta::add("edits_checked", 1), CounterDelta::add("repeats", 2),
             CounterDelta::append("fetch_ms", JsonValue(first_value + i)), CounterDelta::merge({first_value + i})});
        ASSERT_TRUE(result.has_value()) << result.error().message;
    }
}

// Each child is told its own folder below the shared one; the folder's name
// is the child's number.
TEST(EditCheckCountersBetweenProcessesChild, CountsItsShare) {
    // The child reads its own folder from the variable and skips when it is run directly, without
    // a parent.
    auto own = testing::get_process_env(kChildFolder);
    if (!own) GTEST_SKIP() << "runs only as a child of EditCheckCountersBetweenProcesses";
    const std::string folder = path_dirname(*own);
    SystemContext context;
    // Points the child's state at the shared folder, so that it updates the same edit_checks.json
    // that the parent reads.
    env_set(context, "QUORVANEL_STATE", folder + "/state/cursors.json");
    // The ready file tells the parent this child is running, and the child then waits for "go" so
    // that all three processes count at the same time.
    testing::write_test_file(*own + "-ready", "yes");
    ASSERT_TRUE(testing::wait_for_file(folder + "/go"));
    // The folder's basename is the child's number, 1 or 2, giving first values 1000 and 2000.
    count_many(context, 1000 * std::stoi(path_basename(*own)));
}

TEST(EditCheckCountersBetweenProcesses, ExactTotalsAndEveryAppendedValue) {
    FakeContext fake;
    const std::string folder = normalize_path(fake.root());
    const std::string filter = "EditCheckCountersBetweenProcessesChild.CountsItsShare";
    // The second child starts once the first has read its variable, which
    // both set in this process's environment.
    testing::ChildTest first(filter, kChildFolder, folder + "/1");
    bool ready = testing::wait_for_file(folder + "/1-ready");
    testing::ChildTest second(filter, kChildFolder, folder + "/2");
    // Both children must have signalled ready. The second wait runs even if the first one failed.
    ready = testing::wait_for_file(folder + "/2-ready") && ready;
    testing::write_test_file(folder + "/go", "yes");
    // The parent counts only once both children are ready, and the children are always finished
    // before the ready check fails the test.
    if (ready) count_many(*fake, 0);
    for (testing::ChildTest* child : {&first, &second}) {
        auto result = child->finish();
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->exit_code, 0) << result->standard_output;
    }
    ASSERT_TRUE(ready) << "a child process did not start";

    const JsonValue file = test_json(testing::read_test_file(fake.state_path("edit_checks.json")));
    const JsonObject& record = json_object_get(file.as_object(), kRepository)->as_object();
    const JsonObject& counters = json_object_get(record, "counters")->as_object();
    // Exact totals, 3 × 25 = 75 and 6 × 25 = 150, show that no concurrent update overwrote
    // another's.
    EXPECT_EQ(json_as_int(json_object_get(counters, "edits_checked")), 3 * kUpdatesPerProcess);
    EXPECT_EQ(json_as_int(json_object_get(counters, "repeats")), 6 * kUpdatesPerProcess);
    const JsonArray& fetch_ms = json_object_get(record, "fetch_ms")->as_array();
    std::set<std::int64_t> appended;
    for (const JsonValue& value : fetch_ms) appended.insert(json_as_int(value));
    EXPECT_EQ(fetch_ms.size(), static_cast<std::size_t>(3 * kUpdatesPerProcess));
    // The set's size equals the list's, so all 75 appended values are present and none is doubled.
    EXPECT_EQ(appended.size(), static_cast<std::size_t>(3 * kUpdatesPerProcess));
    // The merge of the 75 distinct values kept each one in "broad".
    EXPECT_EQ(json_object_get(record, "broad")->as_array().size(), static_cast<std::size_t>(3 * kUpdatesPerProcess));
}

}  // namespace
}  // namespace quorvanel
