/*
 * Answers a project question by running Codex read-only against the repository's workspace
 * context. run_ask_command refuses a nested ask, takes the question from the first positional
 * argument or from standard input, and resolves the working folder's repository to one listed
 * sign-in with a workspace and a project. It then requires the MCP entry and the Codex program,
 * and runs Codex with the arguments, environment and prompt built by the helpers. Codex's JSON
 * event output goes through validate_ask_events, and only a validated answer is printed. Every
 * failure becomes a client error.
 */
#include "cli/ask.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agents/codex_run.hpp"
#include "agents/discovery.hpp"
#include "agents/mcp.hpp"
#include "base/pyjson.hpp"
#include "base/pystr.hpp"
#include "cli/ask_events.hpp"
#include "service/identity.hpp"
#include "service/routing.hpp"

namespace quorvanel {

namespace {

// The scope is placed between these two parts as compact JSON.
constexpr std::string_view prompt_before_scope =
    "Answer this project question using Quorvanel context. The repository's authenticated scope is ";
constexpr std::string_view prompt_after_scope =
    ". Complete context_for in that workspace before answering. Read relevant current decisions in full, not just "
    "references: use relevant paths or a task, or first read the project and then its relevant decision ids. If the "
    "project has no decisions, read its project context and explain that gap. Do not change files or records, send "
    "messages, or start other agent sessions. Produce one final answer grounded in the returned context.\n\n"
    "Question:\n";

// One byte past the limit is read so that a longer question is told apart
// from one of exactly the limit without reading all of it.
Expected<std::string, std::string> read_question(SystemContext& context) {
    std::string bytes;
    char buffer[16384];
    // With a limit of L, at most L + 1 bytes are read. Each read asks for no more than the room
    // left, so with 16 bytes to go only 16 are requested. The loop ends at L + 1 bytes or at end
    // of input.
    while (bytes.size() <= ask_question_limit) {
        const std::size_t room = std::min(sizeof buffer, ask_question_limit + 1 - bytes.size());
        auto got = context.input_reader->read(buffer, room);
        if (!got) return unexpected(std::move(got.error()));
        // A read of zero bytes is end of input.
        if (*got == 0) break;
        bytes.append(buffer, *got);
    }
    return bytes;
}

Expected<std::string, CommandError> question_text(SystemContext& context, const ParsedArgs& args) {
    // A positional question is taken as it stands; the UTF-8 check applies only to text read from
    // input.
    if (!args.positionals.empty()) return args.positionals.front();
    auto read = read_question(context);
    if (!read) return client_error(std::string(ask_unreadable_question_text));
    if (!is_valid_utf8(*read)) return client_error(std::string(ask_question_not_utf8_text));
    return std::move(*read);
}

bool is_nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

EnvironmentMap ask_codex_environment(SystemContext& context, std::string_view codex_program) {
    // The same child environment as every Codex run of the client (PATH
    // included), but an ask is no extraction: Codex's own hooks must run
    // normally, and a nested ask must see that one is already under way.
    EnvironmentMap environment = codex_child_environment(context, codex_program);
    env_map_remove(environment, "QUORVANEL_EXTRACTING");
    // run_ask_command tests this marker first, so an ask started from inside this Codex run is
    // refused.
    env_map_set(environment, "QUORVANEL_ASK_ACTIVE", "1");
    return environment;
}

std::vector<std::string> ask_codex_arguments(std::string_view codex_program) {
    // The flags set approval to never, an ephemeral session, JSON events, a read-only sandbox,
    // memories off and five allowed Quorvanel tools. The final - pairs with the prompt passed as
    // input by run_ask_command.
    return {std::string(codex_program),
            "-a",
            "never",
            "exec",
            "--ephemeral",
            "--json",
            "--sandbox",
            "read-only",
            "-c",
            "features.memories=false",
            "-c",
            R"(mcp_servers.quorvanel.enabled_tools=["context_for","search","decision_history","list_notes","list_tasks"])",
            "-"};
}

std::string ask_prompt(std::string_view workspace_slug, std::string_view project_name, std::string_view question) {
    JsonObject scope;
    json_object_insert(scope, "workspace", JsonValue(workspace_slug));
    json_object_insert(scope, "project", JsonValue(project_name));
    std::string prompt(prompt_before_scope);
    // The scope is built as JSON so the slug and name are quoted: workspace acme and project api
    // give {"workspace":"acme","project":"api"}.
    prompt += json_dumps_compact(JsonValue(std::move(scope)));
    prompt += prompt_after_scope;
    prompt += question;
    return prompt;
}

std::string ask_failure_text(const ProcessError& error) {
    switch (error.kind) {
        case ProcessError::Kind::NotFound:
            return "Codex could not be started. The response was withheld.";
        case ProcessError::Kind::TimedOut:
            return "Codex exceeded the five-minute limit. The response was withheld.";
        case ProcessError::Kind::OutputLimitExceeded:
            return "Codex exceeded the output limit. The response was withheld.";
        case ProcessError::Kind::Failed:
            break;
    }
    return "Codex execution failed. The response was withheld.";
}

CommandResult run_ask_command(SystemContext& context, const ParsedArgs& args) {
    if (is_nonempty(env_var(context, "QUORVANEL_ASK_ACTIVE"))) return client_error(std::string(ask_nested_text));

    auto question = question_text(context, args);
    if (!question) return unexpected(std::move(question.error()));
    // The size is checked in bytes for both sources, so an input of L + 1 bytes fails here; a
    // question of only whitespace fails too.
    if (question->size() > ask_question_limit || is_blank_unicode(*question)) {
        return client_error(std::string(ask_question_size_text));
    }

    const std::optional<RepositoryIdentity> repository =
        repository_remote_identity(context, context.working_folder);
    if (!repository) return client_error(std::string(ask_no_repository_text));

    auto binding =
        resolve_repository_sign_in(context, *repository, RoutingRefresh::AskService, RoutingBudget::Default);
    if (!binding) return unexpected(std::move(binding.error()));
    switch (binding->kind) {
        case RepositorySignInKind::Several:
            return client_error(std::string(ask_several_workspaces_text));
        case RepositorySignInKind::NotListed:
            return client_error(std::string(ask_not_connected_text));
        case RepositorySignInKind::Listed:
            break;
    }
    const SignIn& sign_in = binding->sign_in();
    if (!is_nonempty(sign_in.workspace)) return client_error(std::string(ask_no_workspace_text));
    if (!is_nonempty(binding->route().project)) return client_error(std::string(ask_no_project_text));
    const std::string& workspace = *sign_in.workspace;
    const std::string& project = *binding->route().project;

    // The MCP entry is checked first: without it Codex could not read the
    // context, so its absence is the more useful thing to say.
    if (query_mcp_status(context, true, sign_in.url, context.working_folder, workspace) != McpState::configured) {
        return client_error(std::string(ask_mcp_not_configured_text));
    }
    const std::optional<std::string> codex = find_codex_cli(context);
    if (!codex) return client_error(std::string(ask_codex_not_found_text));

    const EnvironmentMap environment = ask_codex_environment(context, *codex);
    auto run = context.run_captured(ask_codex_arguments(*codex), ask_prompt(workspace, project, *question),
                                    environment, context.working_folder, ask_codex_timeout);
    // Start, time-out and output-limit failures each get their own text; any other failure gets
    // the generic one.
    if (!run) return client_error(ask_failure_text(run.error()));
    // A non-zero exit withholds the output even when Codex printed an answer.
    if (run->exit_code != 0) {
        return client_error("Codex exited with status " + std::to_string(run->exit_code) +
                            ". The response was withheld.");
    }
    // Invalid UTF-8 in the output is replaced rather than rejected, and the events are then
    // checked against the expected workspace and project.
    auto answer = validate_ask_events(utf8_lossy(run->standard_output), workspace, project);
    if (!answer) return client_error(std::move(answer.error()));
    print_line(context, *answer);
    return 0;
}

}  // namespace quorvanel
