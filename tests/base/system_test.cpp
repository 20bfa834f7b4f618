/*
 * Tests the platform layer: program lookup under Windows and POSIX PATH rules, the browser address
 * filter, parsing of prompt answers, clamping of sleep durations, and the SystemContext built from
 * the running process. A second group runs the test-helper program, given at build time by
 * QV_TEST_HELPER, as a child through system_run and system_spawn_background. These cases check the
 * child's exact environment, its working folder, how its output is decoded, and the worker log.
 * Cases that need the helper, a particular platform or terminals skip themselves when these are
 * missing.
 */
#include "base/system.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::ScopedProcessEnv;
using testing::TempDir;

// The platform is inferred from the native rules' PATH separator: ';' counts as Windows, and any
// other separator as POSIX.
bool on_windows() { return platform_which_rules().path_separator == ';'; }

// A file that is_runnable_file can accept on this platform when its name
// allows it (an execute bit on POSIX).
void make_program(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::write_test_file(path, "program");
    // Adding owner read, write and execute gives POSIX the execute bit that the lookup checks.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
}

SystemContext context_with_path(std::optional<std::string> path) {
    SystemContext context;
    // The variable is set as "Path"; lookups that use it only pass if the name is matched
    // regardless of case.
    if (path) env_set(context, "Path", *path);
    return context;
}

// which_with_rules is called with windows_which_rules directly, so these Windows cases run on
// every platform.
TEST(Which, WindowsRules) {
    TempDir temp;
    const std::string a = temp.file("a"), b = temp.file("b");
    make_program(a + "/git.com");
    make_program(b + "/git.exe");
    make_program(b + "/tool.exe");
    make_program(a + "/node");  // no extension: never tried bare
    std::filesystem::create_directories(temp.file("c"));
    make_program(temp.file("c/git"));

    // The PATH is a;<empty>;"b". The "tool" cases only pass if the empty entry is skipped and the
    // quotes around b are removed.
    const std::string path = a + ";;\"" + b + "\"";
    struct Case {
        std::optional<std::string> path;
        std::string name;
        std::optional<std::string> found;
    };
    // The last case has a quoted empty entry, then c. Folder c holds only a "git" file without an
    // extension, which Windows rules never try bare, so nothing is found.
    const std::vector<Case> cases = {
        {path, "git", path_join(a, "git.com")},  // .exe then .com in the first folder first
        {path, "tool", path_join(b, "tool.exe")},
        {path, "tool.exe", path_join(b, "tool.exe")},
        {path, "node", std::nullopt},
        {path, "missing", std::nullopt},
        // A name with a folder is checked as given, whatever PATH says.
        {std::nullopt, b + "/tool", b + "/tool.exe"},
        {path, b + "/tool.exe", b + "/tool.exe"},
        {path, a + "/node", std::nullopt},
        {path, a + "/git", a + "/git.com"},
        // No PATH: no folders for a bare name.
        {std::nullopt, "git", std::nullopt},
        {"\"\";" + temp.file("c"), "git", std::nullopt},
    };
    for (const auto& c : cases) {
        SystemContext context = context_with_path(c.path);
        EXPECT_EQ(which_with_rules(context, c.name, windows_which_rules()), c.found)
            << c.name << " with PATH " << c.path.value_or("<unset>");
    }
}

// .cmd and .bat files are refused whether asked for by bare name, by name with extension, or by
// full path.
TEST(Which, WindowsNeverFindsBatchFiles) {
    if (!on_windows()) GTEST_SKIP() << "what counts as a program file is Windows' rule";
    TempDir temp;
    make_program(temp.file("claude.cmd"));
    make_program(temp.file("claude.bat"));
    SystemContext context = context_with_path(temp.path());
    EXPECT_EQ(system_which(context, "claude"), std::nullopt);
    EXPECT_EQ(system_which(context, "claude.cmd"), std::nullopt);
    EXPECT_EQ(system_which(context, temp.file("claude.cmd")), std::nullopt);
}

TEST(Which, PosixFindsBareNamesOnColonSeparatedPath) {
    if (on_windows()) GTEST_SKIP() << "POSIX programs have no extension";
    TempDir temp;
    make_program(temp.file("b/claude"));
    // a/claude exists but has no execute bit, so the search passes over it and finds the program
    // in b.
    testing::write_test_file(temp.file("a/claude"), "not executable");
    SystemContext context = context_with_path(temp.file("a") + ":" + temp.file("b"));
    EXPECT_EQ(system_which(context, "claude"), path_join(temp.file("b"), "claude"));
}

// Only a lowercase http or https scheme at the very start is accepted. Different case, leading
// space, other schemes and an empty string are all refused.
TEST(OpenBrowser, RefusesAllButHttpAddresses) {
    struct Case {
        std::string address;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://app.example.com/device?code=1", true},
        {"http://127.0.0.1:8000/", true},
        {"ftp://example.com/", false},
        {"HTTP://example.com/", false},
        {"Https://example.com/", false},
        {std::string("https://example.com/\0x", 21), false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {" https://example.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_browser_address(c.address), c.accepted) << c.address;
        // Only refusals are handed over: they must come back false without
        // the system being asked.
        if (!c.accepted) {
            // Only refused addresses reach system_open_browser, so running the test never opens a
            // real browser.
            EXPECT_FALSE(system_open_browser(c.address)) << c.address;
        }
    }
}

// A line confirms when, after surrounding whitespace and the line end are dropped, it is y or yes
// in any case. Extra words, a partial word or a stray byte after y refuse; the last case shows
// some multi-byte characters also count as surrounding space.
TEST(Prompt, Answers) {
    struct Case {
        std::string line;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"yes\n", true},  {"Yes\r\n", true}, {"Y", true},       {"  y \t\n", true},
        {"YES", true},    {"yes please\n", false}, {"\n", false}, {"", false},
        {"no\n", false},  {"ye\n", false},   {"y\xFF\n", false}, {"\xE2\x80\x83yes\xE2\x80\x83\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_confirming_answer(c.line), c.confirmed) << c.line;
}

TEST(Prompt, FalseWithoutTerminals) {
    // The test only means something when the streams are not both terminals; in that case
    // system_prompt must refuse without printing the question.
    if (system_platform::standard_streams_are_terminals()) GTEST_SKIP() << "run with both streams on a terminal";
    FakeContext fake;
    EXPECT_FALSE(system_prompt(*fake, "Continue? [y/N] "));
    EXPECT_EQ(fake.output(), "") << "nothing is asked when nobody can answer";
}

TEST(Sleep, DurationOfEdgeValues) {
    using std::chrono::nanoseconds;
    // 9e18 ns, that is 9e9 seconds, is the clamp; it still fits in a signed 64-bit count, whose
    // maximum is about 9.22e18.
    const nanoseconds longest(9'000'000'000'000'000'000);
    struct Case {
        double seconds;
        nanoseconds duration;
    };
    // Zero, negative, negative infinity and NaN all become zero. 8.9e9 s converts exactly to
    // 8.9e18 ns, and anything from 9e9 s up, including infinity, clamps to longest.
    const std::vector<Case> cases = {
        {0.0, nanoseconds::zero()},
        {-1.0, nanoseconds::zero()},
        {-HUGE_VAL, nanoseconds::zero()},
        {std::nan(""), nanoseconds::zero()},
        {0.001, nanoseconds(1'000'000)},
        {1.5, nanoseconds(1'500'000'000)},
        {8.9e9, nanoseconds(8'900'000'000'000'000'000)},
        {9.0e9, longest},
        {1e300, longest},
        {HUGE_VAL, longest},
    };
    for (const auto& c : cases) EXPECT_EQ(system_sleep_duration(c.seconds), c.duration) << c.seconds;
    // The ones that do not block return at once.
    for (double seconds : {0.0, -1.0, std::nan("")}) system_sleep(seconds);
}

TEST(BuildSystemContext, FromTheProcess) {
    auto running = running_executable_path();
    ASSERT_TRUE(running.has_value());
    ScopedProcessEnv marker("QV_SYSTEM_TEST_MARKER", "m\xC3\xA4rker");
    // An unset QUORVANEL_BIN and an empty one both fall back to the running executable.
    for (std::optional<std::string> bin : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedProcessEnv variable("QUORVANEL_BIN", bin);
        SystemContext context = build_system_context();
        EXPECT_EQ(context.program_path, to_forward_slashes(*running));
        // The marker is looked up in lower case and found, so environment lookup ignores case, and
        // the non-ASCII value comes through unchanged.
        EXPECT_EQ(env_var(context, "qv_system_test_marker"), "m\xC3\xA4rker");
        auto folder = system_platform::current_folder();
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(context.working_folder, to_forward_slashes(*folder));
        EXPECT_TRUE(context.send_request && context.send_request_with_options && context.spawn_background &&
                    context.run_captured && context.which && context.sleep && context.open_browser &&
                    context.prompt);
        EXPECT_FALSE(context.remote_url_override || context.branch_override || context.extractor_override ||
                     context.claude_program_override);
        EXPECT_FALSE(context.codex_agent);
        EXPECT_NE(context.output_writer, nullptr);
        EXPECT_NE(context.input_reader, nullptr);
    }
    {
        ScopedProcessEnv variable("QUORVANEL_BIN", "C:\\Tools\\q.exe");
        // A non-empty QUORVANEL_BIN is used exactly as given; its backslashes are not turned into
        // forward slashes.
        EXPECT_EQ(build_system_context().program_path, "C:\\Tools\\q.exe");
    }
}

TEST(BuildSystemContext, RequestsFailUntilTheTransportIsThere) {
    SystemContext context = build_system_context();
    // The arguments are method, base address, an absent value, the path, another absent value, and
    // a 5 s timeout; the call must fail with a client error rather than reach the network.
    auto answer = context.send_request(context, "GET", "https://app.example.com", std::nullopt, "/api/v1/me",
                                       std::nullopt, 5.0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, CommandErrorKind::ClientError);
}

// ---- Child processes (the test-helper program) -------------------------------

#ifdef QV_TEST_HELPER
constexpr const char* helper_program = QV_TEST_HELPER;
#else
// A null helper makes every helper-based test skip.
constexpr const char* helper_program = nullptr;
#endif

EnvironmentMap minimal_environment() {
    // Windows programs want their system folder; nothing else is passed.
    EnvironmentMap environment;
    // Only these two variables are copied, and only when set; the child otherwise sees just what
    // each test adds.
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
    }
    return environment;
}

TEST(SystemRun, ExactEnvironmentWorkingFolderAndTextOutput) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    TempDir temp;
    // The literal is split because b is a hex digit and would otherwise be swallowed by the \xFF
    // escape.
    testing::write_test_file(temp.file("data.bin"), "a\xFF" "b");
    ScopedProcessEnv inherited("QV_SYSTEM_RUN_INHERITED", "from the parent");
    EnvironmentMap environment = minimal_environment();
    environment.emplace_back("QV_GIVEN", "given");

    // The helper reads its arguments as a list of steps: print data.bin, print two variables,
    // write to standard error, then exit with code 3. The input is empty and the timeout is 120 s.
    auto output = system_run({helper_program, "stdout-file", "data.bin", "print-env", "QV_GIVEN", "print-env",
                              "QV_SYSTEM_RUN_INHERITED", "stderr", "e\xC3\xA9", "exit", "3"},
                             "", environment, temp.path(), 120s);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    // Standard output is decoded as text, so the stray byte comes back replaced. The inherited
    // variable prints nothing because the child gets only the given map.
    EXPECT_EQ(output->standard_output, "a\xEF\xBF\xBD" "b" "given\n");
    EXPECT_EQ(output->standard_error, "e\xC3\xA9");
    // A non-zero exit is reported as a result, not as an error.
    EXPECT_EQ(output->exit_code, 3);
}

// Whatever map a caller hands over, the service token stays with the client,
// in every spelling of its name.
TEST(SystemRun, NoSpellingOfTheServiceTokenReachesTheChild) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    TempDir temp;
    EnvironmentMap environment = minimal_environment();
    environment.emplace_back("QV_GIVEN", "given");
    // Three case spellings of the token name are given and all must be removed; a longer name that
    // only begins with it must pass through.
    environment.emplace_back("QUORVANEL_TOKEN", "qv_upper");
    environment.emplace_back("quorvanel_token", "qv_lower");
    environment.emplace_back("Quorvanel_Token", "qv_mixed");
    environment.emplace_back("QUORVANEL_TOKENS", "not the token");

    auto output = system_run({helper_program, "record", temp.file("record.txt")}, "", environment, temp.path(), 120s);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    const auto records = test_helper::parse_records(testing::read_test_file(temp.file("record.txt")));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].has_env_any_case("QUORVANEL_TOKEN"));
    EXPECT_NE(records[0].env_value("QV_GIVEN"), nullptr);
    EXPECT_TRUE(records[0].has_env_any_case("QUORVANEL_TOKENS"));
}

TEST(SystemRun, MissingProgram) {
    TempDir temp;
    auto output = system_run({temp.file("no-such-program")}, "", minimal_environment(), temp.path(), 60s);
    ASSERT_FALSE(output.has_value());
    // A program path that does not exist gives the NotFound kind.
    EXPECT_EQ(output.error().kind, ProcessError::Kind::NotFound);
}

// Waits (bounded) until the file holds every text.
bool wait_for_texts(const std::string& path, const std::vector<std::string>& texts) {
    // The bound makes a hung child fail the test instead of blocking it.
    const auto give_up = SteadyClock::now() + 180s;
    for (;;) {
        std::string contents = testing::read_test_file(path);
        bool all = true;
        // Each text may appear anywhere in the file; their order is not checked.
        for (const auto& text : texts) all = all && contents.find(text) != std::string::npos;
        if (all) return true;
        if (SteadyClock::now() >= give_up) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(SpawnBackground, OutputGoesToOwnerOnlyWorkerLog) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    FakeContext fake;
    // The real spawn function is placed in the fake's callback, so the test goes through the
    // context the way a caller would.
    fake->spawn_background = system_spawn_background;
    fake->program_path = helper_program;
    for (const auto& [name, value] : minimal_environment()) env_set(*fake, name, value);
    env_set(*fake, "QV_SPAWN_MARK", "env-from-snapshot");
    // The state folder is absent at the start, so the spawn must create it, and create it
    // owner-only.
    ASSERT_FALSE(path_exists(fake.state_dir()));

    // Both streams of the worker land in worker.log. QV_SPAWN_MARK exists only in the context's
    // environment, so finding its value shows the worker gets the context's variables.
    auto started = fake->spawn_background(
        *fake, {"stdout", "worker-out ", "stderr", "worker-err ", "print-env", "QV_SPAWN_MARK"});
    ASSERT_TRUE(started.has_value()) << started.error();

    const std::string log = fake.state_path("worker.log");
    EXPECT_TRUE(wait_for_texts(log, {"worker-out ", "worker-err ", "env-from-snapshot"})) << testing::read_test_file(log);
    EXPECT_TRUE(testing::is_owner_only(fake.state_dir()));
    EXPECT_TRUE(testing::is_owner_only(log));
    EXPECT_FALSE(path_exists(fake.state_path("client.log"))) << "the event log holds only log_event lines";
}

// The worker is the client itself: the one child that keeps the token.
TEST(SpawnBackground, TheClientsOwnWorkerKeepsTheServiceToken) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    FakeContext fake;
    fake->program_path = helper_program;
    for (const auto& [name, value] : minimal_environment()) env_set(*fake, name, value);
    env_set(*fake, "QUORVANEL_TOKEN", "qv_kept");
    // Unlike system_run children, the worker keeps the token set in the context.
    auto started = system_spawn_background(*fake, {"print-env", "QUORVANEL_TOKEN"});
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string log = fake.state_path("worker.log");
    EXPECT_TRUE(wait_for_texts(log, {"qv_kept\n"})) << testing::read_test_file(log);
}

TEST(SpawnBackground, WorkerInheritsNoLock) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    if (on_windows()) GTEST_SKIP() << "Windows hands a child only the handles it is given";
    FakeContext fake;
    fake->program_path = helper_program;
    // The lock is still held while the worker starts.
    auto lock = state_lock(*fake, "anchors-sync", LockMode::Wait);
    ASSERT_TRUE(lock && *lock);
    auto started = system_spawn_background(*fake, {"open-fds"});
    ASSERT_TRUE(started.has_value()) << started.error();
    const std::string log = fake.state_path("worker.log");
    ASSERT_TRUE(wait_for_texts(log, {"\n"}));
    // The helper's open-fds report must be exactly 0, so the lock's descriptor did not reach the
    // worker.
    EXPECT_EQ(testing::read_test_file(log), "0\n");
}

TEST(OpenBrowser, OpenerOnPosixGetsNoServiceToken) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    if (on_windows()) GTEST_SKIP() << "the Windows shell's opener cannot be replaced by a test program";
    TempDir temp;
    std::filesystem::create_directories(std::filesystem::u8path(temp.file("bin")));
    // The helper is copied as the opener into a folder that becomes the whole PATH; the scenario
    // file tells it to record its arguments and environment.
    std::filesystem::copy_file(helper_program, std::filesystem::u8path(temp.file("bin/xdg-open")));
    const std::string record = temp.file("record.txt");
    testing::write_test_file(temp.file("scenario.txt"), "case xdg-open *\n  record \"" + record + "\"\n");
    ScopedProcessEnv path("PATH", temp.file("bin"));
    ScopedProcessEnv scenario("QV_HELPER_SCENARIO", temp.file("scenario.txt"));
    ScopedProcessEnv token("QUORVANEL_TOKEN", "secret-token");
    ASSERT_TRUE(system_open_browser("https://app.example.com/device?code=1"));

    // Waiting for the end marker ensures the record is complete before it is read.
    ASSERT_TRUE(wait_for_texts(record, {"\nend\n"})) << testing::read_test_file(record);
    const std::string recorded = testing::read_test_file(record);
    EXPECT_NE(recorded.find("arg https://app.example.com/device?code=1\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("env QV_HELPER_SCENARIO="), std::string::npos) << recorded;
    // Other variables such as QV_HELPER_SCENARIO reach the opener, but the token set in the
    // process environment does not.
    EXPECT_EQ(recorded.find("QUORVANEL_TOKEN"), std::string::npos) << recorded;
}

TEST(SpawnBackground, MissingProgramIsAnError) {
    FakeContext fake;
    // The path points at a program that does not exist under the fake root; the spawn must fail
    // with a non-empty message.
    fake->program_path = fake.root() + "/no-such-program";
    auto started = system_spawn_background(*fake, {"watch"});
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace quorvanel
