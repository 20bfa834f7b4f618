/*
 * Wraps git behind bounded child runs. run_git_answer builds the argument vector and trims the
 * output. run_git keeps only exit-code-0 answers. current_branch and head_commit build on run_git
 * and turn anything unusable into none.
 */
#include "base/git.hpp"

#include <chrono>

#include "base/core.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"

namespace quorvanel {

namespace {

constexpr auto kGitTimeout = std::chrono::seconds(5);

}  // namespace

std::optional<GitAnswer> run_git_answer(std::string_view folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 2);
    // "-C folder" makes git act in that folder without changing the process's own working folder.
    // The vector holds only git's arguments, because the program name is passed to run_bounded on
    // its own.
    argv.emplace_back("-C");
    argv.emplace_back(folder);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = run_bounded("git", argv, kGitTimeout);
    if (!result) return std::nullopt;
    // Trimming happens whatever the exit code, so a refusal's output is trimmed too.
    return GitAnswer{result->exit_code, trim_unicode_whitespace(result->standard_output)};
}

std::optional<std::string> run_git(std::string_view folder, const std::vector<std::string>& arguments) {
    auto answer = run_git_answer(folder, arguments);
    if (!answer || answer->exit_code != 0) return std::nullopt;
    return std::move(answer->output);
}

std::optional<std::string> current_branch(SystemContext& context, const std::optional<std::string>& folder) {
    // The override answers even for an absent or missing folder, before any check on the folder.
    if (context.branch_override) return context.branch_override(folder);
    if (!folder || folder->empty() || !is_dir(*folder)) return std::nullopt;
    auto branch = run_git(*folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    // `rev-parse --abbrev-ref HEAD` prints the literal "HEAD" on a detached HEAD, which is mapped
    // to none.
    if (!branch || *branch == "HEAD") return std::nullopt;
    return branch;
}

std::optional<std::string> head_commit(const std::optional<std::string>& folder) {
    if (!folder) return std::nullopt;
    auto commit = run_git(*folder, {"rev-parse", "HEAD"});
    // Anything other than exactly 40 hexadecimal digits is refused. A 64-digit object name, for
    // example, gives none.
    if (!commit || commit->size() != 40) return std::nullopt;
    for (char c : *commit) {
        if (hex_digit_value(c) < 0) return std::nullopt;
    }
    return commit;
}

}  // namespace quorvanel
