// The test-helper program installed under another program's name (codex,
// claude, git, ...), so that the code under test finds it and runs it as
// that program; its scenario file then scripts what it answers.
#pragma once

#include <string>

namespace quorvanel::testing {

// Copies the helper to <folder>/<name> (the platform's program file name,
// "<name>.exe" on Windows), creating the folder; gives the copy's path in
// forward-slash form.
std::string install_helper_program(const std::string& folder, const std::string& name);

}  // namespace quorvanel::testing
