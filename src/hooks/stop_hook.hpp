// The hook an agent runs when a turn ends. It must never delay the agent, so
// it does no capture work itself: it starts detached workers for the capture
// and the anchor index and logs that it ran.
#pragma once

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// Without a transcript path in the event, or on a machine with no sign-in,
// does nothing. Otherwise starts, for Claude Code, the worker
//   capture --auto --from-hook --agent claude-code --session <transcript path> [--cwd <cwd>]
// (a failure to start it is an Error with the system's text, and nothing
// else is done); then, when the event names its session, `anchors sync` with
// the cwd, the transcript and the session id; then logs "hook_stop". Codex
// sessions are captured by no hook worker, so for Codex only the anchor sync
// is started. Prints nothing.
Expected<void, CommandError> run_stop_hook(SystemContext& context, const JsonValue& event);

}  // namespace quorvanel
