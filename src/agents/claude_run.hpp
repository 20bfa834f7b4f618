// Running Claude Code's command line, `claude -p`, with a built-in prompt and
// JSON schema, and reading back its answer, run time, tokens and cost.
//
// Decision extraction runs here; the handoff and digest runners make their
// `claude -p` runs through run_claude_print and judge the answer themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// The outcome of one agent command-line run.
struct AgentRunResult {
    // The run finished and its answer was accepted.
    bool completed = false;
    // None for a completed run; otherwise "cli_missing", "cli_error",
    // "invalid_output", "timeout", "not_logged_in" or "paused".
    std::optional<std::string> failure_kind;
    std::optional<std::string> message;
    // The model the run reports (the costliest one it used).
    std::optional<std::string> model;
    // The effort the run was asked for.
    std::optional<std::string> effort;
    std::optional<std::uint64_t> duration_ms;
    // Input tokens with cache reads and writes; none when 0 or not reported.
    std::optional<std::int64_t> input_tokens;
    // Both exactly as the run reported them.
    std::optional<JsonValue> output_tokens;
    std::optional<JsonValue> cost_usd;
    // The answer's items; filled only by a completed extraction run.
    std::vector<JsonValue> decisions;
    std::vector<JsonValue> confirmations;
    std::vector<JsonValue> asks;
    std::optional<std::vector<JsonValue>> revisions;
    // Null or a handoff summary object.
    std::optional<JsonValue> progress;
};

// Failure kinds.
inline constexpr std::string_view agent_failure_cli_missing = "cli_missing";
inline constexpr std::string_view agent_failure_cli_error = "cli_error";
inline constexpr std::string_view agent_failure_invalid_output = "invalid_output";
inline constexpr std::string_view agent_failure_timeout = "timeout";
inline constexpr std::string_view agent_failure_not_logged_in = "not_logged_in";
inline constexpr std::string_view agent_failure_paused = "paused";

// How long a `claude -p` run may take.
inline constexpr std::chrono::seconds claude_run_timeout{600};

// Extracts decisions from the input with `claude -p`, the built-in extraction
// prompt and the decisions schema. Model and effort default to "sonnet" and
// "medium". A run for Codex (the flag, or the context's codex_agent) fails at
// once. Never fails otherwise: every problem is a failure kind with a message.
AgentRunResult run_claude_extraction(SystemContext& context, bool is_codex, std::string_view input,
                                     std::optional<std::string_view> model, std::optional<std::string_view> effort);

// A `claude -p` run read up to its answer.
struct ClaudePrintRun {
    // A failure (the runner's, an output that is not a JSON object, or a
    // result object that reports an error or came with a non-zero exit code)
    // with its kind and message; otherwise the run's numbers, not completed.
    AgentRunResult run;
    // Of a run without failure: the result's `structured_output` when it is
    // not null, else its `result` text parsed as JSON; none when neither
    // gives a value. The caller checks its shape.
    std::optional<JsonValue> answer;
};

// Runs `claude -p` with the prompt, schema, model and effort, the input on
// standard input, in the state folder's owner-only "run" folder, with the
// agent child environment and a time-out of 600 s, and reads its result.
ClaudePrintRun run_claude_print(SystemContext& context, std::string_view system_prompt,
                                std::string_view json_schema, std::string_view model, std::string_view effort,
                                std::string_view input);

// The 21 elements of a `claude -p` command line: the Claude Code program,
// the prompt and schema as arguments, JSON output, no session persistence,
// no setting sources, no tools, an empty strict MCP configuration and no
// slash commands.
std::vector<std::string> claude_print_argv(SystemContext& context, std::string_view system_prompt,
                                           std::string_view json_schema, std::string_view model,
                                           std::string_view effort);

// The run time, tokens, cost and model of a `claude -p` result object; not
// completed, no failure. `measured_ms` stands in when the run reports no
// duration.
AgentRunResult parse_claude_run_result(const JsonObject& result, std::uint64_t measured_ms);

// The answer of a finished `claude -p` run: its `structured_output` as it is
// when present and not null (no fall-back then), else its `result` text
// parsed as JSON; none when neither gives a value.
std::optional<JsonValue> claude_run_answer(const JsonObject& result);

// The failure of a `claude -p` run that the process runner could not finish:
// the program missing, the time-out, too much output, or another error (its
// text cut to 300 characters).
AgentRunResult claude_runner_failure(const ProcessError& error);

// True when the text reports that the user must sign in again.
bool is_auth_failure_text(std::string_view text);

// A failed run with that kind and message and nothing else.
AgentRunResult agent_run_failure(std::string_view kind, std::string_view message);

// Copies of the items of the object's member when it is an array; none
// otherwise.
std::vector<JsonValue> json_array_field_items(const JsonValue& value, std::string_view key);

}  // namespace quorvanel
