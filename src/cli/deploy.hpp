// `deploy ENVIRONMENT [--ref REF] [--tool NAME]`: tells the service that a
// commit of this repository went live in an environment, with the commit
// history that leads to it, and prints how many pull requests went live.
#pragma once

#include <optional>
#include <string>

#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// How many commit ids a deploy record carries at most.
inline constexpr int deploy_commit_limit = 500;
inline constexpr double deploy_timeout_seconds = 30.0;

struct DeployArguments {
    // The positional ENVIRONMENT, white space trimmed from both ends.
    std::string environment;
    // --ref as given; HEAD when absent.
    std::optional<std::string> ref;
    // --tool as given (an empty text is sent as one).
    std::optional<std::string> tool;
};

// The command's handler: builds the arguments and records the deploy.
CommandResult run_deploy_command(SystemContext& context, const ParsedArgs& args);

// Resolves the commit and branch with git, posts the deploy record to the
// one workspace that lists the repository, logs the `deploy` event for every
// answer and prints "Recorded: ..." on success (exit code 0).
CommandResult record_deploy(SystemContext& context, const DeployArguments& arguments);

// "1 pull request", "3 pull requests": the length of `pull_requests` when it
// is an array, else its integer value (0 when missing).
std::string pull_request_count_text(const JsonValue& deploy);

}  // namespace quorvanel
