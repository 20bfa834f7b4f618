// `ask`: one question about the project that owns the current repository,
// answered by Codex in a read-only, ephemeral run whose only reach into the
// service is the MCP server's read tools. The answer is shown only when the
// run's event stream proves a full read of the project's context came first
// (ask_events.hpp); otherwise the command fails and says why.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "base/process.hpp"

namespace quorvanel {

// The longest question, in bytes of UTF-8.
inline constexpr std::size_t ask_question_limit = 65536;
inline constexpr std::chrono::seconds ask_codex_timeout{300};

inline constexpr std::string_view ask_nested_text = "A guarded question cannot start another guarded question.";
inline constexpr std::string_view ask_unreadable_question_text = "Could not read the question.";
inline constexpr std::string_view ask_question_not_utf8_text = "The question must be UTF-8.";
inline constexpr std::string_view ask_question_size_text =
    "Pass a nonempty question of at most 64 KiB, as one argument or on stdin.";
inline constexpr std::string_view ask_no_repository_text = "Run quorvanel ask from a repository connected to Quorvanel.";
inline constexpr std::string_view ask_several_workspaces_text =
    "More than one workspace lists this repository. Resolve its binding before asking.";
inline constexpr std::string_view ask_not_connected_text =
    "This repository is not connected to one Quorvanel project. Run quorvanel init first.";
inline constexpr std::string_view ask_no_workspace_text = "Sign in again with quorvanel login to identify the workspace.";
inline constexpr std::string_view ask_no_project_text = "The repository response did not identify a project.";
inline constexpr std::string_view ask_mcp_not_configured_text =
    "Codex's Quorvanel MCP must be enabled and point to this repository's server. Run quorvanel init or check "
    "codex mcp get quorvanel.";
inline constexpr std::string_view ask_codex_not_found_text =
    "Codex was not found. Install Codex and sign in before running quorvanel ask.";

// Answers the question (the one positional argument, else standard input),
// printing only the verified answer; exit code 0 or a ClientError (errors of
// the sign-in resolution keep their own kind).
CommandResult run_ask_command(SystemContext& context, const ParsedArgs& args);

// The environment Codex runs with: the snapshot without the agents' own
// variables, the client's secrets, every CODEX_ variable but CODEX_HOME and
// QUORVANEL_EXTRACTING; then QUORVANEL_ASK_ACTIVE=1 (so that an ask started
// from inside that Codex session refuses) and the PATH under which the Codex
// program starts. Only reads the snapshot.
EnvironmentMap ask_codex_environment(SystemContext& context, std::string_view codex_program);

// The argument vector of the Codex run (the program first).
std::vector<std::string> ask_codex_arguments(std::string_view codex_program);

// The text written to Codex's standard input: the instructions with the
// authenticated scope, then the question.
std::string ask_prompt(std::string_view workspace_slug, std::string_view project_name, std::string_view question);

// The message of a Codex run that failed before it exited.
std::string ask_failure_text(const ProcessError& error);

}  // namespace quorvanel
