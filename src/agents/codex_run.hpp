// Running Codex's command line, `codex exec`, once and non-interactively to
// write a session handoff: the built-in handoff prompt and the input on
// standard input, the strict form of the handoff schema as the output-schema
// file, and Codex's JSON-lines event stream read back into the answer and an
// AgentRunResult.
//
// The run also keeps the Codex pause: a paused Codex is not started, and a
// run whose failure reports unusual or suspicious activity pauses Codex for
// 24 hours, so that the client does not keep a flagged account busy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_run.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// How long a `codex exec` run may take.
inline constexpr std::chrono::seconds codex_run_timeout{600};

// How long a report of unusual activity pauses Codex runs, and why.
inline constexpr double codex_activity_pause_hours = 24.0;
inline constexpr std::string_view codex_activity_pause_reason = "OpenAI reported unusual activity from this device";

struct CodexExecOptions {
    // The reasoning effort; always passed to Codex.
    std::string effort;
    // The model; Codex's own default when none.
    std::optional<std::string> model;
};

// The outcome of a run: the answer (an object shaped by the plain handoff
// schema) on success, and the run's result. The result's item lists stay
// empty and `completed` stays false: the answer travels beside it.
struct CodexExecOutcome {
    std::optional<JsonValue> answer;
    AgentRunResult result;
};

// The name of the schema file in the state folder: "codex-<version>.schema.json"
// of the handoff prompt's version word.
std::string codex_schema_file_name();

// Runs `codex exec` for a handoff. Never fails: every problem is a failure
// kind and message in the result, and no answer.
CodexExecOutcome run_codex_exec(SystemContext& context, std::string_view input, const CodexExecOptions& options);

// agent_run_failure with the options' model (when given) and effort copied in.
AgentRunResult agent_run_failure_with_model(const CodexExecOptions& options, std::string_view kind,
                                            std::string_view message);

// The environment of a Codex child: the snapshot without the agents' own
// variables, the client's secrets and every CODEX_ variable but CODEX_HOME,
// then PATH (the Codex program's folders before the current PATH, or the
// platform's default PATH when none is set) and QUORVANEL_EXTRACTING=1.
EnvironmentMap codex_child_environment(SystemContext& context, std::string_view codex_program);

// ---- Platform body (codex_run_posix.cpp, codex_run_windows.cpp) -----------------
namespace codex_run_platform {

// The PATH a Codex child gets when the environment has none.
std::string default_path_list(const SystemContext& context);

}  // namespace codex_run_platform

}  // namespace quorvanel
