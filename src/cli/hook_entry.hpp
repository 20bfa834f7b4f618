// `quorvanel hook <agent> <event>`: what an agent runs as its hook. The hook
// never fails the agent: whatever happens it exits 0, writes nothing to
// standard error and is done inside the agent's time-out. Failures go to the
// event log only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

using HookHandler = std::function<Expected<void, CommandError>(SystemContext& context, const JsonValue& event)>;
using ToolHookHandler =
    std::function<Expected<void, CommandError>(SystemContext& context, const JsonValue& event, bool pre_tool)>;

// The handler of each event word. An empty one is an event this build does
// not handle: the hook then ends silently after reading the event.
struct HookHandlers {
    HookHandler stop;
    HookHandler prompt;
    HookHandler session_start;
    // `tool` (pre_tool false) and `pre-tool` (pre_tool true).
    ToolHookHandler tool;
};

// The handlers of this build.
HookHandlers hook_handlers();

// The largest event read from standard input; a longer one counts as no event.
inline constexpr std::size_t hook_input_limit = 64 * 1024 * 1024;

// Seconds the hook may take: the agent's time-out for the event less 0.5 s,
// at least 0.5 s; 2.5 s for an event without a row in the agent's table.
double hook_budget_seconds(std::string_view agent, std::string_view event);

// The coding tool other than Claude Code that wrote an event ("cursor",
// "codex" or "gemini"), judged by its members and its transcript path; none
// for an event of Claude Code's own.
std::optional<std::string_view> foreign_tool_word(const JsonValue& event);

// The hook of an agent ("claude-code" or "codex") and event word, whose
// arguments the command line has already checked. Sets the thread's deadline
// for the handler and puts the previous one back on every way out; sets the
// context's codex_agent flag for "codex". Always 0.
int run_hook_entry(SystemContext& context, std::string_view agent, std::string_view event,
                   const HookHandlers& handlers);

}  // namespace quorvanel
