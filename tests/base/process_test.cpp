/*
 * Tests running child processes in two ways: run_process against a real helper program, whose
 * command words script its output, input handling, timing and children, and
 * process_platform::drive_child against ScriptedChild, a fake ChildProcess whose clock moves
 * forward only when the loop waits. The real runs check output limits, input delivery, time-outs,
 * cancelling, the ending of grandchildren, argument and environment passing, PATH lookup and
 * descriptor inheritance. run_bounded and the per-thread settings (cancel flag, deadline,
 * keep-children) are tested as well. Per-thread settings are swapped in and put back by scope
 * objects, so each test leaves its thread as it found it. The scripted tests use byte-sized limits
 * to pin down the order in which the loop reports its problems.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/process_platform.hpp"
#include "base/system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using process_platform::ChildProcess;
using process_platform::ExitState;
using process_platform::OutputPipe;
using process_platform::PipeRead;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;
using Kind = ProcessError::Kind;

#ifdef _WIN32
// Windows runs get longer time-outs in the tests below, and the copied helper gets a .exe suffix.
constexpr bool kWindows = true;
constexpr const char* kExeSuffix = ".exe";
#else
constexpr bool kWindows = false;
constexpr const char* kExeSuffix = "";
#endif

// The path to the helper program is taken from the QV_TEST_HELPER macro.
std::string helper() { return QV_TEST_HELPER; }

ProcessCommand helper_command(std::vector<std::string> arguments) {
    ProcessCommand command;
    command.program = helper();
    command.arguments = std::move(arguments);
    return command;
}

// The limits that the context's run_captured applies.
ProcessOptions captured_options(SteadyClock::duration timeout = 60s) {
    // The limits are 16777216 bytes (16 MiB) for standard output and for standard error, of which
    // only the first 65536 bytes of standard error are kept.
    ProcessOptions options;
    options.timeout = timeout;
    options.exit_drain = 1s;
    options.kill_wait = 2s;
    options.stdout_limit = 16777216;
    options.stderr_keep = 65536;
    options.stderr_limit = 16777216;
    options.kill_on_close = true;
    return options;
}

// Repeats a to z; for example, pattern(28) is the alphabet followed by "ab". The helper's
// stdout-bytes and stderr-bytes output is expected to equal this text.
std::string pattern(std::size_t count) {
    std::string text(count, '\0');
    for (std::size_t i = 0; i < count; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::NotFound: return "NotFound";
        case Kind::TimedOut: return "TimedOut";
        case Kind::OutputLimitExceeded: return "OutputLimitExceeded";
        case Kind::Failed: return "Failed";
    }
    // Reached only for a value outside the four named kinds.
    return "?";
}

// Used in assertion messages, to show either the exit code or the error kind and its text.
std::string describe(const Expected<ProcessOutput, ProcessError>& result) {
    if (result) return "exit " + std::to_string(result->exit_code);
    return kind_name(result.error().kind) + " " + result.error().message;
}

// Asks a helper whether a process is still running (and ends it when
// `then_kill`), so that the tests need no process API of their own.
std::string process_state(std::uint64_t pid, bool then_kill = false) {
    // The helper is asked about the process first and then, with then_kill, asked to end it, all
    // within one run.
    std::vector<std::string> args = {"alive", std::to_string(pid)};
    if (then_kill) args.insert(args.end(), {"kill", std::to_string(pid)});
    auto result = run_process(helper_command(args), {}, captured_options());
    // A failed run returns its description, which never equals "alive\n" or "dead\n", so
    // comparisons against those fail visibly.
    return result ? result->standard_output : describe(result);
}

// ---- real children ----------------------------------------------------------

TEST(RunProcess, StandardOutputLimitIsInclusive) {
    struct Case {
        std::uint64_t bytes;
        bool accepted;
    };
    // The limit is inclusive: exactly 16777216 bytes are accepted, and one more byte fails the
    // whole run.
    const Case cases[] = {{16777216, true}, {16777217, false}};
    for (const auto& c : cases) {
        auto result = run_process(helper_command({"stdout-bytes", std::to_string(c.bytes)}), {},
                                  captured_options());
        if (c.accepted) {
            ASSERT_TRUE(result) << describe(result);
            EXPECT_EQ(result->standard_output.size(), c.bytes);
            // Compared with == so that a failure prints a short message rather than two 16 MiB
            // strings.
            EXPECT_TRUE(result->standard_output == pattern(c.bytes)) << "output bytes differ";
            EXPECT_EQ(result->exit_code, 0);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Kind::OutputLimitExceeded);
        }
    }
}

TEST(RunProcess, StandardErrorKeepsOnlyItsFirstBytes) {
    auto result = run_process(helper_command({"stderr-bytes", "102400", "stdout", "fine"}), {},
                              captured_options());
    ASSERT_TRUE(result) << describe(result);
    // Only the first 65536 of the 102400 bytes are kept, and standard output is still collected in
    // full.
    EXPECT_EQ(result->standard_error, pattern(65536));
    EXPECT_EQ(result->standard_output, "fine");

    // Dropped bytes still count against the limit.
    ProcessOptions options = captured_options();
    // Only 10 bytes are kept, yet all 100001 bytes count against the 100000-byte limit.
    options.stderr_keep = 10;
    options.stderr_limit = 100000;
    auto over = run_process(helper_command({"stderr-bytes", "100001"}), {}, options);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Kind::OutputLimitExceeded);
}

TEST(RunProcess, InputReachesTheChildAndEndsWithEndOfInput) {
    std::string input;
    // The formula spreads the input over all 256 byte values, NUL included, so the echo checks
    // that binary input passes unchanged.
    for (int i = 0; i < 300000; ++i) input += static_cast<char>((i * 7 + i / 256) % 256);
    auto echoed = run_process(helper_command({"echo"}), input, captured_options());
    ASSERT_TRUE(echoed) << describe(echoed);
    EXPECT_TRUE(echoed->standard_output == input) << "echoed " << echoed->standard_output.size() << " bytes";

    // Empty input: the child reads end of input at once.
    auto counted = run_process(helper_command({"count-input"}), {}, captured_options());
    ASSERT_TRUE(counted) << describe(counted);
    EXPECT_EQ(counted->standard_output, "0\n");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotBlockTheRunner) {
    const std::string input(1048576, 'i');

    // It exits without reading, or closes its input and goes on: the
    // runner's writes meet a broken pipe, which must not end this process,
    // and the exit code comes through.
    const std::vector<std::string> cases[] = {
        {"ignore-input", "exit", "7"},
        {"close-input", "sleep-ms", "300", "exit", "7"},
    };
    for (const auto& actions : cases) {
        auto exited = run_process(helper_command(actions), input, captured_options());
        ASSERT_TRUE(exited) << actions[0] << ": " << describe(exited);
        EXPECT_EQ(exited->exit_code, 7) << actions[0];
    }

    // It keeps running without reading: the time-out still ends the run.
    auto stuck = run_process(helper_command({"ignore-input", "sleep-ms", "120000"}), input,
                             captured_options(kWindows ? 3s : 500ms));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().kind, Kind::TimedOut);
}

TEST(RunProcess, GrandchildHoldingThePipesIsEndedWithTheRun) {
    // The helper starts a grandchild that sleeps 120 s while holding the output pipes, prints that
    // grandchild's pid on the first line, then "done" and exits.
    auto result = run_process(helper_command({"grandchild", "120000", "stdout", "done\n"}), {},
                              captured_options());
    ASSERT_TRUE(result) << describe(result);
    std::string out = result->standard_output;
    ASSERT_NE(out.find("\ndone\n"), std::string::npos) << out;
    // strtoull stops at the first newline, so it reads only the leading pid.
    std::uint64_t grandchild = std::strtoull(out.c_str(), nullptr, 10);
    ASSERT_GT(grandchild, 0u);
    // The kill is sent as the run ends; on a busy machine the process may
    // take a moment to be gone, so look again for a while before failing.
    std::string state = process_state(grandchild);
    // Up to 100 checks at 100 ms, about ten seconds in all.
    for (int tries = 0; state != "dead\n" && tries < 100; ++tries) {
        std::this_thread::sleep_for(100ms);
        state = process_state(grandchild);
    }
    EXPECT_EQ(state, "dead\n");
}

TEST(RunProcess, KeptChildrenOutliveTheRun) {
    ProcessOptions options = captured_options();
    // With kill_on_close off the grandchild survives the run, and the 200 ms drain lets the run
    // return even though the grandchild still holds the pipes.
    options.kill_on_close = false;
    options.exit_drain = 200ms;
    auto result = run_process(helper_command({"grandchild", "120000", "stdout", "done\n"}), {}, options);
    ASSERT_TRUE(result) << describe(result);
    std::uint64_t grandchild = std::strtoull(result->standard_output.c_str(), nullptr, 10);
    ASSERT_GT(grandchild, 0u);
    // then_kill also ends the surviving grandchild, so that it does not outlive the test.
    EXPECT_EQ(process_state(grandchild, /*then_kill=*/true), "alive\n");
}

TEST(RunProcess, TimeOutEndsARunningChild) {
    auto result = run_process(helper_command({"stdout", "started", "sleep-ms", "120000"}), {},
                              captured_options(kWindows ? 3s : 300ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::TimedOut);
}

TEST(RunProcess, CancelFlagSetBeforeTheRunStartsNothing) {
    TempDir dir;
    CancelFlag flag = CancelFlag::create();
    flag.set();
    // swap_cancel_flag returns the thread's previous flag, and the restore object puts that flag
    // back when the test ends.
    auto previous = swap_cancel_flag(flag);
    auto restore = restore_cancel_flag(previous);
    auto result = run_process(helper_command({"record", dir.file("record.txt")}), {}, captured_options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ProcessError::failed("Cancelled"));
    // The record file is missing, which shows that the child was never started.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.file("record.txt"))));
}

TEST(RunProcess, CancelFromAnotherThreadEndsTheRunAndTheChild) {
    TempDir dir;
    const std::string record = dir.file("record.txt");
    CancelFlag flag = CancelFlag::create();
    std::optional<Expected<ProcessOutput, ProcessError>> outcome;
    std::thread worker([&] {
        // The cancel slot is per thread, so the worker installs the flag in its own slot and puts
        // the old one back on exit.
        auto restore = restore_cancel_flag(swap_cancel_flag(flag));
        outcome.emplace(run_process(helper_command({"record", record, "sleep-ms", "120000"}), {},
                                    captured_options(120s)));
    });
    // Cancel once the child has shown that it runs.
    std::vector<test_helper::RunRecord> runs;
    // Polls the record file for up to 6000 × 10 ms, about a minute, until the child has written
    // its record.
    for (int i = 0; i < 6000 && runs.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        runs = test_helper::parse_records(read_test_file(record));
    }
    flag.set();
    worker.join();
    // Checked after the join, so the worker thread is never left running when an assertion fails.
    ASSERT_EQ(runs.size(), 1u) << "the child never started";
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), ProcessError::failed("Cancelled"));
    EXPECT_EQ(process_state(runs[0].pid), "dead\n");
}

TEST(RunProcess, MissingProgramIsNotFound) {
    TempDir dir;
    // A bare name that cannot be found and a full path inside a missing folder must both be
    // reported as NotFound.
    const std::string programs[] = {"qv-no-such-program-5d2c", dir.file("missing/program")};
    for (const auto& program : programs) {
        ProcessCommand command;
        command.program = program;
        auto result = run_process(std::move(command), {}, captured_options());
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().kind, Kind::NotFound) << program << ": " << describe(result);
    }
}

TEST(RunProcess, ArgumentsEnvironmentAndFolderArriveUnchanged) {
    TempDir dir;
    const std::string record = dir.file("record.txt");
    std::string long_argument;
    // Grows until it is at least 15 KiB; every fifth piece adds spaces, quotes and backslashes, so
    // quoting is tested at length.
    for (int i = 0; long_argument.size() < 15 * 1024; ++i) long_argument += (i % 5 == 0) ? "a b\\\"c\\\\ " : "xyz";
    // The arguments cover empty strings, quotes, runs of backslashes before quotes and at the end,
    // leading and trailing spaces, shell and environment syntax that must stay literal, UTF-8 and
    // a line break.
    const std::vector<std::string> arguments = {
        "",           "plain",         "two words", "tab\there",      "quote\"inside", "\"",
        "\"\"",       "back\\slash",   "trailing\\", "trailing two\\\\", "\\\"",        "a\\\\\"b",
        " leading",   "trailing ",     "*",         "%PATH%",         "$HOME",         "'single'",
        "\xc3\xbcnic\xc3\xb8" "de \xe2\x9c\x93", "line\nbreak", long_argument,
    };
    ProcessCommand command = helper_command({"record", record});
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    std::vector<std::pair<std::string, std::string>> environment = {
        {"QV_ONE", "1"},
        {"QV_Mixed_Case", "value with spaces = and more"},
        {"QV_UNICODE", "\xc3\xbcn\xc3\xaf \xe2\x9c\x93"},
    };
    // SystemRoot is copied from this process when it is set, so that it is among the variables
    // checked below.
    if (const char* root = std::getenv("SystemRoot")) environment.emplace_back("SystemRoot", root);
    command.environment = environment;
    command.working_folder = dir.path();

    auto result = run_process(std::move(command), {}, captured_options());
    ASSERT_TRUE(result) << describe(result);
    auto runs = test_helper::parse_records(read_test_file(record));
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    // The three extra entries are the program, "record" and the record path.
    ASSERT_EQ(run.argv.size(), arguments.size() + 3);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(run.argv[i + 3], arguments[i]) << "argument " << i;
    }
    for (const auto& [name, value] : environment) {
        const std::string* entry = run.env_value(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(*entry, name + "=" + value);
    }
    // The given environment replaces the parent's, so an inherited PATH must not appear in the
    // child.
    EXPECT_EQ(run.env_value("PATH"), nullptr) << "an inherited variable reached the child";
    if (!kWindows) {
        // Only on POSIX is the child's variable count compared exactly.
        EXPECT_EQ(run.env.size(), environment.size());
    }
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(run.cwd), std::filesystem::path(dir.path())))
        << run.cwd;
}

TEST(RunProcess, BareNameIsLookedUpInTheChildsPath) {
    TempDir dir;
    std::filesystem::path bin = std::filesystem::path(dir.path()) / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(helper(), bin / (std::string("qv_test_helper") + kExeSuffix));
    ProcessCommand command;
    command.program = "qv_test_helper";
    command.arguments = {"stdout", "found"};
    // The only PATH given is the child's own, so finding the copy proves that the lookup used the
    // child's environment.
    command.environment = std::vector<std::pair<std::string, std::string>>{{"PATH", bin.string()}};
    auto result = run_process(std::move(command), {}, captured_options());
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->standard_output, "found");
}

TEST(RunProcess, DescriptorsOfTheParentAreNotInheritedPosix) {
    if (kWindows) GTEST_SKIP() << "descriptor counting is a POSIX view; Windows inherits only the listed handles";
    TempDir dir;
    // A descriptor opened the careless way, without close-on-exec.
    FILE* held = std::fopen(dir.file("held.txt").c_str(), "w");
    ASSERT_NE(held, nullptr);
    auto result = run_process(helper_command({"open-fds"}), {}, captured_options());
    std::fclose(held);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->standard_output, "0\n");
}

TEST(RunBounded, GivesExitCodeAndTextOrNone) {
    TempDir dir;
    write_test_file(dir.file("bytes.bin"), std::string("a\xff" "b", 3));
    auto ok = run_bounded(helper(), {"stdout-file", dir.file("bytes.bin"), "stderr", "noise", "exit", "3"}, 60s);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->exit_code, 3);
    // The invalid byte 0xff comes back as U+FFFD (bytes EF BF BD), and the exit code 3 is kept.
    EXPECT_EQ(ok->standard_output, "a\xef\xbf\xbd" "b");

    // Standard error over 1 MiB fails the run even though it is not kept.
    EXPECT_FALSE(run_bounded(helper(), {"stderr-bytes", "1048577"}, 60s).has_value());
    EXPECT_FALSE(run_bounded("qv-no-such-program-5d2c", {}, 60s).has_value());
}

TEST(RunBounded, PassedDeadlineRunsNothing) {
    TempDir dir;
    // A deadline already passed makes run_bounded return nothing without starting the child;
    // clearing the deadline afterwards keeps later tests on this thread unaffected.
    set_thread_deadline(SteadyClock::now() - 1s);
    auto result = run_bounded(helper(), {"record", dir.file("record.txt")}, 60s);
    set_thread_deadline(std::nullopt);
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.file("record.txt"))));
}

// ---- per-thread settings ------------------------------------------------------

TEST(ThreadSettings, CancelFlagSlotIsPerThreadAndRestored) {
    EXPECT_FALSE(thread_cancel_flag().has_value());
    CancelFlag first = CancelFlag::create();
    CancelFlag second = CancelFlag::create();
    {
        // The outer restore puts back the empty slot when this block ends.
        auto restore = restore_cancel_flag(swap_cancel_flag(first));
        ASSERT_TRUE(thread_cancel_flag().has_value());
        EXPECT_TRUE(thread_cancel_flag()->same_as(first));
        {
            auto previous = swap_cancel_flag(second);
            ASSERT_TRUE(previous.has_value());
            EXPECT_TRUE(previous->same_as(first));
            // The inner restore puts first back when its block ends, while second stays in place
            // until then.
            auto inner = restore_cancel_flag(std::move(previous));
            EXPECT_TRUE(thread_cancel_flag()->same_as(second));
        }
        EXPECT_TRUE(thread_cancel_flag()->same_as(first));
        // A new thread starts with an empty slot.
        std::thread other([] { EXPECT_FALSE(thread_cancel_flag().has_value()); });
        other.join();
    }
    EXPECT_FALSE(thread_cancel_flag().has_value());

    // set_cancel_flag replaces the slot without any restore object, so it is cleared by hand.
    set_cancel_flag(first);
    EXPECT_TRUE(thread_cancel_flag()->same_as(first));
    set_cancel_flag(std::nullopt);
    EXPECT_FALSE(thread_cancel_flag().has_value());
}

TEST(ThreadSettings, KeepChildrenTurnsOffKillOnClose) {
    EXPECT_TRUE(bounded_process_options(1s).kill_on_close);
    {
        // The keep-children setting is per thread and returns to false when the scope ends.
        KeepChildrenScope keep(true);
        EXPECT_TRUE(keep_children());
        EXPECT_FALSE(bounded_process_options(1s).kill_on_close);
        std::thread other([] { EXPECT_FALSE(keep_children()); });
        other.join();
    }
    EXPECT_FALSE(keep_children());
    ProcessOptions bounded = bounded_process_options(5s);
    EXPECT_EQ(bounded.timeout, SteadyClock::duration(5s));
    EXPECT_EQ(bounded.exit_drain, SteadyClock::duration(50ms));
    EXPECT_EQ(bounded.kill_wait, SteadyClock::duration(100ms));
    EXPECT_EQ(bounded.stdout_limit, 1048576u);
    // stderr_keep of 0 keeps no standard error, while 1048576 bytes of it still count against the
    // limit.
    EXPECT_EQ(bounded.stderr_keep, 0u);
    EXPECT_EQ(bounded.stderr_limit, 1048576u);
}

// ---- the loop against a scripted child ----------------------------------------
// Time is the script's own: each wait moves it forward, so the boundaries are
// reached without sleeping.

class ScriptedChild : public ChildProcess {
public:
    // The clock starts one hour after the steady clock's zero.
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    // Counts the waits so far; pass 0 is the state before the first wait.
    int pass = 0;
    int exit_at = -1;        // the pass whose exit query sees the exit
    int unreadable_at = -1;  // the pass whose exit query fails
    std::int32_t code = 0;
    // Bytes that become readable at the start of a pass.
    std::map<int, std::string> stdout_at;
    std::map<int, std::string> stderr_at;
    // Whether the output pipes close once the child exited and they are empty
    // (false: a descendant holds them).
    bool pipes_close_on_exit = true;
    // The number of bytes each pump takes; SIZE_MAX takes everything offered.
    std::size_t input_per_pump = SIZE_MAX;

    std::string input_received;
    bool input_closed = false;
    bool ended = false;
    bool end_saw_exit = false;

    ExitState poll_exit(std::int32_t& out) override {
        // An unreadable status takes precedence over an exit in the same pass, and once the exit
        // is seen it stays seen.
        if (pass == unreadable_at) return ExitState::Unreadable;
        if (exit_at >= 0 && pass >= exit_at) {
            exited_ = true;
            out = code;
            return ExitState::Exited;
        }
        return ExitState::Running;
    }
    bool output_open(OutputPipe pipe) const override { return open_[index(pipe)]; }
    // Hands out at most `max` queued bytes. Once the child has exited and the queue is empty, the
    // pipe closes for good if pipes_close_on_exit is set; otherwise it reports Nothing, as if a
    // descendant still held the pipe.
    PipeRead read_output(OutputPipe pipe, char* buffer, std::size_t max) override {
        int i = index(pipe);
        if (!open_[i]) return {PipeRead::State::Closed, 0};
        std::string& waiting = waiting_[i];
        if (waiting.empty()) {
            if (exited_ && pipes_close_on_exit) {
                open_[i] = false;
                return {PipeRead::State::Closed, 0};
            }
            return {PipeRead::State::Nothing, 0};
        }
        std::size_t n = std::min(max, waiting.size());
        std::copy_n(waiting.data(), n, buffer);
        waiting.erase(0, n);
        return {PipeRead::State::Data, n};
    }
    void close_output(OutputPipe pipe) override { open_[index(pipe)] = false; }
    bool input_open() const override { return !input_closed; }
    bool input_pending() const override { return false; }
    // Takes at most input_per_pump bytes each call; for example, 4500 bytes at 1000 per pump take
    // five calls.
    std::size_t pump_input(const char* data, std::size_t size) override {
        std::size_t n = std::min(size, input_per_pump);
        input_received.append(data, n);
        return n;
    }
    void close_input(SteadyClock::duration) override { input_closed = true; }
    // Moves the clock by at least 1 ms, so a zero wait still advances time and lets the deadline
    // be reached; then it starts the next pass and queues that pass's bytes.
    void wait(SteadyClock::duration wait, bool, bool) override {
        now += std::max<SteadyClock::duration>(wait, 1ms);
        ++pass;
        feed();
    }
    void end(bool child_exited) override {
        ended = true;
        end_saw_exit = child_exited;
    }
    // Jumps the clock to the deadline and never reports an exit, so waiting for exit always runs
    // out.
    std::optional<std::int32_t> wait_for_exit_until(SteadyTime deadline) override {
        now = std::max(now, deadline);
        return std::nullopt;
    }

    // Makes the bytes of the current pass readable.
    void feed() {
        if (auto it = stdout_at.find(pass); it != stdout_at.end()) waiting_[0] += it->second;
        if (auto it = stderr_at.find(pass); it != stderr_at.end()) waiting_[1] += it->second;
    }

private:
    static int index(OutputPipe pipe) { return pipe == OutputPipe::Stdout ? 0 : 1; }
    bool exited_ = false;
    bool open_[2] = {true, true};
    std::string waiting_[2];
};

// An hour-long time-out keeps the deadline out of the way unless a test shortens it; limits of 10
// bytes and a keep of 4 make the boundaries cheap to reach.
ProcessOptions script_options() {
    ProcessOptions options = captured_options(std::chrono::hours(1));
    options.stdout_limit = 10;
    options.stderr_keep = 4;
    options.stderr_limit = 10;
    return options;
}

Expected<ProcessOutput, ProcessError> drive(ScriptedChild& child, const ProcessOptions& options,
                                            std::string_view input = {}) {
    // The pass-0 bytes are queued here, because wait only queues bytes for later passes.
    child.feed();
    // The deadline is taken on the script's clock, which the lambda passed to drive_child also
    // reads.
    SteadyTime deadline = child.now + options.timeout;
    return process_platform::drive_child(child, input, options, deadline, [&child] { return child.now; });
}

// In order of precedence: cancel, then an unreadable exit status, then standard output over its
// limit, then standard error over its limit, then the time-out. Each case leaves out the problems
// ranked above the one it expects.
TEST(RunLoop, FirstProblemOfAPassWins) {
    // Every case meets all its problems in the first pass.
    struct Case {
        const char* name;
        bool cancelled;
        bool unreadable;
        std::size_t stdout_bytes;
        std::size_t stderr_bytes;
        bool deadline_passed;
        ProcessError expected;
    };
    const Case cases[] = {
        {"cancel first", true, true, 11, 11, true, ProcessError::failed("Cancelled")},
        {"then the exit status", false, true, 11, 11, true, exit_status_unreadable()},
        {"then standard output", false, false, 11, 0, true, ProcessError::output_limit_exceeded()},
        {"then standard error", false, false, 0, 11, true, ProcessError::output_limit_exceeded()},
        {"then the time-out", false, false, 10, 10, true, ProcessError::timed_out()},
    };
    for (const auto& c : cases) {
        ScriptedChild child;
        child.unreadable_at = c.unreadable ? 0 : -1;
        child.stdout_at[0] = std::string(c.stdout_bytes, 'o');
        child.stderr_at[0] = std::string(c.stderr_bytes, 'e');
        ProcessOptions options = script_options();
        // A zero time-out puts the deadline at the start time, so it has already passed in the
        // first pass.
        if (c.deadline_passed) options.timeout = SteadyClock::duration::zero();
        CancelFlag flag = CancelFlag::create();
        if (c.cancelled) flag.set();
        auto restore = restore_cancel_flag(swap_cancel_flag(flag));
        auto result = drive(child, options);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        // Whatever the error, the loop still ends the child and closes its input.
        EXPECT_TRUE(child.ended) << c.name;
        EXPECT_TRUE(child.input_closed) << c.name;
    }
}

// An exit seen in the same pass as the deadline counts as success, and end is told that the child
// exited.
TEST(RunLoop, ExitSeenInThePassOfTheDeadlineSucceeds) {
    ScriptedChild child;
    child.exit_at = 0;
    child.code = 5;
    child.stdout_at[0] = "out";
    ProcessOptions options = script_options();
    options.timeout = SteadyClock::duration::zero();
    auto result = drive(child, options);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->exit_code, 5);
    EXPECT_EQ(result->standard_output, "out");
    EXPECT_TRUE(child.end_saw_exit);
}

TEST(RunLoop, OutputAfterTheExitIsDrainedForAWhileAndDropped) {
    ScriptedChild child;
    child.exit_at = 2;
    child.pipes_close_on_exit = false;  // a descendant keeps them open
    child.stdout_at[0] = "before ";
    child.stdout_at[2] = "at exit";
    // The 100 bytes would break the 20-byte limit, but they come after the exit and do not appear
    // in the result.
    child.stdout_at[3] = std::string(100, 'x');  // over the limit, but after the exit
    child.stderr_at[1] = "abcdefgh";             // 8 counted, 4 kept
    ProcessOptions options = script_options();
    options.stdout_limit = 20;
    // The drain lets the loop keep reading for a while after the exit, even though the pipes stay
    // open.
    options.exit_drain = 100ms;
    auto result = drive(child, options);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->standard_output, "before at exit");
    EXPECT_EQ(result->standard_error, "abcd");
    EXPECT_TRUE(child.ended);
}

TEST(RunLoop, InputIsWrittenInPiecesAndClosedWhenDone) {
    ScriptedChild child;
    child.exit_at = 50;
    // 4500 bytes at 1000 per pump take five pumps, which ends well before the exit at pass 50.
    child.input_per_pump = 1000;
    const std::string input(4500, 'q');
    auto result = drive(child, script_options(), input);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(child.input_received, input);
    EXPECT_TRUE(child.input_closed);

    ScriptedChild empty;
    // With empty input nothing is pumped, yet the input is still closed before the exit at pass 1.
    empty.exit_at = 1;
    ASSERT_TRUE(drive(empty, script_options()));
    EXPECT_TRUE(empty.input_received.empty());
}

TEST(RunLoop, StandardErrorLimitCountsDroppedBytes) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    // The bytes are split over passes 1 and 2, so the count accumulates across reads: 10 bytes are
    // accepted at a limit of 10 and 11 fail.
    for (const Case& c : {Case{10, true}, Case{11, false}}) {
        ScriptedChild child;
        child.exit_at = 3;
        child.stderr_at[1] = std::string(c.bytes / 2, 'e');
        child.stderr_at[2] = std::string(c.bytes - c.bytes / 2, 'f');
        auto result = drive(child, script_options());
        EXPECT_EQ(result.has_value(), c.accepted) << c.bytes;
        if (result) {
            // Only the first four bytes, all from pass 1, are kept.
            EXPECT_EQ(result->standard_error, "eeee");
        }
    }
}

}  // namespace
}  // namespace quorvanel
