/*
 * Runs `codex exec` once for a handoff and folds everything into a CodexExecOutcome.
 * run_codex_exec finds the program, checks the pause, writes the strict schema file, then builds
 * the argument list, the standard input and a filtered environment, and runs the child with a
 * timeout. A process that could not finish is mapped by from_process_error. A finished one has its
 * standard output split into JSON events by read_events, and judge_finished_run turns those events
 * into either a parsed answer or a failure. Afterwards, a failure naming unusual or suspicious
 * activity pauses Codex, and an answer has its null optionals stripped against the plain schema.
 */
#include "agents/codex_run.hpp"

#include <utility>
#include <vector>

#include "agents/agent_env.hpp"
#include "agents/builtin_texts.hpp"
#include "agents/discovery.hpp"
#include "agents/schema_strict.hpp"
#include "base/client_state.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// Upper bound, in characters, for every failure message passed through trim_to_chars.
constexpr std::size_t failure_message_max_chars = 300;
// Appears only in the text of the output-limit failure message.
constexpr std::uint64_t output_limit_mib = 16;

constexpr std::string_view codex_not_found_text =
    "Codex (codex) was not found. Install it, open the ChatGPT app once, or set QUORVANEL_CODEX.";
constexpr std::string_view codex_not_started_text = "Codex (codex) was not found. Install it or set QUORVANEL_CODEX.";
constexpr std::string_view schema_write_failed_text = "Could not write the schema to the state folder.";
constexpr std::string_view answer_not_object_text = "The answer was not a JSON object.";

// The effort as a TOML string for `-c model_reasoning_effort=...`.
std::string toml_quoted(std::string_view text) {
    // Only backslash and double quote are escaped; every other character is copied as it is, so
    // "high" becomes "\"high\"", giving model_reasoning_effort="high".
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\') {
            quoted += "\\\\";
        } else if (c == '"') {
            quoted += "\\\"";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// The schema file is shared by every run and sits in the owner-only state
// folder: it is compared through the safe read and replaced atomically, so
// that a planted link cannot redirect the write and a crash cannot leave a
// torn file for the next run to hand to Codex.
bool ensure_schema_file(std::string_view path, std::string_view content) {
    // An identical file is left untouched, so repeated runs do not rewrite it; a failed read
    // simply falls through to the write.
    if (auto current = read_file_safely(path); current && *current == content) return true;
    // The folder is made before the write, but only the write's outcome decides the return value.
    ensure_private_dir(path_dirname(path));
    return write_file_atomic(path, content).has_value();
}

std::vector<std::string> codex_argv(const std::string& program, const std::string& working_folder,
                                    const std::string& schema_path, const CodexExecOptions& options) {
    // With program "codex" and no model, this yields: codex exec --ephemeral --disable hooks
    // --skip-git-repo-check -C <folder> -s read-only -c model_reasoning_effort="<effort>"
    // --output-schema <path> --json, and --json gives the event lines read_events parses.
    std::vector<std::string> argv = {program, "exec", "--ephemeral", "--disable", "hooks",
                                     "--skip-git-repo-check", "-C", working_folder, "-s", "read-only"};
    if (options.model) {
        argv.emplace_back("-m");
        argv.push_back(*options.model);
    }
    argv.emplace_back("-c");
    argv.push_back("model_reasoning_effort=" + toml_quoted(options.effort));
    argv.emplace_back("--output-schema");
    argv.push_back(schema_path);
    argv.emplace_back("--json");
    return argv;
}

// NotFound here means the located program could not be started, so it gets the shorter text
// without the app hint; Failed falls out of the switch to a cli_error carrying the trimmed process
// message.
AgentRunResult from_process_error(const CodexExecOptions& options, const ProcessError& error) {
    switch (error.kind) {
        case ProcessError::Kind::NotFound:
            return agent_run_failure_with_model(options, agent_failure_cli_missing, codex_not_started_text);
        case ProcessError::Kind::TimedOut:
            return agent_run_failure_with_model(
                options, agent_failure_timeout,
                "codex exec took longer than " + std::to_string(codex_run_timeout.count()) + " s.");
        case ProcessError::Kind::OutputLimitExceeded:
            return agent_run_failure_with_model(
                options, agent_failure_invalid_output,
                "codex exec wrote more than " + std::to_string(output_limit_mib) + " MiB of output; it was discarded.");
        case ProcessError::Kind::Failed: break;
    }
    return agent_run_failure_with_model(options, agent_failure_cli_error,
                                        trim_to_chars(error.message, failure_message_max_chars));
}

// What the event stream said, the last word of each kind deciding.
struct CodexEvents {
    // Set by each turn.failed, even to empty when its error has no message; an "error" event fills
    // it only while it is still empty.
    std::optional<std::string> failure;
    // Text of the last completed agent_message item; a last item without string text clears an
    // earlier answer.
    std::optional<std::string> answer;
    // Usage of the last turn.completed; one without usage clears it.
    std::optional<JsonValue> usage;
};

std::optional<std::string> string_of(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
}

// Splits on "\n" and drops a "\r" only before a newline, so "a\r\nb" gives the lines "a" and "b".
// Lines that are not objects or lack a string "type" are skipped.
CodexEvents read_events(std::string_view output) {
    CodexEvents events;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? output.size() : end + 1;
        if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);

        auto parsed = json_loads(line);
        if (!parsed || !parsed->is_object()) continue;
        const JsonObject& event = parsed->as_object();
        const auto type = string_of(event, "type");
        if (!type) continue;
        if (*type == "item.completed") {
            const JsonValue* item = json_object_get(event, "item");
            if (item == nullptr || !item->is_object() || string_of(item->as_object(), "type") != "agent_message") continue;
            events.answer = string_of(item->as_object(), "text");
        } else if (*type == "turn.completed") {
            const JsonValue* usage = json_object_get(event, "usage");
            events.usage = usage != nullptr ? std::optional<JsonValue>(*usage) : std::nullopt;
        } else if (*type == "turn.failed") {
            const JsonValue* error = json_object_get(event, "error");
            events.failure = error != nullptr && error->is_object() ? string_of(error->as_object(), "message")
                                                                     : std::nullopt;
        } else if (*type == "error") {
            // The first "error" message is kept, but a later turn.failed still replaces it.
            if (!events.failure) events.failure = string_of(event, "message");
        }
    }
    return events;
}

void fill_usage(AgentRunResult& result, const std::optional<JsonValue>& usage) {
    const JsonObject* object = usage ? usage->if_object() : nullptr;
    if (object == nullptr) return;
    // A zero count leaves input_tokens as it was rather than storing 0.
    if (const std::int64_t tokens = json_as_int(json_object_get(*object, "input_tokens")); tokens != 0) {
        result.input_tokens = tokens;
    }
    // output_tokens is copied as the JSON value itself, when present and not null.
    if (const JsonValue* output = json_object_get(*object, "output_tokens"); output != nullptr && !output->is_null()) {
        result.output_tokens = *output;
    }
}

bool reports_unusual_activity(const AgentRunResult& result) {
    if (!result.message) return false;
    // Lower-cased first, so the match ignores case.
    const std::string lower = py_lower(*result.message);
    return lower.find("unusual activity") != std::string::npos || lower.find("suspicious activity") != std::string::npos;
}

CodexExecOutcome judge_finished_run(const CodexExecOptions& options, const ProcessOutput& output,
                                    std::uint64_t duration_ms) {
    const CodexEvents events = read_events(output.standard_output);
    CodexExecOutcome outcome;
    // Any of three signs fails the run: a nonzero exit, a failure event, or no agent message.
    if (output.exit_code != 0 || events.failure || !events.answer) {
        std::string detail;
        if (events.failure) {
            detail = *events.failure;
        } else {
            detail = output.standard_error;
            if (!events.answer && output.exit_code == 0) detail += "no answer";
        }
        const std::string_view kind = is_auth_failure_text(detail) ? agent_failure_not_logged_in : agent_failure_cli_error;
        // Blank detail falls back to the exit code, e.g. exit 2 with whitespace-only stderr gives
        // "exit 2".
        const std::string message =
            py_strip(detail).empty() ? "exit " + std::to_string(output.exit_code) : detail;
        outcome.result = agent_run_failure_with_model(options, kind, trim_to_chars(message, failure_message_max_chars));
    } else {
        // The agent message must itself be JSON text for an object; anything else is an
        // invalid-output failure.
        auto parsed = json_loads(*events.answer);
        if (parsed && parsed->is_object()) {
            outcome.answer = std::move(*parsed);
            if (options.model) outcome.result.model = *options.model;
            outcome.result.effort = options.effort;
        } else {
            outcome.result = agent_run_failure_with_model(options, agent_failure_invalid_output, answer_not_object_text);
        }
    }
    // Duration and usage are recorded on success and failure alike.
    outcome.result.duration_ms = duration_ms;
    fill_usage(outcome.result, events.usage);
    return outcome;
}

}  // namespace

// The prompt's version word is part of the name, so each prompt version gets its own schema file.
std::string codex_schema_file_name() { return "codex-" + std::string(handoff_prompt_version) + ".schema.json"; }

AgentRunResult agent_run_failure_with_model(const CodexExecOptions& options, std::string_view kind,
                                            std::string_view message) {
    AgentRunResult result = agent_run_failure(kind, message);
    if (options.model) result.model = *options.model;
    result.effort = options.effort;
    return result;
}

// The agent snapshot is filtered first, then PATH and QUORVANEL_EXTRACTING are set on top,
// replacing any values that survived the filter.
EnvironmentMap codex_child_environment(SystemContext& context, std::string_view codex_program) {
    EnvironmentMap environment;
    for (auto& entry : agent_child_environment(context.environment)) {
        // Codex reads its own CODEX_ settings; only the home folder is the
        // user's choice, the rest would steer the nested run.
        if (entry.first.rfind("CODEX_", 0) == 0 && entry.first != "CODEX_HOME") continue;
        environment.push_back(std::move(entry));
    }
    const std::string current_path =
        env_var(context, "PATH").value_or(codex_run_platform::default_path_list(context));
    env_map_set(environment, "PATH", resolve_codex_launcher(context, codex_program, current_path));
    env_map_set(environment, "QUORVANEL_EXTRACTING", "1");
    return environment;
}

CodexExecOutcome run_codex_exec(SystemContext& context, std::string_view input, const CodexExecOptions& options) {
    CodexExecOutcome outcome;
    const std::optional<std::string> program = find_codex_cli(context);
    if (!program) {
        outcome.result = agent_run_failure_with_model(options, agent_failure_cli_missing, codex_not_found_text);
        return outcome;
    }

    auto plain_schema = json_loads(handoff_schema());
    // If the built-in schema does not parse, a default JsonValue is used both for strictifying and
    // for the final stripping.
    const JsonValue plain = plain_schema ? std::move(*plain_schema) : JsonValue();
    const JsonValue strict = strictify_output_schema(plain);

    // A pause is checked before any file is written, so a paused Codex leaves the state folder
    // unchanged.
    if (auto pause = codex_pause_state(context)) {
        outcome.result = agent_run_failure_with_model(options, agent_failure_paused, *pause);
        return outcome;
    }

    const std::string schema_path = state_file_path(context, codex_schema_file_name());
    if (!ensure_schema_file(schema_path, json_dumps_compact(strict))) {
        outcome.result = agent_run_failure_with_model(options, agent_failure_cli_error, schema_write_failed_text);
        return outcome;
    }

    const std::string working_folder = state_file_path(context, "run");
    ensure_private_dir(working_folder);

    const std::vector<std::string> argv = codex_argv(*program, working_folder, schema_path, options);
    // Standard input is the handoff prompt, a blank-line "---" separator, then the caller's input.
    std::string standard_input(handoff_prompt());
    standard_input += "\n\n---\n\n";
    standard_input += input;
    const EnvironmentMap environment = codex_child_environment(context, *program);

    // Timing covers only the child process, not schema or environment preparation.
    const auto started = SteadyClock::now();
    auto finished = context.run_captured(argv, standard_input, environment, working_folder, codex_run_timeout);
    if (!finished) {
        outcome.result = from_process_error(options, finished.error());
        return outcome;
    }
    const auto elapsed = SteadyClock::now() - started;
    // A negative elapsed count is clamped to 0 before the unsigned conversion.
    const std::uint64_t duration_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    outcome = judge_finished_run(options, *finished, duration_ms);
    // Only failures carry a message here, so a successful run never triggers the pause.
    if (reports_unusual_activity(outcome.result)) {
        // The pause is a courtesy to the account; failing to store it must not
        // hide the run's own failure.
        (void)pause_codex(context, codex_activity_pause_hours, codex_activity_pause_reason);
    }
    // The strict schema is what Codex was given, but the answer is trimmed against the plain
    // schema, matching the shape promised for CodexExecOutcome.
    if (outcome.answer) strip_null_optionals(*outcome.answer, plain);
    return outcome;
}

}  // namespace quorvanel
