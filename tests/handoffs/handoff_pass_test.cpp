/*
 * Tests run_handoff_pass, which walks the stored handoff records, picks the due ones, runs a model
 * program over the tail of each session's transcript, posts the answer to the service and writes
 * the outcome back into the record. The HandoffPass fixture gives a FakeContext a saved sign-in, a
 * model program whose output is canned, and a request handler that answers the per-session
 * settings request and collects each handoff POST. A test writes a session file with session(),
 * which also sets `now`, then stores records through store() and due_record(). It then calls
 * pass_text() and checks the runs, requests, posted bodies, the stored file and the client log.
 * When QV_TEST_HELPER is defined, an end-to-end fixture swaps in the real request layer and
 * process runner against a standin service.
 */
#include "handoffs/handoff_pass.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_status.hpp"
#include "base/json_numbers.hpp"
#include "base/locks.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/timestamps.hpp"
#include "capture/session_capture.hpp"
#include "delivery/handoff_records.hpp"
#include "service/request.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRequest;
using testing::RecordedRun;
using testing::RunResult;
using testing::test_json;

// Every due record carries this as its url, so it matches the saved sign-in's server.
constexpr const char* kUrl = "https://app.example";
// The summary is padded with spaces and open_questions is a number; the first test shows the
// posted body trims the summary and sends the number as an empty string.
constexpr const char* kSummary =
    R"({"summary": " Moved the cache to SQLite. ", "next_steps": "Ship it", "open_questions": 7})";

// Wraps structured output in the result envelope the model program prints; `structured` is spliced
// in unescaped, so it must already be JSON text.
std::string claude_result(const std::string& structured) {
    return R"({"type": "result", "is_error": false, "duration_ms": 5, "modelUsage": {"claude-sonnet-4-5": {"costUSD": 0.01}},)"
           R"( "structured_output": )" +
           structured + "}";
}

// A Claude Code session file of `turns` turns (prompts and answers by
// turns), turn n written at 10:<n> on 2026-01-05.
std::string session_text(const std::string& session, int turns) {
    std::string text;
    for (int turn = 1; turn <= turns; ++turn) {
        // Odd turns are prompts and even turns are answers, one JSONL record each.
        const bool user = turn % 2 == 1;
        char time[32];
        // Hour is 10 plus turn/60 and minute is turn%60, so turn 1 gets 10:01, turn 3 gets 10:03
        // and turn 60 would roll over to 11:00.
        std::snprintf(time, sizeof time, "2026-01-05T%02d:%02d:00Z", 10 + turn / 60, turn % 60);
        JsonObject record = json_object_from_entries({
            {"type", JsonValue(user ? "user" : "assistant")},
            {"sessionId", JsonValue(session)},
            {"cwd", JsonValue("/work/ledger")},
            {"uuid", JsonValue("u-" + std::to_string(turn))},
            {"timestamp", JsonValue(std::string(time))},
            {"message", JsonValue(json_object_from_entries({
                            {"role", JsonValue(user ? "user" : "assistant")},
                            {"content", JsonValue("Message " + std::to_string(turn))},
                        }))},
        });
        text += json_dumps_compact(JsonValue(std::move(record))) + "\n";
    }
    return text;
}

// Holds one fake machine per test, plus the answers the fake service gives; tests change
// `settings` and `post_answer` before a pass to steer it.
class HandoffPass : public ::testing::Test {
protected:
    FakeContext fake;
    SignIn sign_in;
    std::string scope;
    // Clock value handed to run_handoff_pass; session() sets it, so call session() before
    // due_record(), which reads it.
    double now = 0;
    // What the fake service answers.
    JsonValue settings = test_json(R"({"target": {"captured": true, "capture_after": null}})");
    // Called for each handoff POST; the default 201 counts as a handoff.
    std::function<ApiResult()> post_answer = [] {
        return ApiResult(ApiResponse{201, test_json(R"({"handoff": {"id": "h-1"}})")});
    };
    // Bodies of the handoff POSTs, in the order they were sent.
    std::vector<JsonValue> posted;

    void SetUp() override {
        // The sign-in is saved and then reloaded so `sign_in` and `scope` match what the pass
        // itself loads from disk.
        ASSERT_TRUE(save_sign_in(*fake, test_json(std::string(R"({"url": ")") + kUrl +
                                                  R"(", "token": "t-1", "workspace": "acme",)"
                                                  R"( "email": "dev@acme.example", "device_id": "dev-1"})")
                                            .as_object())
                        .has_value());
        sign_in = load_sign_ins(*fake).at(0);
        scope = sign_in_scope_key(sign_in);
        const std::string program = fake.root() + "/bin/claude";
        fake->claude_program_override = [program] { return std::optional<std::string>(program); };
        // Any repository path maps to this remote, which the settings request path shows as
        // repository=github.com%2Facme%2Fledger.
        fake->remote_url_override = [](std::string_view) {
            return std::optional<std::string>("https://github.com/acme/ledger.git");
        };
        fake.set_run_output(claude_result(kSummary));
        // Settings requests get `settings` with HTTP 200, handoff POSTs are recorded and answered
        // by post_answer(), and every other path gets 404.
        fake.set_request_handler([this](const RecordedRequest& request) -> ApiResult {
            if (request.path.starts_with("/api/v1/sessions/")) return ApiResponse{200, settings};
            if (request.path == "/api/v1/handoffs") {
                posted.push_back(request.body.value_or(JsonValue()));
                return post_answer();
            }
            return ApiResponse{404, JsonValue(JsonObject{})};
        });
    }

    // Writes the session file and gives its path; `now` becomes the moment
    // the transcript has been quiet for exactly the required time.
    std::string session(const std::string& id, int turns = 12) {
        // Every session lives under root/sessions as <id>.jsonl, the same layout the "transcript
        // gone" cases point away from.
        const std::string path = fake.root() + "/sessions/" + id + ".jsonl";
        std::filesystem::create_directories(std::filesystem::u8path(fake.root() + "/sessions"));
        testing::write_test_file(path, session_text(id, turns));
        // Guards the fixture itself: the file must parse back to exactly `turns` turns, or the
        // message shows the count or the parse error.
        auto parsed = parse_session_transcript(path, false);
        EXPECT_TRUE(parsed && static_cast<int>(parsed->turns.size()) == turns)
            << (parsed ? std::to_string(parsed->turns.size()) : parsed.error().message);
        auto modified = file_modified_epoch_seconds(path);
        EXPECT_TRUE(modified.has_value());
        // Makes the transcript quiet for exactly the required time at `now`; moving `now` back one
        // second makes it too fresh.
        now = *modified + handoff_quiet_seconds;
        return path;
    }

    // Member name of a record in handoffs.json: scope, agent and session id joined by '|'.
    std::string key(const std::string& id, const std::string& agent = "claude_code") const {
        return scope + "|" + agent + "|" + id;
    }

    // A due record of the session, with the members of `changes` set.
    JsonObject due_record(const std::string& id, const std::string& path, const std::string& changes = "{}") const {
        // Base record: two decisions, actions at turns 3 and 11, captured up to turn 12 and
        // captured 100 seconds before `now`.
        JsonObject record = test_json(R"({"decisions": 2, "actions": [{"turn": 3, "text": "Ran the tests"},)"
                                      R"( {"turn": 11, "text": "Deployed"}], "captured_turn": 12})")
                                .as_object();
        json_object_insert(record, "captured_at", JsonValue(now - 100));
        json_object_insert(record, "path", JsonValue(path));
        json_object_insert(record, "agent", JsonValue("claude_code"));
        json_object_insert(record, "url", JsonValue(kUrl));
        json_object_insert(record, "capture_scope", JsonValue(scope));
        json_object_insert(record, "credential_generation", JsonValue(sign_in_generation_key(sign_in)));
        json_object_insert(record, "session_id", JsonValue(id));
        const JsonValue wanted = test_json(changes);
        for (const JsonEntry& change : wanted.as_object()) {
            // The "<remove>" marker deletes a member; any other value is inserted in its place.
            if (change.value.is_string() && change.value.as_string() == "<remove>") {
                json_object_remove(record, change.key);
            } else {
                json_object_insert(record, change.key, change.value);
            }
        }
        return record;
    }

    // Replaces the whole handoffs.json with exactly these records, in this order;
    // AtMostTwoModelRunsAndLaterRecordsWait relies on that order.
    void store(const std::vector<std::pair<std::string, JsonObject>>& records) {
        JsonObject file;
        for (const auto& [name, record] : records) json_object_insert(file, name, JsonValue(record));
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("handoffs.json"), JsonValue(std::move(file))).has_value());
    }

    JsonObject stored() { return read_json_object_file(fake.state_path("handoffs.json")); }
    std::string stored_text(const std::string& name) {
        const JsonObject file = stored();
        const JsonValue* value = json_object_get(file, name);
        // "(none)" stands for an absent record, so a comparison shows whether the record vanished
        // or merely changed.
        return value != nullptr ? json_dumps_compact(*value) : "(none)";
    }

    // Renders the counts as "word=count " with a trailing space per entry; an empty string means
    // nothing was counted, and a failed pass becomes "error: " plus its message.
    std::string pass_text() {
        auto counts = run_handoff_pass(*fake, now);
        if (!counts) return "error: " + counts.error().message;
        std::string text;
        for (const auto& [word, count] : *counts) text += word + "=" + std::to_string(count) + " ";
        return text;
    }
};

TEST_F(HandoffPass, HandsOffADueSessionAndPostsIt) {
    const std::string path = session("s-1");
    store({{key("s-1"), due_record("s-1", path)}});
    EXPECT_EQ(pass_text(), "handoff=1 ");

    ASSERT_EQ(fake.runs().size(), 1u);
    const std::string& input = fake.runs()[0].input;
    // The model input opens with the window header and then turn 1 stamped with its 10:01 minute.
    EXPECT_TRUE(input.starts_with("TURNS: #1 to #12 of 12 (the session's last turns).\n\n[#1 2026-01-05 10:01"))
        << input;
    // Actions close the input in record order, one "- " line each.
    EXPECT_TRUE(input.ends_with("Actions the extractor found:\n- Ran the tests\n- Deployed\n")) << input;

    // One settings request for the session, then one POST.
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].path,
              "/api/v1/sessions/s-1?agent=claude_code&repository=github.com%2Facme%2Fledger");
    EXPECT_EQ(fake.requests()[1].token, "t-1");
    EXPECT_EQ(fake.requests()[1].options.timeout, 30.0);
    ASSERT_EQ(posted.size(), 1u);
    // first_turn_at is turn 1's timestamp, the summary is trimmed, the numeric open_questions
    // becomes "", and delivery_scope comes from the sign-in's workspace, email and device id.
    EXPECT_EQ(json_dumps_compact(posted[0]),
              R"({"session_id": "s-1", "agent": "claude_code", "first_turn_at": "2026-01-05T10:01:00Z",)"
              R"( "summary": "Moved the cache to SQLite.", "next_steps": "Ship it", "open_questions": "",)"
              R"( "delivery_contract": 1, "delivery_scope": {"workspace": "acme", "account": "dev@acme.example",)"
              R"( "device_id": "dev-1"}})");

    // handoff_turn set, actions gone, everything else as it was.
    JsonObject expected = due_record("s-1", path, R"({"actions": "<remove>", "handoff_turn": 12})");
    // Built with the same `now`, so captured_at matches; only handoff_turn (equal to captured_turn
    // 12) and the removed actions differ from the stored record.
    EXPECT_EQ(stored_text(key("s-1")), json_dumps_compact(JsonValue(expected)));
    const auto events = testing::client_log_events(fake.state_dir());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("safe-v1 handoff agent=claude_code session=")) << events[0];
    EXPECT_NE(events[0].find(" status=handoff http=201"), std::string::npos) << events[0];

    // Handed off: the next pass has nothing to do.
    EXPECT_EQ(pass_text(), "");
    EXPECT_EQ(fake.runs().size(), 1u);
}

// Each case edits one member of a due record and checks whether the model ran and whether the
// record survived the pass.
TEST_F(HandoffPass, DueChecksAtTheirBoundaries) {
    struct Case {
        const char* name;
        std::string changes;
        double now_shift;
        // A model run was made; the record is still in the file.
        bool runs;
        bool kept;
    };
    // Age limit used to build the "<week>" and "<week+1>" captured_at values.
    const double week = handoff_record_max_age_seconds;
    // Markers in angle brackets are resolved in the loop below, and numeric failed_at values are
    // offsets from `now`. Worked cases: failed 3599 s ago waits but 3600 s ago runs; 300 s ahead
    // waits but 301 s ahead runs; not_found_turn 12 blocks while 12.0 does not; a string "0" for
    // decisions still runs because actions are present.
    const std::vector<Case> cases = {
        {"due", "{}", 0, true, true},
        {"written 1799 s ago", "{}", -1, false, true},
        {"captured exactly a week ago", R"({"captured_at": "<week>"})", 0, true, true},
        {"captured a week and a second ago", R"({"captured_at": "<week+1>"})", 0, false, false},
        {"not_found_turn 12.0 does not block", R"({"not_found_turn": 12.0})", 0, true, true},
        {"not_found_turn 12 blocks", R"({"not_found_turn": 12})", 0, false, true},
        {"not_found_turn true blocks turn 1", R"({"not_found_turn": true, "captured_turn": 1,)"
                                              R"( "incremental_from": 1})", 0, false, true},
        {"failed 3599 s ago", R"({"failed_at": -3599})", 0, false, true},
        {"failed 3600 s ago", R"({"failed_at": -3600})", 0, true, true},
        {"failed 300 s ahead", R"({"failed_at": 300})", 0, false, true},
        {"failed 301 s ahead is a wrong clock", R"({"failed_at": 301})", 0, true, true},
        {"already handed off", R"({"handoff_turn": 12})", 0, false, true},
        {"nothing to hand off", R"({"decisions": 0, "actions": []})", 0, false, true},
        {"actions alone suffice", R"({"decisions": "0"})", 0, true, true},
        {"agent claude-code", R"({"agent": "claude-code"})", 0, true, true},
        {"another agent", R"({"agent": "gemini"})", 0, false, true},
        {"no agent", R"({"agent": "<remove>"})", 0, false, true},
        {"another token since", R"({"credential_generation": "old"})", 0, false, true},
        {"no generation recorded", R"({"credential_generation": "<remove>"})", 0, true, true},
        {"another server", R"({"url": "https://other.example"})", 0, false, true},
        {"another scope", R"({"capture_scope": "https://app.example|credential:x"})", 0, false, true},
        {"unknown scope, old", R"({"capture_scope": "<remove>", "captured_at": "<week+1>"})", 0, false, true},
        {"transcript gone", R"({"path": "<gone>"})", 0, false, false},
        {"folder gone", R"({"path": "<gone folder>"})", 0, false, false},
        {"a file where a folder should be", R"({"path": "<file folder>"})", 0, false, false},
        {"no path", R"({"path": 5})", 0, false, false},
    };
    for (const Case& c : cases) {
        FakeContext& f = fake;
        f.clear_output();
        // Rewriting the session resets `now` to the quiet moment before this case's shift is
        // applied.
        const std::string path = session("s-1");
        now += c.now_shift;
        JsonObject changes = test_json(c.changes).as_object();
        // Resolves markers only after the shift, so "<week>" gives now - week even in a shifted
        // case.
        for (auto member : {"captured_at", "failed_at", "path"}) {
            JsonValue* value = json_object_get_mut(changes, member);
            if (value == nullptr) continue;
            if (value->is_string()) {
                const std::string word = value->as_string();
                if (word == "<week>") *value = JsonValue(now - week);
                if (word == "<week+1>") *value = JsonValue(now - week - 1);
                if (word == "<gone>") *value = JsonValue(fake.root() + "/sessions/missing.jsonl");
                if (word == "<gone folder>") *value = JsonValue(fake.root() + "/nowhere/s-1.jsonl");
                // Treats the session file itself as a folder, so the path has a file where a
                // directory should be.
                if (word == "<file folder>") *value = JsonValue(path + "/s-1.jsonl");
            } else if (std::string(member) == "failed_at") {
                *value = JsonValue(now + json_as_float(value));
            }
        }
        // The resolved changes go back to JSON text because due_record() takes them as text.
        store({{key("s-1"), due_record("s-1", path, json_dumps_compact(JsonValue(changes)))}});
        // Runs accumulate across cases, so a run shows up as growth past this count.
        const std::size_t runs_before = fake.runs().size();
        auto counts = run_handoff_pass(*fake, now);
        ASSERT_TRUE(counts.has_value()) << c.name << ": " << counts.error().message;
        EXPECT_EQ(fake.runs().size() > runs_before, c.runs) << c.name;
        EXPECT_EQ(json_object_get(stored(), key("s-1")) != nullptr, c.kept) << c.name;
        // The hyphenated agent is accepted and posted in its underscore form.
        if (c.runs && std::string(c.name) == "agent claude-code") {
            EXPECT_EQ(json_object_get(posted.back().as_object(), "agent")->as_string(), "claude_code");
        }
    }
}

// Records are taken newest captured_at first, and the pass stops after two model runs.
TEST_F(HandoffPass, AtMostTwoModelRunsAndLaterRecordsWait) {
    const std::string a = session("s-a");
    const std::string b = session("s-b");
    const std::string c = session("s-c");
    // The newest three are due; the oldest is a week old and would go, but
    // the loop ends at the third due record before it is looked at.
    store({{key("s-old"), due_record("s-old", a, R"({"captured_at": 1.0})")},
           {key("s-c"), due_record("s-c", c, R"({"captured_at": 3e9})")},
           {key("s-b"), due_record("s-b", b)},
           {key("s-a"), due_record("s-a", a, R"({"captured_at": 4e9})")}});
    EXPECT_EQ(pass_text(), "handoff=2 ");
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(json_object_get(posted[0].as_object(), "session_id")->as_string(), "s-a");
    EXPECT_EQ(json_object_get(posted[1].as_object(), "session_id")->as_string(), "s-c");
    EXPECT_NE(json_object_get(stored(), key("s-old")), nullptr);
    EXPECT_EQ(json_object_get(json_object_get(stored(), key("s-b"))->as_object(), "handoff_turn"), nullptr);

    // The next pass takes the one left and prunes the old record.
    EXPECT_EQ(pass_text(), "handoff=1 ");
    EXPECT_EQ(json_object_get(stored(), key("s-old")), nullptr);
}

// The pass rereads the record under the session lock and acts only if it is unchanged since its
// first read.
TEST_F(HandoffPass, ARecordChangedByACaptureIsNeitherOverwrittenNorPruned) {
    const std::string path = session("s-1");
    // Changed between the pass's snapshot and the session lock: the program
    // look-up comes in between.
    store({{key("s-1"), due_record("s-1", path)}});
    // The program look-up happens between the first read and the lock, so this capture to turn 13
    // lands in that gap; the pass then neither runs nor writes.
    fake->claude_program_override = [&] {
        EXPECT_TRUE(record_handoff_capture(*fake, scope, kUrl, false, {"s-1", path}, 13, 1, {}).has_value());
        return std::optional<std::string>(fake.root() + "/bin/claude");
    };
    const std::string before_capture = stored_text(key("s-1"));
    EXPECT_EQ(pass_text(), "");
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_NE(stored_text(key("s-1")), before_capture);
    EXPECT_EQ(json_as_int(json_object_get(json_object_get(stored(), key("s-1"))->as_object(), "captured_turn")), 13);
    EXPECT_EQ(json_object_get(json_object_get(stored(), key("s-1"))->as_object(), "handoff_turn"), nullptr);

    // Changed while the model runs: the outcome is dropped, and a stale
    // record that changed as well stays.
    fake->claude_program_override = [&] { return std::optional<std::string>(fake.root() + "/bin/claude"); };
    // s-gone points at a missing transcript and would normally be pruned.
    store({{key("s-1"), due_record("s-1", path)},
           {key("s-gone"), due_record("s-gone", fake.root() + "/sessions/gone.jsonl")}});
    // Both records change while the model runs; the POST still goes out and is counted, but
    // neither record is written: s-1 keeps decisions 3 with no handoff_turn, and s-gone is not
    // pruned.
    fake.set_run_handler([&](const RecordedRun&) -> RunResult {
        JsonObject file = stored();
        json_object_insert(json_object_get_mut(file, key("s-1"))->as_object(), "decisions", JsonValue(3));
        json_object_insert(json_object_get_mut(file, key("s-gone"))->as_object(), "decisions", JsonValue(3));
        EXPECT_TRUE(write_json_file_atomic(fake.state_path("handoffs.json"), JsonValue(std::move(file))).has_value());
        return ProcessOutput{claude_result(kSummary), "", 0};
    });
    EXPECT_EQ(pass_text(), "handoff=1 ");
    EXPECT_EQ(posted.size(), 1u);
    const JsonObject after = stored();
    EXPECT_EQ(json_object_get(json_object_get(after, key("s-1"))->as_object(), "handoff_turn"), nullptr);
    EXPECT_EQ(json_as_int(json_object_get(json_object_get(after, key("s-1"))->as_object(), "decisions")), 3);
    EXPECT_NE(json_object_get(after, key("s-gone")), nullptr);
}

// Maps each POST answer to its count word, the record member it sets and the http value in the
// log; transport errors log http=0.
TEST_F(HandoffPass, PostOutcomes) {
    struct Case {
        const char* name;
        ApiResult answer;
        const char* counts;
        // The member the outcome sets, or none.
        const char* member;
        const char* http;
    };
    const std::vector<Case> cases = {
        {"200", ApiResponse{200, JsonValue(JsonObject{})}, "handoff=1 ", "handoff_turn", "200"},
        {"404", ApiResponse{404, JsonValue(JsonObject{})}, "handoff_not_found=1 ", "not_found_turn", "404"},
        {"202", ApiResponse{202, JsonValue(JsonObject{})}, "handoff_failed=1 ", "failed_at", "202"},
        {"500", ApiResponse{500, JsonValue(JsonObject{})}, "handoff_failed=1 ", "failed_at", "500"},
        {"network", ApiResult(unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach x: refused"})),
         "handoff_failed=1 ", "failed_at", "0"},
        {"time-out", ApiResult(unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach x: timed out"})),
         "handoff_failed=1 ", "failed_at", "0"},
    };
    for (const Case& c : cases) {
        const std::string path = session("s-1");
        store({{key("s-1"), due_record("s-1", path)}});
        // Captures `c` by reference; it lives until the end of the iteration, after the pass.
        post_answer = [&] { return c.answer; };
        EXPECT_EQ(pass_text(), c.counts) << c.name;
        const JsonObject record = json_object_get(stored(), key("s-1"))->as_object();
        const JsonValue* set = json_object_get(record, c.member);
        ASSERT_NE(set, nullptr) << c.name;
        if (std::string(c.member) == "failed_at") {
            // A failure stamps failed_at with the pass's `now`, which blocks the record for the
            // retry interval shown in DueChecksAtTheirBoundaries.
            EXPECT_EQ(set->as_float(), now) << c.name;
        } else {
            // handoff_turn and not_found_turn both take the captured turn, 12.
            EXPECT_EQ(json_as_int(set), 12) << c.name;
        }
        // Only a posted handoff takes the actions away.
        EXPECT_EQ(json_object_get(record, "actions") == nullptr, std::string(c.member) == "handoff_turn") << c.name;
        const auto events = testing::client_log_events(fake.state_dir());
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.back().find(std::string(" http=") + c.http), std::string::npos) << events.back();
    }
}

// Stored order s-gone (4e9), s-1 (now - 100), s-2 (1e3): s-gone is pruned first, s-1's POST meets
// a signed-out answer and ends the loop, and s-2 is not reached.
TEST_F(HandoffPass, SignedOutEndsTheLoopButPrunesAndAnErrorPrunesNothing) {
    const std::string path = session("s-1");
    const std::string gone = fake.root() + "/sessions/gone.jsonl";
    auto records = [&] {
        store({{key("s-gone"), due_record("s-gone", gone, R"({"captured_at": 4e9})")},
               {key("s-1"), due_record("s-1", path)},
               {key("s-2"), due_record("s-2", path, R"({"captured_at": 1e3})")}});
    };
    // Both a 401 answer and a NotSignedIn error count as signed out; `answer` is a per-iteration
    // copy that the lambda captures by reference.
    for (ApiResult answer : {ApiResult(ApiResponse{401, JsonValue(JsonObject{})}),
                             ApiResult(unexpected(CommandError{CommandErrorKind::NotSignedIn, "Signed out."}))}) {
        records();
        posted.clear();
        post_answer = [&] { return answer; };
        const std::string before = stored_text(key("s-1"));
        // Signing out counts nothing and leaves s-1 exactly as it was, so it stays due.
        EXPECT_EQ(pass_text(), "");
        EXPECT_EQ(posted.size(), 1u);
        EXPECT_EQ(stored_text(key("s-1")), before);
        EXPECT_EQ(json_object_get(stored(), key("s-gone")), nullptr);
        // The loop ended before the week-old record: it stays for now.
        EXPECT_NE(json_object_get(stored(), key("s-2")), nullptr);
    }

    // Any other error fails the whole pass, and none of its prunes are written, so even s-gone
    // survives.
    records();
    post_answer = [] {
        return ApiResult(unexpected(CommandError{CommandErrorKind::Error, "Quorvanel answered HTTP 200 with invalid JSON: x"}));
    };
    EXPECT_EQ(pass_text(), "error: Quorvanel answered HTTP 200 with invalid JSON: x");
    EXPECT_NE(json_object_get(stored(), key("s-gone")), nullptr);
}

TEST_F(HandoffPass, ModelFailureAndEmptyAnswer) {
    const std::string path = session("s-1");
    store({{key("s-1"), due_record("s-1", path)}});
    // Exit status 1 with an error result counts as a failure: no POST, and failed_at is set to
    // `now`.
    fake.set_run_output(R"({"is_error": true, "result": "Secret   failure\ntext from the model"})", 1);
    EXPECT_EQ(pass_text(), "handoff_failed=1 ");
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(json_object_get(json_object_get(stored(), key("s-1"))->as_object(), "failed_at")->as_float(), now);
    auto events = testing::client_log_events(fake.state_dir());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(" status=failed error=cli_error"), std::string::npos) << events[0];
    // The failure's own text never reaches the log.
    const std::string log = testing::read_test_file(fake.state_path("client.log"));
    EXPECT_EQ(log.find("Secret"), std::string::npos);
    EXPECT_EQ(log.find("detail"), std::string::npos);

    // Three blank fields: nothing to post, yet the session counts as handed off.
    store({{key("s-1"), due_record("s-1", path)}});
    // All three fields are blank after trimming, so nothing is posted or counted, yet the record
    // is marked handed off as after a POST and the log says status=empty.
    fake.set_run_output(claude_result(R"({"summary": " ", "next_steps": "\n", "open_questions": ""})"));
    EXPECT_EQ(pass_text(), "");
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(stored_text(key("s-1")),
              json_dumps_compact(JsonValue(due_record("s-1", path, R"({"actions": "<remove>", "handoff_turn": 12})"))));
    events = testing::client_log_events(fake.state_dir());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find(" status=empty"), std::string::npos) << events[1];
}

// The transcript's length, the record's progress and the session's settings decide whether a run
// happens and where the handed-over window starts.
TEST_F(HandoffPass, TheTranscriptAndTheSettingsDecide) {
    struct Case {
        const char* name;
        int turns;
        std::string changes;
        std::string settings;
        // The first turn handed over, or 0 when no run is made.
        int first_turn;
    };
    // A 14-turn transcript with captured_turn 12 is behind and waits unless incremental_from is
    // set, which narrows the window to turns 1 to 12. A capture_after between turn 3 (10:03) and
    // turn 4 (10:04) starts the window at turn 4, also when given with a +02:00 offset. A boundary
    // after the last turn, or one that is not a time, means no run.
    const std::vector<Case> cases = {
        {"captures behind the session", 14, "{}", R"({"target": {"captured": true}})", 0},
        {"progress narrows to the captured turns", 14, R"({"incremental_from": "x"})",
         R"({"target": {"captured": true}})", 1},
        {"captured 1 counts as true", 12, "{}", R"({"target": {"captured": 1}})", 1},
        {"not captured", 12, "{}", R"({"target": {"captured": false}})", 0},
        {"no target", 12, "{}", R"({"captured": true})", 0},
        {"boundary between turns 3 and 4", 12, "{}",
         R"({"target": {"captured": true, "capture_after": "2026-01-05T10:03:45Z"}})", 4},
        {"the same boundary two hours ahead of UTC", 12, "{}",
         R"({"target": {"captured": true, "capture_after": "2026-01-05T12:03:45+02:00"}})", 4},
        {"boundary after the last turn", 12, "{}",
         R"({"target": {"captured": true, "capture_after": "2026-01-06T00:00:00Z"}})", 0},
        {"boundary that is no UTC time", 12, "{}",
         R"({"target": {"captured": true, "capture_after": "yesterday"}})", 0},
    };
    for (const Case& c : cases) {
        const std::string path = session("s-1", c.turns);
        store({{key("s-1"), due_record("s-1", path, c.changes)}});
        settings = test_json(c.settings);
        const std::size_t runs_before = fake.runs().size();
        ASSERT_EQ(pass_text(), c.first_turn > 0 ? "handoff=1 " : "") << c.name;
        ASSERT_EQ(fake.runs().size() > runs_before, c.first_turn > 0) << c.name;
        if (c.first_turn > 0) {
            char expected[64];
            // The header counts only the turns left after narrowing, so first turn 4 gives "#4 to
            // #12 of 9".
            std::snprintf(expected, sizeof expected, "TURNS: #%d to #12 of %d ", c.first_turn, 13 - c.first_turn);
            EXPECT_TRUE(fake.runs().back().input.starts_with(expected)) << c.name << ": " << fake.runs().back().input;
        }
    }

    // The settings request failing ends the pass.
    const std::string path = session("s-1");
    store({{key("s-1"), due_record("s-1", path)}});
    // The handler below answers every request, the settings request included, so `settings` is
    // unused from here on.
    settings = JsonValue();
    fake.set_request_handler([](const RecordedRequest&) -> ApiResult { return ApiResponse{401, JsonValue(JsonObject{})}; });
    // A 401 on the settings request ends the pass with the not-signed-in error instead of a count.
    EXPECT_EQ(pass_text(), "error: This device is not signed in. Run: quorvanel init");
    fake.set_request_handler([](const RecordedRequest&) -> ApiResult { return ApiResponse{503, JsonValue(JsonObject{})}; });
    EXPECT_EQ(pass_text(), "error: Quorvanel could not read capture settings (HTTP 503); nothing was extracted.");
}

// Neither a missing nor an empty handoffs.json counts anything.
TEST_F(HandoffPass, ABusySessionWaitsAndAnEmptyFileDoesNothing) {
    EXPECT_EQ(pass_text(), "");
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("handoffs.json"), JsonValue(JsonObject{})).has_value());
    EXPECT_EQ(pass_text(), "");

    const std::string path = session("s-1");
    store({{key("s-1"), due_record("s-1", path)}});
    {
        // Holds the session lock, named from agent and session id, so the pass skips this session
        // without running the model.
        auto held = state_lock(*fake, "session-claude_code-s-1", LockMode::Try);
        ASSERT_TRUE(held && *held);
        EXPECT_EQ(pass_text(), "");
        EXPECT_TRUE(fake.runs().empty());
    }
    // Once the lock is released at the end of the block, the same record is handed off.
    EXPECT_EQ(pass_text(), "handoff=1 ");
}

TEST_F(HandoffPass, CodexSessionFromARealRollout) {
    const std::string folder = testing::shared_fixtures_dir();
    // Depends on shared sample files and skips when they are not present.
    if (folder.empty()) GTEST_SKIP() << "the shared fixtures are absent";
    const std::string rollout =
        folder + "/agent-samples/codex-live/rollout-2026-12-14T14-26-49-01a274f2-f652-7192-a1cf-cd00f2baeadc.jsonl";
    // Reads the rollout in the Codex form (true) where the Claude Code sessions above use false.
    auto transcript = parse_session_transcript(rollout, true);
    if (!transcript) GTEST_SKIP() << "the Codex rollout sample is absent";
    ASSERT_FALSE(transcript->turns.empty());
    auto modified = file_modified_epoch_seconds(rollout);
    ASSERT_TRUE(modified.has_value());
    // Sets the clock from the sample's own modified time so the rollout counts as quiet.
    now = *modified + handoff_quiet_seconds;

    env_set(*fake, "QUORVANEL_CODEX", fake.root() + "/bin/codex");
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/apps");
    env_set(*fake, "CODEX_HOME", fake.root() + "/codex");
    const std::string answer = json_dumps_compact(JsonValue(std::string(kSummary)));
    // The answer arrives as an item.completed event whose agent_message text is the summary JSON,
    // escaped as a string.
    fake.set_run_output(R"({"type":"item.completed","item":{"type":"agent_message","text":)" + answer + "}}\n");
    const std::string id = transcript->session_id;
    const auto turns = static_cast<std::int64_t>(transcript->turns.size());
    // captured_turn is set to the rollout's full turn count so the record covers the whole
    // transcript; the two decisions keep it due although actions are empty.
    JsonObject record = due_record(id, rollout, R"({"agent": "codex", "actions": []})");
    json_object_insert(record, "captured_turn", JsonValue(turns));
    store({{key(id, "codex"), record}});

    // A paused Codex waits.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"),
                                       test_json(R"({"codex_paused": true, "codex_paused_until": 1e12,)"
                                                 R"( "codex_paused_reason": "held"})"))
                    .has_value());
    EXPECT_EQ(pass_text(), "");
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject{})).has_value());

    EXPECT_EQ(pass_text(), "handoff=1 ");
    ASSERT_EQ(fake.runs().size(), 1u);
    // The Codex program is invoked with "exec" as its first argument.
    EXPECT_EQ(fake.runs()[0].argv[1], "exec");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(json_object_get(posted[0].as_object(), "agent")->as_string(), "codex");
    EXPECT_EQ(json_as_int(json_object_get(json_object_get(stored(), key(id, "codex"))->as_object(), "handoff_turn")),
              turns);
}

// The window keeps turns 16 to 75 of 75. Actions before the window are dropped, a turn given as
// the string "16" is accepted, and entries with non-string text or that are not objects are
// dropped.
TEST(HandoffInputText, WindowTitleAndActions) {
    Transcript transcript;
    for (std::uint64_t n = 1; n <= 75; ++n) {
        TranscriptTurn turn;
        turn.number = n;
        turn.minute = "2026-01-05 10:00";
        turn.messages.push_back({MessageRole::User, "q" + std::to_string(n)});
        transcript.turns.push_back(turn);
    }
    transcript.title = "Ledger cache";
    const std::vector<JsonValue> actions = {
        test_json(R"({"turn": 15, "text": "too early"})"), test_json(R"({"turn": "16", "text": "Kept"})"),
        test_json(R"({"turn": 70, "text": 5})"), test_json(R"("not an object")"),
        test_json(R"({"turn": 75, "text": "Last"})")};
    const std::string text = handoff_input_text(transcript, actions);
    EXPECT_TRUE(text.starts_with("TITLE: Ledger cache\nTURNS: #16 to #75 of 75 (the session's last turns).\n\n[#16 "))
        << text;
    EXPECT_EQ(text.find("q15\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("USER: q75\n\nActions the extractor found:\n- Kept\n- Last\n")) << text;

    // No turns: actions from turn 0 on, no title when it is empty.
    Transcript empty;
    empty.title = "";
    EXPECT_EQ(handoff_input_text(empty, {test_json(R"({"turn": -1, "text": "a"})"), test_json(R"({"text": "b"})")}),
              "Actions the extractor found:\n- b\n");
    // No turns, no actions and no title give an empty input.
    EXPECT_EQ(handoff_input_text(empty, {}), "");
}

#ifdef QV_TEST_HELPER

// A machine with one saved sign-in to the stand-in service and the test
// helper as `claude` answering with a handoff, over the real request layer,
// and a real Claude Code session file (skipped when the fixtures are absent).
class HandoffPassEndToEnd : public ::testing::Test {
protected:
    // Needs a running standin service, and skips when the sample session is absent.
    void SetUp() override {
        QV_REQUIRE_STANDIN(running);
        standin.emplace(running);
        const std::string folder = testing::shared_fixtures_dir();
        if (folder.empty()) GTEST_SKIP() << "the shared fixtures are absent";
        session_file = folder + "/agent-samples/claude-code-live/session-with-write.jsonl";
        auto parsed = parse_session_transcript(session_file, false);
        if (!parsed) GTEST_SKIP() << "the Claude Code session sample is absent";
        transcript = std::move(*parsed);
        ASSERT_FALSE(transcript.turns.empty());
        auto modified = file_modified_epoch_seconds(session_file);
        ASSERT_TRUE(modified.has_value());
        // Adds the quiet time to whichever is later, the file's modified time or the real clock,
        // so the sample counts as quiet at `now`.
        now = std::max(*modified, epoch_seconds_now()) + handoff_quiet_seconds;

        // Real HTTP requests and real process runs replace the fake's handlers.
        fake->send_request = api_send_request;
        fake->run_captured = system_run;
        fake->remote_url_override = [](std::string_view) {
            return std::optional<std::string>("https://github.com/acme/ledger.git");
        };
        const std::string token = "handoff-e2e-token";
        // The standin service accepts this token, and the sign-in below uses the same token.
        ASSERT_TRUE(testing::standin_control(*standin, "account", test_json(R"({"token": ")" + token + R"("})")));
        ASSERT_TRUE(save_sign_in(*fake, test_json(R"({"url": ")" + standin->url() + R"(", "token": ")" + token +
                                                  R"(", "workspace": "acme", "email": "dev@acme.example",)"
                                                  R"( "device_id": "dev-7"})")
                                            .as_object())
                        .has_value());
        sign_in = load_sign_ins(*fake).at(0);

        // Keeps the helper's file extension on the copied program so it stays runnable under its
        // new name.
        const std::string suffix = std::filesystem::path(QV_TEST_HELPER).extension().string();
        const std::string program = fake.root() + "/bin/claude" + suffix;
        std::filesystem::create_directories(std::filesystem::u8path(fake.root() + "/bin"));
        std::filesystem::copy_file(QV_TEST_HELPER, std::filesystem::u8path(program));
        fake->claude_program_override = [program] { return std::optional<std::string>(program); };
        testing::write_test_file(fake.root() + "/result.json", claude_result(kSummary));
        // Scenario for the helper: on any claude call, save its input to input.txt and print
        // result.json.
        testing::write_test_file(fake.root() + "/scenario.txt",
                                 "case claude *\n  input-to-file " + test_helper::quote_token(fake.root() + "/input.txt") +
                                     "\n  stdout-file " + test_helper::quote_token(fake.root() + "/result.json") + "\n");
        env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    }

    // The record as capture delivery leaves it after the session's capture
    // up to `turns`.
    ::testing::AssertionResult captured_up_to(std::int64_t turns, std::vector<JsonValue> actions = {}) {
        auto recorded = record_handoff_capture(*fake, sign_in_scope_key(sign_in), sign_in.url, false,
                                               {transcript.session_id, session_file}, turns, 1, std::move(actions));
        if (!recorded) return ::testing::AssertionFailure() << recorded.error().message;
        return ::testing::AssertionSuccess();
    }

    std::optional<testing::Standin> standin;
    FakeContext fake;
    SignIn sign_in;
    std::string session_file;
    Transcript transcript;
    double now = 0;
};

// One due session from a real Claude Code session file, through the test
// helper as `claude`, to the stand-in service.
TEST_F(HandoffPassEndToEnd, RealSessionThroughTheHelperToTheService) {
    const auto turns = static_cast<std::int64_t>(transcript.turns.size());
    // The action recorded with the capture must reach the model input written by the helper.
    ASSERT_TRUE(captured_up_to(turns, {test_json(R"({"turn": 1, "text": "Wrote the file"})")}));
    auto counts = run_handoff_pass(*fake, now);
    ASSERT_TRUE(counts.has_value()) << counts.error().message;
    ASSERT_EQ(counts->size(), 1u);
    EXPECT_EQ(counts->at(0), (std::pair<std::string, std::int64_t>("handoff", 1)));
    EXPECT_NE(testing::read_test_file(fake.root() + "/input.txt").find("- Wrote the file"), std::string::npos);

    // Asks the standin service which handoffs it stored, so the check covers what arrived rather
    // than what was sent.
    auto listing = testing::standin_control(*standin, "handoffs", JsonValue(JsonObject{}));
    ASSERT_TRUE(listing && listing->is_object());
    const JsonArray& handoffs = json_object_get(listing->as_object(), "handoffs")->as_array();
    ASSERT_EQ(handoffs.size(), 1u);
    const JsonObject& body = json_object_get(handoffs[0].as_object(), "body")->as_object();
    EXPECT_EQ(json_object_get(body, "session_id")->as_string(), transcript.session_id);
    EXPECT_EQ(json_object_get(body, "summary")->as_string(), "Moved the cache to SQLite.");
    EXPECT_EQ(json_dumps_compact(*json_object_get(body, "delivery_scope")),
              R"({"workspace": "acme", "account": "dev@acme.example", "device_id": "dev-7"})");

    const JsonObject file = read_json_object_file(fake.state_path("handoffs.json"));
    // The capture above produced the only record in the file.
    const JsonObject& record = file.entry_at(0).value.as_object();
    EXPECT_EQ(json_as_int(json_object_get(record, "handoff_turn")), turns);
    EXPECT_EQ(json_object_get(record, "actions"), nullptr);

    // A refusing service counts a failure and holds the session back.
    ASSERT_TRUE(captured_up_to(turns + 1));
    // The standin service now answers 503, which counts as a failure rather than an error.
    ASSERT_TRUE(testing::standin_control(*standin, "handoff_status", test_json(R"({"status": 503})")));
    auto refused = run_handoff_pass(*fake, now);
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(*refused, (HandoffOutcomeCounts{{"handoff_failed", 1}}));
}

// The service stores the handoff and the connection dies before its answer
// (the session's settings were asked for just before): the handoff reaches
// the service once and counts as failed.
TEST_F(HandoffPassEndToEnd, AHandoffWhoseAnswerIsLostIsPostedOnceAndFails) {
    ASSERT_TRUE(captured_up_to(static_cast<std::int64_t>(transcript.turns.size())));
    // The service stores the POST but the connection drops before the answer, as scripted.
    ASSERT_TRUE(standin->script("/api/v1/handoffs", {testing::StandinAnswer::stored_then_lost()}, "POST"));
    auto counts = run_handoff_pass(*fake, now);
    ASSERT_TRUE(counts.has_value()) << counts.error().message;
    EXPECT_EQ(*counts, (HandoffOutcomeCounts{{"handoff_failed", 1}}));
    // The POST was sent once on a fresh connection, with no resend after the lost answer.
    EXPECT_TRUE(standin->sent_once_on_a_fresh_connection("POST", "/api/v1/handoffs"));
    const JsonObject file = read_json_object_file(fake.state_path("handoffs.json"));
    EXPECT_NE(json_object_get(file.entry_at(0).value.as_object(), "failed_at"), nullptr);
}

#endif

}  // namespace
}  // namespace quorvanel
