// The setup window's state and behaviour, apart from the window itself.
//
// Everything the window decides lives here: which worker it starts or why it
// refuses, what it shows for each worker message, what each command does
// while idle and while busy, the texts of the panel, the layout table and the
// scaling rule. The window reaches its controls, its threads and the few
// system services it needs only through SetupWindowHost, so all of this runs
// against a fake on every platform; the Windows window implements the host
// with real controls.
//
// Only the window thread touches a SetupWindowState. A worker talks back only
// through its channel and is stopped only through its CancelFlag.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "setup/setup_types.hpp"
#include "setup/worker_context.hpp"

namespace quorvanel {

// ---- Command ids ------------------------------------------------------------
// The ids of the buttons, which are also their commands, and of the three
// commands without a control.

// The dialog manager's OK.
inline constexpr int setup_command_ok = 1;
// The dialog manager's Cancel; also what Esc gives.
inline constexpr int setup_command_escape = 2;
inline constexpr int setup_command_browse = 101;
inline constexpr int setup_command_check_again = 102;
inline constexpr int setup_command_sign_in = 103;
inline constexpr int setup_command_enable_capture = 104;
inline constexpr int setup_command_connect_mcp = 105;
inline constexpr int setup_command_open_app = 106;
inline constexpr int setup_command_installation_help = 107;
inline constexpr int setup_command_copy_diagnostics = 108;
inline constexpr int setup_command_cancel_operation = 109;
inline constexpr int setup_command_install = 110;
// Posted by the window procedure for the close button, Alt+F4 and the system
// menu, so that closing goes through the same busy check as everything else.
inline constexpr int setup_command_close = 111;

// Enter presses the focused control when its id is in this range, and
// otherwise runs Check again.
inline constexpr int setup_first_button_id = 101;
inline constexpr int setup_last_enter_button_id = 110;
// The command Enter gives from the focused control's id.
int setup_enter_command(int focused_id);

// ---- Controls ---------------------------------------------------------------

// The controls the state reads, writes, enables or disables. The three labels
// are never touched after creation and have no role.
enum class SetupControl {
    FolderBox,
    TextPanel,
    CancelButton,
    Browse,
    Install,
    SignIn,
    EnableCapture,
    ConnectMcp,
    CheckAgain,
    OpenQuorvanel,
    InstallationHelp,
    CopyDiagnostics,
};

// Browse and the eight action buttons, enabled and disabled together, in the
// order Browse (101), 110, 103, 104, 105, 102, 106, 107, 108.
inline constexpr std::array<SetupControl, 9> setup_action_buttons = {
    SetupControl::Browse,        SetupControl::Install,       SetupControl::SignIn,
    SetupControl::EnableCapture, SetupControl::ConnectMcp,    SetupControl::CheckAgain,
    SetupControl::OpenQuorvanel, SetupControl::InstallationHelp, SetupControl::CopyDiagnostics,
};

// One child control of the window, at 96 dpi.
struct SetupControlRow {
    // "STATIC", "EDIT" or "BUTTON".
    std::string_view class_name;
    // The control id (0 for the labels, the folder box and the text panel).
    int id = 0;
    // None for the three labels.
    std::optional<SetupControl> role;
    std::string text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Added to the child and visible styles.
    std::uint32_t extra_style = 0;
};

// The fifteen controls in creation order, which is also the tab order. The
// folder box holds `initial_folder`; the text panel and the install button
// depend on whether the window runs from the installed copy.
std::vector<SetupControlRow> setup_control_table(bool installed, std::string_view initial_folder);

// ---- Window constants -------------------------------------------------------

inline constexpr std::string_view setup_window_class_name = "QuorvanelSetupWindow";
// Caption, system menu and minimise box: a fixed-size window.
inline constexpr std::uint32_t setup_window_style = 0xCA0000;
inline constexpr int setup_window_width = 800;
inline constexpr int setup_window_height = 720;
inline constexpr std::string_view setup_font_name = "Segoe UI";
// Negative: the character height, not the cell height.
inline constexpr int setup_font_height = -16;
inline constexpr int setup_font_weight = 400;
inline constexpr unsigned setup_timer_id = 1;
inline constexpr unsigned setup_timer_period_ms = 100;
inline constexpr std::string_view browse_dialog_title = "Choose the local Git project used by Claude Desktop Code";

// "Quorvanel <version> - Windows setup".
std::string setup_window_title();

// The window path refuses machines that are not native x64 (x64 programs
// under emulation included) with a message box of this text and caption.
inline constexpr std::uint16_t native_x64_architecture = 9;
inline constexpr std::string_view unsupported_machine_text =
    "This preview supports native Windows x64 only. Windows ARM64, including x64 emulation, is not supported.";
inline constexpr std::string_view unsupported_machine_caption = "Quorvanel setup";
// Whether the native processor architecture value is the one the window runs on.
bool is_supported_native_architecture(std::uint16_t architecture);

// ---- Scaling ----------------------------------------------------------------

// The display scale of a system dpi: dpi / 96.
double setup_display_scale(double dpi);
// A length at 96 dpi times the scale, rounded to the nearest integer with
// halves away from zero and clamped to the signed 32-bit range; a result that
// is not a number gives 0.
int scale_setup_length(double length, double scale);

// ---- The program's two faces ------------------------------------------------

enum class ProgramPath {
    SetupWindow,
    CommandLine,
};

// No arguments, or exactly the one argument "--setup" (exact spelling): the
// setup window; anything else goes to the command line unchanged.
ProgramPath choose_program_path(const std::vector<std::string>& arguments);

// ---- Texts ------------------------------------------------------------------

inline constexpr std::string_view setup_help_text_not_installed =
    "1. Install for me adds Quorvanel to Start.\r\n2. Choose the same local project folder you use in Claude "
    "Desktop Code.\r\n3. Sign in and approve this device in your browser.\r\n4. Enable capture and connect MCP, "
    "then check the results.\r\n\r\nNo administrator permission or terminal commands are needed for Quorvanel "
    "setup. Claude Code's native CLI and Git must be installed for this Windows user.\r\n\r\nA Quorvanel account "
    "and workspace membership are required. A workspace owner binds the repository and enables capture. Provider "
    "sign-in and MCP authorization are separate.\r\n\r\nFirst capture and context read remain pending until real "
    "use verifies them.";
inline constexpr std::string_view setup_help_text_installed =
    "Quorvanel is installed for your Windows user.\r\n\r\n1. Choose the same local project folder you use in "
    "Claude Desktop Code.\r\n2. Check again to see which steps are complete.\r\n3. Sign in, enable capture or "
    "connect MCP only where needed.\r\n\r\nRepair Start shortcut restores the Start menu entry without changing "
    "sign-ins, hooks or capture settings.\r\n\r\nClaude Code's native CLI and Git must be installed for this "
    "Windows user. First capture and context read remain pending until real use verifies them.";

inline constexpr std::string_view setup_cancelling_text =
    "Cancelling... Waiting for the current bounded operation to stop. Completed steps are retained.";
inline constexpr std::string_view setup_checking_text = "Checking... You can cancel at any time.";
inline constexpr std::string_view setup_installing_text =
    "Installing for your Windows user. No administrator access is requested...";
inline constexpr std::string_view setup_restoring_shortcut_text =
    "Restoring the Start menu shortcut. Your sign-ins, hooks and capture settings are retained...";
inline constexpr std::string_view setup_needs_install_text =
    "Choose Install for me first. Hooks and background tasks must use the permanent copy, not a file in "
    "Downloads.";
inline constexpr std::string_view setup_empty_folder_text =
    "Choose the local project folder used by Claude Desktop Code, then check again.";
inline constexpr std::string_view setup_remote_folder_text =
    "Choose a project on this Windows computer, such as C:\\Projects\\my-project. Native Windows capture cannot "
    "use WSL or network folders. For a project in WSL, run Codex and Quorvanel in the same WSL distribution.";
inline constexpr std::string_view setup_missing_folder_text =
    "This folder is unavailable. Browse to an existing local Windows project folder, then check again.";
inline constexpr std::string_view setup_install_cancelled_text =
    "Installation cancelled. Completed steps are retained. Open Quorvanel from Start to continue.";
inline constexpr std::string_view setup_shortcut_restored_text =
    "Start menu shortcut restored. Choose your project and Check again to continue.";
inline constexpr std::string_view setup_installed_not_opened_text =
    "Installed, but Windows could not open it. Open Quorvanel from Start to continue.";
inline constexpr std::string_view setup_copy_failed_text =
    "Windows could not copy diagnostics. Close any clipboard dialog and retry.";

// The panel text for a check that stopped at the step.
std::string_view setup_failure_text(SetupStep step);
// The device sign-in prompt; expires_in is shown in whole minutes.
std::string setup_device_prompt_text(std::string_view verification_url, std::string_view user_code,
                                     std::int64_t expires_in);
// Each row as "<title>: <state>\r\n<advice>\r\n", the rows joined with "\r\n";
// empty for no rows.
std::string setup_report_text(const SetupReport& rows);
// What the panel says when a different copy is already installed at the path.
std::string setup_another_copy_text(std::string_view path);
// "Open <url> in your browser."
std::string setup_open_page_text(std::string_view url);

// The pages of buttons 106 and 107: the service's app origin, and its public
// web origin with "/install/windows".
std::string setup_app_page_url();
std::string setup_installation_help_url();

// ---- Folders ----------------------------------------------------------------

// True for the folders native Windows capture refuses: shares ("\\server\share"
// and its long forms "\\?\UNC\...", "\\?\GLOBALROOT\Device\Mup\..." and
// "\??\UNC\..."), the WSL shares and every device path that begins with two
// slashes and a dot (a volume GUID's included). Drive paths and the long drive
// forms ("\\?\C:\...", "\??\C:\...") are false, and so is the empty text.
bool is_network_or_wsl_path(std::string_view path);

// The folder box text as the window uses it: white space trimmed, a pair of
// surrounding double quotes removed, trimmed again.
std::string normalize_setup_folder(std::string_view text);

// Where the browse dialog opens for this folder box text: the normalised text
// when it is a local absolute path of an existing folder (links followed);
// none otherwise (the dialog's default place).
std::optional<std::string> browse_initial_folder(std::string_view folder_text);

// The folder box's first text for a window started in `working_folder`: the
// working folder itself when it or one of its parents holds a ".git" entry,
// else empty; empty for a share or WSL path, which is never looked at.
std::string setup_initial_folder(std::string_view working_folder);

// The working folder for the freshly installed copy: the normalised folder box
// text when it is a usable local folder, else none (inherit this process's).
std::optional<std::string> installed_copy_working_folder(std::string_view folder_text);

// ---- The host ---------------------------------------------------------------

// What the state needs of the window and the system. The Windows window
// implements it with its controls; tests implement it with a recorder.
class SetupWindowHost {
public:
    virtual ~SetupWindowHost() = default;

    // The control's whole text (UTF-8).
    virtual std::string control_text(SetupControl control) = 0;
    virtual void set_control_text(SetupControl control, std::string_view text) = 0;
    virtual void set_control_enabled(SetupControl control, bool enabled) = 0;
    // Destroys the main window; the message loop then ends.
    virtual void destroy_window() = 0;

    // Runs the body on a new detached thread (never joined); false when no
    // thread could be started. The default uses std::thread.
    virtual bool start_thread(std::function<void()> body);

    // The modal folder picker, opened at `initial` (none: its default place);
    // the chosen folder, or none when cancelled or unreadable.
    virtual std::optional<std::string> choose_folder(const std::optional<std::string>& initial) = 0;
    // Puts the text on the clipboard as Unicode text; whether it was set.
    virtual bool copy_to_clipboard(std::string_view text) = 0;
    // Starts `program` with the single argument "--setup", without a console
    // window, in `working_folder` (none: this process's), not waited for;
    // whether it started.
    virtual bool start_installed_copy(std::string_view program,
                                      const std::optional<std::string>& working_folder) = 0;
};

// ---- Workers ----------------------------------------------------------------

// The bodies the worker threads run. Each must end with exactly one finished
// message on its sender.
struct SetupWorkerBodies {
    std::function<void(const std::string& folder, const CancelFlag& flag, SetupAction action,
                       const SetupSender& sender)>
        check;
    std::function<void(const CancelFlag& flag, const SetupSender& sender)> install;
};

// The real bodies: run_setup_worker (sign in against the service's app
// origin) and install_for_user, each with contexts from `build_context`.
SetupWorkerBodies default_setup_workers(SetupContextFactory build_context);

// ---- The state --------------------------------------------------------------

struct SetupWindowState {
    // Present exactly while a worker runs ("busy").
    std::optional<SetupReceiver> worker_receiver;
    // The rows of the last finished check.
    SetupReport report_rows;
    // Where the last operation stopped.
    std::optional<SetupStep> last_step;
    // The flag of the current or last worker.
    CancelFlag cancel_flag = CancelFlag::create();
    // The running executable is the installed copy.
    bool installed = false;
    bool close_requested = false;
    // Whether the current worker is the install worker (the check worker
    // otherwise); says which failure a worker that vanished gets.
    bool install_running = false;

    SetupWindowHost* host = nullptr;
    // Contexts for the pages the window opens.
    SetupContextFactory build_context;
    SetupWorkerBodies workers;

    bool busy() const { return worker_receiver.has_value(); }
};

// A fresh idle state: no rows, no last step, close not requested, workers
// from default_setup_workers(build_context).
SetupWindowState make_setup_window_state(SetupWindowHost& host, SetupContextFactory build_context, bool installed);

// The idle look: Cancel disabled, the folder box and every action button
// enabled. The window applies it once after creating its controls.
void show_setup_idle_controls(SetupWindowState& state);

// Refuses with a text in the panel, or starts a check worker on the
// normalised folder (written back into the folder box first). Does nothing
// while busy. A thread that cannot start gives the Network failure at once.
void start_check_worker(SetupWindowState& state, SetupAction action);
// Starts the install worker. Does nothing while busy. A thread that cannot
// start gives the Installation failure at once.
void start_install_worker(SetupWindowState& state);

// Takes every message that is ready and applies each in arrival order. A
// worker whose channel closed without a finished message is treated as one
// that stopped at Network (check) or Installation (install).
void drain_setup_messages(SetupWindowState& state);

// One command of the window: a button, Enter, Esc or close.
void handle_setup_command(SetupWindowState& state, int id);

// "Quorvanel <version>\r\nwindows-x86_64\r\nOperation: <last step>\r\n<rows>",
// the last step as None or Some(<step>), each row as "<title>: <state>".
std::string setup_diagnostics_text(const SetupWindowState& state);

}  // namespace quorvanel
