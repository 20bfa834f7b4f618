/*
 * Checks the client state kept in client.json in the fake context's state folder. It covers how a
 * Codex pause is read back as text at a given time, and how pause_codex, resume_codex and
 * update_client_state rewrite the file while other members keep their place. It also covers what a
 * pause logs, how lock and write failures become errors, and how state values are read as numbers.
 * Each case starts from a fresh FakeContext, so no state carries over.
 */
#include "base/client_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/locks.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An ASSERT failing here returns only from this helper; the calling test goes on.
void write_client_json(FakeContext& fake, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(fake.state_path("client.json"), text).has_value());
}

TEST(CodexPauseState, Table) {
    // A fixed now makes the hour counts exact: the remaining span is rounded up to whole hours, so
    // 1 second gives 1 h, 9000.5 seconds (2.5 h) gives 3 h and 7200 seconds gives exactly 2 h.
    const double now = 1'700'000'000.0;
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> state;
    };
    // A pause needs an object with a string reason. An until that is absent, null, a string, a
    // bool or Infinity means no end, while an until at or before now, -Infinity or NaN counts as
    // over and gives no pause.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"not json", std::nullopt},
        {"[\"codex_paused_reason\"]", std::nullopt},
        {"{}", std::nullopt},
        {R"({"codex_paused_reason": 5, "codex_paused_until": null})", std::nullopt},
        {R"({"codex_paused": true})", std::nullopt},
        {R"({"codex_paused_reason": "quota"})", "quota; until: quorvanel resume codex"},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": null})", "quota; until: quorvanel resume codex"},
        {R"({"codex_paused_reason": "q", "codex_paused_until": "1800000000"})", "q; until: quorvanel resume codex"},
        {R"({"codex_paused_reason": "q", "codex_paused_until": true})", "q; until: quorvanel resume codex"},
        {R"({"codex_paused_reason": "q", "codex_paused_until": Infinity})", "q; until: quorvanel resume codex"},
        {R"({"codex_paused_reason": "", "codex_paused_until": 1700000001})",
         "; resumes by itself in 1 h (or: quorvanel resume codex)"},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": 1700009000.5})",
         "quota; resumes by itself in 3 h (or: quorvanel resume codex)"},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": 1700007200})",
         "quota; resumes by itself in 2 h (or: quorvanel resume codex)"},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": 1700000000})", std::nullopt},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": 1699999999.9})", std::nullopt},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": -Infinity})", std::nullopt},
        {R"({"codex_paused_reason": "quota", "codex_paused_until": NaN})", std::nullopt},
        {R"({"codex_paused_reason": "q", "codex_paused_until": 99999999999999999999})",
         "q; resumes by itself in 27777777777305556 h (or: quorvanel resume codex)"},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        if (c.file) write_client_json(fake, *c.file);
        // Even the 20-digit until prints as a whole hour count: (1e20 - 1.7e9) / 3600 rounds up to
        // 27777777777305556.
        EXPECT_EQ(codex_pause_state_at(*fake, now), c.state) << c.file.value_or("<missing>");
    }
}

// The old reason is overwritten where it stood and the new until is appended after the existing
// members. The until is the wall-clock time plus 24 × 3600 = 86400 seconds, bracketed by clock
// readings taken around the call.
TEST(PauseCodex, SetsThePauseAndKeepsEverythingElse) {
    FakeContext fake;
    write_client_json(fake, R"({"first": 1, "codex_paused_reason": "old", "last": {"x": [true]}})");
    const double before = now_seconds();
    ASSERT_TRUE(pause_codex(*fake, 24.0, "quota").has_value());
    const double after = now_seconds();

    JsonObject state = read_json_object_file(fake.state_path("client.json"));
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state.entry_at(0).key, "first");
    EXPECT_EQ(state.entry_at(1).key, "codex_paused_reason");
    EXPECT_EQ(state.entry_at(2).key, "last");
    EXPECT_EQ(state.entry_at(3).key, "codex_paused_until");
    EXPECT_TRUE(json_values_equal(*json_object_get(state, "codex_paused_reason"), JsonValue("quota")));
    const JsonValue* until = json_object_get(state, "codex_paused_until");
    ASSERT_TRUE(until && until->is_float());
    EXPECT_GE(until->as_float(), before + 86400.0);
    EXPECT_LE(until->as_float(), after + 86400.0);
    // No codex_paused flag is added; only the reason and until members mark a pause.
    EXPECT_EQ(json_object_get(state, "codex_paused"), nullptr);

    auto text = codex_pause_state(*fake);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "quota; resumes by itself in 24 h (or: quorvanel resume codex)");

    std::string log = testing::read_test_file(fake.state_path("client.log"));
    // The log gets one line: a 20-character first field, the safe-v1 tag, the event, and its hours
    // and reason.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\S{20} safe-v1 codex_paused hours=24 reason=quota\n)"))) << log;
}

// A non-object client.json is replaced by an object holding just the two pause members, and with
// no hours the until is written as null.
TEST(PauseCodex, WithoutHoursUntilResumedAndFreeTextReasonNotLogged) {
    FakeContext fake;
    write_client_json(fake, "[1, 2]");
    ASSERT_TRUE(pause_codex(*fake, std::nullopt, "usage limit reached at /home/ann").has_value());
    JsonObject state = read_json_object_file(fake.state_path("client.json"));
    ASSERT_EQ(state.size(), 2u);
    EXPECT_TRUE(json_object_get(state, "codex_paused_until")->is_null());
    EXPECT_EQ(codex_pause_state(*fake), "usage limit reached at /home/ann; until: quorvanel resume codex");

    ASSERT_TRUE(pause_codex(*fake, 1.5, "quota").has_value());
    std::string log = testing::read_test_file(fake.state_path("client.log"));
    // The free-text reason reaches client.json but not the log: its line carries neither hours nor
    // reason, while the later pause with reason quota logs hours=1.5 and reason=quota.
    EXPECT_EQ(log.find("/home/ann"), std::string::npos) << log;
    EXPECT_NE(log.find(" safe-v1 codex_paused \n"), std::string::npos) << log;
    EXPECT_NE(log.find(" safe-v1 codex_paused hours=1.5 reason=quota\n"), std::string::npos) << log;
}

TEST(PauseCodex, LockAndWriteFailuresAreErrors) {
    FakeContext fake;
    {
        // Holding the client.json lock here makes pause_codex wait for it. The 50 ms thread
        // deadline bounds that wait, so the call gives up with the lock error.
        auto held = state_lock(*fake, "client.json", LockMode::Wait);
        ASSERT_TRUE(held && *held);
        set_thread_deadline(SteadyClock::now() + std::chrono::milliseconds(50));
        auto paused = pause_codex(*fake, 1.0, "quota");
        // The deadline is cleared at once so it cannot cut short later calls on this thread.
        set_thread_deadline(std::nullopt);
        ASSERT_FALSE(paused.has_value());
        EXPECT_EQ(paused.error().message, "Could not safely lock local state.");
    }
    // client.json is a folder: it cannot be replaced.
    ASSERT_TRUE(write_file_atomic(fake.state_path("client.json/x"), "x").has_value());
    // With a folder named client.json the atomic replace fails, and the error has kind Error.
    auto paused = pause_codex(*fake, 1.0, "quota");
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}));
}

}  // namespace
}  // namespace quorvanel

namespace quorvanel {
namespace {

using testing::FakeContext;

// update_client_state hands the parsed object to a callback and writes the result with two-space
// indents. Members that are set keep their place and new ones go last, so the pause added after
// watched_at lands as until then reason, and digest_checked_epoch follows them.
TEST(ClientState, OneWriterChangesOnlyItsOwnMembers) {
    FakeContext fake;
    // An array is replaced by what the writer sets.
    ASSERT_TRUE(write_file_atomic(fake.state_path("client.json"), "[1, 2]").has_value());
    ASSERT_TRUE(update_client_state(*fake, [](JsonObject& state) {
                    json_object_insert(state, "watched_at", JsonValue("2027-01-15T08:00:00Z"));
                }).has_value());
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.json")), "{\n  \"watched_at\": \"2027-01-15T08:00:00Z\"\n}");

    // Another writer's members keep their value and place.
    ASSERT_TRUE(pause_codex(*fake, std::nullopt, "paused by you").has_value());
    ASSERT_TRUE(update_client_state(*fake, [](JsonObject& state) {
                    json_object_insert(state, "watched_at", JsonValue("later"));
                    json_object_insert(state, "digest_checked_epoch", JsonValue(5.0));
                }).has_value());
    // The double 5.0 keeps its fraction in the file rather than being written as 5.
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.json")),
              "{\n  \"watched_at\": \"later\",\n  \"codex_paused_until\": null,\n  \"codex_paused_reason\": \"paused by "
              "you\",\n  \"digest_checked_epoch\": 5.0\n}");

    // resume removes exactly the pause, and rewrites even with no pause.
    ASSERT_TRUE(resume_codex(*fake).has_value());
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.json")),
              "{\n  \"watched_at\": \"later\",\n  \"digest_checked_epoch\": 5.0\n}");
    EXPECT_EQ(codex_pause_state(*fake), std::nullopt);
    ASSERT_TRUE(resume_codex(*fake).has_value());
    EXPECT_EQ(testing::read_test_file(fake.state_path("client.json")),
              "{\n  \"watched_at\": \"later\",\n  \"digest_checked_epoch\": 5.0\n}");

    // A folder in its place: the write error, for resume too.
    FakeContext blocked;
    ASSERT_TRUE(write_file_atomic(blocked.state_path("client.json/x"), "x").has_value());
    // A fresh context keeps the folder away from the file checked above; resume reports the same
    // write message as pause.
    auto resumed = resume_codex(*blocked);
    ASSERT_FALSE(resumed.has_value());
    EXPECT_EQ(resumed.error().message, "Could not safely write local state.");
}

// client_state_number reads leniently: bools become 1 or 0, and strings are parsed after trimming
// whitespace, the U+2003 em space included. Anything unreadable, such as a 30-digit integer, gives
// 0. client_state_map_number accepts only bools and numbers and gives no value otherwise.
TEST(ClientState, NumberReadings) {
    struct Case {
        const char* json;
        double lenient;
        std::optional<double> exact;
    };
    const std::vector<Case> cases = {
        {"true", 1.0, 1.0},
        {"false", 0.0, 0.0},
        {"17", 17.0, 17.0},
        {"1.5", 1.5, 1.5},
        {"\" 1700000000.5\\u2003\"", 1700000000.5, std::nullopt},
        {"\"soon\"", 0.0, std::nullopt},
        {"null", 0.0, std::nullopt},
        {"[1]", 0.0, std::nullopt},
        {"{}", 0.0, std::nullopt},
        {"123456789012345678901234567890", 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json_loads(c.json);
        ASSERT_TRUE(value.has_value()) << c.json;
        EXPECT_EQ(client_state_number(&*value), c.lenient) << c.json;
        EXPECT_EQ(client_state_map_number(&*value), c.exact) << c.json;
    }
    // A missing member, passed as nullptr, reads as 0 and as no value.
    EXPECT_EQ(client_state_number(nullptr), 0.0);
    EXPECT_EQ(client_state_map_number(nullptr), std::nullopt);
}

// Hours print as the shortest decimal with no exponent and no trailing .0: 1e-9 is spelled out as
// 0.000000001, 1e20 as all 21 digits, and infinity as inf.
TEST(ClientState, PauseHoursText) {
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2"},     {1.5, "1.5"},           {1e-9, "0.000000001"}, {0.1, "0.1"},
        {1500.0, "1500"}, {1e20, "100000000000000000000"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& [hours, text] : cases) EXPECT_EQ(pause_hours_text(hours), text) << text;
}

}  // namespace
}  // namespace quorvanel
