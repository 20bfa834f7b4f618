// The one model run of a session handoff: the session's own agent writes the
// summary of what the session did, what is left and what is open. Claude
// Code runs `claude -p` with the built-in handoff prompt and schema on model
// "sonnet" at effort "medium"; Codex runs `codex exec` with a model and
// effort chosen from Codex's own configuration and model cache.
//
// It keeps no state and writes nothing but the agents' working folder; the
// handoff pass holds the session's lock around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_run.hpp"
#include "agents/codex_run.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// The model and reasoning effort a Codex handoff runs with.
using CodexModelChoice = CodexExecOptions;

// What one handoff model run came to: produced (an output object and the
// run, whose failure kind is empty) or failed (a failure kind word and a
// detail, possibly empty; no output).
struct HandoffModelResult {
    // Present exactly when the run produced; always a JSON object, expected
    // to be a handoff summary (not checked here).
    std::optional<JsonObject> output;
    // The run's model, effort, duration, tokens and cost; of a produced run.
    AgentRunResult run;
    // Of a failed run.
    std::string failure_kind;
    std::string detail;

    bool produced() const { return output.has_value(); }
};

// Has the session's agent write the handoff of the input text. Never fails
// on its own: every problem is a failed result. The caller has made sure the
// agent's program can be found and that Codex is not paused.
HandoffModelResult run_handoff_model(SystemContext& context, bool is_codex, std::string_view input);

// The model and effort of a Codex handoff: the first top-level `model = ...`
// of config.toml, else the listed entry of models_cache.json with the lowest
// priority; the effort from the model's cache entry ("low" for a frontier
// model, its own "low", "minimal" or "none", else "medium"). Unreadable
// files count as empty ones: no model and "medium".
CodexModelChoice choose_codex_model(const SystemContext& context);

// The model a config.toml text sets before its first table header; none
// when it sets none or an empty one.
std::optional<std::string> configured_codex_model(std::string_view config_toml);

}  // namespace quorvanel
