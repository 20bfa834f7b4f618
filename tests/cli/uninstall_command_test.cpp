/*
 * Tests the `uninstall` command in two ways: in-process through run_cli on a FakeContext, and as
 * the built executable with the test helper standing in for systemctl. Machine places Claude Code
 * settings under the fake home and the watcher's systemd user units in a units folder named by
 * QUORVANEL_SYSTEMD_USER_DIR. The tests check that only hook entries running the client are
 * removed, that a byte-for-byte backup is left beside changed settings, that the watcher units are
 * deleted, and that unreadable settings stop the command before the watcher is touched. Every run
 * ends with a line pointing at the Devices page of the origin in use.
 */
#include "cli/uninstall_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/pystr.hpp"
#include "cli/cli.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "watcher/unit_files.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using Argv = std::vector<std::string>;

// Hook entries whose command runs the client with `hook claude-code`; these are the entries
// uninstall removes.
constexpr std::string_view own_stop =
    R"({"type": "command", "command": "'/opt/q/quorvanel' hook claude-code stop", "timeout": 10})";
constexpr std::string_view own_prompt =
    R"({"type": "command", "command": "'/opt/q/quorvanel' hook claude-code prompt", "timeout": 15})";
// An entry belonging to another tool; every test expects it to stay exactly as written.
constexpr std::string_view other_stop = R"({"type": "command", "command": "notify-send done"})";

// The origin is public_app_origin() when no sign-in is saved, or the URL of the first saved
// sign-in.
std::string last_line(const std::string& origin) {
    return "This device is still signed in; revoke it on the Devices page at " + origin +
           " if you no longer use it here.\n";
}

// A machine with Claude Code's settings in <home>/.claude and the watcher as
// a systemd user timer in <root>/units, whose systemctl runs are recorded.
struct Machine {
    FakeContext fake;
    // Collects what run_cli writes to its error stream, and is shown when an exit code check
    // fails.
    StringWriter errors;

    Machine() {
        // Points the client's systemd user folder at units(), so watcher files are looked for and
        // removed there.
        env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", units());
        // Every program the fake runs answers with empty output.
        fake.set_run_output("");
    }
    std::string claude_dir() const { return fake.home() + "/.claude"; }
    std::string settings() const { return claude_dir() + "/settings.json"; }
    std::string units() const { return fake.root() + "/units"; }
    // The folder is made as the client makes it: under wine, a folder that
    // std::filesystem creates carries modes the owner checks refuse.
    void write_settings(const std::string& text) {
        // An ASSERT here returns only from write_settings, not from the calling test, so a failed
        // folder creation shows up as a failure while the test carries on.
        ASSERT_TRUE(open_private_dir(claude_dir(), DirCreation::CreateMissing, DirRule::Plain).has_value());
        testing::write_test_file(settings(), text);
    }
    void write_units() {
        std::filesystem::create_directories(std::filesystem::path(units()));
        testing::write_test_file(units() + "/quorvanel-watcher.service", "[Service]\n");
        // The timer holds systemd_timer_unit_text, the same text the client's unit-file code
        // supplies.
        testing::write_test_file(units() + "/quorvanel-watcher.timer", std::string(systemd_timer_unit_text));
    }
    int uninstall() { return run_cli(*fake, {"uninstall"}, errors); }
    // The backup copies next to the settings.
    std::vector<std::string> backups() const {
        std::vector<std::string> names;
        // Backup names carry a varying suffix after this prefix, so they are matched by prefix and
        // not by full name.
        for (const auto& name : list_dir(claude_dir())) {
            if (name.starts_with("settings.json.quorvanel-backup-")) names.push_back(name);
        }
        return names;
    }
};

// Stop holds one of the client's entries and one other entry, and UserPromptSubmit holds only the
// client's. Afterwards Stop keeps notify-send, UserPromptSubmit disappears, and the other keys
// keep their order in re-indented JSON with a trailing newline.
TEST(Uninstall, OnlyTheClientsEntriesLeaveAndTheWatcherGoes) {
    Machine m;
    const std::string before = std::string(R"({"theme": "dark", "hooks": {"Stop": [{"hooks": [)") +
                               std::string(own_stop) + ", " + std::string(other_stop) +
                               R"(]}], "UserPromptSubmit": [{"hooks": [)" + std::string(own_prompt) +
                               R"(]}]}, "model": "opus"})";
    m.write_settings(before);
    m.write_units();
    ASSERT_EQ(m.uninstall(), 0) << m.errors.text();

    const auto backups = m.backups();
    ASSERT_EQ(backups.size(), 1u);
    // The backup is the settings text before the change, byte for byte.
    EXPECT_EQ(testing::read_test_file(m.claude_dir() + "/" + backups[0]), before);
    // Lines come in a fixed order: hooks, then watcher, then the sign-in reminder; the backup path
    // is shown relative to home as ~/.claude/.
    EXPECT_EQ(m.fake.output(), "Claude Code hooks removed (backup ~/.claude/" + backups[0] + ")\nWatcher removed\n" +
                                   last_line(std::string(public_app_origin())));
    EXPECT_EQ(testing::read_test_file(m.settings()),
              "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n"
              "          {\n            \"type\": \"command\",\n            \"command\": \"notify-send done\"\n"
              "          }\n        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n");
    EXPECT_FALSE(path_exists(m.units() + "/quorvanel-watcher.timer"));
    EXPECT_FALSE(path_exists(m.units() + "/quorvanel-watcher.service"));
}

TEST(Uninstall, HooksHoldingOnlyTheClientsEntriesDisappear) {
    Machine m;
    // When the client's entry was the only hook, the whole `hooks` key is dropped, leaving a and
    // b.
    m.write_settings(std::string(R"({"a": 1, "hooks": {"Stop": [{"hooks": [)") + std::string(own_stop) +
                     R"(]}]}, "b": [true]})");
    ASSERT_EQ(m.uninstall(), 0) << m.errors.text();
    EXPECT_EQ(testing::read_test_file(m.settings()), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}\n");
    EXPECT_TRUE(m.fake.output().starts_with("Claude Code hooks removed (backup ~/.claude/settings.json."))
        << m.fake.output();
    EXPECT_NE(m.fake.output().find(")\nWatcher was not installed\n"), std::string::npos) << m.fake.output();
    // With no timer file present, systemctl is never run.
    EXPECT_TRUE(m.fake.runs().empty()) << "no timer, no systemctl";
}

TEST(Uninstall, NothingToRemoveWritesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> settings;
    };
    // Each case gets a fresh Machine. "no settings file" never calls write_settings, so the folder
    // check further down shows that uninstall creates the folder itself.
    const Case cases[] = {
        {"no settings file", std::nullopt},
        {"empty file", ""},
        {"no hooks", R"({"theme": "dark"})"},
        {"hooks null", R"({"hooks": null})"},
        {"hooks not an object", R"({"hooks": [1]})"},
        {"hooks empty", R"({"hooks": {}})"},
        {"only other tools' entries", std::string(R"({"hooks": {"Stop": [{"hooks": [)") +
                                          std::string(other_stop) + "]}]}}"},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.settings) m.write_settings(*c.settings);
        ASSERT_EQ(m.uninstall(), 0) << c.name << ": " << m.errors.text();
        EXPECT_EQ(m.fake.output(), "Claude Code hooks were not installed\nWatcher was not installed\n" +
                                       last_line(std::string(public_app_origin())))
            << c.name;
        EXPECT_TRUE(is_dir(m.claude_dir())) << c.name << ": the settings folder is made";
        // The settings file is never created when it was absent, and an existing one is left
        // exactly as written with no backup.
        EXPECT_EQ(path_exists(m.settings()), c.settings.has_value()) << c.name;
        if (c.settings) {
            EXPECT_EQ(testing::read_test_file(m.settings()), *c.settings) << c.name;
        }
        EXPECT_TRUE(m.backups().empty()) << c.name;
    }
}

// Invalid JSON, and JSON that is not an object, both end with exit code 2 and the message on the
// error stream, with nothing printed to standard output.
TEST(Uninstall, UnreadableSettingsStopBeforeTheWatcher) {
    const std::pair<std::string, std::string> cases[] = {
        {"{not json", "The settings are not valid JSON; fix them before running quorvanel init."},
        {"[1, 2]", "The settings are not a JSON object; fix them before running quorvanel init."},
    };
    for (const auto& [text, message] : cases) {
        Machine m;
        m.write_settings(text);
        m.write_units();
        EXPECT_EQ(m.uninstall(), 2) << text;
        EXPECT_EQ(m.errors.text(), "quorvanel: " + message + "\n") << text;
        EXPECT_EQ(m.fake.output(), "") << text;
        EXPECT_EQ(testing::read_test_file(m.settings()), text);
        // The timer file is still present and no program was run, so the settings are judged
        // before the watcher is touched.
        EXPECT_TRUE(path_exists(m.units() + "/quorvanel-watcher.timer")) << text << ": the watcher is untouched";
        EXPECT_TRUE(m.fake.runs().empty()) << text;
    }
}

// With two saved sign-ins, the last line names the first one's URL, and uninstall leaves both
// saved.
TEST(Uninstall, TheLastLineNamesTheFirstSavedSignIn) {
    Machine m;
    SignIn first, second;
    first.url = "https://first.example";
    first.token = "t1";
    second.url = "https://second.example";
    second.token = "t2";
    ASSERT_TRUE(testing::save_test_sign_ins(m.fake.config_path(), {first, second}));
    ASSERT_EQ(m.uninstall(), 0) << m.errors.text();
    EXPECT_TRUE(m.fake.output().ends_with(last_line("https://first.example"))) << m.fake.output();
    EXPECT_EQ(load_sign_ins(*m.fake).size(), 2u) << "the sign-ins stay";
}

// Without QUORVANEL_SYSTEMD_USER_DIR the client uses its platform default, which the skip message
// ties to Task Scheduler on Windows.
TEST(Uninstall, AWatcherFailureStopsAfterTheHooksLineOnWindowsBuild) {
    if (!testing::windows_build()) GTEST_SKIP() << "only the Task Scheduler removal can fail, and only Windows uses it";
    Machine m;
    env_remove(*m.fake, "QUORVANEL_SYSTEMD_USER_DIR");
    // Every program run exits with 1 and prints nothing.
    m.fake.set_run_output("", 1);  // every Task Scheduler look-up fails
    EXPECT_EQ(m.uninstall(), 2);
    // The hooks line is printed before the watcher failure, and no reminder line follows it.
    EXPECT_EQ(m.fake.output(), "Claude Code hooks were not installed\n");
    EXPECT_EQ(m.errors.text(),
              "quorvanel: Windows could not check or remove the background task. Its files were retained. Retry, or "
              "ask your administrator to review Task Scheduler access.\n");
}

// The built executable with a recording systemctl on its PATH.
struct UninstallMachine {
    testing::TempDir machine;
    // The folder name contains a space and lies outside home, so the client prints its full path
    // rather than a ~ form.
    std::string claude = machine.file("claude config");
    std::string units = machine.file("units");
    std::string records = machine.file("records.txt");
    // Empty until run_uninstall succeeds; `recorded` stays empty when systemctl was never run.
    std::optional<ProcessOutput> run;
    std::string recorded;
};

void run_uninstall(UninstallMachine& m) {
    const std::string home = m.machine.file("home");
    const std::string bin = m.machine.file("bin");
    for (const auto& folder : {home, m.units, bin}) std::filesystem::create_directories(std::filesystem::path(folder));
    ASSERT_TRUE(open_private_dir(m.claude, DirCreation::CreateMissing, DirRule::Plain).has_value());
    // The helper is copied into bin as systemctl, with .exe on Windows builds; bin is the only
    // PATH entry, so only this copy can be found.
    std::filesystem::copy_file(testing::test_helper_program(),
                               std::filesystem::path(bin) / (testing::windows_build() ? "systemctl.exe" : "systemctl"));
    // The scenario only records each systemctl call in records.txt, with its arguments and
    // environment.
    testing::write_test_file(m.machine.file("scenario.txt"),
                             "case systemctl *\n  record " + test_helper::quote_token(m.records) + "\n");
    testing::write_test_file(m.units + "/quorvanel-watcher.service", "[Service]\n");
    testing::write_test_file(m.units + "/quorvanel-watcher.timer", std::string(systemd_timer_unit_text));
    testing::write_test_file(m.claude + "/settings.json", std::string(R"({"hooks": {"Stop": [{"hooks": [)") +
                                                              std::string(own_stop) + ", " + std::string(other_stop) +
                                                              "]}]}}");

    // The environment is built from nothing: only these variables, plus SystemRoot and WINEPREFIX
    // when the test process has them.
    std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", home},
        {"USERPROFILE", home},
        {"LOCALAPPDATA", home},
        {"QUORVANEL_STATE", m.machine.file("state/cursors.json")},
        {"QUORVANEL_CONFIG", m.machine.file("config/config.json")},
        {"CLAUDE_CONFIG_DIR", m.claude},
        {"QUORVANEL_SYSTEMD_USER_DIR", m.units},
        {"PATH", bin},
        {"QV_HELPER_SCENARIO", m.machine.file("scenario.txt")},
        // Signed in through the environment: systemctl must not see the token.
        {"QUORVANEL_URL", std::string(public_app_origin())},
        {"QUORVANEL_TOKEN", "qv_secret"},
    };
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
    }
    ProcessCommand command;
    command.program = QV_CLIENT_EXE;
    command.arguments = {"uninstall"};
    command.environment = std::move(environment);
    command.working_folder = m.machine.path();
    ProcessOptions options;
    options.timeout = 120s;  // only catches a hang
    auto run = run_process(std::move(command), {}, options);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    m.run = std::move(*run);
    // records.txt exists only if systemctl was run at least once.
    if (path_exists(m.records)) m.recorded = testing::read_test_file(m.records);
}

TEST(UninstallExecutable, RemovesHooksAndSystemdUnitsThroughTheRealPrograms) {
    if (!testing::test_helper_program()) GTEST_SKIP() << "no test-helper program";
    // The client does not stop for a scheduler tool that could not be run,
    // and wine under heavy load has been seen to lose one such start: a run
    // missing from the records is tried once more on a fresh machine, saying
    // so. Two short runs in a row fail.
    auto m = std::make_unique<UninstallMachine>();
    run_uninstall(*m);
    if (HasFatalFailure()) return;
    // Two records are expected, disable and then daemon-reload; any other count starts one more
    // try on a fresh machine, and the assertions below decide that try.
    if (const auto first_runs = test_helper::parse_records(m->recorded).size(); first_runs != 2u) {
        std::cerr << "uninstall: the scheduler tool recorded " << first_runs
                  << " runs, not 2; trying once more on a fresh machine\nrecords:\n"
                  << m->recorded << "client's output:\n" << m->run->standard_output << "client's errors:\n"
                  << m->run->standard_error;
        m = std::make_unique<UninstallMachine>();
        run_uninstall(*m);
        if (HasFatalFailure()) return;
    }
    const ProcessOutput& run = *m->run;
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;

    const auto lines = py_splitlines(run.standard_output);
    ASSERT_EQ(lines.size(), 3u) << run.standard_output;
    EXPECT_TRUE(
        lines[0].starts_with("Claude Code hooks removed (backup " + m->claude + "/settings.json.quorvanel-backup-"))
        << lines[0];
    EXPECT_EQ(lines[1], "Watcher removed");
    EXPECT_EQ(lines[2] + "\n", last_line(std::string(public_app_origin())));

    const auto runs = test_helper::parse_records(m->recorded);
    ASSERT_EQ(runs.size(), 2u) << "records:\n" << m->recorded << "client's errors:\n" << run.standard_error;
    // argv[0] is the program path, so only the arguments after it are compared.
    EXPECT_EQ(Argv(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (Argv{"--user", "disable", "--now", "quorvanel-watcher.timer"}));
    EXPECT_EQ(Argv(runs[1].argv.begin() + 1, runs[1].argv.end()), (Argv{"--user", "daemon-reload"}));
    // The check ignores case, so a token passed to systemctl under any casing of QUORVANEL_TOKEN
    // is caught.
    for (const auto& recorded : runs) EXPECT_FALSE(recorded.has_env_any_case("QUORVANEL_TOKEN"));
    EXPECT_FALSE(path_exists(m->units + "/quorvanel-watcher.timer"));
    EXPECT_FALSE(path_exists(m->units + "/quorvanel-watcher.service"));
    // Only the notify-send entry is left under Stop.
    EXPECT_EQ(testing::read_test_file(m->claude + "/settings.json"),
              "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
              "            \"type\": \"command\",\n            \"command\": \"notify-send done\"\n          }\n"
              "        ]\n      }\n    ]\n  }\n}\n");
}

}  // namespace
}  // namespace quorvanel
