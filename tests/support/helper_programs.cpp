/*
 * Installs copies of the test helper program and runs the built client for tests.
 * install_helper_program copies the helper binary named by QV_TEST_HELPER under a platform program
 * name. RecordedSetupPrograms uses it for claude and systemctl, writes their scripted answers to a
 * scenario file, and holds scoped environment changes until it is destroyed. run_client_process
 * starts a program with an exact environment through the wine-retrying runner.
 */
#include "support/helper_programs.hpp"

#include <filesystem>

#include "agents/discovery.hpp"
#include "base/pystr.hpp"
#include "support/process_starts.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel::testing {

namespace {

// Builds the path from a u8string so the bytes are read as UTF-8 rather than in the platform's
// narrow encoding.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::string install_helper_program(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + discovery_platform::program_file_name(name);
    std::filesystem::create_directories(fs_path(folder));
    std::filesystem::copy_file(QV_TEST_HELPER, fs_path(path), std::filesystem::copy_options::overwrite_existing);
    return path;
}

RecordedSetupPrograms::RecordedSetupPrograms(const std::string& folder, const std::string& token,
                                             const std::string& auth_status)
    : scenario_(folder + "/scenario.txt"), records_(folder + "/runs.txt") {
    const std::string bin = folder + "/bin";
    claude_ = install_helper_program(bin, "claude");
    (void)install_helper_program(bin, "systemctl");
    // Every case in the scenario carries this record line, so each run of either program is
    // appended to runs.txt, which runs() later parses.
    const std::string record = "  record " + test_helper::quote_token(records_) + "\n";
    write_test_file(scenario_, "case claude mcp get quorvanel\n" + record +
                                   "  stderr \"No MCP server found with name: quorvanel\\n\"\n  exit 1\n"
                                   "case claude auth status\n" + record + "  stdout " +
                                   test_helper::quote_token(auth_status) + "\ncase claude *\n" + record +
                                   "case systemctl *\n" + record);
    const std::string old_path = get_process_env("PATH").value_or("");
    // Each optional ScopedProcessEnv member puts its variable's previous value back when this
    // object is destroyed.
    path_.emplace("PATH", bin + path_list_separator() + old_path);
    scenario_env_.emplace("QV_HELPER_SCENARIO", scenario_);
    token_.emplace("QUORVANEL_TOKEN", token);
}

std::vector<test_helper::RunRecord> RecordedSetupPrograms::runs() const {
    return test_helper::parse_records(read_test_file(records_));
}

Expected<ProcessOutput, ProcessError> run_client_process(const std::vector<std::string>& argv, std::string_view input,
                                                        const EnvironmentMap& environment, std::string_view folder,
                                                        SteadyClock::duration timeout) {
    // An empty argv fails before any start is tried, since there is no program name to run.
    if (argv.empty()) return unexpected(ProcessError::failed("no program to run"));
    ProcessCommand command;
    command.program = argv.front();
    command.arguments.assign(argv.begin() + 1, argv.end());
    command.environment = environment;
    command.working_folder = std::string(folder);
    ProcessOptions options;
    options.timeout = timeout;
    auto output = run_test_process(command, input, options);
    if (!output) return output;
    output->standard_output = utf8_lossy(output->standard_output);
    output->standard_error = utf8_lossy(output->standard_error);
    return output;
}

}  // namespace quorvanel::testing
