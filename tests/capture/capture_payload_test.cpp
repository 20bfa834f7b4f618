/*
 * Checks how build_capture_payload turns a parsed transcript, a block of turn numbers, an
 * extractor run and revision snapshots into the request body under "capture", mostly by comparing
 * the whole serialized payload with golden text. The golden tests build their inputs from a few
 * shared helpers: the fixture session file, a completed run with fixed model and usage figures, a
 * task target and revision snapshots. Because of that, a change in key order, filtering or
 * evidence checking shows up as a text difference. Further tests cover anchor path rewriting
 * against a repository folder, strip_task_hint, and the recorded decision numbers of a block.
 * Others run the evidence check on shared session fixtures, skipped when that folder is absent,
 * and compare the key lists of the built-in decisions schema with the members the checks read.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/claude_run.hpp"
#include "agents/claude_transcript.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "base/version.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_options.hpp"
#include "capture/capture_payload.hpp"
#include "capture/evidence_check.hpp"
#include "support/fake_context.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

JsonValue parse(std::string_view text) { return testing::parse_json_text(text); }

std::vector<JsonValue> items(std::string_view array_text) { return testing::json_array_items(array_text); }

// Serializes in the form the golden strings are written in, with ", " and ": " separators; every
// EXPECT_EQ on dumps below depends on this exact output.
std::string dumps(const JsonValue& value) { return json_dumps_to_string(value, true, false); }

// Parses the fixture session under the source tree. On a parse failure the expectation fails but
// an empty Transcript is returned, so the calling test fails on its own checks instead of
// dereferencing an empty optional.
Transcript fixture_session() {
    auto transcript = parse_claude_transcript(std::string(QV_SOURCE_DIR) + "/tests/capture/data/session.jsonl");
    EXPECT_TRUE(transcript.has_value());
    return transcript ? *transcript : Transcript();
}

// A finished run whose model, effort, duration, token and cost values are copied unchanged into
// the golden payloads; changing any of them changes every golden string that uses this helper.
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

// Builds a snapshot of one decision number at one version with fixed content. The payload copies
// the version as expected_version: snapshot(7, 2) gives the confirmation of 7 an expected_version
// of 2. A revision whose number has no snapshot is dropped.
RevisionSnapshot snapshot(std::int64_t number, std::int64_t version) {
    RevisionSnapshot s;
    s.number = number;
    s.version = version;
    s.content = parse(R"({"question": "q", "choice": "c", "criteria": [{"name": "n", "weight": "low", "note": ""}],
                          "rejected_options": [], "assumptions": null, "revisit_if": null, "outcome": null})")
                    .as_object();
    return s;
}

// A target naming a task. Its target members lead the capture object, so "task" comes first in the
// golden text, and its repository is reported; the label never appears in the payload.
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
    // Turn 7 has no timestamp, which is why evidence cited from turn 7 carries turn_at null in the
    // goldens below.
    EXPECT_EQ(transcript.turns[6].timestamp, std::nullopt);
    ASSERT_EQ(transcript.recorded_decisions.size(), 2u);
    // Decisions 7 and 8 were recorded in turns 2 and 6. A block of 1..7 therefore reports [7, 8],
    // a block of 3..7 only [8], and a block of 2..4 only [7].
    EXPECT_EQ(transcript.recorded_decisions[0].turn, 2u);
    EXPECT_EQ(transcript.recorded_decisions[0].number, 7);
    EXPECT_EQ(transcript.recorded_decisions[1].turn, 6u);
    EXPECT_EQ(transcript.recorded_decisions[1].number, 8);
}

TEST(CapturePayload, GoldenRecordedPayloadForATask) {
    FakeContext fake;
    const Transcript transcript = fixture_session();
    AgentRunResult run = completed_run();
    // Four entries. The first carries a task_hint that must vanish, and the second cites #2 twice.
    // The third already holds evidence_status and verified_evidence, which the check overwrites in
    // their existing key positions. The plain string is not an object and is dropped.
    run.decisions = items(R"([
        {"question": "Which cache?", "choice": "SQLite", "quote": " use SQLite for the build cache ",
         "evidence": ["#1"], "task_hint": "cache", "anchors": {"paths": ["src/cache.py"], "refs": [], "identifiers": []}},
        {"question": "Shared?", "choice": "yes", "quote": "SQLite for the build cache", "evidence": ["#1", "#2", "#2"]},
        {"evidence_status": "overwritten", "question": "Redis?", "verified_evidence": "kept in place",
         "quote": "Keep D-7 as it is", "evidence": ["#3"]},
        "not a decision"
    ])");
    // Progress passes into the payload unchanged.
    run.progress = parse(R"({"summary": "Chose SQLite", "next_steps": "", "open_questions": ""})");
    // Revision 12 has a snapshot at version 3 and is kept: its null "question" change is removed,
    // the empty "outcome" stays, its change note is trimmed and its evidence gains turn_at.
    // Revision 9 has no snapshot, so it is left out and counted under snapshot_unavailable.
    run.revisions = items(R"([
        {"number": 12, "expected_version": 3,
         "changes": {"question": null, "choice": "Keep caches 30 days", "outcome": ""},
         "change_note": "  the user asked for 30 days ",
         "evidence": [{"turn": 7, "role": "USER", "quote": "Retention should be 30 days"}]},
        {"number": 9, "expected_version": 1, "changes": {"choice": "x"}, "change_note": "n",
         "evidence": [{"turn": 7, "role": "USER", "quote": "Retention"}]}
    ])");
    // Confirmation 7 matches turn 3 although its quote differs in letter case. It takes "#3" as
    // the integer 3, loses its null area and choice, and gains expected_version 2 from its
    // snapshot. Confirmation 12 is dropped as revision_requires_version in this run, which also
    // revises 12; the next golden, whose run has no revisions, keeps a confirmation of 12.
    run.confirmations = items(R"([
        {"number": 7, "verdict": "confirmed", "quote": "keep d-7 AS it is", "turn": "#3", "asked_in_turn": null,
         "area": null, "choice": null},
        {"number": 12, "verdict": "confirmed", "quote": "Yes", "turn": "#5", "asked_in_turn": "#4",
         "area": null, "choice": null}
    ])");
    // Only the ask for 12 reaches the payload, with "#4" read as 4. The ask for 3 does not appear,
    // and no dropped count is reported for asks.
    run.asks = items(R"([{"number": 12, "turn": "#4", "answered": true}, {"number": 3, "turn": "4", "answered": false}])");

    // Arguments in order: context, target, transcript, first and last turn of the block, the last
    // turn's time, run, branch, trigger, repository folder, commit and snapshots. first_turn_at is
    // read from the block's first turn, while last_turn_at is the value passed here.
    const JsonValue payload =
        build_capture_payload(*fake, task_target(), transcript, 1, 7, std::string("2024-05-01T10:02:00Z"), run,
                              std::string("main"), "hook", std::nullopt,
                              std::string("0123456789abcdef0123456789abcdef01234567"), {snapshot(12, 3), snapshot(7, 2)});
    // The first decision keeps its padded quote while its verified record holds the trimmed text.
    // The second decision's repeated #2 yields a single record for turn 2.
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"task": "abc-12", "agent": "claude_code", "client_version": ")" +
                  std::string(client_version) + R"(", )"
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
    // With these reset, model, effort, duration, cost and token counts still appear in the payload
    // as null rather than being left out.
    run.model.reset();
    run.effort.reset();
    run.duration_ms.reset();
    run.input_tokens.reset();
    run.output_tokens.reset();
    run.cost_usd.reset();
    // Each confirmation shows one rule. A turn given as "5" or "#4" becomes an integer. A
    // corrected verdict keeps its choice, trimmed. An area verdict keeps area and drops its
    // choice. A retired one whose quote appears nowhere in turns 3..7 is dropped as
    // quote_not_found.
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

    // An empty target and no repository folder: the payload has no target members and neither
    // repository nor branch, although a branch is passed. With no snapshots, the kept
    // confirmations carry no expected_version; with no revisions or progress in the run, those
    // keys are absent.
    const JsonValue payload = build_capture_payload(*fake, CaptureTarget{}, transcript, 3, 7, std::nullopt, run,
                                                    std::string("main"), "manual", std::nullopt, std::nullopt, {});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"agent": "claude_code", "client_version": ")" + std::string(client_version) +
                  R"(", "extractor": "prompt-v11", )"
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
    // A failed run. The payload reports status failed with error_code timeout and has no
    // candidate_contract, progress, revisions, confirmations or asks. Its decisions list is empty
    // even though the run carries a decision.
    AgentRunResult run = agent_run_failure(agent_failure_timeout, "The extractor timed out.");
    run.model = "claude-sonnet-4-5";
    run.effort = "medium";
    run.decisions = items(R"([{"question": "q", "quote": "use SQLite", "evidence": ["#1"]}])");
    run.progress = parse(R"({"summary": "s", "next_steps": "", "open_questions": ""})");
    run.revisions = items("[]");
    run.confirmations = items(R"([{"number": 7}])");
    CaptureTarget target = task_target();
    // Clearing the target members leaves the task out of the payload. The repository from the
    // target is still reported, with branch null because none is passed.
    target.target = JsonObject();

    // The block 2..4 takes first_turn_at from turn 2 and reports recorded [7]. No decisions
    // remain, so the repository folder "." has nothing to rewrite.
    const JsonValue payload = build_capture_payload(*fake, target, transcript, 2, 4, std::string("2024-05-01T10:01:00Z"),
                                                    run, std::nullopt, "watcher", std::string("."), std::nullopt, {});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"agent": "claude_code", "client_version": ")" + std::string(client_version) +
                  R"(", "extractor": "prompt-v11", )"
              R"("trigger": "watcher", "commit": null, "last_turn_at": "2024-05-01T10:01:00Z", )"
              R"("first_turn_at": "2024-05-01T10:00:05+00:00", "session_id": "qv-fixture-1", )"
              R"("session_title": "Cache choice", "total_turns": 7, "first_turn": 2, "last_turn": 4, )"
              R"("recorded": [7], "model": "claude-sonnet-4-5", "effort": "medium", "duration_ms": null, )"
              R"("cost_usd": null, "input_tokens": null, "output_tokens": null, )"
              R"("repository": "github.com/acme/build", "branch": null, "status": "failed", "error_code": "timeout", )"
              R"("decisions": []}})");
}

TEST(CapturePayload, GoldenImportedText) {
    // The record command's imported text: one IMPORTED turn, trigger "paste".
    FakeContext fake;
    Transcript transcript;
    transcript.agent = "claude_code";
    transcript.session_id = "paste-5f2c";
    TranscriptTurn turn;
    turn.number = 1;
    turn.timestamp = "2024-06-01T08:00:00Z";
    // A single turn with the Imported role; evidence found in it is recorded with role IMPORTED.
    turn.messages = {{MessageRole::Imported, "We ship on Fridays from now on. D-4 no longer applies."}};
    transcript.turns.push_back(turn);

    AgentRunResult run = completed_run();
    // Evidence may cite the turn as the integer 1 as well as the "#1" form used elsewhere; both
    // resolve to turn 1.
    run.decisions = items(R"([{"question": "When?", "choice": "Fridays", "quote": "ship on Fridays", "evidence": [1]}])");
    // A null progress value is kept as "progress": null, whereas a run without progress leaves the
    // key out.
    run.progress = JsonValue();
    // An empty revisions list still yields "revisions": [] together with an empty
    // revisions_dropped object.
    run.revisions = items("[]");
    JsonArray confirmations;
    // Thirty identical confirmations that rest on the imported turn. None is kept, and the dropped
    // count in the golden reads 20, not 30.
    for (int i = 0; i < 30; ++i) {
        confirmations.push_back(parse(R"({"number": 4, "verdict": "retired", "quote": "D-4 no longer applies",
                                          "turn": "#1", "asked_in_turn": null, "area": null, "choice": null})"));
    }
    run.confirmations = confirmations;
    // This ask, for the number the confirmations retire, does not reach the payload either.
    run.asks = items(R"([{"number": 4, "turn": "#1", "answered": true}])");
    CaptureTarget target;
    json_object_insert(target.target, "project", JsonValue("Web"));
    target.label = "Web (captured without a task)";

    // The transcript has no title and no recorded references, giving session_title null and
    // recorded []. The project member of the target leads the capture object.
    const JsonValue payload =
        build_capture_payload(*fake, target, transcript, 1, 1, std::string("2024-06-01T08:00:00Z"), run, std::nullopt,
                              "paste", std::nullopt, std::nullopt, {snapshot(4, 1)});
    EXPECT_EQ(dumps(payload),
              R"({"capture": {"project": "Web", "agent": "claude_code", "client_version": ")" + std::string(client_version) + R"(", )"
              R"("extractor": "prompt-v11", "trigger": "paste", "commit": null, )"
              R"("last_turn_at": "2024-06-01T08:00:00Z", "first_turn_at": "2024-06-01T08:00:00Z", )"
              R"("session_id": "paste-5f2c", "session_title": null, "total_turns": 1, "first_turn": 1, )"
              R"("last_turn": 1, "recorded": [], "model": "claude-sonnet-4-5", "effort": "medium", )"
              R"("duration_ms": 1234, "cost_usd": 0.0123, "input_tokens": 1500, "output_tokens": 220, )"
              R"("status": "recorded", "candidate_contract": 1, "decisions": [{"question": "When?", )"
              R"("choice": "Fridays", "quote": "ship on Fridays", "evidence": [1], "verified_evidence": [{"turn": 1, )"
              R"("role": "IMPORTED", "quote": "ship on Fridays", "turn_at": "2024-06-01T08:00:00Z"}], )"
              R"("evidence_status": "verified"}], "progress": null, "revisions": [], "revisions_dropped": {}, )"
              R"("confirmations": [], "confirmations_dropped": {"imported_evidence": 20}, "asks": []}})");
}

TEST(CapturePayload, AnchorPathsBecomeRelativeToTheRepository) {
    FakeContext fake;
    testing::TempDir dir;
    std::filesystem::create_directories(std::filesystem::path(dir.path()) / "repo");
    // Relative repository folders are resolved against this working folder, so "repo" below means
    // the repo folder inside the temporary folder.
    fake->working_folder = dir.path();
    // The canonical repository path, with forward slashes, is the prefix the anchor paths are
    // matched against; upper_repo is the same text in capitals.
    const std::optional<std::string> root = canonical_final_path(dir.path() + "/repo");
    ASSERT_TRUE(root.has_value());
    const std::string repo = to_forward_slashes(*root);
    std::string upper_repo = repo;
    for (char& c : upper_repo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    JsonArray paths;
    // In order: the padded absolute path becomes src/a.py, and the backslashed relative one also
    // becomes src/a.py, so it is dropped as a repeat. docs/ stays, and src/../lib/c.py collapses
    // to lib/c.py. The capitalized prefix still matches, giving src/b.py. Paths outside the
    // repository keep their form but use slashes. The repository folder itself stays absolute, and
    // the padded docs/ repeats docs/, so it goes.
    for (const std::string& text :
         {" " + repo + "/src/a.py\t", std::string("src\\a.py"), std::string("docs/"), repo + "/src/../lib/c.py",
          upper_repo + "/src/b.py", std::string("\\elsewhere\\x.py"), std::string("C:\\other\\.\\y.py"),
          repo, std::string(" docs/ ")}) {
        paths.emplace_back(text);
    }
    // Non-string members: the integer 5 and null stay, while 5.0 does not appear beside 5 in the
    // result.
    paths.emplace_back(5);
    paths.emplace_back(5.0);
    paths.emplace_back(JsonValue());
    JsonObject anchors;
    json_object_insert(anchors, "paths", JsonValue(paths));
    // refs are left exactly as written, padding and backslash included; only paths are rewritten.
    json_object_insert(anchors, "refs", JsonValue(JsonArray{JsonValue(" src\\a.py ")}));
    JsonObject decision;
    json_object_insert(decision, "anchors", JsonValue(anchors));
    AgentRunResult run = completed_run();
    // Anchors whose paths member is a string, or which are an array rather than an object, pass
    // through untouched.
    run.decisions = {JsonValue(decision), parse(R"({"anchors": {"paths": "src\\a.py"}})"),
                     parse(R"({"anchors": [" src\\a.py "]})")};

    // Builds the payload over the whole fixture session and returns each decision's anchors as
    // compact text, so the two calls below differ only in the repository folder.
    auto decisions_of = [&](std::optional<std::string> repository_folder) {
        const JsonValue payload = build_capture_payload(*fake, CaptureTarget{}, fixture_session(), 1, 7, std::nullopt,
                                                        run, std::nullopt, "manual", repository_folder, std::nullopt, {});
        const JsonArray& decisions = json_object_get(json_object_get(payload.as_object(), "capture")->as_object(),
                                                     "decisions")
                                         ->as_array();
        std::vector<std::string> anchors_texts;
        for (const JsonValue& d : decisions) {
            anchors_texts.push_back(json_dumps_compact(*json_object_get(d.as_object(), "anchors")));
        }
        return anchors_texts;
    };

    // With the repository folder (relative to the working folder here), paths
    // under it become relative, backslashes become slashes, and repeats go.
    const std::vector<std::string> rewritten = decisions_of(std::string("repo"));
    ASSERT_EQ(rewritten.size(), 3u);
    EXPECT_EQ(rewritten[0], R"({"paths": ["src/a.py", "docs/", "lib/c.py", "src/b.py", "/elsewhere/x.py", )"
                            R"("C:/other/./y.py", ")" + repo + R"(", 5, null], "refs": [" src\\a.py "]})");
    EXPECT_EQ(rewritten[1], R"({"paths": "src\\a.py"})");
    EXPECT_EQ(rewritten[2], R"([" src\\a.py "])");

    // Without one, the paths stay exactly as the extractor wrote them.
    const std::vector<std::string> untouched = decisions_of(std::nullopt);
    EXPECT_EQ(untouched[0], json_dumps_compact(JsonValue(anchors)));
}

// Non-object items (text, number, null, array) are dropped, and task_hint is removed from the
// objects while the other keys keep their order.
TEST(CapturePayload, StripTaskHintKeepsObjectsOnly) {
    const JsonArray stripped = strip_task_hint(
        items(R"(["text", {"task_hint": "x", "question": "q", "choice": "c"}, 3, {"question": "r"}, null, [1]])"));
    EXPECT_EQ(json_dumps_compact(JsonValue(stripped)), R"([{"question": "q", "choice": "c"}, {"question": "r"}])");
}

TEST(CapturePayload, RecordedNumbersOfTheBlockOnce) {
    // References in turns 3 (D-7), 5 (D-7) and 9 (D-8); a block of turns 4 to 9.
    FakeContext fake;
    Transcript transcript;
    transcript.agent = "codex";
    transcript.session_id = "s";
    for (std::uint64_t n = 1; n <= 10; ++n) {
        TranscriptTurn turn;
        turn.number = n;
        turn.messages = {{MessageRole::User, "turn " + std::to_string(n)}};
        transcript.turns.push_back(turn);
    }
    // Turn 3 lies before the block and turn 10 after it. Decision 7 is also referenced in turn 5,
    // inside the block, so 7 is listed once and 9 not at all.
    for (auto [turn, number] : {std::pair<std::uint64_t, std::int64_t>{3, 7}, {5, 7}, {9, 8}, {10, 9}}) {
        RecordedDecisionRef ref;
        ref.turn = turn;
        ref.number = number;
        transcript.recorded_decisions.push_back(ref);
    }
    const JsonValue payload = build_capture_payload(*fake, CaptureTarget{}, transcript, 4, 9, std::nullopt,
                                                    completed_run(), std::nullopt, "watcher", std::nullopt,
                                                    std::nullopt, {});
    const JsonObject& capture = json_object_get(payload.as_object(), "capture")->as_object();
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "recorded")), "[7, 8]");
    // The agent name is taken from the transcript.
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "agent")), "\"codex\"");
    // None of the built turns has a timestamp, so first_turn_at is null.
    EXPECT_TRUE(json_object_get(capture, "first_turn_at")->is_null());
    // A completed run with nothing in it still lists every checked member.
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "decisions")), "[]");
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "confirmations")), "[]");
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "confirmations_dropped")), "{}");
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "asks")), "[]");
    // The run has no revisions or progress, so these keys are absent rather than empty.
    EXPECT_EQ(json_object_get(capture, "revisions"), nullptr);
    EXPECT_EQ(json_object_get(capture, "progress"), nullptr);
}

TEST(CapturePayloadFixtures, RealSessionQuotesAreFoundInTurnsNotInToolResults) {
    const std::string fixtures = testing::shared_fixtures_dir();
    // Skipped rather than failed when the shared fixtures are not available.
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    auto transcript = parse_claude_transcript(fixtures + "/claude-transcripts/spotter-small/short.jsonl");
    ASSERT_TRUE(transcript);
    ASSERT_FALSE(transcript->turns.empty());
    const TranscriptTurn& first = transcript->turns.front();
    ASSERT_EQ(first.messages.front().role, MessageRole::User);
    ASSERT_EQ(first.messages.front().text, "mix phx.server doesnt seem to start");
    ASSERT_TRUE(first.timestamp.has_value());

    const std::uint64_t last = transcript->turns.back().number;
    JsonArray every_turn;
    for (const TranscriptTurn& turn : transcript->turns) every_turn.emplace_back("#" + std::to_string(turn.number));

    JsonObject decision;
    json_object_insert(decision, "quote", JsonValue("phx.server doesnt seem to start"));
    json_object_insert(decision, "evidence", JsonValue(JsonArray{JsonValue("#1")}));
    // Checks the quote against turns 1..last; a match in the first user message gives one record
    // carrying that turn's timestamp.
    const DecisionEvidence found = check_decision_evidence(decision, transcript->turns, 1, last);
    EXPECT_EQ(found.status, "verified");
    ASSERT_EQ(found.records.size(), 1u);
    EXPECT_EQ(found.records[0], (EvidenceRecord{1, "USER", "phx.server doesnt seem to start", first.timestamp}));

    // The rejection text of a tool use reaches the transcript only as a tool
    // result, which is never evidence.
    json_object_insert(decision, "quote", JsonValue("The user doesn't want to proceed with this tool use"));
    // Every turn is offered as evidence, so the miss cannot come from a wrong citation.
    json_object_insert(decision, "evidence", JsonValue(every_turn));
    const DecisionEvidence missing = check_decision_evidence(decision, transcript->turns, 1, last);
    EXPECT_EQ(missing.status, "quote_not_found");
    EXPECT_TRUE(missing.records.empty());
}

TEST(CapturePayloadFixtures, RealStructuredResultGivesARecordedPayload) {
    const std::string fixtures = testing::shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    const std::string text =
        testing::read_test_file(fixtures + "/agent-samples/claude-code-live/claude-p-result-structured.json");
    auto result = json_loads(text);
    ASSERT_TRUE(result && result->is_object());
    // Reads model, duration and token figures from the saved result. The decisions list is taken
    // from structured_output separately, and the run is marked completed by hand.
    AgentRunResult run = parse_claude_run_result(result->as_object(), 0);
    run.decisions = json_array_field_items(*json_object_get(result->as_object(), "structured_output"), "decisions");
    run.completed = true;
    ASSERT_EQ(run.decisions.size(), 1u);

    FakeContext fake;
    const JsonValue payload = build_capture_payload(*fake, task_target(), fixture_session(), 1, 7, std::nullopt, run,
                                                    std::string("main"), "manual", std::nullopt, std::nullopt, {});
    const JsonObject& capture = json_object_get(payload.as_object(), "capture")->as_object();
    EXPECT_EQ(json_py_str_opt(json_object_get(capture, "status")), "recorded");
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "model")), json_dumps_compact(JsonValue(*run.model)));
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "duration_ms")), "194");
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "output_tokens")), "20");
    // The sample decision has no quote, so its evidence check yields missing_quote with an empty
    // record list.
    EXPECT_EQ(json_dumps_compact(*json_object_get(capture, "decisions")),
              R"([{"question": "Which cache?", "choice": "SQLite", "verified_evidence": [], )"
              R"("evidence_status": "missing_quote"}])");
    // Round trip through the request form keeps it a valid document.
    auto reread = json_loads(dumps(payload));
    ASSERT_TRUE(reread);
    EXPECT_TRUE(json_values_equal(*reread, payload));
}

TEST(CapturePayload, BuiltInSchemaNamesTheMembersTheChecksRead) {
    auto schema = json_loads(decisions_schema());
    ASSERT_TRUE(schema && schema->is_object());
    // Returns the keys of a properties object in order, or none when the pointer is null or not an
    // object, so a missing schema path fails the comparison instead of crashing.
    auto keys_of = [](const JsonValue* properties) {
        std::vector<std::string> keys;
        if (properties != nullptr && properties->is_object()) {
            for (const JsonEntry& entry : properties->as_object()) keys.push_back(entry.key);
        }
        return keys;
    };
    // Walks the nested keys and stops with null as soon as a step is missing or not an object.
    auto at = [](const JsonValue* value, std::initializer_list<std::string_view> path) {
        for (std::string_view key : path) {
            if (value == nullptr || !value->is_object()) return static_cast<const JsonValue*>(nullptr);
            value = json_object_get(value->as_object(), key);
        }
        return value;
    };
    const JsonValue* root = &*schema;
    const JsonValue* top = at(root, {"properties"});
    const JsonValue* decision = at(top, {"decisions", "items", "properties"});
    const JsonValue* revision = at(top, {"revisions", "items", "properties"});
    const JsonValue* progress_object = nullptr;
    // progress is a union. The branch that has properties is the one compared; if several branches
    // have them, the last one wins.
    if (const JsonValue* any_of = at(top, {"progress", "anyOf"}); any_of != nullptr && any_of->is_array()) {
        for (const JsonValue& branch : any_of->as_array()) {
            if (const JsonValue* p = at(&branch, {"properties"})) progress_object = p;
        }
    }
    using Keys = std::vector<std::string>;
    // Key lists are compared in order, so adding, removing or reordering a schema member fails
    // here until these lists are updated.
    EXPECT_EQ(keys_of(top), (Keys{"decisions", "confirmations", "asks", "notes", "progress", "revisions"}));
    EXPECT_EQ(keys_of(decision),
              (Keys{"question", "choice", "criteria", "rejected_options", "assumptions", "revisit_if", "decided_by",
                    "status", "confidence", "evidence", "quote", "anchors", "area", "kind", "task_hint",
                    "superseded_by_turn"}));
    EXPECT_EQ(keys_of(at(decision, {"anchors", "properties"})), (Keys{"paths", "refs", "identifiers"}));
    EXPECT_EQ(keys_of(at(top, {"confirmations", "items", "properties"})),
              (Keys{"number", "verdict", "quote", "turn", "asked_in_turn", "area", "choice"}));
    EXPECT_EQ(keys_of(at(top, {"asks", "items", "properties"})), (Keys{"number", "turn", "answered"}));
    EXPECT_EQ(keys_of(progress_object), (Keys{"summary", "next_steps", "open_questions"}));
    EXPECT_EQ(keys_of(revision), (Keys{"number", "expected_version", "changes", "change_note", "evidence"}));
    EXPECT_EQ(keys_of(at(revision, {"changes", "properties"})),
              (Keys{"question", "choice", "criteria", "rejected_options", "assumptions", "revisit_if", "outcome"}));
    EXPECT_EQ(keys_of(at(revision, {"evidence", "items", "properties"})), (Keys{"turn", "role", "quote"}));
}

}  // namespace
}  // namespace quorvanel
