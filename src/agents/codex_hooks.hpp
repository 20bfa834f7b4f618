// Codex's hook events as the client registers them: Codex's own event name,
// the client's sub-command (`quorvanel hook codex <sub_command>`), the event's
// key in Codex's configuration and the time Codex lets the hook run.
#pragma once

#include <array>
#include <string_view>

namespace quorvanel {

struct CodexHookRow {
    // Codex's event name.
    std::string_view event;
    // The client's sub-command.
    std::string_view sub_command;
    // The event's key in Codex's hooks configuration.
    std::string_view codex_key;
    // How long Codex lets the hook run, in seconds.
    unsigned timeout_seconds;
};

// The events in the order of installation, inspection and reporting. The
// post-tool hook has 5 s here, against Claude Code's 3 s.
inline constexpr std::array<CodexHookRow, 5> codex_hook_table{{
    {"Stop", "stop", "stop", 10},
    {"UserPromptSubmit", "prompt", "user_prompt_submit", 15},
    {"PostToolUse", "tool", "post_tool_use", 5},
    {"SessionStart", "session-start", "session_start", 5},
    {"PreToolUse", "pre-tool", "pre_tool_use", 5},
}};

// The row of a sub-command ("stop", "pre-tool", ...), or none.
const CodexHookRow* codex_hook_row_for_sub_command(std::string_view sub_command);

}  // namespace quorvanel
