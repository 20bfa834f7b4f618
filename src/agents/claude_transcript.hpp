// Claude Code session transcripts: finding a session's file under Claude
// Code's projects folder and reading it into numbered turns.
//
// A turn is one record of the file (not one exchange): every user or
// assistant record that yields at least one message becomes a turn, numbered
// from 1 in file order. A turn's number depends only on the records before
// it, so a file that grows by appended lines keeps the numbers of all earlier
// turns; capture cursors, the extractor's evidence and handoffs rely on that.
//
// The Transcript types are shared with the Codex reader and with imported
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/recorded_decisions.hpp"
#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The label of a message. The readers produce the first three; IMPORTED
// marks imported evidence made by the record command.
enum class MessageRole { User, Assistant, ToolUse, Imported };

// "USER", "ASSISTANT", "TOOL_USE" or "IMPORTED".
std::string_view message_role_label(MessageRole role);

struct TranscriptMessage {
    MessageRole role = MessageRole::User;
    std::string text;

    friend bool operator==(const TranscriptMessage&, const TranscriptMessage&) = default;
};

struct TranscriptTurn {
    // "YYYY-MM-DD HH:MM": the first 16 characters of the timestamp with every
    // "T" made a blank; empty when the turn has no timestamp.
    std::string minute;
    // The git branch recorded with the turn; empty when none.
    std::string branch;
    // Never empty; in the order of the record's content.
    std::vector<TranscriptMessage> messages;
    // The record's "timestamp" as stored.
    std::optional<std::string> timestamp;
    // 1-based position among the turns.
    std::uint64_t number = 0;

    friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};

struct Transcript {
    // "claude_code" from this reader, "codex" from the Codex reader.
    std::string agent;
    std::string session_id;
    // The session file's path exactly as it was given to the reader.
    std::string path;
    // Numbered 1, 2, 3 ... without gaps.
    std::vector<TranscriptTurn> turns;
    // In the order their tool results were read.
    std::vector<RecordedDecisionRef> recorded_decisions;
    std::optional<std::string> title;
    // The working folder the agent recorded last.
    std::optional<std::string> cwd;
};

// Message texts are cut to this many characters.
inline constexpr std::size_t transcript_message_max_chars = 8000;

// CLAUDE_PROJECTS_DIR when set, else <Claude Code configuration folder>/projects.
std::string claude_projects_dir(const SystemContext& context);

// The folder's entries whose names end with ".jsonl", joined to the folder,
// in listing order. A folder that cannot be read has none.
std::vector<std::string> list_jsonl_files(std::string_view folder);

// The name Claude Code gives a working folder's project folder: every
// character but A-Z, a-z and 0-9 becomes "-".
std::string encode_claude_project_folder(std::string_view folder);

// The session file to read: an explicit ".jsonl" file given as the session;
// else the session's file in any project folder (the session must then be a
// plain file name); else, without a session, the newest session file of the
// folder's (or the working folder's) project folder. Empty texts count as
// absent. Failures are ClientErrors.
Expected<std::string, CommandError> find_claude_transcript(const SystemContext& context,
                                                           std::optional<std::string_view> session,
                                                           std::optional<std::string_view> folder);

// Reads a session file into a Transcript. Lines that are not JSON objects,
// records of other types and side records (sidechains, meta records,
// compaction summaries) yield no turn. Fails with an Error when the file
// cannot be read or is not UTF-8.
Expected<Transcript, CommandError> parse_claude_transcript(std::string_view path);

// The error of a session file of either agent that cannot be read:
// "<path>: <detail>", kind Error.
CommandError transcript_read_error(std::string_view path, std::string_view detail);

// A record_decision tool use: the first content item at or after `position`
// that is a "tool_use" object named "record_decision" (or "<server>__record_decision")
// with a string "id". `position` moves past the item; none when the items end.
struct ToolUseBlock {
    std::string id;
    // The tool's "input"; null when it had none.
    JsonValue input;
};
std::optional<ToolUseBlock> parse_tool_use_block(const JsonArray& items, std::size_t& position);

// A tool result: the first content item at or after `position` that is a
// "tool_result" object with a string "tool_use_id". The block stays in the
// caller's array; its text is read on demand with tool_result_text, since
// most results are never looked at and some are large.
struct ToolResultBlock {
    std::string_view id;
    const JsonObject* block = nullptr;
};
std::optional<ToolResultBlock> parse_tool_result_block(const JsonArray& items, std::size_t& position);

// The result's text: none for an error result; the "content" string, or the
// "text" strings of its items joined with "\n"; empty for anything else.
std::optional<std::string> tool_result_text(const ToolResultBlock& result);

// The one-line summary of a tool call's input shown after the tool's name.
std::string summarize_tool_input(std::optional<std::string_view> name, const JsonValue* input);

// A user text without what the Claude Code harness adds to it (reminders,
// command output and caveats); empty for harness-only texts.
std::string clean_claude_user_text(std::string_view text);

// The title when present and not empty, else the session id.
std::string transcript_display_title(const Transcript& transcript);

// The branch of the last turn numbered at most n that has one; none when no
// such turn exists.
std::optional<std::string> branch_at_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t n);

}  // namespace quorvanel
