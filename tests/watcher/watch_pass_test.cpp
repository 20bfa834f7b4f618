/*
 * Tests the watch pass, which first retries capture outbox entries that are due, ends early when
 * no saved sign-in is found, then picks recent idle session transcripts under the projects folder,
 * hands them to a capture operation and records settled and unlisted paths in client.json. Each
 * test builds a PassFixture over a FakeContext, seeds outbox entries, session files and
 * client.json, and runs the pass against a fixed clock so the look-back and idle boundaries are
 * exact. ScriptedCapture stands in for the real capture: it answers per transcript path and
 * records the order of requests, so tests can check which sessions were tried, the counters
 * returned and what state was written.
 */
#include "watcher/watch_pass.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/client_state.hpp"
#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/pypath.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/local_completion.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/file_times.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Fixed epoch seconds seen by every pass in this file unless a test hands its own time to
// fixed_clock; session ages below are offsets from it.
constexpr double kNow = 1'800'000'000.0;

// The lambda captures the value, so each pass sees one unchanging time; a test moves time forward
// by building a new clock, as the 600-second retry test does.
EpochClock fixed_clock(double now = kNow) {
    return [now] { return now; };
}

// Tests compare these strings exactly, so a float written as 1800000000.0 and an integer written
// without a fraction are told apart.
std::string dumps(const JsonValue& value) { return json_dumps_to_string(value, false, false); }

// A fake with a projects folder of its own and, unless asked not to, a sign-in.
struct PassFixture {
    FakeContext fake;
    // The folder the pass scans for transcripts, handed to it through CLAUDE_PROJECTS_DIR in the
    // fake environment.
    std::string projects;

    // With signed_in false no sign-in is saved, so the pass reports not_signed_in once its outbox
    // step is done.
    explicit PassFixture(bool signed_in = true) {
        projects = fake.root() + "/projects";
        env_set(*fake, "CLAUDE_PROJECTS_DIR", projects);
        if (signed_in) {
            EXPECT_TRUE(testing::save_test_sign_ins(
                fake.config_path(), {testing::test_sign_in("https://app.example", "token-1", "acme")}));
        }
    }

    // A session file <projects>/<folder>/<session>.jsonl modified at the time.
    std::string add_session(const std::string& session, double modified, const std::string& folder = "-work-repo") {
        // Layout is <projects>/<folder>/<session>.jsonl; the default folder "-work-repo" matches
        // the cwd in the line written below.
        std::string path = projects + "/" + folder + "/" + session + ".jsonl";
        // One user line with sessionId and cwd is enough for the transcript to parse, unlike the
        // non-UTF-8 file in FailuresOfTheCapture.
        std::string line = R"({"type": "user", "sessionId": ")" + session +
                           R"(", "cwd": "/work/repo", "message": {"role": "user", "content": "hello"}})" + "\n";
        EXPECT_TRUE(write_file_atomic(path, line).has_value());
        // The modified time is set after the write, since the write itself would stamp the current
        // time; this time drives the look-back, idle and settled checks.
        EXPECT_TRUE(testing::set_file_modified_time(path, modified));
        return path;
    }

    void write_client_json(const std::string& text) {
        ASSERT_TRUE(write_file_atomic(fake.state_path("client.json"), text).has_value());
    }
    // client.json is the pass's state; a missing file or one that is not an object reads back as
    // an empty object here.
    JsonObject client_json() { return read_json_object_file(fake.state_path("client.json")); }
    // client.log holds the watch events the pass writes; FailuresOfTheCapture reads it back.
    std::string log() { return testing::read_test_file(fake.state_path("client.log")); }
};

// A capture that answers from a table by transcript path and records the
// paths it was given, in order.
struct ScriptedCapture {
    // Any path missing from the table is answered with Captured, so tests list only the sessions
    // that need another outcome.
    std::map<std::string, Expected<SessionCaptureStatus, CommandError>> answers;
    std::vector<std::string> asked;
    std::vector<SessionCaptureRequest> requests;

    WatchCaptureOperation operation() {
        // The lambda holds this, so the ScriptedCapture must outlive every pass run with its
        // operation.
        return [this](SystemContext&, const SessionCaptureRequest& request) {
            asked.push_back(request.transcript_path);
            requests.push_back(request);
            auto found = answers.find(request.transcript_path);
            if (found == answers.end()) return Expected<SessionCaptureStatus, CommandError>(SessionCaptureStatus::Captured);
            return found->second;
        };
    }
};

// Gives an empty object both when the key is absent and when its value is not an object, so "no
// settled map" and "settled: {}" test alike.
JsonObject object_member(const JsonObject& object, const std::string& key) {
    const JsonValue* value = json_object_get(object, key);
    return value && value->if_object() ? *value->if_object() : JsonObject();
}

// ---- Outbox retry -----------------------------------------------------------

CaptureOutboxEntry make_entry(const std::string& session, double retry_at = 0.0) {
    // The url here differs from the fixture sign-in's url, so no saved sign-in matches these
    // entries and every attempt stays pending.
    CaptureOutboxEntry entry;
    entry.url = "https://other.example";
    entry.workspace = "acme";
    entry.account = "dev@acme.example";
    // The payload carries the session id, which the first outbox test reads back through
    // outbox_capture_object to match attempts to sessions.
    entry.payload = testing::recorded_capture(session, 1, 2);
    // The local part is the data local completion works from once an entry is acknowledged.
    entry.local = JsonValue(json_object_from_entries({
        {"scope", JsonValue("scope-a")},
        {"path", JsonValue("/work/session.jsonl")},
        {"covered_through", JsonValue(std::int64_t{2})},
        {"actions", JsonValue(JsonArray())},
    }));
    // A retry time of 0.0 lies far before kNow, so the entry is due at once.
    entry.retry_at = retry_at;
    // The key is computed last, from the fields already filled, and dereferenced unchecked, so
    // outbox_key must succeed for these values.
    entry.key = *outbox_key(entry);
    return entry;
}

// Six due entries with one locked elsewhere give five attempts, which is the capture_pending
// count; the not-due and boundary entries are left alone.
TEST(WatchPassOutbox, DueEntriesAreBoundedAndSkippedByTheirState) {
    // No saved sign-in matches these entries: every attempt records a failure
    // and stays pending, which shows which entries were attempted.
    PassFixture p(/*signed_in=*/false);
    std::vector<std::string> sessions;
    for (int i = 1; i <= 6; ++i) sessions.push_back("session-" + std::to_string(i));
    for (const auto& session : sessions) ASSERT_TRUE(write_outbox_entry(*p.fake, make_entry(session)));
    // Not due and not acknowledged: skipped; the same when acknowledged: handled.
    ASSERT_TRUE(write_outbox_entry(*p.fake, make_entry("session-later", kNow + 10.0)));
    // Past the capture boundary: never tried.
    CaptureOutboxEntry boundary = make_entry("session-boundary");
    boundary.error = "capture_boundary";
    ASSERT_TRUE(write_outbox_entry(*p.fake, boundary));

    // Session 1 is being captured elsewhere: its entry does not use a place.
    auto held = state_lock(*p.fake, "session-claude_code-session-1", LockMode::Wait);
    // Both the result and the lock handle it carries must be true, or the test would run without
    // the lock and session 1 would be attempted.
    ASSERT_TRUE(held && *held);
    auto counters = run_watch_pass(*p.fake, fixed_clock());
    ASSERT_TRUE(counters.has_value()) << counters.error().message;
    EXPECT_EQ(*counters, (WatchPassCounters{{"capture_pending", 5}, {"not_signed_in", 1}}));
    // No sign-in: the pass ends before it looks at sessions or writes its state.
    EXPECT_FALSE(path_exists(p.fake.state_path("client.json")));

    // Attempts are read back per session id; a skipped entry keeps 0 and a failed attempt raises
    // it to 1.
    auto entries = list_outbox_entries(*p.fake);
    ASSERT_TRUE(entries.has_value());
    std::map<std::string, std::int64_t> attempts;
    for (const auto& entry : *entries) attempts[json_text_member(outbox_capture_object(entry.payload), "session_id")] = entry.attempts;
    EXPECT_EQ(attempts["session-1"], 0);  // locked elsewhere
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(attempts["session-" + std::to_string(i)], 1) << i;
    EXPECT_EQ(attempts["session-later"], 0);
    EXPECT_EQ(attempts["session-boundary"], 0);
}

// The retry time lies an hour ahead, yet an entry with a matching acknowledgement is still taken
// up in this pass.
TEST(WatchPassOutbox, AnAcknowledgedEntryIsHandledWhateverItsRetryTime) {
    PassFixture p(/*signed_in=*/false);
    CaptureOutboxEntry entry = make_entry("session-acked", kNow + 3600.0);
    entry.ack = testing::matching_ack(entry.payload);
    ASSERT_TRUE(write_outbox_entry(*p.fake, entry));
    auto counters = run_watch_pass(*p.fake, fixed_clock());
    ASSERT_TRUE(counters.has_value()) << counters.error().message;
    // Delivered before: local completion runs now (and its result is a word).
    EXPECT_EQ(counters->count("not_signed_in"), 1u);
    // Exactly two counters: not_signed_in plus the one word that local completion gave back.
    EXPECT_EQ(counters->size(), 2u) << dumps(JsonValue(nullptr));
    EXPECT_TRUE(counters->count("capture_delivered") || counters->count("capture_coverage_pending") ||
                counters->count("capture_local_updates_pending"));
}

// A truncated JSON file in the outbox makes the whole pass fail with outbox_unreadable_text before
// any state is written.
TEST(WatchPassOutbox, AnUnreadableOutboxFailsThePassAndWritesNothing) {
    PassFixture p;
    // The file name is 64 'a' characters plus ".json".
    ASSERT_TRUE(write_file_atomic(outbox_dir_path(*p.fake) + "/" + std::string(64, 'a') + ".json", "{").has_value());
    auto counters = run_watch_pass(*p.fake, fixed_clock());
    ASSERT_FALSE(counters.has_value());
    EXPECT_EQ(counters.error().message, outbox_unreadable_text);
    EXPECT_FALSE(path_exists(p.fake.state_path("client.json")));
}

// ---- Sessions -----------------------------------------------------------------

TEST(WatchPassSessions, LookBackAndIdleBoundaries) {
    // installed_at is spliced into client.json as raw JSON text, so a case can give a number, a
    // padded string or an array.
    struct Case {
        const char* name;
        std::optional<std::string> installed_at;  // JSON text of installed_at_epoch
        double age;
        bool captured;
    };
    // Reading the cases: the look-back is 48 hours and includes exactly 48 h; an installation an
    // hour back narrows it, so a 2 h old session is skipped; a padded text is still read as a
    // number; an array counts as 0, leaving the 48 h limit; a session needs at least 60 s without
    // a change to be captured.
    const std::vector<Case> cases = {
        {"47 h without an installation time", std::nullopt, 47 * 3600.0, true},
        {"49 h without an installation time", std::nullopt, 49 * 3600.0, false},
        {"exactly 48 h", std::nullopt, 48 * 3600.0, true},
        {"before the installation", std::to_string(kNow - 3600.0), 2 * 3600.0, false},
        {"after the installation", std::to_string(kNow - 3600.0), 120.0, true},
        {"installation as a padded text", "\" " + std::to_string(kNow - 3600.0) + "\\n\"", 2 * 3600.0, false},
        {"installation as an array counts 0", "[1]", 47 * 3600.0, true},
        {"59 s idle", std::nullopt, 59.0, false},
        {"60 s idle", std::nullopt, 60.0, true},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case keeps client.json and session files from leaking into the next
        // case.
        PassFixture p;
        if (c.installed_at) p.write_client_json(R"({"installed_at_epoch": )" + *c.installed_at + "}");
        // Age is subtracted from kNow, so the 59 s case has a file modified at kNow - 59.
        std::string path = p.add_session("abcdef0123456789", kNow - c.age);
        ScriptedCapture capture;
        auto counters = run_watch_pass_with(*p.fake, fixed_clock(), capture.operation());
        ASSERT_TRUE(counters.has_value()) << c.name;
        EXPECT_EQ(capture.asked.size(), c.captured ? 1u : 0u) << c.name;
        // A session not captured because it is still being written is not settled either.
        EXPECT_TRUE(object_member(p.client_json(), "settled").empty()) << c.name;
    }
}

// Five sessions 100 to 104 seconds old: only the three newest are asked, newest first, and
// Captured does not add them to settled.
TEST(WatchPassSessions, ThreeNewestPerPassAndWhatCountsAsOne) {
    PassFixture p;
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) paths.push_back(p.add_session("session-" + std::to_string(i), kNow - 100.0 - i));
    ScriptedCapture capture;
    auto counters = run_watch_pass_with(*p.fake, fixed_clock(), capture.operation());
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(capture.asked, (std::vector<std::string>{paths[0], paths[1], paths[2]}));
    EXPECT_EQ(*counters, (WatchPassCounters{{"captured", 3}}));
    EXPECT_TRUE(object_member(p.client_json(), "settled").empty());

    // paused, backing_off and capture_disabled do not use a place; the
    // settling outcomes that are counted do.
    PassFixture q;
    std::vector<std::string> more;
    // Seven sessions: the first three answers do not use a place and the next three do, so the
    // three places are filled by s3 to s5 and s6 is never asked.
    for (int i = 0; i < 7; ++i) more.push_back(q.add_session("s" + std::to_string(i), kNow - 100.0 - i));
    ScriptedCapture table;
    table.answers.emplace(more[0], SessionCaptureStatus::Paused);
    table.answers.emplace(more[1], SessionCaptureStatus::BackingOff);
    table.answers.emplace(more[2], SessionCaptureStatus::CaptureDisabled);
    table.answers.emplace(more[3], SessionCaptureStatus::UpToDate);
    table.answers.emplace(more[4], SessionCaptureStatus::NotAGitRepository);
    table.answers.emplace(more[5], SessionCaptureStatus::ListedInSeveralWorkspaces);
    auto second = run_watch_pass_with(*q.fake, fixed_clock(), table.operation());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(table.asked.size(), 6u);
    EXPECT_EQ(*second, (WatchPassCounters{{"backing_off", 1},
                                          {"capture_disabled", 1},
                                          {"listed_in_several_workspaces", 1},
                                          {"not_a_git_repository", 1},
                                          {"paused", 1},
                                          {"up_to_date", 1}}));
    JsonObject settled = object_member(q.client_json(), "settled");
    std::vector<std::string> settled_paths;
    for (std::size_t i = 0; i < settled.size(); ++i) settled_paths.push_back(settled.entry_at(i).key);
    // Settled holds capture_disabled, up_to_date, not_a_git_repository and
    // listed_in_several_workspaces in the order asked; paused and backing_off are left out so they
    // are tried again.
    EXPECT_EQ(settled_paths, (std::vector<std::string>{more[2], more[3], more[4], more[5]}));
    // The request is the watcher's: no wait for the session lock, no pause, discarded lines.
    ASSERT_FALSE(table.requests.empty());
    // Only the first request is checked; every request comes from the same pass.
    EXPECT_EQ(table.requests[0].lock_mode, LockMode::Try);
    EXPECT_EQ(table.requests[0].pause_seconds, 0.0);
    EXPECT_FALSE(table.requests[0].codex);
    EXPECT_EQ(table.requests[0].options.trigger, "watcher");
}

// a and d match their recorded time by number (an integer counts), b falls outside the look-back
// and is dropped, and c's text value never matches, so only c is captured again.
TEST(WatchPassSessions, SettledSessionsAreCarriedWithoutACaptureAndMatchByNumberOnly) {
    PassFixture p;
    std::string a = p.add_session("aaaaaaaa", kNow - 1000.0);
    // Modified at 1.0 s, far before the 48-hour look-back from kNow, so it is never a candidate.
    std::string b = p.add_session("bbbbbbbb", 1.0, "-other");  // modified at 1.0 s: outside the window
    std::string c = p.add_session("cccccccc", kNow - 2000.0);
    std::string d = p.add_session("dddddddd", kNow - 3000.0);
    // true matches 1.0 (not a candidate here, so dropped); a text never matches.
    JsonObject state = json_object_from_entries({
        {"codex_paused_reason", JsonValue("paused by you")},
        {"settled", JsonValue(json_object_from_entries({
                        {a, JsonValue(kNow - 1000.0)},
                        {b, JsonValue(true)},
                        {c, JsonValue(std::to_string(kNow - 2000.0))},
                        {d, JsonValue(static_cast<std::int64_t>(kNow - 3000.0))},
                    }))},
        {"unlisted", JsonValue("not an object")},
        {"last", JsonValue(std::int64_t{7})},
    });
    // Keys outside settled, including a non-object "unlisted" and a bare "last", are written here
    // to show they survive the pass.
    p.write_client_json(dumps(JsonValue(state)));
    ScriptedCapture capture;
    // Answering c with UpToDate settles it again, so settled ends with a, c and d.
    capture.answers.emplace(c, SessionCaptureStatus::UpToDate);
    auto counters = run_watch_pass_with(*p.fake, fixed_clock(), capture.operation());
    ASSERT_TRUE(counters.has_value());
    EXPECT_EQ(capture.asked, (std::vector<std::string>{c}));

    JsonObject written = p.client_json();
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < written.size(); ++i) keys.push_back(written.entry_at(i).key);
    // Existing keys keep their order and values; watched_at is appended at the end.
    EXPECT_EQ(keys, (std::vector<std::string>{"codex_paused_reason", "settled", "unlisted", "last", "watched_at"}));
    // watched_at is the fixed clock written as UTC text with a trailing Z.
    EXPECT_EQ(dumps(*json_object_get(written, "watched_at")), "\"2027-01-15T08:00:00Z\"");
    JsonObject settled = object_member(written, "settled");
    EXPECT_EQ(settled.size(), 3u);
    EXPECT_NE(json_object_get(settled, a), nullptr);
    EXPECT_NE(json_object_get(settled, c), nullptr);
    ASSERT_NE(json_object_get(settled, d), nullptr);
    // d was stored as an integer but is written back as a float.
    EXPECT_TRUE(json_object_get(settled, d)->is_float());  // writers store floats
    EXPECT_EQ(json_object_get(settled, b), nullptr);
}

TEST(WatchPassSessions, TrueMatchesAModificationTimeOfOne) {
    PassFixture p;
    p.write_client_json(R"({"installed_at_epoch": 0})");
    // A look-back reaching 1970: a clock two days after the epoch.
    std::string path = p.add_session("ones", 1.0);
    p.write_client_json(R"({"settled": {")" + path + R"(": true}})");
    ScriptedCapture capture;
    // At a clock of 100000 s the 48-hour look-back starts before the epoch, so a file modified at
    // 1.0 s is a candidate; true counts as 1.0 and matches it.
    auto counters = run_watch_pass_with(*p.fake, fixed_clock(100000.0), capture.operation());
    ASSERT_TRUE(counters.has_value());
    EXPECT_TRUE(capture.asked.empty());
    // The true is written back as the float 1.0 it stood for.
    EXPECT_EQ(dumps(JsonValue(object_member(p.client_json(), "settled"))), "{\"" + path + "\": 1.0}");
}

// RepositoryNotListed stamps the path in "unlisted" with the pass time and also settles it.
TEST(WatchPassSessions, AnUnlistedRepositoryIsRetriedEvery600Seconds) {
    PassFixture p;
    std::string path = p.add_session("unlisted", kNow - 5000.0);
    ScriptedCapture capture;
    capture.answers.emplace(path, SessionCaptureStatus::RepositoryNotListed);
    ASSERT_TRUE(run_watch_pass_with(*p.fake, fixed_clock(kNow), capture.operation()).has_value());
    EXPECT_EQ(dumps(JsonValue(object_member(p.client_json(), "unlisted"))), "{\"" + path + "\": 1800000000.0}");
    EXPECT_NE(json_object_get(object_member(p.client_json(), "settled"), path), nullptr);

    // 599.9 s later the stamp is too recent, so the session is not asked again and the old stamp
    // is carried over.
    ASSERT_TRUE(run_watch_pass_with(*p.fake, fixed_clock(kNow + 599.9), capture.operation()).has_value());
    EXPECT_EQ(capture.asked.size(), 1u);
    // Carried over with its first stamp.
    EXPECT_EQ(dumps(JsonValue(object_member(p.client_json(), "unlisted"))), "{\"" + path + "\": 1800000000.0}");

    // At exactly 600 s it is asked again and restamped with the new time, 1800000600.0.
    ASSERT_TRUE(run_watch_pass_with(*p.fake, fixed_clock(kNow + 600.0), capture.operation()).has_value());
    EXPECT_EQ(capture.asked.size(), 2u);
    EXPECT_EQ(dumps(JsonValue(object_member(p.client_json(), "unlisted"))), "{\"" + path + "\": 1800000600.0}");
}

// A ClientError result counts as error and logs watch_error; Failed counts as failed and logs a
// watch event; neither settles the session.
TEST(WatchPassSessions, FailuresOfTheCapture) {
    PassFixture p;
    std::string a = p.add_session("0123456789abcdef", kNow - 100.0);
    std::string b = p.add_session("short", kNow - 200.0);
    // Not UTF-8: does not parse; skipped without an event and not settled.
    std::string broken = p.projects + "/-work-repo/broken.jsonl";
    // The bytes are not UTF-8, so the file does not parse and is never handed to the capture.
    ASSERT_TRUE(write_file_atomic(broken, "\xff\xfe\n").has_value());
    ASSERT_TRUE(testing::set_file_modified_time(broken, kNow - 150.0));
    ScriptedCapture capture;
    capture.answers.emplace(a, client_error("Could not reach https://app.example."));
    capture.answers.emplace(b, SessionCaptureStatus::Failed);
    auto counters = run_watch_pass_with(*p.fake, fixed_clock(), capture.operation());
    ASSERT_TRUE(counters.has_value());
    // Asked newest first: a at 100 s, then b at 200 s; the broken file at 150 s is skipped.
    EXPECT_EQ(capture.asked, (std::vector<std::string>{a, b}));
    EXPECT_EQ(*counters, (WatchPassCounters{{"error", 1}, {"failed", 1}}));
    const std::string log = p.log();
    // The log keeps session ids only as digests; the events and their words show.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( watch_error agent=claude_code session=\S+ error=ClientError\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( watch agent=claude_code session=\S+ status=failed\n)"))) << log;
    // The pattern needs a space right after "watch", so watch_error lines are not counted here.
    const std::regex watch_event(" watch agent=claude_code ");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), watch_event),
                            std::sregex_iterator()),
              2)
        << log;
    // Nothing in the log names the unparsable file.
    EXPECT_EQ(log.find("broken"), std::string::npos) << log;
    EXPECT_TRUE(object_member(p.client_json(), "settled").empty());

    // A NotSignedIn capture: only not_signed_in, gathered words dropped, nothing written.
    PassFixture q;
    CaptureOutboxEntry entry = make_entry("pending-one");
    ASSERT_TRUE(write_outbox_entry(*q.fake, entry));
    std::string c = q.add_session("signedout", kNow - 100.0);
    q.write_client_json(R"({"keep": 1})");
    ScriptedCapture refused;
    refused.answers.emplace(c, command_error(CommandErrorKind::NotSignedIn, "Sign in again."));
    auto ended = run_watch_pass_with(*q.fake, fixed_clock(), refused.operation());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, (WatchPassCounters{{"not_signed_in", 1}}));
    // The exact original text shows the file was not even rewritten with the same content.
    EXPECT_EQ(testing::read_test_file(q.fake.state_path("client.json")), R"({"keep": 1})");
}

// Writing client.json/x makes client.json a folder, so writing the state fails and the pass
// returns that error.
TEST(WatchPassSessions, AFolderInPlaceOfTheStateFileFailsThePass) {
    PassFixture p;
    p.add_session("abc", kNow - 100.0);
    ASSERT_TRUE(write_file_atomic(p.fake.state_path("client.json/x"), "x").has_value());
    ScriptedCapture capture;
    auto counters = run_watch_pass_with(*p.fake, fixed_clock(), capture.operation());
    ASSERT_FALSE(counters.has_value());
    EXPECT_EQ(counters.error().message, "Could not safely write local state.");
}

}  // namespace
}  // namespace quorvanel
