/*
 * Builds test input for capturing an agent session: a four-turn session transcript as JSON lines,
 * and an extractor result that reports one decision drawn from that transcript.
 */
#include "support/claude_sessions.hpp"

#include <utility>

#include "base/pyjson.hpp"

namespace quorvanel::testing {

std::string claude_session_text(const std::string& session, const std::string& cwd) {
    std::string text;
    // Odd turns are user turns and even ones assistant turns, each written as one compact JSON
    // object per line; the uuid and timestamp carry the turn number, so turn 3 gets uuid u-3.
    for (int turn = 1; turn <= 4; ++turn) {
        const bool user = turn % 2 == 1;
        JsonObject record;
        json_object_insert(record, "type", JsonValue(user ? "user" : "assistant"));
        json_object_insert(record, "sessionId", JsonValue(session));
        json_object_insert(record, "cwd", JsonValue(cwd));
        json_object_insert(record, "gitBranch", JsonValue("main"));
        json_object_insert(record, "uuid", JsonValue("u-" + std::to_string(turn)));
        json_object_insert(record, "timestamp", JsonValue("2026-01-05T10:0" + std::to_string(turn) + ":00Z"));
        JsonObject message;
        json_object_insert(message, "role", JsonValue(user ? "user" : "assistant"));
        json_object_insert(message, "content", JsonValue("Turn " + std::to_string(turn) +
                                                         ": We chose Postgres over MySQL for the ledger."));
        json_object_insert(record, "message", JsonValue(std::move(message)));
        text += json_dumps_compact(JsonValue(std::move(record))) + "\n";
    }
    return text;
}

std::string claude_extractor_result() {
    // The single decision cites turn "1" as evidence and quotes the sentence that every turn's
    // content holds, so it matches the transcript built above.
    return R"({"type": "result", "is_error": false, "duration_ms": 1200, "result": "ok", "total_cost_usd": 0.02,
        "structured_output": {"decisions": [{"question": "Which database holds the ledger?", "choice": "Postgres",
        "criteria": [], "rejected_options": [{"option": "MySQL", "reason": "weaker guarantees"}],
        "assumptions": null, "revisit_if": null, "decided_by": "user", "status": "decided", "confidence": 0.9,
        "evidence": ["1"], "quote": "We chose Postgres over MySQL for the ledger",
        "anchors": {"paths": [], "refs": [], "identifiers": []}, "area": "technical", "kind": "decision",
        "task_hint": "", "superseded_by_turn": null}], "confirmations": [], "asks": [], "notes": "",
        "progress": null, "revisions": []}})";
}

}  // namespace quorvanel::testing
