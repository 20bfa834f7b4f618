/*
 * Tests for the watcher's scheduler files: the systemd timer and service unit texts, the launchd
 * plist text, and the install and remove steps that write those files and drive systemctl or
 * launchctl. UnitHarness redirects the unit folders into a fake root through environment variables
 * and answers every launchctl or systemctl run from a per-verb table, so each test can compare the
 * written files and the recorded argv lists. The golden-text tests pin the escaping rules for
 * systemd and XML. The last two tests check the written files with the real systemd-analyze and
 * Python's plistlib when a Linux build has them, and skip otherwise.
 */
#include "watcher/unit_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/locations.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "watcher/watcher.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;
using Argv = std::vector<std::string>;

// Each value holds characters that one of the writers must escape: percent and backslash for
// systemd, a double quote for both, and ampersand and angle brackets for XML. The golden texts
// expect the keys in the map's sorted order: CLAUDE_CONFIG_DIR, CODEX_HOME, PATH, QUORVANEL_STATE.
const std::map<std::string, std::string> sample_environment = {
    {"QUORVANEL_STATE", "C:\\state\\50%"},
    {"PATH", "/a:/b"},
    {"CODEX_HOME", "/codex\"x"},
    {"CLAUDE_CONFIG_DIR", "/c & <d>"},
};

// A context whose launchctl and systemctl exit with the codes given per
// first argument ("bootstrap", "enable", ...); 0 for the others.
struct UnitHarness {
    // Records every process run instead of starting it, and hands each run to the handler set in
    // the constructor.
    FakeContext fake;
    // Keyed by the tool's verb, such as "enable", "bootstrap" or "bootout"; a verb missing here
    // gets a default ProcessOutput.
    std::map<std::string, RunResult> outcomes;

    UnitHarness() {
        // Points at a folder under the fake root that the harness never creates.
        env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/no-applications");
        fake.set_run_handler([this](const RecordedRun& run) -> RunResult {
            // systemctl is called as {"systemctl", "--user", verb, ...} and launchctl as
            // {"launchctl", verb, ...}, so the verb is at index 2 or 1. at() throws if a recorded
            // argv is shorter than that.
            const std::string& verb = run.argv.at(run.argv.front() == "systemctl" ? 2 : 1);
            auto found = outcomes.find(verb);
            if (found != outcomes.end()) return found->second;
            return ProcessOutput{};
        });
    }
    // Makes the systemd install write its units into <root>/units, as the install and remove tests
    // below expect.
    void use_systemd() { env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", fake.root() + "/units"); }
    // Makes the launchd install write its plist into <root>/agents.
    void use_launchd() { env_set(*fake, "QUORVANEL_LAUNCH_AGENTS_DIR", fake.root() + "/agents"); }
    // Only the argv of each recorded run, in run order, so a whole command sequence can be
    // compared with one EXPECT_EQ.
    std::vector<Argv> commands() const {
        std::vector<Argv> argvs;
        for (const auto& run : fake.runs()) argvs.push_back(run.argv);
        return argvs;
    }
};

// The value is always wrapped in double quotes. Percent is doubled, and backslash and quote get a
// backslash; "$", "&" and "<" pass unchanged. For example "%%" becomes "%%%%".
TEST(QuoteSystemdValue, EscapesPercentBackslashAndQuote) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"50% a\\b \"c\"", "\"50%% a\\\\b \\\"c\\\"\""},
        {"$HOME & <x>", "\"$HOME & <x>\""},
        {"%%", "\"%%%%\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(quote_systemd_value(text), expected) << text;
}

TEST(SystemdUnits, TimerIsTheFixedText) {
    // The size check and the full text both pin the timer, so any edited character fails the test.
    EXPECT_EQ(systemd_timer_unit_text.size(), 160u);
    EXPECT_EQ(systemd_timer_unit_text,
              "[Unit]\nDescription=Run the Quorvanel client watcher every minute\n\n[Timer]\nOnBootSec=1min\n"
              "OnUnitActiveSec=1min\nAccuracySec=10s\n\n[Install]\nWantedBy=timers.target\n");
}

// Percent is doubled everywhere systemd reads it: in ExecStart, in WorkingDirectory and in the
// append: log paths. Only ExecStart and the Environment lines are quoted, and each Environment
// line quotes the whole KEY=value with the value's escapes.
TEST(SystemdUnits, ServiceGoldenText) {
    const std::string expected =
        "[Unit]\n"
        "Description=Quorvanel client watcher (captures turns a hook missed)\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart=\"/opt/Quor vanel/100%%/quorvanel\" watch --once\n"
        "WorkingDirectory=/home/100%%me and you\n"
        "Environment=\"CLAUDE_CONFIG_DIR=/c & <d>\"\n"
        "Environment=\"CODEX_HOME=/codex\\\"x\"\n"
        "Environment=\"PATH=/a:/b\"\n"
        "Environment=\"QUORVANEL_STATE=C:\\\\state\\\\50%%\"\n"
        "Nice=10\n"
        "IOSchedulingClass=idle\n"
        "StandardOutput=append:/state/50%%/watcher.log\n"
        "StandardError=append:/state/50%%/watcher.log\n";
    EXPECT_EQ(systemd_service_unit_text("/opt/Quor vanel/100%/quorvanel", "/home/100%me and you",
                                        "/state/50%/watcher.log", sample_environment),
              expected);
}

// systemd puts variables only into the arguments of ExecStart=, never into
// the program path, where "$" (and "$$") stay as they are written.
TEST(SystemdUnits, ADollarInTheProgramPathIsWrittenAsItIs) {
    // Beyond the program path, the "$b" in the PATH value also stays as written inside its
    // Environment line.
    EXPECT_EQ(systemd_service_unit_text("/home/u/$HOME b/quorvanel", "/home/u", "/home/u/state/watcher.log",
                                        {{"PATH", "/a:$b"}}),
              "[Unit]\n"
              "Description=Quorvanel client watcher (captures turns a hook missed)\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "ExecStart=\"/home/u/$HOME b/quorvanel\" watch --once\n"
              "WorkingDirectory=/home/u\n"
              "Environment=\"PATH=/a:$b\"\n"
              "Nice=10\n"
              "IOSchedulingClass=idle\n"
              "StandardOutput=append:/home/u/state/watcher.log\n"
              "StandardError=append:/home/u/state/watcher.log\n");
}

// Only &, < and > become XML entities; the double quote, backslash and percent stay raw inside
// <string>. The keys of the outer dict come out in sorted order, and the label is fixed.
TEST(LaunchdPlist, GoldenText) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>EnvironmentVariables</key>\n"
        "\t<dict>\n"
        "\t\t<key>CLAUDE_CONFIG_DIR</key>\n"
        "\t\t<string>/c &amp; &lt;d&gt;</string>\n"
        "\t\t<key>CODEX_HOME</key>\n"
        "\t\t<string>/codex\"x</string>\n"
        "\t\t<key>PATH</key>\n"
        "\t\t<string>/a:/b</string>\n"
        "\t\t<key>QUORVANEL_STATE</key>\n"
        "\t\t<string>C:\\state\\50%</string>\n"
        "\t</dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>com.rezurivurir.client.watcher</string>\n"
        "\t<key>LowPriorityIO</key>\n"
        "\t<true/>\n"
        "\t<key>Nice</key>\n"
        "\t<integer>10</integer>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Background</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>/Apps/R&amp;D/quorvanel</string>\n"
        "\t\t<string>watch</string>\n"
        "\t\t<string>--once</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>StandardErrorPath</key>\n"
        "\t<string>/state/watcher.log</string>\n"
        "\t<key>StandardOutPath</key>\n"
        "\t<string>/state/watcher.log</string>\n"
        "\t<key>StartInterval</key>\n"
        "\t<integer>60</integer>\n"
        "\t<key>WorkingDirectory</key>\n"
        "\t<string>/Users/100%me</string>\n"
        "</dict>\n"
        "</plist>\n";
    EXPECT_EQ(launchd_plist_text("/Apps/R&D/quorvanel", "/Users/100%me", "/state/watcher.log", sample_environment),
              expected);
}

// The expected commands show that no systemctl run comes before both files are written.
// daemon-reload runs before "enable --now", so the new units are known when the timer starts.
TEST(SystemdInstall, WritesBothUnitsThenReloadsAndStartsTheTimer) {
    UnitHarness h;
    h.use_systemd();
    h.fake->program_path = "/opt/q/quorvanel";
    auto installed = install_systemd_watcher(*h.fake);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    const std::string units = h.fake.root() + "/units";
    // The install result is the timer's path, not the service's.
    EXPECT_EQ(*installed, units + "/quorvanel-watcher.timer");
    EXPECT_EQ(h.commands(), (std::vector<Argv>{{"systemctl", "--user", "daemon-reload"},
                                               {"systemctl", "--user", "enable", "--now", "quorvanel-watcher.timer"}}));
    EXPECT_EQ(testing::read_test_file(*installed), systemd_timer_unit_text);
    // The service runs the context's program path from the home folder and logs to watcher.log in
    // the state folder, with the environment that watcher_environment gives.
    EXPECT_EQ(testing::read_test_file(units + "/quorvanel-watcher.service"),
              systemd_service_unit_text("/opt/q/quorvanel", h.fake.home(), h.fake.state_path("watcher.log"),
                                        watcher_environment(*h.fake)));
}

// A nonzero exit is reported with its own code. A tool that cannot be started is reported as exit
// -1. Both are ClientError.
TEST(SystemdInstall, AStartThatFailsReportsTheExitCode) {
    const std::pair<RunResult, std::string> cases[] = {
        {ProcessOutput{"", "Failed to connect to bus", 1}, "1"},
        {unexpected(ProcessError::not_found()), "-1"},
    };
    for (const auto& [outcome, code] : cases) {
        UnitHarness h;
        h.use_systemd();
        h.outcomes.insert_or_assign("enable", outcome);
        auto installed = install_systemd_watcher(*h.fake);
        ASSERT_FALSE(installed.has_value());
        const std::string timer = h.fake.root() + "/units/quorvanel-watcher.timer";
        EXPECT_EQ(installed.error(), (CommandError{CommandErrorKind::ClientError,
                                                   "systemctl could not start " + timer + " (exit " + code + ")."}));
        EXPECT_TRUE(path_exists(timer)) << "the units stay for the next try";
    }
}

// A non-empty folder stands at the service unit's path, so writing the service fails. No timer is
// written after it and no systemctl runs, and the failure is an Error, not a ClientError.
TEST(SystemdInstall, AFailedServiceWriteLeavesNoTimerAndRunsNothing) {
    UnitHarness h;
    h.use_systemd();
    // A folder where the service unit goes.
    std::filesystem::create_directories(std::filesystem::path(h.fake.root() + "/units/quorvanel-watcher.service/x"));
    auto installed = install_systemd_watcher(*h.fake);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, CommandErrorKind::Error);
    EXPECT_FALSE(installed.error().message.empty());
    EXPECT_FALSE(path_exists(h.fake.root() + "/units/quorvanel-watcher.timer"));
    EXPECT_TRUE(h.fake.runs().empty());
}

// A plain file where the unit folder should be: the install fails without running anything and
// leaves that file's bytes as they were.
TEST(SystemdInstall, AFileWhereTheUnitFolderGoesIsTheWriteFailure) {
    UnitHarness h;
    h.use_systemd();
    testing::write_test_file(h.fake.root() + "/units", "not a folder");
    auto installed = install_systemd_watcher(*h.fake);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, CommandErrorKind::Error);
    EXPECT_FALSE(installed.error().message.empty());
    EXPECT_EQ(testing::read_test_file(h.fake.root() + "/units"), "not a folder");
    EXPECT_TRUE(h.fake.runs().empty());
}

TEST(SystemdRemove, DisablesDeletesBothUnitsAndReloads) {
    UnitHarness h;
    h.use_systemd();
    ASSERT_TRUE(install_systemd_watcher(*h.fake).has_value());
    std::filesystem::create_directories(std::filesystem::path(h.fake.state_dir()));
    testing::write_test_file(h.fake.state_path("watcher.log"), "kept");
    // Counts the install's own runs so that only the remove's commands are compared below.
    const std::size_t before = h.fake.runs().size();
    auto removed = remove_systemd_watcher(*h.fake);
    const std::string units = h.fake.root() + "/units";
    EXPECT_EQ(removed, std::optional<std::string>(units + "/quorvanel-watcher.timer"));
    const std::vector<Argv> commands = h.commands();
    // The timer is disabled and stopped before its files go, then daemon-reload makes systemd drop
    // them. The log in the state folder is left in place.
    EXPECT_EQ(std::vector<Argv>(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()),
              (std::vector<Argv>{{"systemctl", "--user", "disable", "--now", "quorvanel-watcher.timer"},
                                 {"systemctl", "--user", "daemon-reload"}}));
    EXPECT_FALSE(path_exists(units + "/quorvanel-watcher.timer"));
    EXPECT_FALSE(path_exists(units + "/quorvanel-watcher.service"));
    EXPECT_TRUE(path_exists(h.fake.state_path("watcher.log")));
}

// The timer's presence decides whether anything is removed: a leftover service unit alone yields
// nullopt and no systemctl run.
TEST(SystemdRemove, WithoutTheTimerNothingRuns) {
    UnitHarness h;
    h.use_systemd();
    std::filesystem::create_directories(std::filesystem::path(h.fake.root() + "/units"));
    testing::write_test_file(h.fake.root() + "/units/quorvanel-watcher.service", "left over");
    EXPECT_EQ(remove_systemd_watcher(*h.fake), std::nullopt);
    EXPECT_TRUE(h.fake.runs().empty());
}

// The old copy is booted out of the user's domain by label before the new plist is bootstrapped,
// so an already loaded agent is replaced.
TEST(LaunchdInstall, BootsOutTheOldCopyThenBootstrapsTheUsersDomain) {
    UnitHarness h;
    h.use_launchd();
    auto installed = install_launchd_watcher(*h.fake);
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    const std::string plist = h.fake.root() + "/agents/com.rezurivurir.client.watcher.plist";
    EXPECT_EQ(*installed, plist);
    const std::string domain = launchd_user_domain();
    EXPECT_EQ(h.commands(), (std::vector<Argv>{{"launchctl", "bootout", domain + "/com.rezurivurir.client.watcher"},
                                               {"launchctl", "bootstrap", domain, plist}}));
    EXPECT_EQ(testing::read_test_file(plist),
              launchd_plist_text(h.fake->program_path, h.fake.home(), h.fake.state_path("watcher.log"),
                                 watcher_environment(*h.fake)));
}

TEST(LaunchdInstall, ARefusedBootstrapReportsTheExitCodeAndKeepsThePlist) {
    const std::pair<RunResult, std::string> cases[] = {
        {ProcessOutput{"", "Bootstrap failed: 5: Input/output error", 5}, "5"},
        {unexpected(ProcessError::not_found()), "-1"},
    };
    for (const auto& [outcome, code] : cases) {
        UnitHarness h;
        h.use_launchd();
        // Exit 3 from bootout stands for "nothing was loaded" here; the install goes on to
        // bootstrap, and only the bootstrap failure is reported.
        h.outcomes.insert_or_assign("bootout", RunResult(ProcessOutput{"", "", 3}));  // nothing was loaded: ignored
        h.outcomes.insert_or_assign("bootstrap", outcome);
        auto installed = install_launchd_watcher(*h.fake);
        ASSERT_FALSE(installed.has_value());
        const std::string plist = h.fake.root() + "/agents/com.rezurivurir.client.watcher.plist";
        EXPECT_EQ(installed.error(), (CommandError{CommandErrorKind::ClientError,
                                                   "launchctl could not load " + plist + " (exit " + code + ")."}));
        EXPECT_TRUE(path_exists(plist));
    }
}

// Each remove boots the label out whether or not the plist exists.
TEST(LaunchdRemove, BootsOutAndDeletesThePlist) {
    UnitHarness h;
    h.use_launchd();
    ASSERT_TRUE(install_launchd_watcher(*h.fake).has_value());
    const std::string plist = h.fake.root() + "/agents/com.rezurivurir.client.watcher.plist";
    EXPECT_EQ(remove_launchd_watcher(*h.fake), std::optional<std::string>(plist));
    EXPECT_FALSE(path_exists(plist));
    EXPECT_EQ(h.commands().back(),
              (Argv{"launchctl", "bootout", launchd_user_domain() + "/com.rezurivurir.client.watcher"}));

    // Nothing to delete: nothing is reported, though the bootout still runs.
    EXPECT_EQ(remove_launchd_watcher(*h.fake), std::nullopt);
    // Two runs from the install (bootout and bootstrap), then one bootout from each of the two
    // removes.
    EXPECT_EQ(h.commands().size(), 4u);
}

// With QUORVANEL_NO_LAUNCHCTL set, both the launchd and the systemd path write and delete files
// without running any tool. remove_watcher returns the removed path wrapped in an optional inside
// its result, and install leaves the state folder behind.
TEST(UnitWatchers, FilesOnlyRoundTripThroughTheEntryPoints) {
    for (bool launchd : {true, false}) {
        UnitHarness h;
        launchd ? h.use_launchd() : h.use_systemd();
        env_set(*h.fake, "QUORVANEL_NO_LAUNCHCTL", "1");
        EXPECT_FALSE(watcher_is_installed(*h.fake));
        auto installed = install_watcher(*h.fake);
        ASSERT_TRUE(installed.has_value()) << installed.error().message;
        EXPECT_EQ(*installed, launchd ? launchd_plist_path(*h.fake) : systemd_timer_unit_path(*h.fake));
        EXPECT_TRUE(watcher_is_installed(*h.fake));
        auto removed = remove_watcher(*h.fake);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(*removed, std::optional<std::string>(*installed));
        EXPECT_FALSE(watcher_is_installed(*h.fake));
        EXPECT_TRUE(h.fake.runs().empty());
        EXPECT_TRUE(is_dir(h.fake.state_dir())) << "install makes the state folder";
    }
}

// ---- The definitions against the real tools (Linux build) -------------------

Expected<ProcessOutput, ProcessError> run_tool(const std::string& program, const Argv& arguments,
                                               std::vector<std::pair<std::string, std::string>> environment) {
    // Runs a real program with only the given environment. The 120 s timeout is meant only to end
    // a hung tool.
    ProcessCommand command;
    command.program = program;
    command.arguments = arguments;
    command.environment = std::move(environment);
    ProcessOptions options;
    options.timeout = 120s;  // only catches a hang
    return run_process(std::move(command), {}, options);
}

// A program folder whose name needs every escape, and one holding "$HOME b":
// systemd takes the program path of ExecStart= as it is written (only its
// arguments have variables put in, and "$$" would stay two dollars in the
// path), so a "$" there is written as it is.
TEST(SystemdUnits, VerifyWithSystemdAnalyzeOnLinuxBuild) {
    if (testing::windows_build()) GTEST_SKIP() << "systemd-analyze is a Linux program";
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (!path_exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
    // "odd a%b$c" needs the percent escape in the path, and "$HOME b" checks that a dollar in the
    // program path stays as written.
    for (const char* folder_name : {"odd a%b$c", "$HOME b"}) {
        SCOPED_TRACE(folder_name);
        UnitHarness h;
        h.use_systemd();
        env_set(*h.fake, "QUORVANEL_NO_LAUNCHCTL", "1");
        // A value holding a double quote, an ampersand and a percent sign, set before the install
        // writes its units.
        env_set(*h.fake, "QUORVANEL_CLAUDE", "/c & \"q\" 100%");
        // A real copy of the client in that folder.
        const std::filesystem::path folder = std::filesystem::path(h.fake.root()) / folder_name;
        std::filesystem::create_directories(folder);
        // A real client binary, so that systemd-analyze finds an executable at the ExecStart path.
        std::filesystem::copy_file(QV_CLIENT_EXE, folder / "quorvanel");
        h.fake->program_path = (folder / "quorvanel").string();
        std::filesystem::create_directories(std::filesystem::path(h.fake.home()));
        ASSERT_TRUE(install_systemd_watcher(*h.fake).has_value());
        const std::string unit = testing::read_test_file(systemd_service_unit_path(*h.fake));
        // ExecStart must hold exactly the quoted program path followed by "watch --once".
        EXPECT_NE(unit.find("\nExecStart=" + quote_systemd_value(h.fake->program_path) + " watch --once\n"),
                  std::string::npos)
            << unit;

        const std::string runtime = h.fake.root() + "/runtime";
        std::filesystem::create_directories(std::filesystem::path(runtime));
        // The runtime folder passed as XDG_RUNTIME_DIR is made owner-only before systemd-analyze
        // --user uses it.
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        auto verified = run_tool(analyze,
                                 {"--man=no", "--user", "verify", systemd_service_unit_path(*h.fake),
                                  systemd_timer_unit_path(*h.fake)},
                                 {{"PATH", "/usr/bin:/bin"}, {"HOME", h.fake.home()}, {"XDG_RUNTIME_DIR", runtime}});
        ASSERT_TRUE(verified.has_value()) << verified.error().message;
        EXPECT_EQ(verified->exit_code, 0) << verified->standard_output << verified->standard_error;
        // Any warning on standard error fails the test, even when the exit code is 0.
        EXPECT_EQ(verified->standard_error, "");
    }
}

TEST(LaunchdPlist, LoadsWithPythonsPlistlibOnLinuxBuild) {
    if (testing::windows_build()) GTEST_SKIP() << "the check runs Python from the Linux side";
    const std::string python = "/usr/bin/python3";
    if (!path_exists(python)) GTEST_SKIP() << "python3 is not installed";
    UnitHarness h;
    h.use_launchd();
    env_set(*h.fake, "QUORVANEL_NO_LAUNCHCTL", "1");
    // A value with an ampersand, an angle bracket and a CRLF line end. The expected output holds
    // "\n" alone, because an XML parser turns "\r\n" into "\n".
    env_set(*h.fake, "CLAUDE_CONFIG_DIR", "/c & <d>\r\n");
    h.fake->program_path = "/Apps/R&D/quorvanel";
    auto installed = install_launchd_watcher(*h.fake);
    ASSERT_TRUE(installed.has_value());
    // Prints the label, the program arguments, the one environment value, the interval, RunAtLoad,
    // Nice and the sorted top-level keys as one JSON line, so a single string comparison covers
    // them all.
    const std::string script =
        "import json, plistlib, sys\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    d = plistlib.load(f)\n"
        "print(json.dumps([d['Label'], d['ProgramArguments'], d['EnvironmentVariables']['CLAUDE_CONFIG_DIR'],\n"
        "                  d['StartInterval'], d['RunAtLoad'], d['Nice'], sorted(d)]))\n";
    auto loaded = run_tool(python, {"-c", script, *installed}, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_EQ(loaded->exit_code, 0) << loaded->standard_error;
    // The "&" in the program path and the environment value comes back unescaped, which shows that
    // the entities in the file were read back as plain characters.
    EXPECT_EQ(loaded->standard_output,
              R"(["com.rezurivurir.client.watcher", ["/Apps/R&D/quorvanel", "watch", "--once"], "/c & <d>\n", 60, )"
              R"(true, 10, ["EnvironmentVariables", "Label", "LowPriorityIO", "Nice", "ProcessType", )"
              R"("ProgramArguments", "RunAtLoad", "StandardErrorPath", "StandardOutPath", "StartInterval", )"
              R"("WorkingDirectory"]])"
              "\n");
}

}  // namespace
}  // namespace quorvanel
