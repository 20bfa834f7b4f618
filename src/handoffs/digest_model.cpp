#include "handoffs/digest_model.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "agents/agent_env.hpp"
#include "agents/discovery.hpp"
#include "base/embedded.hpp"
#include "base/locations.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view default_model = "sonnet";
constexpr std::string_view default_effort = "medium";
constexpr std::size_t failure_message_max_chars = 300;

// Digests are written with Claude Code only, but this is the text users of
// both agents know from the other model runs.
constexpr std::string_view no_agent_text = "Neither Claude Code (claude) nor Codex (codex) was found on this machine.";
constexpr std::string_view no_output_text = "no output";
constexpr std::string_view run_failed_text = "claude -p failed";
constexpr std::string_view schema_mismatch_text = "The digest's output did not match digest.schema.json.";

Unexpected<DigestModelFailure> failure(std::string_view kind, std::string_view message) {
    return unexpected(DigestModelFailure{std::string(kind), std::string(message)});
}

// A failure told by the child's own words: a sign-in problem when they say
// so, else a plain error; a child that said nothing gets the fallback text.
Unexpected<DigestModelFailure> failure_from_text(std::string_view bytes, std::string_view fallback) {
    const std::string text = utf8_lossy(bytes);
    const std::string_view kind = is_auth_failure_text(text) ? agent_failure_not_logged_in : agent_failure_cli_error;
    std::string message = trim_to_chars(text, failure_message_max_chars);
    if (message.empty()) message = std::string(fallback);
    return failure(kind, message);
}

std::uint64_t elapsed_ms(SteadyTime started) {
    const auto elapsed = SteadyClock::now() - started;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_digest_shape(const JsonValue& candidate) {
    const JsonObject* object = candidate.if_object();
    if (object == nullptr) return false;
    const JsonValue* status = json_object_get(*object, "status");
    const JsonValue* topics = json_object_get(*object, "topics");
    return status != nullptr && status->is_object() && topics != nullptr && topics->is_array();
}

}  // namespace

std::string_view digest_prompt() { return embedded_file(digest_prompt_file); }

std::string_view digest_schema() { return embedded_file(digest_schema_file); }

DigestModelResult run_digest_model(SystemContext& context, const JsonValue& input,
                                   std::optional<std::string_view> model, std::optional<std::string_view> effort) {
    if (!find_claude_cli(context)) return failure(agent_failure_cli_missing, no_agent_text);

    const std::string standard_input = json_dumps_to_string(input, /*ensure_ascii=*/false, /*indent=*/false);
    const auto started = SteadyClock::now();
    const std::string working_folder = state_file_path(context, "run");
    // The run still works from a folder that could not be made private;
    // the runner reports a folder that is missing altogether.
    ensure_private_dir(working_folder);
    // The service token stays with the client: the agent runs tools, and
    // every one of them would see it.
    const EnvironmentMap environment = agent_child_environment(context.environment);
    const std::vector<std::string> argv = claude_print_argv(context, digest_prompt(), digest_schema(),
                                                            model.value_or(default_model),
                                                            effort.value_or(default_effort));

    auto finished = context.run_captured(argv, standard_input, environment, working_folder, claude_run_timeout);
    if (!finished) {
        const AgentRunResult runner = claude_runner_failure(finished.error());
        return failure(runner.failure_kind.value_or(std::string(agent_failure_cli_error)), runner.message.value_or(""));
    }
    const std::uint64_t measured_ms = elapsed_ms(started);
    const ProcessOutput& output = *finished;

    auto parsed = json_loads(output.standard_output);
    if (!parsed || !parsed->is_object()) {
        return failure_from_text(output.standard_output + output.standard_error, no_output_text);
    }
    const JsonObject& result = parsed->as_object();
    AgentRunResult run = parse_claude_run_result(result, measured_ms);

    const JsonValue* is_error = json_object_get(result, "is_error");
    if (output.exit_code != 0 || (is_error != nullptr && json_truthy(*is_error))) {
        const JsonValue* answer = json_object_get(result, "result");
        const std::string* text = answer != nullptr ? answer->if_string() : nullptr;
        return failure_from_text(text != nullptr ? *text : std::string(), run_failed_text);
    }

    std::optional<JsonValue> candidate = claude_run_answer(result);
    if (!candidate || !is_digest_shape(*candidate)) return failure(agent_failure_invalid_output, schema_mismatch_text);

    run.completed = true;
    run.effort = std::string(effort.value_or(default_effort));
    return DigestDraft{std::move(*candidate), std::move(run)};
}

}  // namespace quorvanel
