// Codex rollouts: reading the JSON-lines file Codex writes for a session into
// the shared Transcript, and the session's title from Codex's session index.
//
// Unlike a Claude Code session, every message of a rollout is a turn of its
// own, so turn numbers count messages. A rollout is read in one of two modes
// chosen per file: item mode (from "item_completed" events) when the file
// holds at least one such event, response mode (from "response_item"
// records) otherwise. Within one mode a turn's number depends only on the
// records before it; the mode itself is decided over the whole file on every
// read, so a rollout that gains its first completed-item event is numbered
// afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/command_error.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The session index Codex keeps beside its rollouts: one line per title
// change, {"id": <session>, "thread_name": <title>, ...}.
inline constexpr std::string_view codex_session_index_file = "session_index.jsonl";

// Reads a rollout into a Transcript with the agent word "codex". Lines that
// are not JSON objects are skipped; fails with an Error only when the file
// cannot be read or is not UTF-8.
Expected<Transcript, CommandError> parse_codex_rollout(std::string_view path);

// The paths an apply_patch text adds, updates, deletes or moves to: distinct,
// in order of first appearance.
std::vector<std::string> apply_patch_paths(std::string_view text);

// The command text of a Codex shell call: a string as it is; an argument
// array joined with blanks, without a leading "<shell> -c" / "<shell> -lc".
std::string unwrap_shell_command(const JsonValue* command);

// The "text" strings of a content array's objects joined with "\n"; empty
// for anything but an array.
std::string content_items_text(const JsonValue* content);

// The text of a tool output or result content: a string, or a content array.
std::string content_text(const JsonValue* content);

// A user message without what Codex's harness adds to it: context blocks
// give the empty text; only the request after a "## My request" line is kept.
std::string clean_codex_user_text(std::string_view text);

// True for "record_decision" and any "<namespace>__record_decision".
bool is_record_decision_tool(std::string_view name);

// The MCP result unless it is an object that reports an error.
const JsonValue* mcp_tool_result_ok(const JsonValue* result);

}  // namespace quorvanel
