/*
 * Runs run_capture over a session file in the line format parse_claude_transcript reads, with a
 * fake context whose request handler answers as the service and whose extractor override returns
 * scripted run results. The fixture splits five turns into blocks of two, so a full run extracts
 * 1-2, 3-4 and 5. Each test then checks the printed lines, posted payloads, capture cursor,
 * outbox, delivery receipts, handoff state, client log and failure records. The tests cover
 * backoff and recovery, the extractor lock, dry runs, outbox entries left by an earlier run, the
 * refresh option and failed extractions. A last test, built only when a helper program is
 * configured, uses the real request and process functions against a local service and runs the
 * helper as the extractor program.
 */
#include "capture/capture_run.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "capture/capture_backoff.hpp"
#include "delivery/capture_cursor.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/capture_outbox.hpp"
#include "service/request.hpp"
#include "service/sign_in.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/git_repo.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRequest;
using testing::test_json;

// A fixed clock, so failure ages written as now - 60 or now - 3600 are exact.
constexpr double now = 1'800'000'000.0;
const EpochClock fixed_clock = [] { return now; };
const std::string url = "https://app.example";
const std::string token = "token-1";
const std::string session_id = "session-1";

// One Claude Code session line per turn: users and assistants taking turns.
std::string transcript_lines(int first, int last) {
    std::string text;
    for (int turn = first; turn <= last; ++turn) {
        const bool user = turn % 2 == 1;
        const std::string words = "Turn " + std::to_string(turn) + ": we keep the outbox for every capture.";
        text += std::string(R"({"type":")") + (user ? "user" : "assistant") + R"(","sessionId":")" + session_id +
                R"(","gitBranch":"main","timestamp":"2025-05-07T10:)" + (turn < 10 ? "0" : "") +
                std::to_string(turn) + R"(:00Z","message":{"role":")" + (user ? "user" : "assistant") +
                R"(","content":)" +
                (user ? "\"" + words + "\"" : R"([{"type":"text","text":")" + words + "\"}]") + "}}\n";
    }
    return text;
}

std::string lines_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A completed extraction that found one action in its block.
AgentRunResult completed_run() {
    AgentRunResult run;
    run.completed = true;
    run.model = "claude-sonnet-4-5";
    run.duration_ms = 2500;
    run.cost_usd = JsonValue(0.0349);
    // The doubled space and the newline are squashed in the handoff state, which stores this
    // action as "Outbox files / keep them" for turn 2.
    run.decisions.push_back(test_json(
        R"({"kind": "action", "question": "Outbox  files", "choice": "keep\nthem", "evidence": ["#2"]})"));
    return run;
}

// A run with only a failure kind and a message. With no model, duration or cost, its progress line
// reads "default model" and "0 s, cost unknown".
AgentRunResult failed_run(std::string kind) {
    AgentRunResult run;
    run.failure_kind = std::move(kind);
    run.message = "it failed";
    return run;
}

// A capture run over a transcript file against scripted service answers.
class CaptureRunTest : public ::testing::Test {
protected:
    FakeContext fake;
    // The transcript file; run() parses it again on each call, so a test may rewrite it between
    // runs.
    std::string path = fake.root() + "/session.jsonl";
    CaptureTarget target;
    CaptureOptions options;
    std::vector<std::string> lines;
    // Collects every line the run prints, in order.
    LineSink sink = [this](std::string_view line) { lines.emplace_back(line); };
    // The service's answers.
    JsonValue settings = test_json(R"({"target": {"captured": true, "capture_after": null}, "last_captured_turn": 0})");
    ApiResponse recorded_post_answer{0, JsonValue()};  // status 0: a matching acknowledgement, 201
    ApiResponse failed_post_answer{201, test_json(R"({"capture": {"id": "f-1", "status": "failed"}})")};
    // Bodies of every POST to /api/v1/captures, in arrival order.
    std::vector<JsonValue> posted;
    // The extractor's answers, in order (the last one repeats), and the inputs it got.
    std::vector<AgentRunResult> runs = {completed_run()};
    // One input per extraction; its size also counts how often the extractor ran.
    std::vector<std::string> inputs;
    // Called inside each extraction after its input is recorded, so a test can change the
    // transcript file while a run is in progress.
    std::function<void()> during_extraction;

    void SetUp() override {
        testing::write_test_file(path, transcript_lines(1, 5));
        ASSERT_TRUE(save_sign_in(fake.context(), test_json(R"({"url": "https://app.example", "token": "token-1",)"
                                                           R"( "workspace": "acme", "email": "dev@acme.example",)"
                                                           R"( "device_id": "device-1"})")
                                                     .as_object())
                        .has_value());
        // Blocks of two turns, up to five blocks, continuing until caught up: turns 1..5 give 1-2,
        // 3-4 and 5.
        options.trigger = "hook";
        options.block_size = 2;
        options.block_count = 5;
        options.continue_blocks = true;
        fake.set_request_handler([this](const RecordedRequest& request) -> ApiResult { return answer(request); });
        fake->extractor_override = [this](std::string_view input, std::string_view, std::string_view) {
            inputs.emplace_back(input);
            if (during_extraction) during_extraction();
            // Picks the answer by call count. With runs = {a, b}, the first call gets a, the
            // second b and every later call b again.
            AgentRunResult run = runs.size() >= inputs.size() ? runs[inputs.size() - 1] : runs.back();
            return run;
        };
    }

    // Answers the three request kinds a run makes. Anything else becomes a client error naming the
    // path, so an unexpected request fails the run visibly.
    ApiResult answer(const RecordedRequest& request) {
        if (request.method == "GET" && request.path.find("/recorded?") != std::string::npos) {
            // Context for a block: no recorded decisions or snapshots, contract 1, and a delivery
            // target on device-1 with no task.
            return ApiResponse{200, test_json(R"({"progress": null, "decisions": [], "revision_contract": 1,)"
                                              R"( "revision_snapshots": [], "revision_coverage": {"limit": 25,)"
                                              R"( "omitted_numbers": [], "scope_limited": false, "has_more": false},)"
                                              R"( "candidate_contract": 1, "delivery_target": {"contract": 1,)"
                                              R"( "project_id": "project-1", "device_id": "device-1", "task_id": null}})")};
        }
        if (request.method == "GET" && request.path.rfind("/api/v1/sessions/", 0) == 0) return ApiResponse{200, settings};
        if (request.method == "POST" && request.path == "/api/v1/captures" && request.body) {
            posted.push_back(*request.body);
            const JsonObject& capture = json_object_get(request.body->as_object(), "capture")->as_object();
            // A failed record gets failed_post_answer. A recorded one gets recorded_post_answer,
            // unless that answer's status is the 0 sentinel, in which case an acknowledgement
            // matching the posted body is built.
            if (json_object_get(capture, "status")->as_string() == "failed") return failed_post_answer;
            if (recorded_post_answer.status != 0) return recorded_post_answer;
            return ApiResponse{201, testing::matching_ack(*request.body)};
        }
        return client_error("Could not reach " + request.origin + ": unexpected request " + request.path);
    }

    Transcript transcript() {
        auto parsed = parse_claude_transcript(path);
        EXPECT_TRUE(parsed.has_value());
        return parsed ? *parsed : Transcript{};
    }

    // The transcript is parsed before run_capture starts, so lines appended during the run reach
    // it only if the run reads the file again.
    CaptureOutcome run() { return run_capture(fake.context(), transcript(), target, url, token, sink, options, fixed_clock); }

    std::string scope() {
        // Scope of the first saved sign-in; the cursor, the lock name and the failure records
        // below are keyed by it.
        SignIn sign_in = load_sign_ins(fake.context()).at(0);
        return sign_in_scope_key(sign_in);
    }
    std::int64_t cursor() { return read_capture_cursor(fake.context(), scope(), "claude_code", session_id); }
    std::vector<CaptureOutboxEntry> outbox() {
        auto entries = list_outbox_entries(fake.context());
        EXPECT_TRUE(entries.has_value());
        return entries ? *entries : std::vector<CaptureOutboxEntry>{};
    }
    std::string state_text(const std::string& name) {
        auto value = read_json_file(fake.state_path(name));
        return value ? json_dumps_compact(*value) : "(none)";
    }
    std::string log_text() { return testing::read_test_file(fake.state_path("client.log")); }
    std::size_t log_count(std::string_view event) {
        const std::string log = log_text();
        std::size_t count = 0;
        // Counts the event word framed by spaces. The next search starts one past the last hit, so
        // two events sharing a space both count.
        for (std::size_t at = log.find(std::string(" ") + std::string(event) + " "); at != std::string::npos;
             at = log.find(std::string(" ") + std::string(event) + " ", at + 1)) {
            ++count;
        }
        return count;
    }
};

// Expected progress line for completed_run: 2500 ms shows as 2 s, and a cost of 0.0349 as $0.03.
const std::string progress_line = "  claude -p \xC2\xB7 claude-sonnet-4-5 \xC2\xB7 medium ........ 2 s, $0.03 equivalent";

TEST_F(CaptureRunTest, CapturesEveryBlockAndCompletesIt) {
    // The caller's lock wait and set-up go with the first record only.
    options.timing = std::make_pair(std::int64_t{7}, std::int64_t{9});
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Three blocks captured: 1-2, 3-4 and 5.
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 3}));

    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Session \xE2\x80\x9C" + session_id + "\xE2\x80\x9D (Claude Code), new turns #1\xE2\x80\x93#2");
    EXPECT_EQ(lines[1], progress_line);
    EXPECT_EQ(lines.back(), "Caught up: the next capture starts after turn #5.");
    const std::string text = lines_text(lines);
    EXPECT_NE(text.find("Next capture of this session starts at turn #3.\n"), std::string::npos) << text;
    // Each later block carries all earlier turns as context: 2 turns before turn 3, 4 turns before
    // turn 5.
    EXPECT_NE(text.find("new turns #3\xE2\x80\x93#4 (+2 earlier turns as context)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("new turns #5\xE2\x80\x93#5 (+4 earlier turns as context)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  None\n"), std::string::npos) << text;

    // Every block posted once, each stamped for delivery and timed.
    ASSERT_EQ(posted.size(), 3u);
    const JsonObject& first = json_object_get(posted[0].as_object(), "capture")->as_object();
    EXPECT_EQ(json_object_get(first, "trigger")->as_string(), "hook");
    EXPECT_EQ(json_dumps_compact(*json_object_get(first, "delivery_contract")), "1");
    const JsonObject& timing = json_object_get(first, "timing")->as_object();
    std::vector<std::string> timing_keys;
    for (const JsonEntry& entry : timing) timing_keys.push_back(entry.key);
    // Only the first record's timing has five keys, lock wait and set-up included; the second
    // keeps two.
    EXPECT_EQ(timing_keys,
              (std::vector<std::string>{"context_ms", "ready_at", "recovery_ms", "lock_wait_ms", "setup_ms"}));
    EXPECT_EQ(json_dumps_compact(*json_object_get(timing, "setup_ms")), "9");
    const JsonObject& second = json_object_get(posted[1].as_object(), "capture")->as_object();
    EXPECT_EQ(json_object_get(second, "timing")->as_object().size(), 2u);

    EXPECT_EQ(cursor(), 5);
    EXPECT_TRUE(outbox().empty());
    // One receipt per block, not notified under the hook trigger; the manual run in the backoff
    // test finds its receipt notified.
    const JsonObject receipts = test_json(state_text("capture_delivery_receipts.json")).as_object();
    ASSERT_EQ(receipts.size(), 3u);
    for (const JsonEntry& receipt : receipts) {
        EXPECT_EQ(json_dumps_compact(*json_object_get(receipt.value.as_object(), "notified")), "false");
    }
    // The handoff state holds the actions, cut and squashed.
    const JsonObject handoffs = test_json(state_text("handoffs.json")).as_object();
    ASSERT_EQ(handoffs.size(), 1u);
    const JsonObject& handoff = handoffs.entry_at(0).value.as_object();
    EXPECT_EQ(json_as_int(json_object_get(handoff, "captured_turn")), 5);
    EXPECT_EQ(json_dumps_compact(json_object_get(handoff, "actions")->as_array().at(0)),
              R"({"turn": 2, "text": "Outbox files / keep them"})");
    EXPECT_EQ(log_count("capture"), 3u);
    // The issues file exists but stays empty after a run without problems.
    EXPECT_EQ(state_text("capture_context_issues.json"), "{}");
}

TEST_F(CaptureRunTest, ABusyExtractorLockStopsAtOnce) {
    // Takes the extractor lock the run would need, named from the agent and the SHA-256 of the
    // scope, so the run finds it held.
    auto held = state_lock(fake.context(), "extractor-claude_code-" + sha256_hex(scope()), LockMode::Try);
    ASSERT_TRUE(held && *held);
    // An unreadable outbox would fail the run if it were read.
    testing::write_test_file(fake.state_path("capture_outbox/broken.json"), "{");
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Busy with zero captured: one line printed and no request sent.
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Busy, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Another capture is using this agent in this workspace; turns stay pending for the next run."});
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CaptureRunTest, AutomaticCaptureBacksOffAndAManualOneDoesNot) {
    // A timeout recorded 60 s ago. The failed-extraction cases show a fresh timeout waiting 5 min,
    // so 4 min remain here.
    ASSERT_TRUE(write_failure_record(fake.context(), "timeout", "claude_code", scope(), session_id, 1, now - 60)
                    .has_value());
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::BackingOff, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{"Automatic capture waits 4 min before retrying; turns stay pending."});
    EXPECT_EQ(log_count("skip"), 1u);
    EXPECT_NE(log_text().find("reason=backing_off minutes=4"), std::string::npos) << log_text();
    // Backing off happens before any extraction.
    EXPECT_TRUE(inputs.empty());

    // Three agent failures: recovery is required, logged without minutes.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(write_failure_record(fake.context(), "not_logged_in", "claude_code", scope(), session_id, 1, now)
                        .has_value());
    }
    lines.clear();
    ASSERT_EQ(*run(), (CaptureRunResult{CaptureStatus::BackingOff, 0}));
    EXPECT_EQ(lines.at(0).rfind("Automatic capture is paused after repeated CLI/authentication failures.", 0), 0u);
    // The second "skip" carries no minutes.
    EXPECT_EQ(log_count("skip"), 2u);
    // Searches for minutes= only after the last skip entry, so the earlier skip that carried
    // minutes does not count.
    EXPECT_EQ(log_text().find("minutes=", log_text().rfind(" skip ")), std::string::npos) << log_text();

    // A manual capture ignores the backoff, and its success clears it.
    options.trigger = "manual";
    lines.clear();
    // The manual run captures all three blocks despite four failure records, and the backoff check
    // reports clear afterwards.
    ASSERT_EQ(*run(), (CaptureRunResult{CaptureStatus::Done, 3}));
    EXPECT_EQ(check_capture_backoff(fake.context(), false, scope(), session_id, now).verdict, BackoffVerdict::Clear);
    const JsonObject receipts = test_json(state_text("capture_delivery_receipts.json")).as_object();
    EXPECT_EQ(json_dumps_compact(*json_object_get(receipts.entry_at(0).value.as_object(), "notified")), "true");

    // Caught up: the backoff is not even consulted.
    options.trigger = "hook";
    ASSERT_TRUE(write_failure_record(fake.context(), "timeout", "claude_code", scope(), session_id, 6, now).has_value());
    lines.clear();
    ASSERT_EQ(*run(), (CaptureRunResult{CaptureStatus::Done, 0}));
    // With nothing after turn 5 the run prints a single line and reports Done with zero captured.
    EXPECT_EQ(lines, std::vector<std::string>{"Session \xE2\x80\x9Csession-1\xE2\x80\x9D: nothing new after turn #5."});
}

TEST_F(CaptureRunTest, ADryRunPrintsTheInputAndWritesNothing) {
    options.dry_run = true;
    options.print_delta = true;
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // A dry run counts nothing as captured although it prepared the first block.
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 0}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Session \xE2\x80\x9C" + session_id + "\xE2\x80\x9D (Claude Code), new turns #1\xE2\x80\x93#2");
    EXPECT_EQ(lines[1].rfind("  dry run: 2 turns, ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" would go to claude -p; nothing is sent to Quorvanel."), std::string::npos) << lines[1];
    // The third line is the delta printed because print_delta is set, opening with the block
    // header.
    EXPECT_EQ(lines[2].rfind("\nNEW TURNS: #1 to #2 of 5 so far.", 0), 0u) << lines[2];
    EXPECT_TRUE(inputs.empty());
    // Two reads of the service, nothing written, no lock taken.
    ASSERT_EQ(fake.requests().size(), 2u);
    // Other lock files may exist, but none for the extractor.
    for (const std::string& lock : list_dir(fake.state_path("locks"))) EXPECT_EQ(lock.find("extractor"), std::string::npos);
    EXPECT_FALSE(path_exists(fake.state_path("capture_outbox")));
    EXPECT_FALSE(path_exists(fake.state_path("capture_context_issues.json")));
}

// An entry an earlier run left acknowledged but not completed.
CaptureOutboxEntry leave_acknowledged(FakeContext& fake, const std::string& scope, std::int64_t first,
                                      std::int64_t last, bool acknowledged = true) {
    SignIn sign_in = load_sign_ins(fake.context()).at(0);
    JsonValue payload = testing::recorded_capture(session_id, first, last);
    // Stamps the sign-in scope and the target ids into the payload before enqueueing, so the entry
    // belongs to the scope the runs below use.
    stamp_delivery_scope(payload, sign_in);
    fill_delivery_target_ids(payload, test_json(R"({"project_id": "p", "task_id": null, "device_id": "device-1"})"));
    auto key = enqueue_capture(fake.context(), sign_in, payload,
                               json_object_from_entries({{"scope", JsonValue(scope)}, {"path", JsonValue("p")}}));
    EXPECT_TRUE(key.has_value());
    // Reads the stored entry back; the double dereference unwraps the read's result and then the
    // entry inside it.
    CaptureOutboxEntry entry = **read_outbox_entry(fake.context(), *key);
    // With acknowledged false the entry keeps no ack, like a result whose post never got an
    // answer.
    if (acknowledged) entry.ack = testing::matching_ack(entry.payload);
    EXPECT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    return entry;
}

TEST_F(CaptureRunTest, AnAcknowledgedEntryIsCompletedFirst) {
    // An acknowledged entry for 1-2: the run completes it locally and then extracts 3-4 and 5.
    leave_acknowledged(fake, scope(), 1, 2);
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // The count covers only the two blocks extracted in this run.
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 2}));
    // Not sent again; the run goes on after it.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(json_as_int(json_object_get(json_object_get(posted[0].as_object(), "capture")->as_object(), "first_turn")),
              3);
    EXPECT_EQ(cursor(), 5);
    EXPECT_TRUE(outbox().empty());
}

TEST_F(CaptureRunTest, AnEntryWaitingForAnEarlierRangeStopsTheRun) {
    // An entry for 3-4 while 1-2 is still uncaptured. It cannot be completed ahead of the earlier
    // range, so the run stops as Pending without extracting.
    leave_acknowledged(fake, scope(), 3, 4);
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Pending, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{"An extracted result is pending delivery or local completion. Check "
                                              "quorvanel status; no new extraction was run."});
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(CaptureRunTest, AnEntryPastTheCaptureBoundaryIsSkipped) {
    // An unacknowledged 1-2 entry already refused once for the capture boundary.
    CaptureOutboxEntry entry = leave_acknowledged(fake, scope(), 1, 2, false);
    entry.error = "capture_boundary";
    entry.attempts = 1;
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    // The service's boundary lies after turn 2.
    target.repository = "github.com/acme/widgets";
    // capture_after falls between the timestamps of turns 2 and 3, so turns 1-2 lie before the
    // boundary; this answer has no last_captured_turn.
    settings = test_json(R"({"target": {"captured": true, "capture_after": "2025-05-07T10:02:30Z"}})");
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message << lines_text(lines);
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 2}));
    // Blocks 3-4 and 5 were extracted; the old entry was never sent and
    // stays for status to report.
    EXPECT_EQ(inputs.size(), 2u);
    EXPECT_EQ(outbox().size(), 1u);
    EXPECT_EQ(cursor(), 5);
    ASSERT_EQ(posted.size(), 2u);
    for (const JsonValue& payload : posted) {
        EXPECT_EQ(json_object_get(json_object_get(payload.as_object(), "capture")->as_object(), "trigger")->as_string(),
                  "hook");
    }
}

TEST_F(CaptureRunTest, TheRefreshFlagSeesTurnsWrittenMeanwhile) {
    // Runs the same scenario twice. Each pass resets the transcript to two turns and clears
    // cursors and receipts, so it starts from turn 1.
    for (bool refresh : {false, true}) {
        testing::write_test_file(path, transcript_lines(1, 2));
        ASSERT_TRUE(write_json_file_atomic(cursors_file_path(fake.context()), JsonValue(JsonObject{})).has_value());
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("capture_delivery_receipts.json"), JsonValue(JsonObject{}))
                        .has_value());
        options.refresh = refresh;
        inputs.clear();
        lines.clear();
        // The first extraction appends turns 3-4 to the file.
        during_extraction = [&] {
            if (inputs.size() == 1) {
                std::ofstream(std::filesystem::path(path), std::ios::app) << transcript_lines(3, 4);
            }
        };
        auto outcome = run();
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        // Without refresh the run stops at the two turns it was given; with refresh, the appended
        // turns form a second block.
        EXPECT_EQ(outcome->captured, refresh ? 2u : 1u);
        EXPECT_EQ(lines.back(), refresh ? "Caught up: the next capture starts after turn #4."
                                        : "Caught up: the next capture starts after turn #2.");
    }
}


TEST_F(CaptureRunTest, AFailedExtractionIsRecordedAndReported) {
    const std::string stay_pending = "Turns #1\xE2\x80\x93#2 stay pending; they will be retried when capture resumes.";
    struct Case {
        const char* name;
        std::string kind;
        // Failure records of the same kind written beforehand, for another session.
        int earlier_agent_failures;
        ApiResponse answer;
        std::vector<std::string> tail;  // the lines after the progress line
        CaptureStatus status;
        std::optional<std::string> error;
        // issue is the reason expected in the context issues file. failure_file names the record
        // file that must exist, or is null when neither file may exist.
        const char* issue;
        const char* failure_file;
    };
    // The service's answer to the failed record in the ordinary cases.
    const ApiResponse accepted{201, test_json(R"({"capture": {"id": "f-1", "status": "failed"}})")};
    // An unknown kind is reported as cli_error and writes no failure file. The refused report
    // turns the run into an error. The 404 case prints its own line instead of the stay-pending
    // ones.
    const Case cases[] = {
        {"first timeout", "timeout", 0, accepted,
         {"  extraction failed (timeout); check quorvanel status for recovery.", stay_pending,
          "Automatic capture waits 5 min before retrying; turns stay pending."},
         CaptureStatus::Pending, std::nullopt, "timeout", "failures.json"},
        {"third not_logged_in", "not_logged_in", 2, accepted,
         {"  extraction failed (not_logged_in); check quorvanel status for recovery.", stay_pending,
          "Automatic capture is paused after repeated CLI/authentication failures. Fix the agent's installation or "
          "sign-in, then run quorvanel capture to retry; turns stay pending."},
         CaptureStatus::Pending, std::nullopt, "not_logged_in", "extractor_failures.json"},
        {"unknown kind", "segfault", 0, accepted,
         {"  extraction failed (cli_error); check quorvanel status for recovery.", stay_pending},
         CaptureStatus::Pending, std::nullopt, "cli_error", nullptr},
        {"refused report", "timeout", 0, ApiResponse{500, test_json(R"({"message": "boom"})")},
         {},
         CaptureStatus::Pending,
         "Quorvanel could not record the failed capture attempt (HTTP 500); its turns remain pending. Check quorvanel "
         "status.",
         "timeout", "failures.json"},
        // Nothing was captured, so the run does not end as a success.
        {"repository binding gone", "cli_error", 0, ApiResponse{404, test_json(R"({"error": "repository_not_found"})")},
         {"  not captured: the original repository binding is unavailable; check quorvanel status."},
         CaptureStatus::Pending, std::nullopt, "cli_error", "failures.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty state folder.
        std::filesystem::remove_all(fake.state_dir());
        lines.clear();
        posted.clear();
        inputs.clear();
        // The earlier failures belong to another session and are two hours old, yet with them a
        // third not_logged_in pauses automatic capture.
        for (int i = 0; i < c.earlier_agent_failures; ++i) {
            ASSERT_TRUE(write_failure_record(fake.context(), c.kind, "claude_code", scope(), "other", 1, now - 7200)
                            .has_value());
        }
        runs = {failed_run(c.kind)};
        failed_post_answer = c.answer;

        auto outcome = run();
        if (c.error) {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), (CommandError{CommandErrorKind::ClientError, *c.error}));
        } else {
            ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
            EXPECT_EQ(*outcome, (CaptureRunResult{c.status, 0}));
        }
        std::vector<std::string> expected = {
            "Session \xE2\x80\x9Csession-1\xE2\x80\x9D (Claude Code), new turns #1\xE2\x80\x93#2",
            "  claude -p \xC2\xB7 default model \xC2\xB7 medium ........ 0 s, cost unknown"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lines, expected);

        // Posted once as a failed record, never put into the outbox.
        ASSERT_EQ(posted.size(), 1u);
        const JsonObject& capture = json_object_get(posted[0].as_object(), "capture")->as_object();
        EXPECT_EQ(json_object_get(capture, "status")->as_string(), "failed");
        EXPECT_EQ(json_object_get(capture, "delivery_contract"), nullptr);
        EXPECT_TRUE(list_dir(fake.state_path("capture_outbox")).empty());
        EXPECT_EQ(cursor(), 0);
        // The records stay whatever the service answered.
        const JsonObject issues = test_json(state_text("capture_context_issues.json")).as_object();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(json_object_get(issues.entry_at(0).value.as_object(), "reason")->as_string(), c.issue);
        if (c.failure_file) {
            EXPECT_NE(state_text(c.failure_file), "(none)");
        } else {
            EXPECT_EQ(state_text("failures.json"), "(none)");
            EXPECT_EQ(state_text("extractor_failures.json"), "(none)");
        }
        EXPECT_EQ(log_count("capture"), 1u);
    }
}

TEST_F(CaptureRunTest, APausedExtractorAndACodexSessionStopTheRun) {
    // A paused extractor: nothing is posted or logged as a capture, and the issue reason is
    // extraction_paused.
    runs = {failed_run("paused")};
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Pending, 0}));
    EXPECT_EQ(lines.back(), "  not extracted: the extractor is paused; resume it to continue capture.");
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(log_count("capture"), 0u);
    EXPECT_NE(state_text("capture_context_issues.json").find("\"reason\": \"extraction_paused\""), std::string::npos);

    // A Codex session meets the refusal of the extractor: an agent failure.
    std::filesystem::remove_all(fake.state_dir());
    lines.clear();
    inputs.clear();
    Transcript codex = transcript();
    codex.agent = "codex";
    // The same transcript, marked as a codex session.
    outcome = run_capture(fake.context(), codex, target, url, token, sink, options, fixed_clock);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Pending, 0}));
    EXPECT_EQ(lines.at(0), "Session \xE2\x80\x9Csession-1\xE2\x80\x9D (Codex), new turns #1\xE2\x80\x93#2");
    EXPECT_EQ(lines.at(2), "  extraction failed (cli_missing); check quorvanel status for recovery.");
    // The failure record's key names the codex agent.
    EXPECT_NE(state_text("extractor_failures.json").find("|codex|\""), std::string::npos) << state_text("extractor_failures.json");
    // The extractor override is never called, so the refusal comes before any extraction.
    EXPECT_TRUE(inputs.empty());
}

TEST_F(CaptureRunTest, AnUnacknowledgedResultStaysInTheOutbox) {
    // A timeout an hour old is past its wait, so the run extracts; the successful extraction must
    // then remove this record.
    ASSERT_TRUE(write_failure_record(fake.context(), "timeout", "claude_code", scope(), session_id, 1, now - 3600)
                    .has_value());
    // The service refuses the recorded post, so the result stays in the outbox and the cursor does
    // not move.
    recorded_post_answer = ApiResponse{500, test_json(R"({"message": "down"})")};
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Pending, 0}));
    EXPECT_EQ(lines.back(), "Turns #1-#2 are extracted but not saved in Quorvanel. The result is retained for delivery "
                            "without another extraction.");
    ASSERT_EQ(outbox().size(), 1u);
    EXPECT_EQ(outbox()[0].error, "http_500");
    EXPECT_EQ(cursor(), 0);
    // The extraction itself succeeded: its failure record is gone.
    EXPECT_EQ(state_text("failures.json"), "{}");

    // The next run delivers the kept result first, without extracting it again.
    recorded_post_answer = ApiResponse{0, JsonValue()};
    options.trigger = "manual";
    lines.clear();
    outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Done 2 counts the newly extracted blocks 3-4 and 5; the delivered 1-2 entry is not counted.
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 2}));
    // One extraction from the first run plus two now; the kept 1-2 result is delivered without
    // calling the extractor again.
    EXPECT_EQ(inputs.size(), 3u);
    EXPECT_EQ(cursor(), 5);
}


// ---- The real extractor program and the stand-in service -----------------------

#ifdef QV_TEST_HELPER

TEST(CaptureRunWithStandin, TheHelperAsClaudeCapturesEveryBlockOnce) {
    // Skips unless the local service is available; standin is the service object used below.
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    // The real request and process functions replace the fake ones, so requests reach the local
    // service and the helper runs as a real process.
    fake->send_request = api_send_request;
    fake->send_request_with_options = api_request;
    fake->run_captured = system_run;
    const std::string run_token = "capture-run-token";
    // Registers an account and a repository entry on the service for the token the run signs in
    // with.
    ASSERT_TRUE(testing::standin_control(standin, "account",
                                         test_json(R"({"token": ")" + run_token +
                                                   R"(", "user": "dev@acme.example", "workspace": "acme"})")));
    ASSERT_TRUE(testing::standin_control(
        standin, "repository", test_json(R"({"token": ")" + run_token + R"(", "remote": "*", "state": "listed"})")));
    ASSERT_TRUE(save_sign_in(fake.context(), test_json(R"({"url": ")" + standin.url() + R"(", "token": ")" + run_token +
                                                       R"(", "workspace": "acme", "email": "dev@acme.example"})")
                                                 .as_object())
                    .has_value());

    // The session's folder: a real repository where git runs.
    const std::string folder = fake.root() + "/repo";
    std::filesystem::create_directories(std::filesystem::path(folder));
    // No git under wine: there the run's path without a repository is checked.
    const bool with_git = testing::run_test_git(folder, {"init", "-q"}).ok &&
                          testing::run_test_git(folder, {"commit", "-q", "--allow-empty", "-m", "first"}).ok;

    // The test helper answers as `claude` with a decision citing the session.
    const bool windows = std::filesystem::path(QV_TEST_HELPER).extension() == ".exe";
    // The helper binary is copied under the program name, keeping the .exe extension when the
    // helper has one, and QUORVANEL_CLAUDE points the run at it.
    const std::string program = fake.root() + "/bin/claude" + (windows ? ".exe" : "");
    std::filesystem::create_directories(std::filesystem::path(fake.root() + "/bin"));
    std::filesystem::copy_file(QV_TEST_HELPER, program, std::filesystem::copy_options::overwrite_existing);
    env_set(fake.context(), "QUORVANEL_CLAUDE", program);
    fake.programs[program] = program;
    env_set(fake.context(), "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    // The extractor's output: a result whose structured output holds one decision citing turn 1
    // with text taken from the transcript.
    testing::write_test_file(
        fake.root() + "/result.json",
        R"({"type":"result","is_error":false,"duration_ms":1500,"result":"ok","total_cost_usd":0.01,)"
        R"("modelUsage":{"claude-sonnet-4-5":{"costUSD":0.01}},"structured_output":{"decisions":[)"
        R"({"kind":"decision","question":"Where do captures wait?","choice":"In the outbox",)"
        R"("evidence":["1"],"quotes":["we keep the outbox for every capture"]}],)"
        R"("confirmations":[],"asks":[],"notes":"","progress":null,"revisions":[]}})");
    using test_helper::quote_token;
    // Scenario: any claude invocation writes its input to input.txt, prints result.json and exits
    // 0.
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case claude *\n  input-to-file " + quote_token(fake.root() + "/input.txt") +
                                 "\n  stdout-file " + quote_token(fake.root() + "/result.json") + "\n  exit 0\n");

    std::string lines;
    for (int turn = 1; turn <= 5; ++turn) {
        std::string line = transcript_lines(turn, turn);
        // Inserts a cwd member right after each line's opening brace, so the parsed transcript
        // knows the repository folder.
        line.insert(1, R"("cwd":")" + folder + R"(",)");
        lines += line;
    }
    const std::string path = fake.root() + "/session.jsonl";
    testing::write_test_file(path, lines);
    auto transcript = parse_claude_transcript(path);
    ASSERT_TRUE(transcript.has_value());
    ASSERT_EQ(transcript->cwd, folder);

    CaptureTarget target;
    target.repository = "github.com/acme/widgets";
    target.label = "widgets (captured without a task)";
    CaptureOptions options;
    options.trigger = "hook";
    options.block_size = 2;
    options.block_count = 5;
    options.continue_blocks = true;
    std::vector<std::string> printed;
    // No clock is passed here, so the run uses its default one.
    auto outcome = run_capture(fake.context(), *transcript, target, standin.url(), run_token,
                               [&](std::string_view line) { printed.emplace_back(line); }, options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, (CaptureRunResult{CaptureStatus::Done, 3})) << lines_text(printed);
    EXPECT_EQ(printed.back(), "Caught up: the next capture starts after turn #5.");

    // Every block recorded exactly once.
    auto listing = testing::standin_control(standin, "captures", JsonValue(JsonObject()));
    ASSERT_TRUE(listing);
    std::vector<std::string> ranges;
    for (const JsonValue& item : json_object_get(listing->as_object(), "captures")->as_array()) {
        const JsonObject& capture = item.as_object();
        ranges.push_back(std::to_string(json_object_get(capture, "first_turn")->as_int()) + "-" +
                         std::to_string(json_object_get(capture, "last_turn")->as_int()) + " " +
                         json_object_get(capture, "status")->as_string() + " " +
                         std::to_string(json_object_get(capture, "posts")->as_int()));
    }
    // Each of the three ranges posted once and recorded.
    EXPECT_EQ(ranges, (std::vector<std::string>{"1-2 recorded 1", "3-4 recorded 1", "5-5 recorded 1"}));

    const std::string scope = sign_in_scope_key(load_sign_ins(fake.context()).at(0));
    EXPECT_EQ(read_capture_cursor(fake.context(), scope, "claude_code", session_id), 5);
    EXPECT_TRUE(list_outbox_entries(fake.context())->empty());
    auto receipts = read_json_file(fake.state_path("capture_delivery_receipts.json"));
    ASSERT_TRUE(receipts && receipts->is_object());
    EXPECT_EQ(receipts->as_object().size(), 3u);

    // The commit of the repository went with each record; without git the
    // run goes on with none.
    for (const auto& request : standin.requests()) {
        // Only capture posts are checked; other requests are skipped.
        if (request.method != "POST" || request.path != "/api/v1/captures") continue;
        const JsonValue body = test_json(request.body);
        const JsonValue* commit = json_object_get(json_object_get(body.as_object(), "capture")->as_object(), "commit");
        ASSERT_NE(commit, nullptr);
        if (with_git) {
            ASSERT_TRUE(commit->is_string());
            // A full git commit id is 40 hex characters.
            EXPECT_EQ(commit->as_string().size(), 40u);
        } else {
            EXPECT_TRUE(commit->is_null());
        }
    }
}

#endif

}  // namespace
}  // namespace quorvanel
