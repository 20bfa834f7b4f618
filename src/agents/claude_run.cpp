/*
 * Runs Claude Code in print mode as a child process and turns its JSON output into an
 * AgentRunResult. run_claude_extraction picks the model and effort, then calls either the
 * context's extractor_override or run_extraction_child, which runs run_claude_print with the
 * built-in extraction prompt and schema and checks the answer's shape. run_claude_print builds the
 * arguments with claude_print_argv, runs the child through context.run_captured with the filtered
 * agent environment in the state "run" folder, fills metrics with parse_claude_run_result, then
 * lets read_claude_result choose between a failure and an answer. Sign-in problems are recognised
 * by API status or by phrase matching.
 */
#include "agents/claude_run.hpp"

#include <cmath>
#include <cstdlib>

#include "agents/agent_env.hpp"
#include "agents/builtin_texts.hpp"
#include "agents/discovery.hpp"
#include "agents/handoff_summary.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "base/saturating.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// Used when the caller gives no model; default_effort likewise fills a missing effort.
constexpr std::string_view default_model = "sonnet";
constexpr std::string_view default_effort = "medium";
// Every failure message built here is trimmed to this many characters.
constexpr std::size_t failure_message_max_chars = 300;
// Used only in the wording of output_limit_text.
constexpr std::uint64_t output_limit_mib = 16;

// Returned for any Codex request, because only the Claude Code path runs here.
constexpr std::string_view codex_unsupported_text = "This Windows client supports Claude Code only.";
constexpr std::string_view claude_missing_text = "Claude Code (claude) was not found. Install it or set QUORVANEL_CLAUDE.";
constexpr std::string_view schema_mismatch_text = "The extractor's output did not match decisions.schema.json.";

// Lower-case phrases by which Claude Code and Codex say that the user must
// sign in again.
constexpr std::string_view auth_failure_phrases[] = {
    "not logged in",
    "not signed in",
    "please run /login",
    "please run codex login",
    "please log in",
    "please login",
    "please sign in",
    "authentication failed",
    "authentication required",
    "authentication_error",
    "invalid api key",
    "invalid_api_key",
    "missing api key",
    "api key is invalid",
    "api key has expired",
    "invalid authentication credentials",
    "credentials have expired",
    "token has expired",
    "token is expired",
    "token expired",
    "refresh token has already been used",
    "failed to refresh token",
};

std::string timeout_text() {
    return "claude -p took longer than " + std::to_string(claude_run_timeout.count()) + " s.";
}

std::string output_limit_text() {
    return "claude -p wrote more than " + std::to_string(output_limit_mib) + " MiB of output; it was discarded.";
}

// The detail of a failed run, or "exit <code>" when it says nothing.
std::string failure_message(std::string_view detail, std::int32_t exit_code) {
    // Example: an empty detail with exit code 2 gives "exit 2".
    if (detail.empty()) return trim_to_chars("exit " + std::to_string(exit_code), failure_message_max_chars);
    return trim_to_chars(detail, failure_message_max_chars);
}

// A number of the cost table: booleans count as 1 and 0, integers as floats;
// anything else costs nothing.
double cost_of(const JsonValue* value) {
    // Examples: true gives 1.0; a big integer is read from its text with strtod; strings, null,
    // arrays and objects give 0.
    if (value == nullptr) return 0.0;
    switch (value->kind()) {
        case JsonKind::Bool: return value->as_bool() ? 1.0 : 0.0;
        case JsonKind::Int: return static_cast<double>(value->as_int());
        case JsonKind::BigInt: return std::strtod(value->big_int_text().c_str(), nullptr);
        case JsonKind::Float: return value->as_float();
        default: return 0.0;
    }
}

// The status is compared as a JSON value against the given integer.
bool equals_status(const JsonValue& status, std::int64_t code) { return json_values_equal(status, JsonValue(code)); }

// Judges a finished run whose standard output was a JSON object: a reported
// error or a non-zero exit code fails it; otherwise its answer is taken.
void read_claude_result(const JsonObject& result, std::int32_t exit_code, ClaudePrintRun& print) {
    AgentRunResult& run = print.run;
    const JsonValue* is_error = json_object_get(result, "is_error");
    // Either a truthy is_error or a non-zero exit fails the run, even when the output holds an
    // answer.
    if ((is_error != nullptr && json_truthy(*is_error)) || exit_code != 0) {
        const JsonValue* answer = json_object_get(result, "result");
        // The detail is the "result" member rendered as text when it is truthy, otherwise empty,
        // so failure_message falls back to the exit code.
        const std::string detail = answer != nullptr && json_truthy(*answer) ? json_py_str(*answer) : std::string();
        const JsonValue* status = json_object_get(result, "api_error_status");
        // An API status of 401 or 403, or a sign-in phrase in the detail, marks the failure as not
        // logged in rather than a general CLI error.
        const bool signed_out =
            (status != nullptr && (equals_status(*status, 401) || equals_status(*status, 403))) ||
            is_auth_failure_text(detail);
        run.failure_kind = std::string(signed_out ? agent_failure_not_logged_in : agent_failure_cli_error);
        run.message = failure_message(detail, exit_code);
        return;
    }

    // The metrics were filled before this call, so only the answer is added here.
    print.answer = claude_run_answer(result);
}

// Takes the extraction's items from the answer. Only what the extraction
// run itself needs is checked here; the capture code validates every item
// it uses.
void read_extraction_answer(const std::optional<JsonValue>& output, AgentRunResult& run) {
    // Missing output or a non-object leaves every member pointer null, which fails the check
    // below.
    const JsonObject* object = output ? output->if_object() : nullptr;
    const JsonValue* decisions = object != nullptr ? json_object_get(*object, "decisions") : nullptr;
    const JsonValue* progress = object != nullptr ? json_object_get(*object, "progress") : nullptr;
    const JsonValue* revisions = object != nullptr ? json_object_get(*object, "revisions") : nullptr;
    // decisions and revisions must be arrays and progress must pass validate_handoff_summary;
    // confirmations and asks are optional and become empty lists when absent or not arrays.
    if (decisions == nullptr || !decisions->is_array() || progress == nullptr || !validate_handoff_summary(*progress) ||
        revisions == nullptr || !revisions->is_array()) {
        run.failure_kind = std::string(agent_failure_invalid_output);
        run.message = std::string(schema_mismatch_text);
        return;
    }
    run.decisions = decisions->as_array();
    run.confirmations = json_array_field_items(*output, "confirmations");
    run.asks = json_array_field_items(*output, "asks");
    run.progress = *progress;
    run.revisions = revisions->as_array();
    // completed is set only on this path, after every required member was found.
    run.completed = true;
}

AgentRunResult run_extraction_child(SystemContext& context, std::string_view input, std::string_view model,
                                    std::string_view effort) {
    ClaudePrintRun print =
        run_claude_print(context, decision_extraction_prompt(), decisions_schema(), model, effort, input);
    // The answer is examined only when the print run itself did not fail.
    if (!print.run.failure_kind) read_extraction_answer(print.answer, print.run);
    return std::move(print.run);
}

}  // namespace

AgentRunResult run_claude_extraction(SystemContext& context, bool is_codex, std::string_view input,
                                     std::optional<std::string_view> model, std::optional<std::string_view> effort) {
    // A command acting for Codex marks the context as well (the record command
    // sets the flag before it extracts): either way only Claude Code extracts.
    if (is_codex || context.codex_agent) return agent_run_failure(agent_failure_cli_missing, codex_unsupported_text);
    // Model and effort fall back to "sonnet" and "medium".
    const std::string_view chosen_model = model.value_or(default_model);
    const std::string_view chosen_effort = effort.value_or(default_effort);

    // The override receives the same input, model and effort as the child would.
    AgentRunResult run = context.extractor_override ? context.extractor_override(input, chosen_model, chosen_effort)
                                                    : run_extraction_child(context, input, chosen_model, chosen_effort);
    // The chosen effort is recorded on every result from either path, including failures.
    run.effort = std::string(chosen_effort);
    return run;
}

ClaudePrintRun run_claude_print(SystemContext& context, std::string_view system_prompt,
                                std::string_view json_schema, std::string_view model, std::string_view effort,
                                std::string_view input) {
    // The child's working folder is the state "run" folder, created as a private directory before
    // the run.
    const std::string working_folder = state_file_path(context, "run");
    ensure_private_dir(working_folder);
    // The child gets the agent-filtered copy of the context's environment, not the context's own
    // map.
    const EnvironmentMap environment = agent_child_environment(context.environment);

    // The measured time is the fallback for results that report no duration_ms.
    const auto started = SteadyClock::now();
    const std::vector<std::string> argv = claude_print_argv(context, system_prompt, json_schema, model, effort);
    auto finished = context.run_captured(argv, input, environment, working_folder, claude_run_timeout);
    // Runner errors are classified by claude_runner_failure and carry no answer.
    if (!finished) return ClaudePrintRun{claude_runner_failure(finished.error()), std::nullopt};
    const auto elapsed = SteadyClock::now() - started;
    // A negative elapsed time clamps to 0 ms.
    const std::uint64_t measured_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    const ProcessOutput& output = *finished;
    auto parsed = json_loads(output.standard_output);
    // When stdout is not a JSON object, stdout and stderr are joined so sign-in phrases in either
    // are recognised and shown.
    if (!parsed || !parsed->is_object()) {
        const std::string detail = output.standard_output + output.standard_error;
        return ClaudePrintRun{
            agent_run_failure(is_auth_failure_text(detail) ? agent_failure_not_logged_in : agent_failure_cli_error,
                              failure_message(detail, output.exit_code)),
            std::nullopt};
    }
    // Metrics are parsed before the success check, so a failed run still carries usage, cost and
    // duration.
    ClaudePrintRun print{parse_claude_run_result(parsed->as_object(), measured_ms), std::nullopt};
    read_claude_result(parsed->as_object(), output.exit_code, print);
    return print;
}

std::vector<std::string> claude_print_argv(SystemContext& context, std::string_view system_prompt,
                                           std::string_view json_schema, std::string_view model,
                                           std::string_view effort) {
    // The located Claude Code program is used, with "claude" as the fallback name. Empty
    // --setting-sources and --tools values and a strict, empty MCP server list are passed, so the
    // child works from the given prompts alone.
    return {
        find_claude_cli(context).value_or("claude"),
        "-p",
        "--system-prompt",
        std::string(system_prompt),
        "--json-schema",
        std::string(json_schema),
        "--model",
        std::string(model),
        "--effort",
        std::string(effort),
        "--output-format",
        "json",
        "--no-session-persistence",
        "--setting-sources",
        "",
        "--tools",
        "",
        "--strict-mcp-config",
        "--mcp-config",
        R"({"mcpServers":{}})",
        "--disable-slash-commands",
    };
}

AgentRunResult parse_claude_run_result(const JsonObject& result, std::uint64_t measured_ms) {
    // An absent or falsy usage becomes an empty object. A truthy usage of another kind leaves the
    // pointer null and skips token counting.
    AgentRunResult run;
    const JsonValue* usage_member = json_object_get(result, "usage");
    const JsonObject* usage = nullptr;
    static const JsonObject empty_usage;
    if (usage_member == nullptr || !json_truthy(*usage_member)) {
        usage = &empty_usage;
    } else {
        usage = usage_member->if_object();  // stays null for a usage of another kind
    }

    if (const JsonValue* models = json_object_get(result, "modelUsage"); models != nullptr && models->is_object()) {
        const JsonObject& table = models->as_object();
        // The model with the highest costUSD is chosen, and ties keep the first. Example:
        // {"a":{"costUSD":0.01},"b":{"costUSD":0.2}} gives "b"; when all cost 0, the first key
        // wins.
        const JsonEntry* best = nullptr;
        double best_cost = 0.0;
        for (const JsonEntry& entry : table) {
            const JsonObject* stats = entry.value.if_object();
            const double cost = stats != nullptr ? cost_of(json_object_get(*stats, "costUSD")) : 0.0;
            if (best == nullptr || cost > best_cost) {
                best = &entry;
                best_cost = cost;
            }
        }
        if (best != nullptr) run.model = best->key;
    }

    if (usage != nullptr) {
        std::int64_t tokens = 0;
        // Input tokens are the saturating sum of three counts. Example: 100 + 2000 + 0 gives 2100,
        // while a total of 0 leaves input_tokens unset.
        for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
            const JsonValue* count = json_object_get(*usage, key);
            if (count != nullptr && json_truthy(*count)) tokens = saturating_add(tokens, json_as_int(*count));
        }
        if (tokens != 0) run.input_tokens = tokens;
        if (const JsonValue* output = json_object_get(*usage, "output_tokens"); output != nullptr && !output->is_null()) {
            // output_tokens is copied as the raw JSON value, without conversion.
            run.output_tokens = *output;
        }
    }

    const JsonValue* duration = json_object_get(result, "duration_ms");
    // A reported duration is preferred and a negative one clamps to 0; an absent or zero duration
    // uses the measured time.
    if (duration != nullptr && json_truthy(*duration)) {
        const std::int64_t reported = json_as_int(*duration);
        run.duration_ms = reported < 0 ? 0 : static_cast<std::uint64_t>(reported);
    } else {
        run.duration_ms = measured_ms;
    }

    if (const JsonValue* cost = json_object_get(result, "total_cost_usd"); cost != nullptr && !cost->is_null()) {
        // The cost is kept as the raw JSON value; null or absent leaves it unset.
        run.cost_usd = *cost;
    }
    return run;
}

std::optional<JsonValue> claude_run_answer(const JsonObject& result) {
    // structured_output is preferred; otherwise a string "result" is parsed as JSON, and anything
    // else gives no answer.
    const JsonValue* structured = json_object_get(result, "structured_output");
    if (structured != nullptr && !structured->is_null()) return *structured;
    const JsonValue* answer = json_object_get(result, "result");
    if (answer == nullptr || !answer->is_string()) return std::nullopt;
    auto parsed = json_loads(answer->as_string());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

AgentRunResult claude_runner_failure(const ProcessError& error) {
    // NotFound means the CLI is missing, TimedOut means a timeout, an output limit means invalid
    // output, and Failed means a CLI error with the runner's trimmed message.
    switch (error.kind) {
        case ProcessError::Kind::NotFound: return agent_run_failure(agent_failure_cli_missing, claude_missing_text);
        case ProcessError::Kind::TimedOut: return agent_run_failure(agent_failure_timeout, timeout_text());
        case ProcessError::Kind::OutputLimitExceeded:
            return agent_run_failure(agent_failure_invalid_output, output_limit_text());
        case ProcessError::Kind::Failed: break;
    }
    return agent_run_failure(agent_failure_cli_error, trim_to_chars(error.message, failure_message_max_chars));
}

bool is_auth_failure_text(std::string_view text) {
    // The match is a case-insensitive substring search; for example, "Error: Not Logged In"
    // matches "not logged in".
    const std::string lower = py_lower(text);
    for (std::string_view phrase : auth_failure_phrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

AgentRunResult agent_run_failure(std::string_view kind, std::string_view message) {
    AgentRunResult run;
    run.failure_kind = std::string(kind);
    run.message = std::string(message);
    return run;
}

// Gives an empty list when the value is not an object or the member is missing or not an array;
// otherwise a copy of the array's items.
std::vector<JsonValue> json_array_field_items(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    if (object == nullptr) return {};
    const JsonValue* member = json_object_get(*object, key);
    if (member == nullptr || !member->is_array()) return {};
    return member->as_array();
}

}  // namespace quorvanel
