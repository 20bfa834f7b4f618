/*
 * Tests the helpers that set up scheduled watcher runs: choosing launchd, a systemd user timer or
 * Windows Task Scheduler from the environment, building the plist, unit and task names, XML
 * escaping, the environment recorded for scheduled runs, and running the scheduler tools. Each
 * test works on a FakeContext whose environment and process runner are set per test; the runner
 * records argv, timeout, input and environment, so the exact commands are checked without running
 * anything.
 */
#include "watcher/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/locations.hpp"
#include "base/process.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using Argv = std::vector<std::string>;

// The build is judged by the client executable's extension, since the native scheduler and the
// PATH rules differ between Windows and POSIX builds.
bool on_windows_build() { return std::filesystem::path(QV_CLIENT_EXE).extension() == ".exe"; }

// Restores the thread's deadline at the end of a test.
struct DeadlineScope {
    // The deadline is saved when the scope is built and restored in the destructor, so a test that
    // sets one does not leave it on the thread for later tests.
    std::optional<SteadyTime> saved = thread_deadline();
    ~DeadlineScope() { set_thread_deadline(saved); }
};

// A non-empty launch agents folder wins; an empty value counts as unset, and with neither set the
// build's native scheduler is chosen.
TEST(WatcherScheduler, ChoiceFollowsTheNamedFolders) {
    const auto native =
        on_windows_build() ? WatcherScheduler::WindowsTaskScheduler : WatcherScheduler::SystemdUserTimer;
    struct Case {
        const char* name;
        std::optional<std::string> launch_agents;
        std::optional<std::string> systemd;
        WatcherScheduler expected;
    };
    const Case cases[] = {
        {"both named: launchd wins", "/la", "/sd", WatcherScheduler::Launchd},
        {"launch agents only", "/la", std::nullopt, WatcherScheduler::Launchd},
        {"empty launch agents, systemd named", "", "/sd", WatcherScheduler::SystemdUserTimer},
        {"systemd only", std::nullopt, "/sd", WatcherScheduler::SystemdUserTimer},
        {"both empty: this platform's own", "", "", native},
        {"neither: this platform's own", std::nullopt, std::nullopt, native},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        // The names are matched ignoring ASCII case, as everywhere.
        if (c.launch_agents) env_set(*fake, "quorvanel_launch_agents_dir", *c.launch_agents);
        if (c.systemd) env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", *c.systemd);
        EXPECT_EQ(detect_watcher_scheduler(*fake), c.expected) << c.name;
    }
    EXPECT_EQ(watcher_scheduler_display_name(WatcherScheduler::Launchd), "launchd");
    EXPECT_EQ(watcher_scheduler_display_name(WatcherScheduler::SystemdUserTimer), "systemd user timer");
    EXPECT_EQ(watcher_scheduler_display_name(WatcherScheduler::WindowsTaskScheduler),
              "Windows Task Scheduler, while signed in");
}

TEST(WatcherFolders, NamedFoldersAreNormalisedAndDefaultsFollowHomeAndXdg) {
    FakeContext fake;
    const std::string home = fake.home();
    // With nothing named, the plist lives under the home LaunchAgents folder and units under home
    // .config/systemd/user.
    EXPECT_EQ(launchd_plist_path(*fake), home + "/Library/LaunchAgents/com.rezurivurir.client.watcher.plist");
    EXPECT_EQ(systemd_user_dir(*fake), home + "/.config/systemd/user");

    // Doubled and trailing slashes in XDG_CONFIG_HOME are removed before systemd/user is added.
    env_set(*fake, "XDG_CONFIG_HOME", "/xdg//config/");
    EXPECT_EQ(systemd_user_dir(*fake), "/xdg/config/systemd/user");
    EXPECT_EQ(systemd_timer_unit_path(*fake), "/xdg/config/systemd/user/quorvanel-watcher.timer");
    EXPECT_EQ(systemd_service_unit_path(*fake), "/xdg/config/systemd/user/quorvanel-watcher.service");

    // Backslashes become forward slashes and "." parts are dropped, as are doubled and trailing
    // separators.
    env_set(*fake, "QUORVANEL_LAUNCH_AGENTS_DIR", "C:\\Users\\me\\.\\Agents\\");
    env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", "/units/./a//b/");
    EXPECT_EQ(launchd_plist_path(*fake), "C:/Users/me/Agents/com.rezurivurir.client.watcher.plist");
    EXPECT_EQ(systemd_user_dir(*fake), "/units/a/b");
}

// The task name changes with the spelling of the home folder, so both spellings are kept as
// separate cases with fixed config and state paths.
TEST(WatcherTaskName, HashesHomeAsFoundWithConfigAndStateFolder) {
    struct Case {
        const char* home;
        const char* expected;
    };
    // The same folders spelled with backslashes name another task: the home
    // folder is hashed as the system gives it.
    const Case cases[] = {
        {"C:\\Users\\me", "Quorvanel-Watcher-101fa80b70f46bd3"},
        {"C:/Users/me", "Quorvanel-Watcher-09b8437e44d2ff50"},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        env_set(*fake, "USERPROFILE", c.home);
        env_set(*fake, "QUORVANEL_CONFIG", "C:/Users/me/.config/quorvanel/config.json");
        env_set(*fake, "QUORVANEL_STATE", "C:/Users/me/.local/state/quorvanel/cursors.json");
        EXPECT_EQ(watcher_task_name(*fake), c.expected) << c.home;
    }
}

// Every \r\n and every lone \r becomes \n, then &, < and > are escaped while quotes are left;
// escaping is not idempotent, so "&amp;" becomes "&amp;amp;".
TEST(XmlEscape, LineEndsAndMarkup) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain 'quoted' \"text\"", "plain 'quoted' \"text\""},
        {"a\r\nb", "a\nb"},
        {"a\rb\r", "a\nb\n"},
        {"a\r\r\nb", "a\n\nb"},
        {"a & b < c > d", "a &amp; b &lt; c &gt; d"},
        {"&amp;", "&amp;amp;"},
        {"<&>\r\n", "&lt;&amp;&gt;\n"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(xml_escape(text), expected) << text;
}

// With config and state removed and no applications folder, PATH is the only variable: home
// .local/bin followed by six system folders.
TEST(WatcherEnvironment, WithoutCodexPathIsTheSevenBaseFolders) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/no-applications");
    env_remove(*fake, "QUORVANEL_CONFIG");
    env_remove(*fake, "QUORVANEL_STATE");
    const auto environment = watcher_environment(*fake);
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_EQ(environment.at("PATH"), fake.home() +
                                          "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// Names come out in name order; the empty CODEX_HOME is left out, and QUORVANEL_STATE takes the
// fake's state file path.
TEST(WatcherEnvironment, RecordsTheSetVariablesInNameOrder) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/no-applications");
    env_set(*fake, "QUORVANEL_CLAUDE", "/bin/claude");
    env_set(*fake, "CLAUDE_CONFIG_DIR", "/claude & co");
    env_set(*fake, "CODEX_HOME", "");
    env_set(*fake, "CLAUDE_CODE_GIT_BASH_PATH", "C:/Git/bin/bash.exe");
    const auto environment = watcher_environment(*fake);
    std::vector<std::string> names;
    for (const auto& entry : environment) names.push_back(entry.first);
    EXPECT_EQ(names, (Argv{"CLAUDE_CONFIG_DIR", "PATH", "QUORVANEL_CLAUDE", "QUORVANEL_CONFIG", "QUORVANEL_STATE"}));
    EXPECT_EQ(environment.at("CLAUDE_CONFIG_DIR"), "/claude & co");
    EXPECT_EQ(environment.at("QUORVANEL_STATE"), fake.state_path("cursors.json"));
}

// The folder of QUORVANEL_CODEX is put at the front of PATH, before the base folders.
TEST(WatcherEnvironment, CodexProgramFolderLeadsPathOnPosixBuild) {
    if (on_windows_build()) {
        GTEST_SKIP() << "the ':' list keeps only POSIX absolute folders, which a Windows build does not have";
    }
    FakeContext fake;
    env_set(*fake, "QUORVANEL_CODEX", "/opt/codex/bin/codex");
    const auto environment = watcher_environment(*fake);
    EXPECT_EQ(environment.at("QUORVANEL_CODEX"), "/opt/codex/bin/codex");
    EXPECT_EQ(environment.at("PATH"), "/opt/codex/bin:" + fake.home() +
                                          "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

// The file keeps the fixed order of watcher_environment_file_names, not name order; the lowercase
// "path" is taken as PATH, and the empty CODEX_HOME and the removed QUORVANEL_CONFIG are left out.
TEST(WatcherEnvironmentFile, HoldsTheSetNamesInTheFilesOrder) {
    FakeContext fake;
    env_remove(*fake, "QUORVANEL_CONFIG");
    env_set(*fake, "QUORVANEL_STATE", "/state/cursors.json");
    env_set(*fake, "path", "/bin");
    env_set(*fake, "CODEX_HOME", "");
    EXPECT_EQ(json_dumps_compact(JsonValue(watcher_environment_file_object(*fake))),
              R"({"PATH": "/bin", "QUORVANEL_STATE": "/state/cursors.json"})");

    // Setting every listed name to "v-" plus itself shows the full order.
    for (std::string_view name : watcher_environment_file_names) env_set(*fake, name, "v-" + std::string(name));
    EXPECT_EQ(json_dumps_compact(JsonValue(watcher_environment_file_object(*fake))),
              R"({"PATH": "v-PATH", "QUORVANEL_CONFIG": "v-QUORVANEL_CONFIG", "QUORVANEL_STATE": )"
              R"("v-QUORVANEL_STATE", "QUORVANEL_CLAUDE": "v-QUORVANEL_CLAUDE", "CLAUDE_CONFIG_DIR": )"
              R"("v-CLAUDE_CONFIG_DIR", "CLAUDE_CODE_GIT_BASH_PATH": "v-CLAUDE_CODE_GIT_BASH_PATH", )"
              R"("QUORVANEL_CODEX": "v-QUORVANEL_CODEX", "CODEX_HOME": "v-CODEX_HOME"})");
}

// launchctl is run as given, systemctl gets --user, and schtasks runs as schtasks.exe; the exit
// code comes back unchanged, so systemctl's 3 is returned.
TEST(SchedulerCommands, RunTheToolWithItsArgumentsAndGiveTheExitCode) {
    FakeContext fake;
    fake.set_run_handler([](const testing::RecordedRun& run) -> testing::RunResult {
        return ProcessOutput{"ignored output", "", run.argv.front() == "systemctl" ? 3 : 0};
    });
    EXPECT_EQ(run_launchctl(*fake, {"bootout", "gui/501/x"}), 0);
    EXPECT_EQ(run_systemctl_user(*fake, {"daemon-reload"}), 3);
    EXPECT_EQ(run_schtasks(*fake, {"/Run", "/TN", "T"}), 0);
    ASSERT_EQ(fake.runs().size(), 3u);
    EXPECT_EQ(fake.runs()[0].argv, (Argv{"launchctl", "bootout", "gui/501/x"}));
    EXPECT_EQ(fake.runs()[1].argv, (Argv{"systemctl", "--user", "daemon-reload"}));
    EXPECT_EQ(fake.runs()[2].argv, (Argv{"schtasks.exe", "/Run", "/TN", "T"}));
    for (const auto& run : fake.runs()) {
        // Each tool gets a 15-second timeout and no input.
        EXPECT_EQ(run.timeout, SteadyClock::duration(15s));
        EXPECT_EQ(run.input, "");
        // The tools see the process's own environment, not the snapshot.
        EXPECT_FALSE(env_map_get(run.environment, "QUORVANEL_STATE") ==
                     std::optional<std::string>(fake.state_path("cursors.json")));
    }
}

// Not found, timed out and failed all give -1, for each of the three tools.
TEST(SchedulerCommands, FailuresToRunGiveMinusOne) {
    const testing::RunResult failures[] = {
        unexpected(ProcessError::not_found()),
        unexpected(ProcessError::timed_out()),
        unexpected(ProcessError::failed("Cancelled")),
    };
    for (const auto& failure : failures) {
        FakeContext fake;
        fake.set_run_handler([&](const testing::RecordedRun&) { return failure; });
        EXPECT_EQ(run_launchctl(*fake, {"bootstrap"}), -1);
        EXPECT_EQ(run_systemctl_user(*fake, {"enable"}), -1);
        EXPECT_EQ(run_schtasks(*fake, {"/Create"}), -1);
    }
}

// A non-empty QUORVANEL_NO_LAUNCHCTL makes all three tools return 0 and nothing is run.
TEST(SchedulerCommands, NoLaunchctlSucceedsWithoutRunningAnything) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_NO_LAUNCHCTL", "1");
    EXPECT_EQ(run_launchctl(*fake, {"bootstrap"}), 0);
    EXPECT_EQ(run_systemctl_user(*fake, {"enable"}), 0);
    EXPECT_EQ(run_schtasks(*fake, {"/Create"}), 0);
    EXPECT_TRUE(fake.runs().empty());

    // An empty value does not count as set.
    env_set(*fake, "QUORVANEL_NO_LAUNCHCTL", "");
    // Once the value is empty, schtasks is run and recorded; with no run handler or output set in
    // this test, the result is -1.
    EXPECT_EQ(run_schtasks(*fake, {"/Create"}), -1);
    EXPECT_EQ(fake.runs().size(), 1u);
}

// A deadline 5 s ahead cuts the 15-second timeout to at most 5 s; a deadline already past gives -1
// before anything is run.
TEST(SchedulerCommands, TheThreadDeadlineCapsTheTimeOut) {
    DeadlineScope restore;
    FakeContext fake;
    fake.set_run_output("");
    set_thread_deadline(SteadyClock::now() + 5s);
    EXPECT_EQ(run_launchctl(*fake, {"list"}), 0);
    ASSERT_EQ(fake.runs().size(), 1u);
    EXPECT_GT(fake.runs()[0].timeout, SteadyClock::duration::zero());
    EXPECT_LE(fake.runs()[0].timeout, SteadyClock::duration(5s));

    set_thread_deadline(SteadyClock::now() - 1s);
    EXPECT_EQ(run_launchctl(*fake, {"list"}), -1);
    EXPECT_EQ(fake.runs().size(), 1u) << "nothing runs once the deadline has passed";
}

}  // namespace
}  // namespace quorvanel
