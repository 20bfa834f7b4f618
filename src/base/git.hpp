// The one door to git: short, non-interactive runs that honour the hook
// deadline. Every failure (no git, no repository, no commit, time-out) gives
// none, and each caller decides what none means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

struct SystemContext;

// Runs `git -C <folder> <arguments...>` with a 5 s time-out (less when the
// thread's deadline is nearer); gives its standard output with Unicode white
// space trimmed at both ends, or none when git failed or exited non-zero.
std::optional<std::string> run_git(std::string_view folder, const std::vector<std::string>& arguments);

// What git said once it ran to its end, whatever its exit code.
struct GitAnswer {
    std::int32_t exit_code = 0;
    // Standard output with Unicode white space trimmed at both ends.
    std::string output;
};

// As run_git, for callers that keep git's answers: a run that did not finish
// (git not started, timed out, cut or prevented by the thread's deadline)
// gives none, while a refusal by git itself ("not a git repository") is an
// answer with its non-zero exit code. Such a caller must not keep "no
// repository" for a folder that git never got to look at.
std::optional<GitAnswer> run_git_answer(std::string_view folder, const std::vector<std::string>& arguments);

// The folder's current branch; none on a detached HEAD, for a folder that
// does not exist, or when git cannot tell. The context's branch override,
// when present, answers instead.
std::optional<std::string> current_branch(SystemContext& context, const std::optional<std::string>& folder);

// The commit of HEAD as 40 hexadecimal digits, as git wrote them.
std::optional<std::string> head_commit(const std::optional<std::string>& folder);

}  // namespace quorvanel
