// The hook an agent runs when a session starts, resumes, is cleared or is
// compacted. It decides the session's context epoch, has the anchor index
// refreshed in the background, and answers with the workspace's session
// notes for the repository, the prompt's automatic context, what became of
// background captures and the pending notices.
#pragma once

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// `hook <agent> session-start`. Prints at most one answer. Without a `cwd`,
// a sign-in or a repository its sign-in can be told for, there are no notes,
// and no message says so.
Expected<void, CommandError> run_session_start_hook(SystemContext& context, const JsonValue& event);

}  // namespace quorvanel
