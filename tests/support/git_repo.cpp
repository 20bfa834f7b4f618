/*
 * Runs git in a test folder with per-command settings for identity, default branch and signing
 * placed before the caller's arguments, so these settings never come from the machine's
 * configuration.
 */
#include "support/git_repo.hpp"

#include "base/process.hpp"

namespace quorvanel::testing {

TestGitResult run_test_git(const std::string& folder, const std::vector<std::string>& arguments) {
    ProcessCommand command;
    command.program = "git";
    command.arguments = {"-C", folder, "-c", "user.name=Test", "-c", "user.email=test@example.invalid",
                         "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    auto result = run_process(std::move(command), {}, ProcessOptions{});
    if (!result) return {false, "git could not run"};
    return {result->exit_code == 0, result->standard_error};
}

}  // namespace quorvanel::testing
