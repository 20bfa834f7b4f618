// The test-helper program installed under another program's name (codex,
// claude, git, ...), so that the code under test finds it and runs it as
// that program; its scenario file then scripts what it answers. Also the
// start of the built client itself by a test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/process.hpp"
#include "support/process_env.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel::testing {

// Copies the helper to <folder>/<name> (the platform's program file name,
// "<name>.exe" on Windows), creating the folder; gives the copy's path in
// forward-slash form.
std::string install_helper_program(const std::string& folder, const std::string& name);

// The test helper as Claude Code's program and as systemctl in <folder>/bin,
// every run recorded: `claude mcp get quorvanel` answers that there is no such
// entry, `claude auth status` prints `auth_status`, anything else exits 0.
// While it lives, the process environment (what the scheduler's tool is
// given) has that folder first on PATH, the scenario, and the service token.
class RecordedSetupPrograms {
public:
    RecordedSetupPrograms(const std::string& folder, const std::string& token, const std::string& auth_status);
    RecordedSetupPrograms(const RecordedSetupPrograms&) = delete;
    RecordedSetupPrograms& operator=(const RecordedSetupPrograms&) = delete;

    const std::string& claude() const { return claude_; }
    const std::string& scenario() const { return scenario_; }
    std::vector<test_helper::RunRecord> runs() const;

private:
    std::string claude_;
    std::string scenario_;
    std::string records_;
    std::optional<ScopedProcessEnv> path_;
    std::optional<ScopedProcessEnv> scenario_env_;
    std::optional<ScopedProcessEnv> token_;
};

// Runs the built client as the client starts itself: exactly `environment`
// (a service token in it included, which the context's run operation would
// drop), the folder, the input; both outputs with invalid UTF-8 replaced. A
// start that wine itself failed is tried again (support/process_starts.hpp).
Expected<ProcessOutput, ProcessError> run_client_process(const std::vector<std::string>& argv, std::string_view input,
                                                        const EnvironmentMap& environment, std::string_view folder,
                                                        SteadyClock::duration timeout = std::chrono::seconds(120));

}  // namespace quorvanel::testing
