/*
 * Tests the setup window's logic with no real window. FakeHost stands for SetupWindowHost: it
 * keeps control texts and enabled flags in maps, records each system call with a scripted answer,
 * and keeps thread bodies instead of running them. Window builds a SetupWindowState over that host
 * and a FakeContext, and swaps the check and install workers for lambdas that record their
 * arguments and send a message script. A test starts a worker, gives commands through
 * handle_setup_command, then runs the kept body and drains, so the order of commands and messages
 * is under its control. The remaining tests call the pure functions directly: argument choice,
 * scaling, the control table, folder rules and text builders.
 */
#include "setup/window_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "service/origins.hpp"
#include "support/context_copy.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::TempDir;
using Message = SetupWorkerMessage;

// Builds the path from UTF-8 bytes, so non-ASCII characters in temporary folders survive on
// Windows.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(fs_path(path)); }

// The window as the state sees it: control texts and enabled flags kept per
// control, and every system service recorded with a scripted answer. Thread
// bodies are kept, not run, so that a test decides when a worker runs.
class FakeHost : public SetupWindowHost {
public:
    // Read through operator[], so a control never written reads as empty text.
    std::map<SetupControl, std::string> texts;
    // A control never set reads as false, which expect_controls treats as disabled.
    std::map<SetupControl, bool> enabled;
    // Counts destroy_window calls; tests expect 0 or 1.
    int destroyed = 0;
    // Bodies are only stored. Nothing runs until a test calls one, so it decides when a worker
    // sends its messages.
    std::vector<std::function<void()>> threads;
    // Whether start_thread succeeds; with real_threads the default host's
    // threads run the bodies.
    bool threads_start = true;
    bool real_threads = false;
    // Returned by choose_folder. nullopt plays a dialog closed without a choice.
    std::optional<std::string> folder_choice;
    // Every initial folder passed to choose_folder, in call order. It stays empty when browse is
    // ignored.
    std::vector<std::optional<std::string>> browse_initials;
    bool clipboard_works = true;
    std::vector<std::string> clipboard;
    // Answer of start_installed_copy; false plays a copy that did not open.
    bool copy_starts = true;
    struct Start {
        std::string program;
        std::optional<std::string> folder;
    };
    std::vector<Start> copies;

    std::string control_text(SetupControl control) override { return texts[control]; }
    void set_control_text(SetupControl control, std::string_view text) override { texts[control] = text; }
    void set_control_enabled(SetupControl control, bool on) override { enabled[control] = on; }
    void destroy_window() override { ++destroyed; }
    // Three cases, in order: with real_threads the base host's thread runs the body; with
    // threads_start false the start fails; otherwise the body is kept.
    bool start_thread(std::function<void()> body) override {
        if (real_threads) return SetupWindowHost::start_thread(std::move(body));
        if (!threads_start) return false;
        threads.push_back(std::move(body));
        return true;
    }
    std::optional<std::string> choose_folder(const std::optional<std::string>& initial) override {
        browse_initials.push_back(initial);
        return folder_choice;
    }
    bool copy_to_clipboard(std::string_view text) override {
        clipboard.emplace_back(text);
        return clipboard_works;
    }
    bool start_installed_copy(std::string_view program, const std::optional<std::string>& folder) override {
        copies.push_back({std::string(program), folder});
        return copy_starts;
    }

    std::string panel() { return texts[SetupControl::TextPanel]; }

    // The busy look (Cancel on, everything else off) or the idle one.
    void expect_controls(bool busy) {
        EXPECT_EQ(enabled[SetupControl::CancelButton], busy);
        EXPECT_EQ(enabled[SetupControl::FolderBox], !busy);
        for (SetupControl button : setup_action_buttons) EXPECT_EQ(enabled[button], !busy);
    }
};

// Arguments one check worker call received, so tests can compare the folder, the action and the
// cancel flag.
struct CheckCall {
    std::string folder;
    CancelFlag flag;
    SetupAction action;
};

// A window state over the fake host and a fake context. The workers send the
// scripted messages when the test runs the kept thread body.
struct Window {
    FakeContext fake;
    FakeHost host;
    SetupWindowState state;
    std::vector<CheckCall> checks;
    std::vector<CancelFlag> installs;
    std::vector<Message> script;

    // installed chooses the installed copy's layout (true) or the Downloads copy's (false).
    explicit Window(bool installed = true)
        : state(make_setup_window_state(host, [this] { return testing::copy_of_context(*fake); }, installed)) {
        // Replaces the worker made by make_setup_window_state. It records the call, then sends
        // every script message in order through the worker's sender.
        state.workers.check = [this](const std::string& folder, const CancelFlag& flag, SetupAction action,
                                     const SetupSender& sender) {
            checks.push_back({folder, flag, action});
            for (const Message& message : script) send_setup_message(sender, message);
        };
        state.workers.install = [this](const CancelFlag& flag, const SetupSender& sender) {
            installs.push_back(flag);
            for (const Message& message : script) send_setup_message(sender, message);
        };
        // Puts the controls in the idle look, so expect_controls(false) holds before anything
        // starts.
        show_setup_idle_controls(state);
    }

    void set_folder(const std::string& text) { host.texts[SetupControl::FolderBox] = text; }

    // Install for me, or Check again.
    void start(bool install) {
        if (install) {
            start_install_worker(state);
        } else {
            start_check_worker(state, SetupAction::Check);
        }
    }

    // Runs the worker started last with the script, then drains. The body
    // (with the worker's sending end) is kept, as a thread that has not yet
    // ended keeps it.
    void finish_worker() {
        ASSERT_FALSE(host.threads.empty());
        ran.push_back(std::move(host.threads.back()));
        host.threads.pop_back();
        ran.back()();
        drain_setup_messages(state);
    }
    // The worker threads end: their sending ends go.
    void end_workers() { ran.clear(); }

    std::vector<std::function<void()>> ran;
};

Message progress(std::string text) { return {Message::Progress{std::move(text)}}; }
// The worker's device prompt, with a fixed address and code; expires_in is in seconds.
Message prompt(std::int64_t expires_in) { return {Message::DevicePrompt{"https://q.example/device", "ABCD-EFGH", expires_in}}; }
Message check_report(SetupReport rows) { return {Message::CheckFinished{std::move(rows)}}; }
Message check_step(SetupStep step) { return {Message::CheckFinished{step}}; }
Message install_done(InstallOutcome outcome) { return {Message::InstallFinished{std::move(outcome)}}; }

// Two rows with different states, used to check the report text and the diagnostics lines.
const SetupReport kRows = {
    {"Sign-in", "Your device is signed in.", SetupStepState::Ready},
    {"MCP", "Open /mcp in Claude Code.", SetupStepState::Blocked},
};

// ---- The program's two faces -----------------------------------------------

TEST(SetupProgramPath, OnlyNoArgumentsOrExactlySetupOpenTheWindow) {
    const struct {
        std::vector<std::string> arguments;
        ProgramPath path;
    } cases[] = {
        {{}, ProgramPath::SetupWindow},
        {{"--setup"}, ProgramPath::SetupWindow},
        {{"--SETUP"}, ProgramPath::CommandLine},
        {{"--setup "}, ProgramPath::CommandLine},
        {{" --setup"}, ProgramPath::CommandLine},
        {{"--setup", "x"}, ProgramPath::CommandLine},
        {{"x", "--setup"}, ProgramPath::CommandLine},
        {{""}, ProgramPath::CommandLine},
        {{"status"}, ProgramPath::CommandLine},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets around each argument make spaces and empty strings visible in a failure.
        for (const auto& a : c.arguments) shown += "[" + a + "]";
        EXPECT_EQ(choose_program_path(c.arguments), c.path) << shown;
    }
}

TEST(SetupProgramPath, OnlyNativeX64IsSupported) {
    EXPECT_TRUE(is_supported_native_architecture(9));
    // Only the one value above is accepted. Zero, neighbouring codes and 0xFFFF are all refused.
    for (std::uint16_t other : {0, 5, 6, 12, 0xFFFF}) EXPECT_FALSE(is_supported_native_architecture(other)) << other;
}

// ---- Layout and scaling -------------------------------------------------------

TEST(SetupScaling, RoundsHalvesAwayFromZeroAndClamps) {
    // Rounding is half away from zero: 26 × 1.25 = 32.5 gives 33, -32.5 gives -33, 10 × 0.25 = 2.5
    // gives 3. Results clamp to the int32 range, including for an infinite scale. A NaN, including
    // 0 × infinity, gives 0.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double length;
        double scale;
        int expected;
    } cases[] = {
        {26, 1.25, 33},  // 32.5
        {26, 1.0, 26},
        {-26, 1.25, -33},
        {10, 0.25, 3},  // 2.5
        {800, 1.5, 1200},
        {720, 1.5, 1080},
        {1e12, 1.0, std::numeric_limits<std::int32_t>::max()},
        {-1e12, 1.0, std::numeric_limits<std::int32_t>::min()},
        {1, inf, std::numeric_limits<std::int32_t>::max()},
        {nan, 1.0, 0},
        {1, nan, 0},
        {0, inf, 0},  // 0 × ∞ is not a number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scale_setup_length(c.length, c.scale), c.expected) << c.length << " x " << c.scale;
    }
    EXPECT_DOUBLE_EQ(setup_display_scale(144), 1.5);
    EXPECT_DOUBLE_EQ(setup_display_scale(120), 1.25);
}

TEST(SetupLayout, ControlTableInCreationOrder) {
    // The table lists controls in creation order. Entries with id 0 are the unnamed static labels;
    // the other ids are the command ids that handle_setup_command and setup_enter_command use.
    const auto table = setup_control_table(false, "C:/work/app");
    ASSERT_EQ(table.size(), 15u);
    std::vector<int> ids;
    for (const auto& control : table) ids.push_back(control.id);
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 0, 0, 101, 0, 110, 103, 104, 105, 102, 106, 107, 108, 109}));

    EXPECT_EQ(table[0].class_name, "STATIC");
    EXPECT_EQ(table[0].text, "Set up Quorvanel for Claude Desktop Code");
    EXPECT_FALSE(table[0].role.has_value());
    // The folder box is created holding the initial folder it was given.
    EXPECT_EQ(table[3].class_name, "EDIT");
    EXPECT_EQ(table[3].role, SetupControl::FolderBox);
    EXPECT_EQ(table[3].text, "C:/work/app");
    EXPECT_EQ(table[3].extra_style, 0x810080u);
    EXPECT_EQ(table[5].role, SetupControl::TextPanel);
    EXPECT_EQ(table[5].extra_style, 0xA10844u);
    // The help text and the first button's label depend on the installed flag (see the installed
    // table below).
    EXPECT_EQ(table[5].text, setup_help_text_not_installed);
    EXPECT_EQ(table[6].text, "Install for me");
    EXPECT_EQ(table[14].role, SetupControl::CancelButton);
    EXPECT_EQ(table[14].text, "Cancel operation");

    // Every button is a tab stop with its own role; the action buttons of the
    // state are exactly the buttons other than Cancel.
    std::vector<SetupControl> buttons;
    // Compared as sorted sets, so the order of setup_action_buttons does not matter, only that
    // every non-Cancel button is in it.
    for (const auto& control : table) {
        if (control.class_name != "BUTTON") continue;
        EXPECT_EQ(control.extra_style, 0x10000u) << control.text;
        ASSERT_TRUE(control.role.has_value()) << control.text;
        if (*control.role != SetupControl::CancelButton) buttons.push_back(*control.role);
    }
    std::vector<SetupControl> expected(setup_action_buttons.begin(), setup_action_buttons.end());
    std::sort(buttons.begin(), buttons.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buttons, expected);

    const auto installed = setup_control_table(true, "");
    EXPECT_EQ(installed[5].text, setup_help_text_installed);
    EXPECT_EQ(installed[6].text, "Repair Start shortcut");
    EXPECT_EQ(installed[3].text, "");
}

TEST(SetupLayout, At144DpiTheWindowAndFolderBoxGrowByHalf) {
    // At 144 dpi the scale is 1.5: the window reaches 1200 by 1080 and each folder-box value grows
    // by half. The last line checks the same half-up rounding at 120 dpi.
    const double scale = setup_display_scale(144);
    EXPECT_EQ(scale_setup_length(setup_window_width, scale), 1200);
    EXPECT_EQ(scale_setup_length(setup_window_height, scale), 1080);
    const auto folder_box = setup_control_table(false, "")[3];
    EXPECT_EQ(scale_setup_length(folder_box.x, scale), 30);
    EXPECT_EQ(scale_setup_length(folder_box.y, scale), 150);
    EXPECT_EQ(scale_setup_length(folder_box.width, scale), 930);
    EXPECT_EQ(scale_setup_length(folder_box.height, scale), 42);
    EXPECT_EQ(scale_setup_length(setup_control_table(false, "")[0].height, setup_display_scale(120)), 33);
}

TEST(SetupLayout, EnterPressesTheFocusedButtonElseChecks) {
    const struct {
        int focused;
        int command;
    } cases[] = {{101, 101}, {103, 103}, {109, 109}, {110, 110}, {0, 102}, {100, 102}, {111, 102}, {-1, 102}};
    for (const auto& c : cases) EXPECT_EQ(setup_enter_command(c.focused), c.command) << c.focused;
}

TEST(SetupLayout, TitleAndPages) {
    EXPECT_EQ(setup_window_title(), "Quorvanel " + std::string(client_version) + " - Windows setup");
    EXPECT_EQ(setup_app_page_url(), std::string(public_app_origin()));
    EXPECT_EQ(setup_installation_help_url(), std::string(public_www_origin()) + "/install/windows");
}

// ---- Folders ------------------------------------------------------------------

TEST(SetupFolders, NetworkAndWslPaths) {
    const struct {
        const char* path;
        bool refused;
    } cases[] = {
        {"\\\\server\\share", true},
        {"//server/share", true},
        {"\\\\wsl$\\Ubuntu\\home", true},
        {"\\\\wsl.localhost\\Ubuntu\\home", true},
        {"\\\\.\\pipe\\x", true},
        {"\\\\?\\UNC\\server\\share", true},
        {"\\\\?\\unc\\server\\share", true},
        {"//?/UnC/", true},
        {"\\\\?\\UNC", false},
        {"\\\\?\\c:\\work", false},
        {"\\\\?\\", false},
        {"\\\\", true},
        {"\\\\x", true},
        // Every other text that begins with two slashes is a share or a
        // device, a volume named by its GUID included.
        {"\\\\.\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\x", true},
        {"//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", true},
        {"\\\\.\\C:\\work", true},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share", true},
        // "\??\" is the marker as Win32 passes it on.
        {"\\??\\UNC\\server\\share", true},
        {"\\??\\C:\\work", false},
        {"\\", false},
        {"/", false},
        {"", false},
        {"C:\\work", false},
        {"C:/work", false},
        {"/home/me/work", false},
        {"work\\\\server", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_network_or_wsl_path(c.path), c.refused) << c.path;
}

// Normalising trims ASCII and Unicode spaces (an em space and a no-break space here), strips one
// matched pair of quotes, then trims again inside them. A lone quote is kept as text. The browse
// start and the installed copy's working folder both return the normalised text only when it names
// an existing folder. A file, a missing path, blank text or a share give nullopt.
TEST(SetupFolders, NormalisingAndTheBrowseStart) {
    TempDir temp;
    const std::string dir = temp.file("my project");
    make_dirs(dir);
    testing::write_test_file(temp.file("file.txt"), "x");
    const struct {
        std::string text;
        std::string normalised;
        std::optional<std::string> browse;
    } cases[] = {
        {dir, dir, dir},
        {"  \"" + dir + "\"\t", dir, dir},
        {"\" " + dir + " \"", dir, dir},
        {"\xE2\x80\x83" + dir + "\xC2\xA0", dir, dir},  // em space, no-break space
        {"\"" + dir, "\"" + dir, std::nullopt},
        {"\"", "\"", std::nullopt},
        {"\"\"", "", std::nullopt},
        {"   ", "", std::nullopt},
        {"my project", "my project", std::nullopt},
        {temp.file("missing"), temp.file("missing"), std::nullopt},
        {temp.file("file.txt"), temp.file("file.txt"), std::nullopt},
        {"\\\\server\\share", "\\\\server\\share", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_setup_folder(c.text), c.normalised) << c.text;
        EXPECT_EQ(browse_initial_folder(c.text), c.browse) << c.text;
        EXPECT_EQ(installed_copy_working_folder(c.text), c.browse) << c.text;
    }
}

TEST(SetupFolders, ALinkToAFolderCountsWhereLinksCanBeMade) {
    TempDir temp;
    make_dirs(temp.file("target"));
    std::error_code error;
    std::filesystem::create_directory_symlink(fs_path(temp.file("target")), fs_path(temp.file("link")), error);
    // Skips where folder links cannot be created, for example on Windows without the needed
    // privilege.
    if (error) GTEST_SKIP() << "this system made no folder link: " << error.message();
    // A link counts as a folder while its target exists. After the target is removed, the same
    // link gives nullopt.
    EXPECT_EQ(browse_initial_folder(temp.file("link")), temp.file("link"));
    std::filesystem::remove_all(fs_path(temp.file("target")));
    EXPECT_EQ(browse_initial_folder(temp.file("link")), std::nullopt);
}

// A folder is kept when it, or any parent, holds .git, either a folder or a worktree's file. A
// folder outside any tree, an empty path or a WSL path gives "", which leaves the box blank.
TEST(SetupFolders, InitialFolderIsTheWorkingFolderInsideAGitTree) {
    TempDir temp;
    make_dirs(temp.file("repo/.git"));
    make_dirs(temp.file("repo/src/deep"));
    make_dirs(temp.file("worktree/sub"));
    testing::write_test_file(temp.file("worktree/.git"), "gitdir: elsewhere\n");
    make_dirs(temp.file("Downloads"));

    EXPECT_EQ(setup_initial_folder(temp.file("repo")), temp.file("repo"));
    EXPECT_EQ(setup_initial_folder(temp.file("repo/src/deep")), temp.file("repo/src/deep"));
    EXPECT_EQ(setup_initial_folder(temp.file("worktree/sub")), temp.file("worktree/sub"));
    EXPECT_EQ(setup_initial_folder(temp.file("Downloads")), "");
    EXPECT_EQ(setup_initial_folder(""), "");
    EXPECT_EQ(setup_initial_folder("\\\\wsl$\\Ubuntu\\home"), "");
}

// ---- Texts --------------------------------------------------------------------

TEST(SetupTexts, DevicePrompt) {
    // Lines are joined with CRLF for the text panel. Minutes are whole seconds divided by 60 with
    // truncation: 899 gives 14, 59 gives 0, -61 gives -1.
    EXPECT_EQ(setup_device_prompt_text("https://q.example/device", "ABCD-EFGH", 899),
              "Approve this device in your browser.\r\n\r\nIf the browser did not open, visit:\r\n"
              "https://q.example/device\r\n\r\nEnter: ABCD-EFGH\r\nExpires in 14 minutes.\r\n\r\nSign in to your "
              "Quorvanel account, select the intended workspace and approve.\r\nThe assistant does not need your "
              "password or device token.");
    const struct {
        std::int64_t seconds;
        const char* line;
    } cases[] = {{60, "Expires in 1 minutes."}, {59, "Expires in 0 minutes."}, {-61, "Expires in -1 minutes."}};
    for (const auto& c : cases) {
        EXPECT_NE(setup_device_prompt_text("u", "c", c.seconds).find(c.line), std::string::npos) << c.seconds;
    }
}

TEST(SetupTexts, ReportAndAnotherCopy) {
    // Each row is "title: state", then its detail, then a blank line. An empty report gives an
    // empty string.
    EXPECT_EQ(setup_report_text(kRows),
              "Sign-in: Ready\r\nYour device is signed in.\r\n\r\nMCP: Blocked\r\nOpen /mcp in Claude Code.\r\n");
    EXPECT_EQ(setup_report_text({}), "");
    EXPECT_EQ(setup_another_copy_text("C:/Users/me/AppData/Local/Quorvanel/bin/quorvanel.exe"),
              "Another Quorvanel copy is already installed at:\r\nC:/Users/me/AppData/Local/Quorvanel/bin/"
              "quorvanel.exe\r\n\r\nThe Start menu shortcut was restored. The installed copy was not replaced or "
              "updated. Open Quorvanel from Start to continue. Updates must use its signed updater.");
    EXPECT_EQ(setup_failure_text(SetupStep::Cancelled),
              "Cancelled. Completed steps are retained. Check again to continue.");
}

TEST(SetupTexts, Diagnostics) {
    Window w;
    // Diagnostics are the version, the platform and the last step, shown as None or Some(Step).
    // Then come one "title: state" line per report row, joined by CRLF with no final line break.
    const std::string head = "Quorvanel " + std::string(client_version) + "\r\nwindows-x86_64\r\nOperation: ";
    EXPECT_EQ(setup_diagnostics_text(w.state), head + "None\r\n");

    w.state.report_rows = kRows;
    EXPECT_EQ(setup_diagnostics_text(w.state), head + "None\r\nSign-in: Ready\r\nMCP: Blocked");
    w.state.report_rows.clear();
    w.state.last_step = SetupStep::SignIn;
    EXPECT_EQ(setup_diagnostics_text(w.state), head + "Some(SignIn)\r\n");
}

// ---- Starting workers ------------------------------------------------------------

TEST(SetupStartCheck, RefusalsAndStarts) {
    TempDir temp;
    const std::string project = temp.file("project");
    make_dirs(project);
    // setup_remote_folder_text is the one refusal for both shares and WSL paths.
    const std::string refused_remote(setup_remote_folder_text);
    const struct {
        const char* name;
        bool installed;
        SetupAction action;
        std::string folder_text;
        // The panel after the start; the checking text when it started.
        std::string panel;
        // What the folder box holds afterwards.
        std::string folder_after;
    } cases[] = {
        {"downloads copy checks", false, SetupAction::Check, project, std::string(setup_checking_text), project},
        {"downloads copy signs in", false, SetupAction::SignIn, " \"x\" ", std::string(setup_needs_install_text),
         " \"x\" "},
        {"downloads copy enables", false, SetupAction::EnableCapture, project, std::string(setup_needs_install_text),
         project},
        {"downloads copy connects", false, SetupAction::ConnectMcp, project, std::string(setup_needs_install_text),
         project},
        {"quoted folder written back", true, SetupAction::EnableCapture, "  \"" + project + "\" ",
         std::string(setup_checking_text), project},
        {"empty folder", true, SetupAction::Check, "  ", std::string(setup_empty_folder_text), ""},
        {"share", true, SetupAction::ConnectMcp, "\\\\server\\share", refused_remote, "\\\\server\\share"},
        {"wsl", true, SetupAction::Check, "\\\\wsl$\\Ubuntu\\home", refused_remote, "\\\\wsl$\\Ubuntu\\home"},
        {"missing", true, SetupAction::Check, temp.file("missing"), std::string(setup_missing_folder_text),
         temp.file("missing")},
        {"sign in with an empty folder", true, SetupAction::SignIn, " ", std::string(setup_checking_text), ""},
        {"sign in with a missing folder", true, SetupAction::SignIn, temp.file("missing"),
         std::string(setup_checking_text), temp.file("missing")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.installed);
        w.set_folder(c.folder_text);
        start_check_worker(w.state, c.action);
        EXPECT_EQ(w.host.panel(), c.panel);
        EXPECT_EQ(w.host.texts[SetupControl::FolderBox], c.folder_after);
        // A case counts as started exactly when its panel is the checking text.
        const bool started = c.panel == setup_checking_text;
        EXPECT_EQ(w.state.busy(), started);
        EXPECT_EQ(w.host.threads.size(), started ? 1u : 0u);
        w.host.expect_controls(started);
        if (started) {
            // Calls the kept body directly, without a drain, only to read the arguments. The flag
            // must be the state's current cancel_flag.
            w.host.threads.back()();
            ASSERT_EQ(w.checks.size(), 1u);
            EXPECT_EQ(w.checks[0].folder, c.folder_after);
            EXPECT_EQ(w.checks[0].action, c.action);
            EXPECT_TRUE(w.checks[0].flag.same_as(w.state.cancel_flag));
        }
    }
}

// While a check runs, a second check and an install are both ignored: one thread, same panel.
// After the drain ends it, the next worker gets a new cancel flag. The installed window shows the
// restoring-shortcut text, while the Downloads copy shows the installing text.
TEST(SetupStartCheck, EachWorkerGetsAFreshFlagAndNothingStartsWhileBusy) {
    TempDir temp;
    Window w;
    w.set_folder(temp.path());
    w.script = {check_step(SetupStep::Repository)};
    start_check_worker(w.state, SetupAction::Check);
    const CancelFlag first = w.state.cancel_flag;
    start_check_worker(w.state, SetupAction::Check);
    start_install_worker(w.state);
    EXPECT_EQ(w.host.threads.size(), 1u);
    EXPECT_EQ(w.host.panel(), setup_checking_text);

    w.finish_worker();
    EXPECT_FALSE(w.state.busy());
    start_install_worker(w.state);
    EXPECT_TRUE(w.state.busy());
    EXPECT_FALSE(w.state.cancel_flag.same_as(first));
    EXPECT_EQ(w.host.panel(), setup_restoring_shortcut_text);
    w.host.expect_controls(true);
    w.host.threads.back()();
    ASSERT_EQ(w.installs.size(), 1u);
    EXPECT_TRUE(w.installs[0].same_as(w.state.cancel_flag));

    Window downloads(false);
    start_install_worker(downloads.state);
    EXPECT_EQ(downloads.host.panel(), setup_installing_text);
}

// A thread that fails to start leaves no busy state. The window goes back to idle with the failure
// text and last step for its kind: Installation for install, Network for check.
TEST(SetupStartCheck, AWorkerThreadThatCannotStartEndsAtOnce) {
    TempDir temp;
    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "install" : "check");
        Window w;
        w.set_folder(temp.path());
        w.host.threads_start = false;
        w.start(install);
        EXPECT_FALSE(w.state.busy());
        w.host.expect_controls(false);
        const SetupStep step = install ? SetupStep::Installation : SetupStep::Network;
        EXPECT_EQ(w.host.panel(), setup_failure_text(step));
        EXPECT_EQ(w.state.last_step, step);
    }
}

// ---- Worker messages -------------------------------------------------------------

TEST(SetupDrain, ReactionTable) {
    const std::string installed_path = "C:/Users/me/AppData/Local/Quorvanel/bin/quorvanel.exe";
    const std::string cancelled_text(setup_install_cancelled_text);
    // The state starts with these rows and step Repository. The rows or last_step fields of a
    // case, when empty, mean these stay unchanged.
    const SetupReport earlier_rows = {{"Repository", "Listed.", SetupStepState::Ready}};
    const struct {
        const char* name;
        bool install;
        bool installed;
        // Commands given while the worker runs (109 cancel, 111 close).
        std::vector<int> commands;
        std::vector<Message> messages;
        bool copy_starts;
        std::string panel;
        bool busy;
        int destroyed;
        // The rows and step afterwards; none: the earlier ones stay.
        std::optional<SetupReport> rows;
        std::optional<std::optional<SetupStep>> last_step;
        int copies_started;
    } cases[] = {
        {"progress", false, true, {}, {progress("Signing in...")}, true, "Signing in...", true, 0, {}, {}, 0},
        {"progress in order", false, true, {}, {progress("one"), progress("two")}, true, "two", true, 0, {}, {}, 0},
        {"progress after cancel", false, true, {109}, {progress("x")}, true, std::string(setup_cancelling_text),
         true, 0, {}, {}, 0},
        {"device prompt", false, true, {}, {prompt(899)}, true,
         setup_device_prompt_text("https://q.example/device", "ABCD-EFGH", 899), true, 0, {}, {}, 0},
        {"device prompt after Esc", false, true, {2}, {prompt(899)}, true, std::string(setup_cancelling_text), true,
         0, {}, {}, 0},
        {"report", false, true, {}, {progress("x"), check_report(kRows)}, true, setup_report_text(kRows), false, 0,
         kRows, std::optional<SetupStep>(), 0},
        {"empty report", false, true, {}, {check_report({})}, true, "", false, 0, SetupReport{},
         std::optional<SetupStep>(), 0},
        {"step", false, true, {}, {check_step(SetupStep::Mcp)}, true,
         std::string(setup_failure_text(SetupStep::Mcp)), false, 0, SetupReport{},
         std::optional<SetupStep>(SetupStep::Mcp), 0},
        {"cancelled check", false, true, {109}, {prompt(60), progress("x"), check_step(SetupStep::Cancelled)}, true,
         "Cancelled. Completed steps are retained. Check again to continue.", false, 0, SetupReport{},
         std::optional<SetupStep>(SetupStep::Cancelled), 0},
        {"check closed while busy", false, true, {111}, {check_report(kRows)}, true, setup_report_text(kRows), false,
         1, kRows, std::optional<SetupStep>(), 0},
        {"install failed", true, false, {}, {install_done(InstallOutcome::failed("Could not install."))}, true,
         "Could not install.", false, 0, SetupReport{}, std::optional<SetupStep>(SetupStep::Installation), 0},
        {"install failed after close", true, false, {111}, {install_done(InstallOutcome::failed("Nope."))}, true,
         "Nope.", false, 1, SetupReport{}, std::optional<SetupStep>(SetupStep::Installation), 0},
        {"installed after close", true, false, {111}, {install_done(InstallOutcome::installed(installed_path))},
         true, cancelled_text, false, 1, {}, {}, 0},
        {"another copy after close", true, true, {111}, {install_done(InstallOutcome::another_copy("C:/x.exe"))},
         true, cancelled_text, false, 1, {}, {}, 0},
        {"installed after cancel", true, false, {109}, {install_done(InstallOutcome::installed(installed_path))},
         true, cancelled_text, false, 0, {}, {}, 0},
        {"another copy after Esc", true, false, {2}, {install_done(InstallOutcome::another_copy("C:/x.exe"))}, true,
         cancelled_text, false, 0, {}, {}, 0},
        {"another copy", true, false, {}, {install_done(InstallOutcome::another_copy("C:/x.exe"))}, true,
         setup_another_copy_text("C:/x.exe"), false, 0, {}, {}, 0},
        {"shortcut repaired", true, true, {}, {progress("x"), install_done(InstallOutcome::installed(installed_path))},
         true, std::string(setup_shortcut_restored_text), false, 0, {}, {}, 0},
        {"installed copy opened", true, false, {}, {install_done(InstallOutcome::installed(installed_path))}, true,
         std::string(setup_installing_text), false, 1, {}, {}, 1},
        {"installed copy not opened", true, false, {}, {install_done(InstallOutcome::installed(installed_path))},
         false, std::string(setup_installed_not_opened_text), false, 0, {}, {}, 1},
    };
    TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(c.installed);
        w.set_folder(temp.path());
        w.host.copy_starts = c.copy_starts;
        w.state.report_rows = earlier_rows;
        w.state.last_step = SetupStep::Repository;
        w.script = c.messages;
        w.start(c.install);
        for (int command : c.commands) handle_setup_command(w.state, command);
        // Any command given while busy sets the flag. Only 111 also marks a close.
        EXPECT_EQ(w.state.cancel_flag.is_set(), !c.commands.empty());
        EXPECT_EQ(w.state.close_requested, c.commands == std::vector<int>{111});
        w.finish_worker();

        EXPECT_EQ(w.host.panel(), c.panel);
        EXPECT_EQ(w.state.busy(), c.busy);
        w.host.expect_controls(c.busy);
        EXPECT_EQ(w.host.destroyed, c.destroyed);
        EXPECT_EQ(w.state.report_rows, c.rows.value_or(earlier_rows));
        EXPECT_EQ(w.state.last_step, c.last_step.value_or(std::optional<SetupStep>(SetupStep::Repository)));
        ASSERT_EQ(w.host.copies.size(), static_cast<std::size_t>(c.copies_started));
        if (c.copies_started > 0) {
            EXPECT_EQ(w.host.copies[0].program, installed_path);
            EXPECT_EQ(w.host.copies[0].folder, std::optional<std::string>(temp.path()));
        }
    }
}

// The folder is changed after the install starts: the copy's working folder is read from the box
// when the outcome arrives, normalised. Blank, missing and WSL folders give nullopt. The window is
// destroyed in every case.
TEST(SetupDrain, TheInstalledCopyOpensInAUsableFolderOnly) {
    TempDir temp;
    const struct {
        std::string folder_text;
        std::optional<std::string> folder;
    } cases[] = {
        {" \"" + temp.path() + "\" ", temp.path()},
        {"", std::nullopt},
        {temp.file("missing"), std::nullopt},
        {"\\\\wsl.localhost\\Ubuntu\\home", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder_text);
        Window w(false);
        w.script = {install_done(InstallOutcome::installed("C:/bin/quorvanel.exe"))};
        start_install_worker(w.state);
        w.set_folder(c.folder_text);
        w.finish_worker();
        ASSERT_EQ(w.host.copies.size(), 1u);
        EXPECT_EQ(w.host.copies[0].folder, c.folder);
        EXPECT_EQ(w.host.destroyed, 1);
    }
}

// Draining with nothing queued keeps the worker busy. A body that ends without a finished message
// still leaves the state busy while its sender lives. Once the senders are dropped, the drain
// treats the worker as failed. Because close was requested, the drain destroys the window once,
// and a later idle drain does nothing.
TEST(SetupDrain, NothingReadyKeepsBusyAndAVanishedWorkerEnds) {
    TempDir temp;
    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "install" : "check");
        Window w;
        w.set_folder(temp.path());
        w.script = {progress("working")};
        w.start(install);
        drain_setup_messages(w.state);
        EXPECT_TRUE(w.state.busy());
        drain_setup_messages(w.state);
        EXPECT_TRUE(w.state.busy());

        // The body sends its progress and ends without a finished message,
        // while close is pending: the window must not stay open forever.
        handle_setup_command(w.state, setup_command_close);
        w.finish_worker();
        EXPECT_TRUE(w.state.busy());
        EXPECT_EQ(w.host.panel(), setup_cancelling_text);
        w.end_workers();
        drain_setup_messages(w.state);
        EXPECT_FALSE(w.state.busy());
        w.host.expect_controls(false);
        const SetupStep step = install ? SetupStep::Installation : SetupStep::Network;
        EXPECT_EQ(w.host.panel(), setup_failure_text(step));
        EXPECT_EQ(w.state.last_step, step);
        EXPECT_EQ(w.host.destroyed, 1);
        // Idle: a further drain does nothing.
        drain_setup_messages(w.state);
        EXPECT_EQ(w.host.destroyed, 1);
    }
}

// Runs the default check worker on a real thread over the fake context, polling the drain every 10
// ms up to 120 s.
TEST(SetupDrain, TheRealCheckWorkerOnItsOwnThreadReportsBack) {
    TempDir temp;
    Window w;
    w.host.real_threads = true;
    w.set_folder(temp.path());
    // The real body over the fake: no sign-in and no repository.
    std::promise<void> returned;
    auto real = default_setup_workers([&w] { return testing::copy_of_context(*w.fake); }).check;
    w.state.workers.check = [&](const std::string& folder, const CancelFlag& flag, SetupAction action,
                                const SetupSender& sender) {
        real(folder, flag, action, sender);
        // Signals that the worker body has returned. The test waits on it, so the thread no longer
        // touches w or real when they go out of scope.
        returned.set_value();
    };
    start_check_worker(w.state, SetupAction::Check);
    ASSERT_TRUE(w.state.busy());
    // A generous bound that only catches a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (w.state.busy() && std::chrono::steady_clock::now() < give_up) {
        drain_setup_messages(w.state);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    returned.get_future().wait();
    ASSERT_FALSE(w.state.busy());
    w.host.expect_controls(false);
    // Without a repository the check still reports every step.
    EXPECT_FALSE(w.state.report_rows.empty());
    EXPECT_EQ(w.host.panel(), setup_report_text(w.state.report_rows));
    EXPECT_FALSE(w.state.last_step.has_value());
}

// ---- Commands ---------------------------------------------------------------------

TEST(SetupCommands, IdleTable) {
    TempDir temp;
    const struct {
        int id;
        std::optional<SetupAction> check;
        bool install;
        int destroyed;
    } cases[] = {
        {1, SetupAction::Check, false, 0},
        {102, SetupAction::Check, false, 0},
        {103, SetupAction::SignIn, false, 0},
        {104, SetupAction::EnableCapture, false, 0},
        {105, SetupAction::ConnectMcp, false, 0},
        {110, std::nullopt, true, 0},
        {2, std::nullopt, false, 1},
        {111, std::nullopt, false, 1},
        {109, std::nullopt, false, 0},
        {0, std::nullopt, false, 0},
        {112, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Window w;
        w.set_folder(temp.path());
        w.host.texts[SetupControl::TextPanel] = "before";
        handle_setup_command(w.state, c.id);
        // Runs every kept body, so the recording workers log their calls.
        for (auto& body : w.host.threads) body();
        EXPECT_EQ(w.checks.size(), c.check ? 1u : 0u);
        if (c.check && !w.checks.empty()) {
            EXPECT_EQ(w.checks[0].action, *c.check);
        }
        EXPECT_EQ(w.installs.size(), c.install ? 1u : 0u);
        EXPECT_EQ(w.host.destroyed, c.destroyed);
        EXPECT_EQ(w.state.busy(), c.check || c.install);
        if (!c.check && !c.install) {
            EXPECT_EQ(w.host.panel(), "before");
        }
        EXPECT_FALSE(w.state.cancel_flag.is_set());
    }
}

TEST(SetupCommands, PagesAndDiagnostics) {
    // Runs once with the browser and clipboard working and once with both failing. An address is
    // opened in both runs. On failure the panel tells the user to open the address themselves or
    // that copying failed. On success the panel is left alone. The copied text is the diagnostics
    // at that moment, including last_step Hooks.
    for (bool works : {true, false}) {
        SCOPED_TRACE(works);
        Window w;
        w.fake.browser_opens = works;
        w.host.clipboard_works = works;
        w.host.texts[SetupControl::TextPanel] = "before";

        handle_setup_command(w.state, setup_command_open_app);
        EXPECT_EQ(w.host.panel(), works ? "before" : setup_open_page_text(setup_app_page_url()));
        handle_setup_command(w.state, setup_command_installation_help);
        EXPECT_EQ(w.host.panel(), works ? "before" : setup_open_page_text(setup_installation_help_url()));
        EXPECT_EQ(w.fake.opened_addresses(),
                  (std::vector<std::string>{setup_app_page_url(), setup_installation_help_url()}));

        w.state.last_step = SetupStep::Hooks;
        handle_setup_command(w.state, setup_command_copy_diagnostics);
        ASSERT_EQ(w.host.clipboard.size(), 1u);
        EXPECT_EQ(w.host.clipboard[0], setup_diagnostics_text(w.state));
        EXPECT_EQ(w.host.panel(), works ? "before" : std::string(setup_copy_failed_text));
    }
    EXPECT_EQ(setup_open_page_text("https://x.example"), "Open https://x.example in your browser.");
}

// The dialog starts at the normalised folder when it is usable, and at nullopt for a share. A
// choice replaces the box text. A dialog closed without a choice leaves the box as it was.
// Browsing never makes the state busy.
TEST(SetupCommands, BrowseOpensAtAUsableFolderAndTakesTheChoice) {
    TempDir temp;
    const std::string chosen = temp.file("chosen");
    Window w;
    w.set_folder(" \"" + temp.path() + "\" ");
    w.host.folder_choice = chosen;
    handle_setup_command(w.state, setup_command_browse);
    EXPECT_EQ(w.host.texts[SetupControl::FolderBox], chosen);

    w.set_folder("\\\\server\\share");
    w.host.folder_choice.reset();
    handle_setup_command(w.state, setup_command_browse);
    EXPECT_EQ(w.host.texts[SetupControl::FolderBox], "\\\\server\\share");
    EXPECT_EQ(w.host.browse_initials,
              (std::vector<std::optional<std::string>>{temp.path(), std::nullopt}));
    EXPECT_FALSE(w.state.busy());
}

TEST(SetupCommands, BusyTable) {
    TempDir temp;
    const struct {
        int id;
        bool cancels;
        bool closes;
    } cases[] = {
        {109, true, false}, {2, true, false}, {111, true, true}, {1, false, false}, {101, false, false},
        {102, false, false}, {103, false, false}, {106, false, false}, {108, false, false}, {110, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Window w;
        w.set_folder(temp.path());
        // A choice is scripted, so a browse that was not ignored would change the box and fail the
        // last check.
        w.host.folder_choice = "elsewhere";
        start_check_worker(w.state, SetupAction::Check);
        handle_setup_command(w.state, c.id);
        EXPECT_EQ(w.state.cancel_flag.is_set(), c.cancels);
        EXPECT_EQ(w.state.close_requested, c.closes);
        EXPECT_EQ(w.host.panel(), c.cancels ? setup_cancelling_text : setup_checking_text);
        EXPECT_TRUE(w.state.busy());
        EXPECT_EQ(w.host.threads.size(), 1u);
        EXPECT_EQ(w.host.destroyed, 0);
        EXPECT_TRUE(w.host.browse_initials.empty());
        EXPECT_TRUE(w.host.clipboard.empty());
        EXPECT_TRUE(w.fake.opened_addresses().empty());
        EXPECT_EQ(w.host.texts[SetupControl::FolderBox], temp.path());
    }
}

}  // namespace
}  // namespace quorvanel
