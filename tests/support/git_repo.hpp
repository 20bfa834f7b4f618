// Git in tests: commands run in a throw-away repository with a fixed
// identity, branch name and no signing, whatever the machine's settings.
#pragma once

#include <string>
#include <vector>

namespace quorvanel::testing {

// Runs `git -C <folder> <arguments>`; the error is git's standard error, or
// a note that git could not run at all (no git under wine).
struct TestGitResult {
    bool ok = false;
    std::string error;
};
TestGitResult run_test_git(const std::string& folder, const std::vector<std::string>& arguments);

}  // namespace quorvanel::testing
