#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/claude_run.hpp"
#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_payload.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

JsonValue parse(std::string_view text) {
    auto parsed = json_loads(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : JsonValue();
}

std::vector<JsonValue> items(std::string_view array_text) { return parse(array_text).as_array(); }

std::string dumps(const JsonValue& value) { return json_dumps_to_string(value, true, false); }

Transcript fixture_session() {
    auto transcript = parse_claude_transcript(std::string(QV_SOURCE_DIR) + "/tests/capture/data/session.jsonl");
    EXPECT_TRUE(transcript.has_value());
    return transcript ? *transcript : Transcript();
}

AgentRunResult completed_run() {
    AgentRunResult run;
    run.completed = true;
    run.model = "claude-sonnet-4-5";
    run.effort = "medium";
    run.duration_ms = 1234;
    run.input_tokens = 1500;
    run.output_tokens = JsonValue(220);
    run.cost_usd = JsonValue(0.0123);
    return run;
}

RevisionSnapshot snapshot(std::int64_t number, std::int64_t version) {
    RevisionSnapshot s;
    s.number = number;
    s.version = version;
    s.content = parse(R"({"question": "q", "choice": "c", "criteria": [{"name": "n", "weight": "low", "note": ""}],
                          "rejected_options": [], "assumptions": null, "revisit_if": null, "outcome": null})")
                    .as_object();
    return s;
}

CaptureTarget task_target() {
    CaptureTarget target;
    json_object_insert(target.target, "task", JsonValue("abc-12"));
    target.label = "#abc-12";
    target.repository = "github.com/acme/build";
    return target;
}

TEST(CapturePayload, FixtureSessionReadsAsExpected) {
    // The golden payloads below rely on this shape of the fixture.
    const Transcript transcript = fixture_session();
    ASSERT_EQ(transcript.turns.size(), 7u);
    EXPECT_EQ(transcript.session_id, "qv-fixture-1");
    EXPECT_EQ(transcript.title, "Cache choice");
    EXPECT_EQ(transcript.turns[1].messages.size(), 2u);
    EXPECT_EQ(transcript.turns[1].messages[1].role, MessageRole::ToolUse);
    EXPECT_EQ(transcript.turns[6].timestamp, std::nullopt);
    ASSERT_EQ(transcript.recorded_decisions.size(), 2u);
    EXPECT_EQ(transcript.recorded_decisions[0].turn, 2u);
    EXPECT_EQ(transcript.recorded_decisions[0].number, 7);
    EXPECT_EQ(transcript.recorded_decisions[1].turn, 6u);
    EXPECT_EQ(transcript.recorded_decisions[1].number, 8);
}

TEST(CapturePayload, GoldenRecordedPayloadForATask) {
    FakeContext fake;
    const Transcript transcript = fixture_session();
    AgentRunResult run = completed_run();
    run.decisions = items(R"([
        {"question": "Which cache?", "choice": "SQLite", "quote": " use SQLite for the build cache ",
         "evidence": ["#1"], "task_hint": "cache", "anchors": {"paths": ["src/cache.py"], "refs": [], "identifiers": []}},
        {"question": "Shared?", "choice": "yes", "quote": "SQLite for the build cache", "evidence": ["#1", "#2", "#2"]},
        {"evidence_status": "overwritten", "question": "Redis?", "verified_evidence": "kept in place",
         "quote": "Keep D-7 as it is", "evidence": ["#3"]},
        "not a decision"
    ])");
    run.progress = parse(R"({"summary": "Chose SQLite", "next_steps": "", "open_questions": ""})");
    run.revisions = items(R"([
        {"number": 12, "expected_version": 3,
         "changes": {"question": null, "choice": "Keep caches 30 days", "outcome": ""},
         "change_note": "  the user asked for 30 days ",
         "evidence": [{"turn": 7, "role": "USER", "quote": "Retention should be 30 days"}]},
        {"number": 9, "expected_version": 1, "changes": {"choice": "x"}, "change_note": "n",
         "evidence": [{"turn": 7, "role": "USER", "quote": "Retention"}]}
    ])");
    run.confirmations = items(R"([
        {"number": 7, "verdict": "confirmed", "quote": "keep d-7 AS it is", "turn": "#3", "asked_in_turn": null,
         "area": null, "choice": null},
        {"number": 12, "verdict": "confirmed", "quote": "Yes", "turn": "#5", "asked_in_turn": "#4",
         "area": null, "choice": null}
    ])");
    run.asks = items(R"([{"number": 12, "turn": "#4", "answered": true}, {"number": 3, "turn": "4", "answered": false}])");

    const JsonValue payload =
        build_capture_payload(*fake, task_target(), transcript, 1, 7, std::string("2024-05-01T10:02:00Z"), run,
                              std::string("main"), "hook", std::nullopt,
                              std::string("0123456789abcdef0123456789abcdef01234567"), {snapshot(12, 3), snapshot(7, 2)});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"task": "abc-12", "agent": "claude_code", "client_version": "0.14.1", )"
              R"("extractor": "prompt-v11", "trigger": "hook", "commit": "0123456789abcdef0123456789abcdef01234567", )"
              R"("last_turn_at": "2024-05-01T10:02:00Z", "first_turn_at": "2024-05-01T10:00:00.123Z", )"
              R"("session_id": "qv-fixture-1", "session_title": "Cache choice", "total_turns": 7, "first_turn": 1, )"
              R"("last_turn": 7, "recorded": [7, 8], "model": "claude-sonnet-4-5", "effort": "medium", )"
              R"("duration_ms": 1234, "cost_usd": 0.0123, "input_tokens": 1500, "output_tokens": 220, )"
              R"("repository": "github.com/acme/build", "branch": "main", "status": "recorded", )"
              R"("candidate_contract": 1, "decisions": [{"question": "Which cache?", "choice": "SQLite", )"
              R"("quote": " use SQLite for the build cache ", "evidence": ["#1"], )"
              R"("anchors": {"paths": ["src/cache.py"], "refs": [], "identifiers": []}, )"
              R"("verified_evidence": [{"turn": 1, "role": "USER", "quote": "use SQLite for the build cache", )"
              R"("turn_at": "2024-05-01T10:00:00.123Z"}], "evidence_status": "verified"}, {"question": "Shared?", )"
              R"("choice": "yes", "quote": "SQLite for the build cache", "evidence": ["#1", "#2", "#2"], )"
              R"("verified_evidence": [{"turn": 1, "role": "USER", "quote": "SQLite for the build cache", )"
              R"("turn_at": "2024-05-01T10:00:00.123Z"}, {"turn": 2, "role": "ASSISTANT", )"
              R"("quote": "SQLite for the build cache", "turn_at": "2024-05-01T10:00:05+00:00"}], )"
              R"("evidence_status": "verified"}, {"evidence_status": "verified", "question": "Redis?", )"
              R"("verified_evidence": [{"turn": 3, "role": "USER", "quote": "Keep D-7 as it is", "turn_at": null}], )"
              R"("quote": "Keep D-7 as it is", "evidence": ["#3"]}], "progress": {"summary": "Chose SQLite", )"
              R"("next_steps": "", "open_questions": ""}, "revisions": [{"number": 12, "expected_version": 3, )"
              R"("changes": {"choice": "Keep caches 30 days", "outcome": ""}, )"
              R"("change_note": "the user asked for 30 days", "evidence": [{"turn": 7, "role": "USER", )"
              R"("quote": "Retention should be 30 days", "turn_at": null}]}], )"
              R"("revisions_dropped": {"snapshot_unavailable": 1}, "confirmations": [{"number": 7, )"
              R"("verdict": "confirmed", "quote": "keep d-7 AS it is", "turn": 3, "asked_in_turn": null, )"
              R"("turn_at": "2024-05-01T12:00:10+02:00", "expected_version": 2}], )"
              R"("confirmations_dropped": {"revision_requires_version": 1}, "asks": [{"number": 12, "turn": 4, )"
              R"("answered": true}]}})");
}

TEST(CapturePayload, GoldenPayloadWithoutRevisionsList) {
    // Filed by the repository binding (no target members, no repository
    // known): a run that carries no revisions list and no progress value.
    FakeContext fake;
    const Transcript transcript = fixture_session();
    AgentRunResult run = completed_run();
    run.model.reset();
    run.effort.reset();
    run.duration_ms.reset();
    run.input_tokens.reset();
    run.output_tokens.reset();
    run.cost_usd.reset();
    run.confirmations = items(R"([
        {"number": 12, "verdict": "confirmed", "quote": "Yes, it still applies.", "turn": "5", "asked_in_turn": "#4",
         "area": null, "choice": null},
        {"number": 8, "verdict": "corrected", "quote": "Retention should be 30 days", "turn": 7,
         "asked_in_turn": null, "area": null, "choice": " 30 days "},
        {"number": 7, "verdict": "area", "quote": "Keep D-7 as it is.", "turn": "#3", "asked_in_turn": null,
         "area": "technical", "choice": "ignored"},
        {"number": 7, "verdict": "retired", "quote": "switch to Redis", "turn": "#3", "asked_in_turn": null,
         "area": null, "choice": null}
    ])");

    const JsonValue payload = build_capture_payload(*fake, CaptureTarget{}, transcript, 3, 7, std::nullopt, run,
                                                    std::string("main"), "manual", std::nullopt, std::nullopt, {});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"agent": "claude_code", "client_version": "0.14.1", "extractor": "prompt-v11", )"
              R"("trigger": "manual", "commit": null, "last_turn_at": null, )"
              R"("first_turn_at": "2024-05-01T12:00:10+02:00", "session_id": "qv-fixture-1", )"
              R"("session_title": "Cache choice", "total_turns": 7, "first_turn": 3, "last_turn": 7, )"
              R"("recorded": [8], "model": null, "effort": null, "duration_ms": null, "cost_usd": null, )"
              R"("input_tokens": null, "output_tokens": null, "status": "recorded", "candidate_contract": 1, )"
              R"("decisions": [], "confirmations": [{"number": 12, "verdict": "confirmed", )"
              R"("quote": "Yes, it still applies.", "turn": 5, "asked_in_turn": 4, )"
              R"("turn_at": "2024-05-01T10:01:30Z"}, {"number": 8, "verdict": "corrected", )"
              R"("quote": "Retention should be 30 days", "turn": 7, "asked_in_turn": null, "turn_at": null, )"
              R"("choice": "30 days"}, {"number": 7, "verdict": "area", "quote": "Keep D-7 as it is.", "turn": 3, )"
              R"("asked_in_turn": null, "turn_at": "2024-05-01T12:00:10+02:00", "area": "technical"}], )"
              R"("confirmations_dropped": {"quote_not_found": 1}, "asks": []}})");
}

TEST(CapturePayload, GoldenFailedPayload) {
    FakeContext fake;
    const Transcript transcript = fixture_session();
    AgentRunResult run = agent_run_failure(agent_failure_timeout, "The extractor timed out.");
    run.model = "claude-sonnet-4-5";
    run.effort = "medium";
    run.decisions = items(R"([{"question": "q", "quote": "use SQLite", "evidence": ["#1"]}])");
    run.progress = parse(R"({"summary": "s", "next_steps": "", "open_questions": ""})");
    run.revisions = items("[]");
    run.confirmations = items(R"([{"number": 7}])");
    CaptureTarget target = task_target();
    target.target = JsonObject();

    const JsonValue payload = build_capture_payload(*fake, target, transcript, 2, 4, std::string("2024-05-01T10:01:00Z"),
                                                    run, std::nullopt, "watcher", std::string("."), std::nullopt, {});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"agent": "claude_code", "client_version": "0.14.1", "extractor": "prompt-v11", )"
              R"("trigger": "watcher", "commit": null, "last_turn_at": "2024-05-01T10:01:00Z", )"
              R"("first_turn_at": "2024-05-01T10:00:05+00:00", "session_id": "qv-fixture-1", )"
              R"("session_title": "Cache choice", "total_turns": 7, "first_turn": 2, "last_turn": 4, )"
              R"("recorded": [7], "model": "claude-sonnet-4-5", "effort": "medium", "duration_ms": null, )"
              R"("cost_usd": null, "input_tokens": null, "output_tokens": null, )"
              R"("repository": "github.com/acme/build", "branch": null, "status": "failed", "error_code": "timeout", )"
              R"("decisions": []}})");
}

}  // namespace
}  // namespace quorvanel
