/*
 * Tests how the client builds its hook command and hook entries, merges them into the agent's user
 * settings.json, and then inspects and removes them. HookSettings gives each test a fake context
 * with a fixed program path and no passed-on variables, so the expected command text is known in
 * advance. Helpers list folder contents to show that a refused or failed write leaves only the
 * lock file and settings.json behind. The installation tests compare the exact bytes written, the
 * backup made and what inspect_claude_hooks reports afterwards. The race tests change the file
 * between read and write and expect the write to be refused.
 */
#include "agents/claude_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/discovery.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::read_test_file;
using testing::write_test_file;

#ifdef _WIN32
// Selects the expected command and settings text: on Windows the command is written for
// PowerShell, and elsewhere for a POSIX shell.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Builds the path from UTF-8 through u8string, so names with non-ASCII characters, as in the
// apostrophe cases, keep their characters on every platform.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A parse failure is recorded with the offending text, and an empty JsonValue is returned so the
// test can go on.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// Text that does not parse to an object gives an empty object.
JsonObject parse_object(const std::string& text) {
    JsonValue value = parse(text);
    return value.is_object() ? value.as_object() : JsonObject();
}

std::string compact(const JsonValue& value) { return json_dumps_compact(value); }

// The names in a folder, sorted.
std::vector<std::string> folder_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing folder into an empty list instead of an exception.
    // Names are sorted below so that comparisons do not depend on directory order.
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(folder), ec)) {
        auto text = entry.path().filename().generic_u8string();
        names.emplace_back(text.begin(), text.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A backup is recognised by the ".quorvanel-backup-" part of its name, as produced by
// write_settings_with_backup.
std::vector<std::string> backups_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& name : folder_names(folder)) {
        if (name.find(".quorvanel-backup-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// A context whose hook command is predictable: a fixed program path and no
// variables passed on.
class HookSettings {
public:
    // Set client variables are written into the hook command, as the HookCommand cases show.
    // Removing these two leaves command() as just the quoted program path.
    HookSettings() {
        env_remove(*fake_, "QUORVANEL_STATE");
        env_remove(*fake_, "QUORVANEL_CONFIG");
        fake_->program_path = kWindows ? "C:\\qv\\quorvanel.exe" : "/opt/qv/quorvanel";
        // Computed once, after the context is set up, so every expected text in a test uses the
        // same command.
        command_ = claude_hook_command(*fake_);
    }

    SystemContext& context() { return *fake_; }
    FakeContext& fake() { return fake_; }
    const std::string& command() const { return command_; }
    std::string folder() const { return fake_.home() + "/.claude"; }
    std::string settings() const { return folder() + "/settings.json"; }
    // The folder is made as the client makes it: under wine, a folder that
    // std::filesystem creates carries Unix modes that the owner checks of
    // new files in it refuse.
    void write(const std::string& text) {
        ASSERT_TRUE(open_private_dir(folder(), DirCreation::CreateMissing, DirRule::Plain).has_value());
        write_test_file(settings(), text);
    }
    std::string read() const { return read_test_file(settings()); }
    // The client's entry for a sub-command, as JSON text.
    std::string own(const std::string& sub) const {
        // Builds an entry the same way installation does, with this platform's shell, so the
        // expected settings can be assembled from it.
        const ClaudeHookRow* row = claude_hook_row_for_sub_command(sub);
        return compact(claude_hook_entry(command_, *row, platform_hook_shell()));
    }

private:
    FakeContext fake_;
    std::string command_;
};

// ---- The hook command ------------------------------------------------------------

TEST(HookCommand, PowerShellAndPosixTextsKeepEveryQuoteInside) {
    const std::string right = "\xE2\x80\x99";  // U+2019, as in O’Brien
    const std::string all_four = "\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9B";
    struct Case {
        std::string name;
        std::string program;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string powershell;
        std::string posix;
    };
    // For PowerShell, the program gets forward slashes and the & operator, and every single quote,
    // straight or typographic, is doubled inside the quoted text. For POSIX, backslashes stay and
    // a straight quote becomes '\''. Variables come in a fixed order, CONFIG before CLAUDE,
    // whatever order they were set in, and an empty value is left out.
    const std::vector<Case> cases = {
        {"plain", "C:\\Users\\dev\\AppData\\Local\\Quorvanel\\bin\\quorvanel.exe", {},
         "& 'C:/Users/dev/AppData/Local/Quorvanel/bin/quorvanel.exe'",
         "'C:\\Users\\dev\\AppData\\Local\\Quorvanel\\bin\\quorvanel.exe'"},
        {"apostrophe in a variable", "C:\\Users\\dev\\quorvanel.exe", {{"QUORVANEL_STATE", "C:\\it's\\cursors.json"}},
         "$env:QUORVANEL_STATE='C:\\it''s\\cursors.json'; & 'C:/Users/dev/quorvanel.exe'",
         "QUORVANEL_STATE='C:\\it'\\''s\\cursors.json' 'C:\\Users\\dev\\quorvanel.exe'"},
        {"typographic apostrophe in the program", "C:\\Users\\O" + right + "Brien\\quorvanel.exe", {},
         "& 'C:/Users/O" + right + right + "Brien/quorvanel.exe'", "'C:\\Users\\O" + right + "Brien\\quorvanel.exe'"},
        {"all four PowerShell quotes", "/home/" + all_four + "'/quorvanel", {},
         "& '/home/\xE2\x80\x98\xE2\x80\x98\xE2\x80\x99\xE2\x80\x99\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B''/"
         "quorvanel'",
         "'/home/" + all_four + "'\\''/quorvanel'"},
        {"variables in order, empty ones left out", "/opt/quorvanel",
         {{"QUORVANEL_CLAUDE", "c"}, {"QUORVANEL_STATE", ""}, {"QUORVANEL_CONFIG", "a b"}},
         "$env:QUORVANEL_CONFIG='a b'; $env:QUORVANEL_CLAUDE='c'; & '/opt/quorvanel'",
         "QUORVANEL_CONFIG='a b' QUORVANEL_CLAUDE='c' '/opt/quorvanel'"},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        env_remove(*fake, "QUORVANEL_STATE");
        env_remove(*fake, "QUORVANEL_CONFIG");
        fake->program_path = c.program;
        for (const auto& [name, value] : c.variables) env_set(*fake, name, value);
        EXPECT_EQ(claude_hook_command_for_shell(*fake, HookShell::PowerShell), c.powershell) << c.name;
        EXPECT_EQ(claude_hook_command_for_shell(*fake, HookShell::Posix), c.posix) << c.name;
        // claude_hook_command picks the PowerShell form on Windows and the POSIX form everywhere
        // else.
        EXPECT_EQ(claude_hook_command(*fake), kWindows ? c.powershell : c.posix) << c.name;
    }
}

TEST(HookCommand, PosixShellRunsTheCommandWithItsVariables_Posix) {
    if (kWindows) GTEST_SKIP() << "Claude Code runs Windows hooks with PowerShell, which is not here";
    // Runs the real command through /bin/sh. The program is a copy of the test helper, placed in a
    // folder whose name holds quotes, $(x) and a typographic apostrophe, and the state path holds
    // backquotes, $HOME and a backslash.
    FakeContext fake;
    fake->run_captured = system_run;
    const std::string folder = fake.root() + "/O'Brien \xE2\x80\x99$(x) \"q\"";
    std::filesystem::create_directories(fs_path(folder));
    const std::string program = folder + "/quorvanel";
    std::filesystem::copy_file(QV_TEST_HELPER, fs_path(program));
    const std::string state = fake.root() + "/it's `here` $HOME\\n/cursors.json";
    env_set(*fake, "QUORVANEL_STATE", state);
    fake->program_path = program;
    // The helper finds this scenario through QV_HELPER_SCENARIO. The expected output is the
    // variable's value followed by "ran", which proves the shell passed both texts through
    // literally.
    write_test_file(fake.root() + "/scenario.txt",
                    "case quorvanel hook claude-code stop\n  print-env QUORVANEL_STATE\n  stdout ran\n");

    // The marker and sub-command are appended the way claude_hook_entry appends them.
    const std::string command = claude_hook_command(*fake) + std::string(claude_hook_marker) + "stop";
    auto run = system_run({"/bin/sh", "-c", command}, std::string_view(),
                          {{"PATH", "/usr/bin:/bin"}, {"QV_HELPER_SCENARIO", fake.root() + "/scenario.txt"}},
                          fake.root(), std::chrono::seconds(20));
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0) << run->standard_error;
    EXPECT_EQ(run->standard_output, state + "\nran");
}

TEST(HookEntry, ShapeForEachShellAndTheDispatcherTable) {
    const ClaudeHookRow* stop = claude_hook_row_for_sub_command("stop");
    ASSERT_NE(stop, nullptr);
    // The PowerShell form adds "shell": "powershell" as its last member, and the POSIX form leaves
    // that member out.
    EXPECT_EQ(compact(claude_hook_entry("& 'C:/q.exe'", *stop, HookShell::PowerShell)),
              R"({"type": "command", "command": "& 'C:/q.exe' hook claude-code stop", "timeout": 10, "shell": "powershell"})");
    EXPECT_EQ(compact(claude_hook_entry("'/q'", *stop, HookShell::Posix)),
              R"({"type": "command", "command": "'/q' hook claude-code stop", "timeout": 10})");

    // The table is pinned in order as event/sub-command/timeout, and every row must be found again
    // by its own sub-command. "pre-tool" has no row and gives nullptr.
    std::vector<std::string> rows;
    for (const auto& row : claude_hook_table) {
        rows.push_back(std::string(row.event) + "/" + std::string(row.sub_command) + "/" +
                       std::to_string(row.timeout_seconds));
        EXPECT_EQ(claude_hook_row_for_sub_command(row.sub_command), &row);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"Stop/stop/10", "UserPromptSubmit/prompt/15", "PostToolUse/tool/3",
                                              "SessionStart/session-start/5"}));
    EXPECT_EQ(claude_hook_row_for_sub_command("pre-tool"), nullptr);
}

TEST(IsOwnHookCommand, MarkerAndName) {
    // An entry counts as the client's own only when its command is a string that holds the marker
    // preceded by the lowercase program name. Another program's command with the same marker, a
    // capitalised name, a different agent, a non-string or missing command, and a non-object entry
    // all do not count.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"command": "& 'C:/q/quorvanel.exe' hook claude-code stop"})", true},
        // The marker may end the command: a space is appended before the test.
        {R"({"command": "quorvanel hook claude-code"})", true},
        {R"({"command": "other-tool hook claude-code stop"})", false},
        {R"({"command": "Quorvanel hook claude-code stop"})", false},
        {R"({"command": "quorvanel hook codex stop"})", false},
        {R"({"command": ""})", false},
        {R"({"command": 1})", false},
        {R"({"type": "command"})", false},
        {R"(["quorvanel hook claude-code stop"])", false},
    };
    for (const auto& [text, own] : cases) {
        EXPECT_EQ(is_own_hook_command(parse(text), claude_hook_marker), own) << text;
    }
}

TEST(MergeClaudeHooks, TakesOutOnlyTheClientsEntries) {
    const std::string own = R"({"type": "command", "command": "quorvanel hook claude-code stop"})";
    const std::string user = R"({"type": "command", "command": "notify-send done"})";
    const std::string foreign = R"({"command": "x hook claude-code stop"})";
    struct Case {
        std::string name;
        std::string hooks;
        std::string expected;
    };
    // Merging removes the client's entries from every group. A group left empty by that is
    // dropped, and so is an event left with no groups. Everything else is kept in its original
    // order: user entries, matchers, empty or odd groups, and event values that are not arrays.
    // The only exception is a group whose hooks is a non-empty value that is not an array.
    const std::vector<Case> cases = {
        {"group of own entries dropped, event left out", R"({"Stop": [{"hooks": [)" + own + "]}]}", "{}"},
        {"mixed group keeps the user's entry and its matcher",
         R"({"Stop": [{"matcher": "*", "hooks": [)" + own + ", " + user + "]}]}",
         R"({"Stop": [{"matcher": "*", "hooks": [)" + user + "]}]}"},
        {"groups without entries of their own stay",
         R"({"Stop": [{"hooks": []}, {}, {"hooks": null}, {"matcher": "x"}, 7, "text"]})",
         R"({"Stop": [{"hooks": []}, {}, {"hooks": null}, {"matcher": "x"}, 7, "text"]})"},
        {"another program's hook with the marker stays", R"({"Stop": [{"hooks": [)" + foreign + "]}]}",
         R"({"Stop": [{"hooks": [)" + foreign + "]}]}"},
        {"values that are not arrays stay, order kept",
         R"({"Stop": "custom", "PostToolUse": [{"hooks": [)" + own + R"(]}], "Notification": {"a": 1}})",
         R"({"Stop": "custom", "Notification": {"a": 1}})"},
        {"a non-empty non-array hooks value of a group drops it", R"({"Stop": [{"hooks": "x"}]})", "{}"},
    };
    for (const auto& c : cases) {
        // Both sides are compacted, so only content and member order are compared, not layout.
        EXPECT_EQ(compact(JsonValue(merge_claude_hooks(parse_object(c.hooks)))), compact(parse(c.expected))) << c.name;
    }
}

TEST(ParseSettingsObject, MissingEmptyAndBrokenFiles) {
    struct Case {
        std::optional<std::string> bytes;
        std::string result;  // compact JSON or the error message
    };
    // A missing file and an empty file both read as an empty object. Whitespace alone, a trailing
    // comma and invalid UTF-8 get the "not JSON" message. Valid JSON that is not an object gets
    // its own message. Both errors are client errors.
    const std::vector<Case> cases = {
        {std::nullopt, "{}"},
        {"", "{}"},
        {" \n", std::string(settings_not_json_text)},
        {"{\"a\": 1,}", std::string(settings_not_json_text)},
        {"{\"a\": \"\xFF\"}", std::string(settings_not_json_text)},
        {"[]", std::string(settings_not_object_text)},
        {"null", std::string(settings_not_object_text)},
        {"{\"b\": 1, \"a\": [true]}", R"({"b": 1, "a": [true]})"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_settings_object(c.bytes);
        if (parsed) {
            EXPECT_EQ(compact(JsonValue(*parsed)), c.result);
        } else {
            EXPECT_EQ(parsed.error().kind, CommandErrorKind::ClientError);
            EXPECT_EQ(parsed.error().message, c.result) << c.bytes.value_or("<none>");
        }
    }
}

// ---- Installation -----------------------------------------------------------------

TEST(InstallClaudeHooks, IntoAMissingFolderThenAgainWritesNothing) {
    HookSettings hooks;
    // The first install runs with no settings folder at all, so the folder and the file are both
    // created.
    auto first = install_claude_hooks(hooks.context(), hooks.command());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_FALSE(first->unchanged);
    EXPECT_EQ(first->reported_path, normalize_path(hooks.settings()));
    // The folder is created readable by its owner only.
    EXPECT_TRUE(testing::is_owner_only(hooks.folder()));

    // The expected text uses two-space indents. Each event holds one group with one entry, events
    // follow the table order, and on Windows each entry ends with a "shell" member.
    const std::string shell = kWindows ? ",\n            \"shell\": \"powershell\"" : "";
    std::string expected = "{\n  \"hooks\": {";
    const char* separator = "\n";
    for (const auto& row : claude_hook_table) {
        expected += separator;
        separator = ",\n";
        expected += "    \"" + std::string(row.event) + "\": [\n      {\n        \"hooks\": [\n          {\n" +
                    "            \"type\": \"command\",\n            \"command\": \"" + hooks.command() +
                    " hook claude-code " + std::string(row.sub_command) + "\",\n            \"timeout\": " +
                    std::to_string(row.timeout_seconds) + shell + "\n          }\n        ]\n      }\n    ]";
    }
    expected += "\n  }\n}\n";
    EXPECT_EQ(hooks.read(), expected);
    // Only the lock file sits beside settings.json, because no backup is made for a file that did
    // not exist before.
    EXPECT_EQ(folder_names(hooks.folder()), (std::vector<std::string>{".quorvanel-settings.lock", "settings.json"}));

    // The second install computes the same text, reports unchanged and makes no backup.
    auto second = install_claude_hooks(hooks.context(), hooks.command());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->unchanged);
    EXPECT_EQ(hooks.read(), expected);
    EXPECT_TRUE(backups_in(hooks.folder()).empty());

    auto inspection = inspect_claude_hooks(hooks.context());
    ASSERT_TRUE(inspection.has_value());
    // Inspection lists the installed events in table order.
    EXPECT_EQ(*inspection, (ClaudeHookInspection{"Stop", "UserPromptSubmit", "PostToolUse", "SessionStart"}));
}

TEST(InstallClaudeHooks, MovesOwnEntriesLastKeepsTheUsersAndBacksUp) {
    HookSettings hooks;
    const std::string user = R"({"type": "command", "command": "notify-send done"})";
    const std::string old_own = R"({"type": "command", "command": "quorvanel-old hook claude-code stop"})";
    // The user's settings hold an old entry of the client in two events, mixed in with the user's
    // own entries and a matcher, plus unrelated members and a non-ASCII value.
    const std::string original = R"({"model": "opus", "hooks": {"Stop": [{"hooks": [)" + old_own + "]}, {\"hooks\": [" +
                                 user + R"(]}], "UserPromptSubmit": [{"matcher": "m", "hooks": [)" + old_own + ", " +
                                 user + R"(]}], "Notification": [{"hooks": [)" + user +
                                 R"(]}]}, "env": {"A": "é"}})";
    hooks.write(original);

    // The old entries are removed while the user's are kept. A fresh group with the client's entry
    // is appended at the end of each event, missing events are added after the user's own events,
    // and the replaced file is copied to a backup whose path is reported.
    auto result = install_claude_hooks(hooks.context(), hooks.command());
    ASSERT_TRUE(result.has_value()) << result.error().message;
    const auto backups = backups_in(hooks.folder());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(result->reported_path, normalize_path(hooks.folder() + "/" + backups[0]));
    EXPECT_EQ(read_test_file(hooks.folder() + "/" + backups[0]), original);
    // settings.json.quorvanel-backup-YYYYMMDD-HHMMSS-<32 hex>.tmp
    EXPECT_EQ(backups[0].size(), std::string("settings.json.quorvanel-backup-").size() + 15 + 1 + 32 + 4);

    // Each expected line shows a user group followed by the client's new group. An old group that
    // held only the client's entry has gone, and the mixed group has kept its matcher.
    const std::string expected = R"({"model": "opus", "hooks": {"Stop": [{"hooks": [)" + user + "]}, {\"hooks\": [" +
                                 hooks.own("stop") + R"(]}], "UserPromptSubmit": [{"matcher": "m", "hooks": [)" +
                                 user + "]}, {\"hooks\": [" + hooks.own("prompt") + R"(]}], "Notification": [{"hooks": [)" +
                                 user + R"(]}], "PostToolUse": [{"hooks": [)" + hooks.own("tool") +
                                 R"(]}], "SessionStart": [{"hooks": [)" + hooks.own("session-start") +
                                 R"(]}]}, "env": {"A": "é"}})";
    EXPECT_EQ(compact(parse(hooks.read())), compact(parse(expected)));
    // Non-ASCII characters are written as themselves.
    EXPECT_NE(hooks.read().find("\"A\": \"é\""), std::string::npos);

    // Removing again leaves exactly the user's settings.
    auto removed = remove_claude_hooks(hooks.context());
    // Removal empties and drops the client's groups. PostToolUse and SessionStart, which held only
    // the client's entries, disappear, and the user's settings are left exactly as they were.
    ASSERT_TRUE(removed.has_value());
    EXPECT_FALSE(removed->unchanged);
    EXPECT_EQ(compact(parse(hooks.read())),
              compact(parse(R"({"model": "opus", "hooks": {"Stop": [{"hooks": [)" + user +
                            R"(]}], "UserPromptSubmit": [{"matcher": "m", "hooks": [)" + user +
                            R"(]}], "Notification": [{"hooks": [)" + user + R"(]}]}, "env": {"A": "é"}})")));
}

TEST(InstallClaudeHooks, HooksValuesItWillAndWillNotEdit) {
    struct Case {
        std::string name;
        std::string settings;
        std::optional<std::string> error;
        std::vector<std::string> installed;
    };
    // Only a missing, null or empty-array hooks value is taken as "no hooks". Any other non-object
    // value is refused with this message.
    const std::string not_object = "\"hooks\" in ~/.claude/settings.json is not a JSON object; Quorvanel won't edit it.";
    const std::vector<std::string> all = {"Stop", "UserPromptSubmit", "PostToolUse", "SessionStart"};
    // "Stop is a string" shows that an event whose value is not an array is left alone, and the
    // client installs only the other events.
    const std::vector<Case> cases = {
        {"empty file", "", std::nullopt, all},
        {"null hooks", R"({"hooks": null})", std::nullopt, all},
        {"empty array", R"({"hooks": []})", std::nullopt, all},
        {"array with a number", R"({"hooks": [1]})", not_object, {}},
        {"string hooks", R"({"hooks": "x"})", not_object, {}},
        {"Stop is a string", R"({"hooks": {"Stop": "mine"}})", std::nullopt,
         {"UserPromptSubmit", "PostToolUse", "SessionStart"}},
        {"whitespace only", "  ", std::string(settings_not_json_text), {}},
        {"an array", "[]", std::string(settings_not_object_text), {}},
    };
    for (const auto& c : cases) {
        HookSettings hooks;
        hooks.write(c.settings);
        auto result = install_claude_hooks(hooks.context(), hooks.command());
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().kind, CommandErrorKind::ClientError);
            EXPECT_EQ(result.error().message, *c.error) << c.name;
            // After a refusal the file keeps its bytes, and no backup or temporary file remains.
            EXPECT_EQ(hooks.read(), c.settings) << c.name;
            EXPECT_EQ(folder_names(hooks.folder()),
                      (std::vector<std::string>{".quorvanel-settings.lock", "settings.json"}))
                << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        auto inspection = inspect_claude_hooks(hooks.context());
        ASSERT_TRUE(inspection.has_value());
        EXPECT_EQ(*inspection, c.installed) << c.name;
    }
}

TEST(InstallClaudeHooks, ReadOnlySettingsAreRefusedAndLeftAlone) {
    HookSettings hooks;
    hooks.write(R"({"model": "opus"})");
    // Removing owner write makes the replace fail.
    std::filesystem::permissions(fs_path(hooks.settings()), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    auto result = install_claude_hooks(hooks.context(), hooks.command());
    // Write permission is restored before any ASSERT, so an early return cannot leave a read-only
    // file behind for cleanup.
    std::filesystem::permissions(fs_path(hooks.settings()), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, settings_update_failed_text);
    EXPECT_EQ(hooks.read(), R"({"model": "opus"})");
    EXPECT_EQ(folder_names(hooks.folder()), (std::vector<std::string>{".quorvanel-settings.lock", "settings.json"}));
}

TEST(InstallClaudeHooks, BusySettingsLockIsRefused) {
    HookSettings hooks;
    hooks.write("{}");
    auto dir = open_private_dir(hooks.folder(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir.has_value());
    // Holds the same settings lock with zero wait, so the install's own wait for the lock runs
    // out.
    auto held = lock_file_in_dir(*dir, settings_lock_name, std::chrono::nanoseconds(0));
    ASSERT_TRUE(held.has_value()) << held.error().message;
    // Waiting out the 5 s of the lock is the cost of this case.
    auto result = install_claude_hooks(hooks.context(), hooks.command());
    // A held lock gives the same message as a failed write, and the file stays untouched.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, settings_update_failed_text);
    EXPECT_EQ(hooks.read(), "{}");
}

// Another program writes the settings between the read and the write.
TEST(WriteSettingsWithBackup, ChangeBetweenReadAndWriteIsDetected) {
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no file when read
        std::optional<std::string> racer;   // none: the racer deletes it
    };
    const std::vector<Case> cases = {
        {"rewritten", "{\"a\": 1}", "{\"a\": 2}"},
        {"appeared", std::nullopt, "{}"},
        {"disappeared", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::TempDir temp;
        const std::string file = temp.file("settings.json");
        if (c.before) write_test_file(file, *c.before);
        auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
        ASSERT_TRUE(dir.has_value());
        // This snapshot is what the write compares with the file on disk. A rewrite, a new file or
        // a deleted file each count as a change.
        auto earlier = read_existing_file_safely(*dir, "settings.json");
        ASSERT_TRUE(earlier.has_value());
        if (c.racer) {
            write_test_file(file, *c.racer);
        } else {
            std::filesystem::remove(fs_path(file));
        }
        // The bytes being written do not matter here: the write is refused before anything is
        // placed.
        auto written = write_settings_with_backup(*dir, "settings.json", *earlier, "{\"ours\": true}\n");
        ASSERT_FALSE(written.has_value()) << c.name;
        EXPECT_EQ(written.error(), settings_changed_text) << c.name;
        // Nothing is left behind, neither a backup nor a temporary file. Only the racer's file
        // remains, if it wrote one.
        EXPECT_EQ(folder_names(temp.path()),
                  c.racer ? std::vector<std::string>{"settings.json"} : std::vector<std::string>{})
            << c.name;
        if (c.racer) {
            EXPECT_EQ(read_test_file(file), *c.racer) << c.name;
        }
    }
}

TEST(WriteSettingsWithBackup, NewAndReplacedFiles) {
    testing::TempDir temp;
    auto dir = open_private_dir(temp.path(), DirCreation::OpenExisting, DirRule::Plain);
    ASSERT_TRUE(dir.has_value());
    auto written = write_settings_with_backup(*dir, "settings.json", std::nullopt, "{}\n");
    ASSERT_TRUE(written.has_value()) << written.error();
    // With no earlier file, settings.json is created and no backup name is returned.
    EXPECT_EQ(*written, std::nullopt);
    EXPECT_EQ(read_test_file(temp.file("settings.json")), "{}\n");

    auto earlier = read_existing_file_safely(*dir, "settings.json");
    ASSERT_TRUE(earlier.has_value() && earlier->has_value());
    // With an earlier file, its bytes go to a backup whose name is returned, leaving exactly two
    // files in the folder.
    auto replaced = write_settings_with_backup(*dir, "settings.json", *earlier, "{\"a\": 1}\n");
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    ASSERT_TRUE(replaced->has_value());
    EXPECT_TRUE(replaced->value().starts_with("settings.json.quorvanel-backup-"));
    EXPECT_EQ(read_test_file(temp.file(**replaced)), "{}\n");
    EXPECT_EQ(read_test_file(temp.file("settings.json")), "{\"a\": 1}\n");
    EXPECT_EQ(folder_names(temp.path()).size(), 2u);
}

TEST(InstallClaudeHooks, WriterRacingTheInstallIsDetected) {
    HookSettings hooks;
    hooks.write(R"({"model": "opus"})");
    int reads = 0;
    const std::string settings = hooks.settings();
    // The install's second read is the check just before the replace.
    set_snapshot_read_hook_for_testing([&reads, settings] {
        if (++reads == 2) write_test_file(settings, R"({"model": "sonnet"})");
    });
    auto result = install_claude_hooks(hooks.context(), hooks.command());
    // The hook is global, so it is cleared right after the call and later tests do not run it.
    set_snapshot_read_hook_for_testing(nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, settings_update_failed_text);
    // Exactly two reads show that the change is found at the check before the replace, and nothing
    // is read after that.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(hooks.read(), R"({"model": "sonnet"})");
    EXPECT_EQ(folder_names(hooks.folder()), (std::vector<std::string>{".quorvanel-settings.lock", "settings.json"}));
}

// ---- Inspection --------------------------------------------------------------------

TEST(InspectClaudeHooks, CountsOnlyTheClientsEntries) {
    struct Case {
        std::string name;
        std::optional<std::string> settings;  // none: no folder at all
        ClaudeHookInspection installed;
    };
    const std::string own_stop = R"({"command": "& 'C:/q/quorvanel.exe' hook claude-code stop"})";
    const std::string own_tool = R"({"command": "'/q/quorvanel' hook claude-code tool"})";
    // Only the client's own entries count, and events are reported in table order whatever the
    // file's order. Non-object groups are skipped. A hooks value that is not an object, or groups
    // whose hooks is not an array, count nothing.
    const std::vector<Case> cases = {
        {"no Claude Code folder", std::nullopt, {}},
        {"only Stop, beside a user entry",
         R"({"hooks": {"Stop": [{"hooks": [{"command": "say hi"}, )" + own_stop + "]}]}}", {"Stop"}},
        {"table order, whatever the file's order",
         R"({"hooks": {"PostToolUse": [{"hooks": [)" + own_tool + R"(]}], "Stop": [7, {"hooks": [)" + own_stop +
             "]}]}}",
         {"Stop", "PostToolUse"}},
        {"another program's marker", R"({"hooks": {"Stop": [{"hooks": [{"command": "x hook claude-code stop"}]}]}})",
         {}},
        {"hooks as an array", R"({"hooks": [{"Stop": []}]})", {}},
        {"groups without an array", R"({"hooks": {"Stop": [{"hooks": )" + own_stop + "}], \"Tool\": \"x\"}}", {}},
    };
    for (const auto& c : cases) {
        HookSettings hooks;
        if (c.settings) hooks.write(*c.settings);
        auto inspection = inspect_claude_hooks(hooks.context());
        ASSERT_TRUE(inspection.has_value()) << c.name;
        EXPECT_EQ(*inspection, c.installed) << c.name;
    }

    // A file that does not parse is an error, not an empty inspection.
    HookSettings broken;
    broken.write("{");
    auto failed = inspect_claude_hooks(broken.context());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, settings_not_json_text);
}

TEST(ClaudeHooksDisabled, LastBooleanOfUserProjectAndLocalWins) {
    struct Case {
        std::optional<std::string> user;
        std::optional<std::string> project;
        std::optional<std::string> local;
        bool disabled;
    };
    // User, project and local settings are read in that order, and the last disableAllHooks value
    // that is a JSON boolean wins. Strings, numbers, null and missing files are passed over, and
    // when no boolean is found the answer is false.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"true", std::nullopt, std::nullopt, true},
        {"true", std::nullopt, "false", false},
        {"false", "true", std::nullopt, true},
        {"true", "false", std::nullopt, false},
        {std::nullopt, "true", "\"false\"", true},
        {"1", "\"yes\"", "null", false},
    };
    for (const auto& c : cases) {
        HookSettings hooks;
        const std::string project = hooks.fake().root() + "/repo";
        std::filesystem::create_directories(fs_path(project + "/.claude"));
        // Project files get another member besides the flag, so the flag is read from inside a
        // real settings object.
        auto put = [](const std::string& path, const std::optional<std::string>& value) {
            if (value) write_test_file(path, "{\"model\": \"x\", \"disableAllHooks\": " + *value + "}");
        };
        if (c.user) hooks.write("{\"disableAllHooks\": " + *c.user + "}");
        put(project + "/.claude/settings.json", c.project);
        put(project + "/.claude/settings.local.json", c.local);
        auto disabled = claude_hooks_disabled(hooks.context(), project);
        ASSERT_TRUE(disabled.has_value()) << disabled.error().message;
        EXPECT_EQ(*disabled, c.disabled) << c.user.value_or("-") << " " << c.project.value_or("-") << " "
                                         << c.local.value_or("-");
    }

    // A broken project file fails the question, readable user settings or not.
    HookSettings hooks;
    hooks.write("{\"disableAllHooks\": true}");
    const std::string project = hooks.fake().root() + "/repo";
    std::filesystem::create_directories(fs_path(project + "/.claude"));
    write_test_file(project + "/.claude/settings.json", "{not json");
    // The user file alone would answer true, yet the broken project file makes the whole question
    // fail.
    auto failed = claude_hooks_disabled(hooks.context(), project);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, settings_not_json_text);
}

}  // namespace
}  // namespace quorvanel
