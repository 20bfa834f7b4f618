// The built executable run as an agent runs its hooks: real events on a real
// standard input, real workers, on both builds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.hpp"
#include "base/process_platform.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Args = std::vector<std::string>;

#ifdef QV_TEST_HELPER
// QV_TEST_HELPER, when the build defines it, names the helper executable; with it undefined the
// pointer is null, environment() adds no worker program, and StopEventStartsBothWorkers skips.
constexpr const char* helper_program = QV_TEST_HELPER;
#else
constexpr const char* helper_program = nullptr;
#endif

// Judged from the built client's file extension rather than a compile-time platform check, so the
// name given to the copied worker program matches the build of the client under test.
bool on_windows() { return std::filesystem::path(QV_CLIENT_EXE).extension() == ".exe"; }

// A machine of its own: state and configuration folders in a fresh temporary
// folder, and a stand-in for the program that the hook starts as its workers.
class HookMachine {
public:
    // Only bin and home are made here; state and config are left for the client, so anything found
    // under state afterwards was written by the hook itself.
    HookMachine() {
        std::filesystem::create_directories(std::filesystem::path(temp_.file("bin")));
        std::filesystem::create_directories(std::filesystem::path(temp_.file("home")));
    }

    std::string state(const std::string& name) const { return temp_.file("state/" + name); }
    std::string records() const { return temp_.file("records.txt"); }

    // The child gets exactly this list: home folders under the temporary folder for each
    // platform's variable, the state and config paths, and two host variables passed through only
    // when the test process has them. signed_in adds a server URL and token, which is what gives
    // the hook something to act on.
    std::vector<std::pair<std::string, std::string>> environment(bool signed_in) const {
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", temp_.file("home")},
            {"USERPROFILE", temp_.file("home")},
            {"LOCALAPPDATA", temp_.file("home")},
            {"QUORVANEL_STATE", state("cursors.json")},
            {"QUORVANEL_CONFIG", temp_.file("config/config.json")},
        };
        for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
            if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
        }
        if (signed_in) {
            environment.emplace_back("QUORVANEL_URL", "http://127.0.0.1:9");
            environment.emplace_back("QUORVANEL_TOKEN", "t");
        }
        if (helper_program) {
            const std::string program = temp_.file(on_windows() ? "bin/quorvanel.exe" : "bin/quorvanel");
            // Written once per machine: later calls reuse the copy, and copy_file with default
            // options fails when the target already exists.
            if (!std::filesystem::exists(std::filesystem::path(program))) {
                std::filesystem::copy_file(helper_program, std::filesystem::path(program));
                // The scenario matches any run of the program named quorvanel and has it record
                // its argument vector into records(), which is how the workers' runs are observed.
                testing::write_test_file(temp_.file("scenario.txt"),
                                         "case quorvanel *\n  record " + test_helper::quote_token(records()) + "\n");
            }
            // QUORVANEL_BIN points the hook at the copied program, so the workers it starts are
            // the helper rather than the client.
            environment.emplace_back("QUORVANEL_BIN", program);
            environment.emplace_back("QV_HELPER_SCENARIO", temp_.file("scenario.txt"));
        }
        return environment;
    }

    // Runs the executable as an agent does: no job object ends the workers
    // it leaves behind.
    Expected<ProcessOutput, ProcessError> run_hook(const Args& arguments, const std::string& input,
                                                   std::vector<std::pair<std::string, std::string>> environment) {
        ProcessCommand command;
        command.program = QV_CLIENT_EXE;
        command.arguments = arguments;
        command.environment = std::move(environment);
        command.working_folder = temp_.path();
        ProcessOptions options;
        options.timeout = 120s;  // only catches a hang
        // With kill_on_close off, workers the hook leaves running outlive its exit;
        // StopEventStartsBothWorkers waits for their records after run_hook has already returned.
        options.kill_on_close = false;
        return run_process(std::move(command), input, options);
    }

    // Log events are read from the state folder; an empty result is how the silent cases show that
    // nothing was logged.
    std::vector<std::string> log_lines() const { return testing::client_log_events(temp_.file("state")); }

private:
    TempDir temp_;
};

std::string fixture_event(const std::string& name) {
    const std::string folder = testing::shared_fixtures_dir();
    // An empty string means the shared samples are not available; every caller skips on it.
    if (folder.empty()) return {};
    return testing::read_test_file(folder + "/agent-samples/claude-code-live/hook-events/" + name + ".json");
}

TEST(HookExecutable, RealEventsWithoutSignInSayNothing) {
    // A fresh machine per event keeps one event's log lines and files out of the next event's
    // checks.
    for (const char* event : {"stop", "prompt", "tool", "session-start"}) {
        const std::string input = fixture_event(event);
        // GTEST_SKIP returns from the test, so the first missing sample ends the whole loop, not
        // just that event.
        if (input.empty()) GTEST_SKIP() << "the shared hook-event samples are absent";
        HookMachine machine;
        // environment(false) gives no URL or token, so each hook must exit 0 with no output, no
        // error text and no log line.
        auto run = machine.run_hook({"hook", "claude-code", event}, input, machine.environment(false));
        ASSERT_TRUE(run.has_value()) << run.error().message;
        EXPECT_EQ(run->exit_code, 0) << event;
        EXPECT_EQ(run->standard_output, "") << event;
        EXPECT_EQ(run->standard_error, "") << event;
        EXPECT_TRUE(machine.log_lines().empty()) << event;
    }
}

TEST(HookExecutable, StopEventStartsBothWorkers) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    const std::string input = fixture_event("stop");
    if (input.empty()) GTEST_SKIP() << "the shared hook-event samples are absent";
    HookMachine machine;
    auto run = machine.run_hook({"hook", "claude-code", "stop"}, input, machine.environment(true));
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->standard_output, "");
    EXPECT_EQ(run->standard_error, "");

    // The deadline is longer than the 120s run guard because the workers keep running after the
    // hook has exited.
    const auto give_up = SteadyClock::now() + 180s;
    std::vector<test_helper::RunRecord> runs;
    // Each pass re-reads and re-parses the whole records file, stopping at two records or at the
    // deadline; a timeout is not asserted here, it shows up as a mismatch in the comparison below.
    while ((runs = test_helper::parse_records(testing::read_test_file(machine.records()))).size() < 2 &&
           SteadyClock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    std::vector<Args> arguments;
    // argv[0] is dropped because it is the copied program's path, which differs per machine.
    for (const auto& record : runs) arguments.emplace_back(record.argv.begin() + 1, record.argv.end());
    // Sorted because the two workers start in no fixed order; the expected list below is written
    // already sorted.
    std::sort(arguments.begin(), arguments.end());
    // The transcript path and session id are the values the hook takes from the stop sample and
    // passes on to both workers.
    const std::string transcript =
        "/home/dev/.claude/projects/-home-dev-proj/3908c5db-c703-4562-98dc-d607b6bb3f77.jsonl";
    EXPECT_EQ(arguments, (std::vector<Args>{
                             {"anchors", "sync", "--cwd", "/home/dev/proj", "--transcript", transcript,
                              "--session-id", "3908c5db-c703-4562-98dc-d607b6bb3f77"},
                             {"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session", transcript,
                              "--cwd", "/home/dev/proj"},
                         }));
    const auto lines = machine.log_lines();
    // Exactly one client log line: the stop event itself.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("safe-v1 hook_stop agent=claude_code session=")) << lines[0];
}

TEST(HookExecutable, ExtractingDoesNothingAtAll) {
    const std::string input = fixture_event("stop");
    if (input.empty()) GTEST_SKIP() << "the shared hook-event samples are absent";
    HookMachine machine;
    auto environment = machine.environment(true);
    // With QUORVANEL_EXTRACTING set the hook must do nothing even when signed in, so no helper
    // program is needed here.
    environment.emplace_back("QUORVANEL_EXTRACTING", "1");
    auto run = machine.run_hook({"hook", "claude-code", "stop"}, input, environment);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->standard_output, "");
    EXPECT_EQ(run->standard_error, "");
    // A worker is started only after its output file is opened in the state folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(machine.state("worker.log"))));
    // No client log either: the hook never writes to the state folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(machine.state("client.log"))));
}

TEST(HookExecutable, WriterThatNeverClosesTheInput) {
    HookMachine machine;
    ProcessCommand command;
    command.program = QV_CLIENT_EXE;
    command.arguments = {"hook", "claude-code", "tool"};
    command.environment = machine.environment(true);
    // Started directly rather than through run_process so the test keeps the input pipe open for
    // the whole run.
    auto child = process_platform::start_child(std::move(command), true, 2s);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // A JSON object cut off partway and never completed.
    const std::string start = R"({"session_id": "s", "tool_name": "Edit", )";
    std::size_t sent = 0;
    const auto give_up = SteadyClock::now() + 120s;  // only catches a hang
    // pump_input may take only part of the buffer, so the rest is offered again after a 10ms wait
    // until all of it is sent or the deadline passes.
    while (sent < start.size() && SteadyClock::now() < give_up) {
        sent += (*child)->pump_input(start.data() + sent, start.size() - sent);
        if (sent < start.size()) (*child)->wait(10ms, false, true);
    }
    // The input stays open: only the hook's own deadline can end the read.
    auto code = (*child)->wait_for_exit_until(give_up);
    (*child)->end(code.has_value());
    // end() is called above this assertion, so it runs even when the wait timed out.
    ASSERT_TRUE(code.has_value()) << "the hook did not end by its deadline";
    EXPECT_EQ(*code, 0);
    char buffer[256];
    // Neither stream may yield data: the hook stays silent when its read ends by its own deadline.
    auto out = (*child)->read_output(process_platform::OutputPipe::Stdout, buffer, sizeof buffer);
    EXPECT_NE(out.state, process_platform::PipeRead::State::Data) << std::string(buffer, out.count);
    auto err = (*child)->read_output(process_platform::OutputPipe::Stderr, buffer, sizeof buffer);
    EXPECT_NE(err.state, process_platform::PipeRead::State::Data) << std::string(buffer, err.count);
}

}  // namespace
}  // namespace quorvanel
