// Both ends of a hook exchange: the event an agent hands a hook command on
// standard input, and the one-line JSON answer written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// What the handlers read of a hook event. Every field is read from the
// top-level object; a key whose value has the wrong kind counts as absent and
// nothing is converted. Paths are in forward-slash form; the folder and the
// tool's file in agent_path_form, so that a long form keeps its place.
struct HookInput {
    std::optional<std::string> session_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> cwd;
    // The prompt text itself, empty when absent or not a string.
    std::string prompt;
    std::optional<std::string> tool_name;
    // tool_input.file_path, else tool_input.notebook_path.
    std::optional<std::string> file_path;
    // tool_input.command, present whenever it is a string (empty included).
    std::optional<std::string> command;
    // A copy of tool_response of any kind, null included.
    std::optional<JsonValue> tool_response;
    std::optional<std::string> source;
};

// Never fails: input that is not an object gives every field absent.
HookInput parse_hook_input(const JsonValue& event);

// {"systemMessage": message}, plus hookSpecificOutput only when the context
// is not empty.
std::string post_tool_hook_output_json(std::string_view context_text, std::string_view message);
// {"systemMessage": ..., "hookSpecificOutput": {...}}, both keys always.
std::string pre_tool_hook_context_output_json(std::string_view context_text, std::string_view message);
// The refusal of a PreToolUse event.
std::string pre_tool_hook_deny_output_json(std::string_view reason);
// {"hookSpecificOutput": {"hookEventName": event, "additionalContext": ...},
//  "systemMessage": message}: the UserPromptSubmit and SessionStart answer.
std::string context_hook_output_json(std::string_view event_name, std::string_view context_text,
                                     std::string_view message);

// Writes a UserPromptSubmit or SessionStart answer as one line and flushes;
// the first failing step gives "Could not deliver hook output.".
Expected<void, CommandError> write_context_hook_output(SystemContext& context, std::string_view event_name,
                                                       std::string_view context_text, std::string_view message);

// The error of an answer that could not be written (kind Error).
CommandError hook_output_failed_text(std::string_view write_error);

// The non-empty texts joined with a blank line between them.
std::string join_paragraphs(const std::vector<std::string>& texts);

}  // namespace quorvanel
