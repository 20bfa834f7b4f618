/*
 * Drives the setup window: it builds the control table, turns button commands into worker runs,
 * and folds worker messages back into the text panel and enabled controls. A command starts a
 * worker through become_busy. That creates a fresh cancel flag and channel, disables every control
 * except Cancel, and runs the worker body on a detached thread holding the sending end.
 * drain_setup_messages is then polled with the window's state. It applies Progress and
 * DevicePrompt texts and, on the one finished message, restores the idle controls, shows the
 * outcome and stores it for diagnostics. A worker that ends silently or never starts is treated as
 * a failure, so the window cannot stay busy. The remaining free functions supply texts, DPI
 * scaling, folder normalisation and the choice between window and command line.
 */
#include "setup/window_state.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/version.hpp"
#include "service/origins.hpp"
#include "setup/setup_worker.hpp"
#include "setup/user_install.hpp"

namespace quorvanel {

namespace {

constexpr std::uint32_t label_style = 0;
// Border, tab stop, horizontal auto-scroll.
constexpr std::uint32_t folder_box_style = 0x810080;
// Border, vertical scroll bar, tab stop, read-only, vertical auto-scroll,
// multi-line.
constexpr std::uint32_t text_panel_style = 0xA10844;
// One style value serves every button row in the control table.
constexpr std::uint32_t button_style = 0x10000;

// Merges several lambdas into one visitor, so std::visit in apply_message can take one handler per
// message alternative; the deduction guide below lets it be built straight from lambdas.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Every status, prompt and report shares the one read-only panel; each call replaces the whole
// previous text.
void set_panel(SetupWindowState& state, std::string_view text) {
    state.host->set_control_text(SetupControl::TextPanel, text);
}

// While a worker runs, Cancel is the only enabled control; the folder box and all action buttons
// stay disabled until leave_busy restores the idle set.
void show_busy_controls(SetupWindowState& state) {
    state.host->set_control_enabled(SetupControl::CancelButton, true);
    state.host->set_control_enabled(SetupControl::FolderBox, false);
    for (SetupControl button : setup_action_buttons) state.host->set_control_enabled(button, false);
}

// Dropping the receiver releases the window's end of the channel, and clearing install_running
// means a later fail_worker would pick Network again.
void leave_busy(SetupWindowState& state) {
    state.worker_receiver.reset();
    state.install_running = false;
    show_setup_idle_controls(state);
}

// A close pressed during work only sets close_requested; the window is destroyed here, once the
// worker has reported.
void close_if_requested(SetupWindowState& state) {
    if (state.close_requested) state.host->destroy_window();
}

// A failure step shows its fixed text, clears the rows and keeps the step; a report shows its rows
// and clears the step, so diagnostics always describe the latest result.
void apply_check_finished(SetupWindowState& state, const SetupWorkerMessage::CheckFinished& finished) {
    leave_busy(state);
    if (const auto* step = std::get_if<SetupStep>(&finished.result)) {
        set_panel(state, setup_failure_text(*step));
        state.report_rows.clear();
        state.last_step = *step;
    } else {
        const auto& rows = std::get<SetupReport>(finished.result);
        set_panel(state, setup_report_text(rows));
        state.report_rows = rows;
        state.last_step.reset();
    }
    close_if_requested(state);
}

// A failed install shows its own text even if cancel was pressed. Otherwise a cancel or close wins
// over success. For the other outcomes, outcome.text carries the installed path.
void apply_install_finished(SetupWindowState& state, const InstallOutcome& outcome) {
    const bool cancelled = state.cancel_flag.is_set();
    leave_busy(state);
    if (outcome.kind == InstallOutcome::Kind::Failed) {
        set_panel(state, outcome.text);
        state.report_rows.clear();
        state.last_step = SetupStep::Installation;
        close_if_requested(state);
        return;
    }
    if (state.close_requested || cancelled) {
        set_panel(state, setup_install_cancelled_text);
        close_if_requested(state);
        return;
    }
    if (outcome.kind == InstallOutcome::Kind::AnotherCopy) {
        set_panel(state, setup_another_copy_text(outcome.text));
        return;
    }
    // A window already running from the installed copy only repaired the shortcut, so it stays
    // open.
    if (state.installed) {
        set_panel(state, setup_shortcut_restored_text);
        return;
    }
    // A fresh install opens the installed copy in the chosen folder and closes this window; an
    // unusable folder box hands it no folder.
    const std::string folder = state.host->control_text(SetupControl::FolderBox);
    if (state.host->start_installed_copy(outcome.text, installed_copy_working_folder(folder))) {
        state.host->destroy_window();
    } else {
        set_panel(state, setup_installed_not_opened_text);
    }
}

// Once the flag is set, progress and prompts are dropped, so the cancelling text stays until the
// finished message arrives.
void apply_message(SetupWindowState& state, const SetupWorkerMessage& message) {
    std::visit(Overloaded{
                   [&](const SetupWorkerMessage::Progress& progress) {
                       if (!state.cancel_flag.is_set()) set_panel(state, progress.text);
                   },
                   [&](const SetupWorkerMessage::DevicePrompt& prompt) {
                       if (!state.cancel_flag.is_set()) {
                           set_panel(state, setup_device_prompt_text(prompt.verification_url, prompt.user_code,
                                                                     prompt.expires_in));
                       }
                   },
                   [&](const SetupWorkerMessage::CheckFinished& finished) { apply_check_finished(state, finished); },
                   [&](const SetupWorkerMessage::InstallFinished& finished) {
                       apply_install_finished(state, finished.outcome);
                   },
               },
               message.value);
}

// A worker that could not start, or whose channel closed without its
// finished message, would leave the window busy for good; it ends like a
// worker that stopped at the step its kind fails with.
void fail_worker(SetupWindowState& state) {
    // The step is read before apply_check_finished calls leave_busy, which clears install_running;
    // an install worker thus fails as Installation and a check worker as Network.
    const SetupStep step = state.install_running ? SetupStep::Installation : SetupStep::Network;
    apply_check_finished(state, SetupWorkerMessage::CheckFinished{step});
}

// Makes the state busy with a fresh flag and channel; gives the sending end.
std::shared_ptr<SetupSender> become_busy(SetupWindowState& state, bool install) {
    // A new flag per run keeps a cancel from the previous run from stopping this one.
    state.cancel_flag = CancelFlag::create();
    SetupChannel channel = make_setup_channel();
    state.worker_receiver.emplace(std::move(channel.receiver));
    state.install_running = install;
    show_busy_controls(state);
    // The sender is shared because the thread's body is a copyable std::function; the sending end
    // closes only when the last copy is gone.
    return std::make_shared<SetupSender>(std::move(channel.sender));
}

// A context is built just for the browser call; with no factory, no opener, or an opener that
// returns false, the URL is written to the panel instead.
void open_page(SetupWindowState& state, const std::string& url) {
    bool opened = false;
    if (state.build_context) {
        SystemContext context = state.build_context();
        opened = context.open_browser && context.open_browser(url);
    }
    if (!opened) set_panel(state, setup_open_page_text(url));
}

// The dialog starts in the box's folder only if that is an existing local absolute directory; a
// dismissed dialog leaves the box unchanged.
void browse(SetupWindowState& state) {
    const auto initial = browse_initial_folder(state.host->control_text(SetupControl::FolderBox));
    if (auto chosen = state.host->choose_folder(initial)) {
        state.host->set_control_text(SetupControl::FolderBox, *chosen);
    }
}

std::string_view strip_surrounding_quotes(std::string_view text) {
    // Requires at least two characters, so a lone quote is kept. Only one outer pair is removed:
    // "\"C:\\p\"" gives C:\p.
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace

// ---- Commands and controls ------------------------------------------------------

int setup_enter_command(int focused_id) {
    // Enter acts on the focused button when its id lies in the button range up to the last
    // Enter-capable id; anywhere else it means Check again.
    if (focused_id >= setup_first_button_id && focused_id <= setup_last_enter_button_id) return focused_id;
    return setup_command_check_again;
}

// Rows with no control value are fixed labels that are never addressed again, and non-button rows
// carry command id 0. The help text and the first button's label depend on installed.
std::vector<SetupControlRow> setup_control_table(bool installed, std::string_view initial_folder) {
    using C = SetupControl;
    return {
        {"STATIC", 0, std::nullopt, "Set up Quorvanel for Claude Desktop Code", 20, 16, 750, 26, label_style},
        {"STATIC", 0, std::nullopt,
         "Windows x64 / Local Code sessions. Install for your user, then choose your project.", 20, 48, 750, 24,
         label_style},
        {"STATIC", 0, std::nullopt, "Local project folder:", 20, 78, 620, 22, label_style},
        {"EDIT", 0, C::FolderBox, std::string(initial_folder), 20, 100, 620, 28, folder_box_style},
        {"BUTTON", setup_command_browse, C::Browse, "Browse...", 650, 98, 112, 32, button_style},
        {"EDIT", 0, C::TextPanel,
         std::string(installed ? setup_help_text_installed : setup_help_text_not_installed), 20, 142, 742, 368,
         text_panel_style},
        {"BUTTON", setup_command_install, C::Install, installed ? "Repair Start shortcut" : "Install for me", 20,
         526, 172, 34, button_style},
        {"BUTTON", setup_command_sign_in, C::SignIn, "Sign in", 210, 526, 172, 34, button_style},
        {"BUTTON", setup_command_enable_capture, C::EnableCapture, "Enable capture", 400, 526, 172, 34,
         button_style},
        {"BUTTON", setup_command_connect_mcp, C::ConnectMcp, "Connect MCP", 590, 526, 172, 34, button_style},
        {"BUTTON", setup_command_check_again, C::CheckAgain, "Check again", 20, 570, 172, 34, button_style},
        {"BUTTON", setup_command_open_app, C::OpenQuorvanel, "Open Quorvanel", 210, 570, 172, 34, button_style},
        {"BUTTON", setup_command_installation_help, C::InstallationHelp, "Installation help", 400, 570, 172, 34,
         button_style},
        {"BUTTON", setup_command_copy_diagnostics, C::CopyDiagnostics, "Copy diagnostics", 590, 570, 172, 34,
         button_style},
        {"BUTTON", setup_command_cancel_operation, C::CancelButton, "Cancel operation", 590, 620, 172, 34,
         button_style},
    };
}

// The title carries the client version so screenshots and diagnostics match a build.
std::string setup_window_title() { return "Quorvanel " + std::string(client_version) + " - Windows setup"; }

bool is_supported_native_architecture(std::uint16_t architecture) {
    return architecture == native_x64_architecture;
}

// ---- Scaling ----------------------------------------------------------------

double setup_display_scale(double dpi) { return dpi / 96.0; }

// Rounds first, then clamps to the int32 range; NaN gives 0. At dpi 144 the scale is 1.5, so 750
// becomes 1125, and 13 at scale 1.25 gives 16.25, which rounds to 16.
int scale_setup_length(double length, double scale) {
    const double value = std::round(length * scale);
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<int>(value);
}

// ---- Program path -----------------------------------------------------------

ProgramPath choose_program_path(const std::vector<std::string>& arguments) {
    // Only no arguments, or exactly "--setup" (what the Start shortcut passes), opens the window;
    // "--setup" with anything else goes to the command line.
    if (arguments.empty() || (arguments.size() == 1 && arguments[0] == "--setup")) return ProgramPath::SetupWindow;
    return ProgramPath::CommandLine;
}

// ---- Texts ------------------------------------------------------------------

std::string_view setup_failure_text(SetupStep step) {
    switch (step) {
        case SetupStep::Installation:
            return "Windows installation could not complete. Check the installation message and retry.";
        case SetupStep::Cancelled:
            return "Cancelled. Completed steps are retained. Check again to continue.";
        case SetupStep::SignIn:
            return "Your device sign-in is missing, expired, revoked or incomplete. Use Sign in and approve the "
                   "intended workspace in your browser. If the browser cannot connect, check your connection and "
                   "retry.";
        case SetupStep::Repository:
            return "Choose a local Git repository with a remote. Open its project in Quorvanel to resolve its "
                   "binding or capture permissions, then check again.";
        case SetupStep::Agent:
            return "The native Claude Code CLI must be installed and signed in for this Windows user. Open the "
                   "installation help, then check again.";
        case SetupStep::Hooks:
            return "Claude settings could not be updated safely. Close other setup windows, check permissions and "
                   "try again. Existing settings were retained.";
        case SetupStep::Watcher:
            return "Windows refused the background task. Hooks may already be installed. Ask your administrator to "
                   "permit a per-user scheduled task, then retry.";
        case SetupStep::Mcp:
            return "MCP authorization is incomplete. In Claude Code, open /mcp, select Quorvanel and authenticate or "
                   "approve it, then check again here.";
        // Network leaves the switch and falls to the text after it, as does any value outside the
        // listed steps.
        case SetupStep::Network:
            break;
    }
    return "Server access could not be checked. Check your connection or access permissions and try again. Saved "
           "sign-ins and pending captures are retained.";
}

std::string setup_device_prompt_text(std::string_view verification_url, std::string_view user_code,
                                     std::int64_t expires_in) {
    // Lines end in \r\n because a multi-line Windows edit control shows only CRLF as a line break.
    std::string text = "Approve this device in your browser.\r\n\r\nIf the browser did not open, visit:\r\n";
    text += verification_url;
    text += "\r\n\r\nEnter: ";
    text += user_code;
    text += "\r\nExpires in ";
    // expires_in is divided by 60 and truncated, so 900 shows 15 minutes and 119 shows 1.
    text += std::to_string(expires_in / 60);
    text +=
        " minutes.\r\n\r\nSign in to your Quorvanel account, select the intended workspace and approve.\r\nThe "
        "assistant does not need your password or device token.";
    return text;
}

// Each row gives "title: state" and its advice on the next line; the leading \r\n before every row
// after the first leaves a blank line between rows.
std::string setup_report_text(const SetupReport& rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += rows[i].title;
        text += ": ";
        text += setup_step_state_word(rows[i].state);
        text += "\r\n";
        text += rows[i].advice;
        text += "\r\n";
    }
    return text;
}

std::string setup_another_copy_text(std::string_view path) {
    return "Another Quorvanel copy is already installed at:\r\n" + std::string(path) +
           "\r\n\r\nThe Start menu shortcut was restored. The installed copy was not replaced or updated. Open "
           "Quorvanel from Start to continue. Updates must use its signed updater.";
}

std::string setup_open_page_text(std::string_view url) { return "Open " + std::string(url) + " in your browser."; }

std::string setup_app_page_url() { return std::string(public_app_origin()); }

std::string setup_installation_help_url() { return std::string(public_www_origin()) + "/install/windows"; }

// ---- Folders ----------------------------------------------------------------

bool is_network_or_wsl_path(std::string_view path) {
    // Every text that begins with two slashes names a share or a device (a
    // volume named by its GUID too), except a long form ("\\?\"), which is
    // judged by where it leads.
    const auto slash = [&](std::size_t i) { return path.size() > i && (path[i] == '/' || path[i] == '\\'); };
    // "\\?\C:\x" or "//?/C:/x" is a long form and is judged below; "\\server\share" or
    // "\\.\device" returns true at once.
    const bool long_form = path.size() > 2 && path[2] == '?' && slash(3);
    if (slash(0) && slash(1) && !long_form) return true;
    return is_network_path(path) || is_wsl_path(path);
}

std::string normalize_setup_folder(std::string_view text) {
    // Trims, removes one pair of quotes, then trims again, so  "C:\p "  with its spaces becomes
    // C:\p.
    const std::string trimmed = trim_unicode_whitespace(text);
    return trim_unicode_whitespace(strip_surrounding_quotes(trimmed));
}

std::optional<std::string> browse_initial_folder(std::string_view folder_text) {
    std::string folder = normalize_setup_folder(folder_text);
    // Any folder the dialog could not open locally is dropped, and the dialog falls back to its
    // own start.
    if (folder.empty() || is_network_or_wsl_path(folder) || !is_abs_path(folder) || !is_dir(folder)) {
        return std::nullopt;
    }
    return folder;
}

std::string setup_initial_folder(std::string_view working_folder) {
    // The box is pre-filled only when the working folder is inside a Git checkout; otherwise it
    // starts empty.
    return has_git_entry_at_or_above(working_folder) ? std::string(working_folder) : std::string();
}

std::optional<std::string> installed_copy_working_folder(std::string_view folder_text) {
    std::string folder = normalize_setup_folder(folder_text);
    // Unlike browse_initial_folder, a relative folder is not rejected here.
    if (folder.empty() || is_network_or_wsl_path(folder) || !is_dir(folder)) return std::nullopt;
    return folder;
}

// ---- Host -------------------------------------------------------------------

bool SetupWindowHost::start_thread(std::function<void()> body) {
    try {
        // Detached: the window never joins the thread and learns of its end only through the
        // channel closing. std::thread reports a thread it cannot start by throwing
        // std::system_error.
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// ---- Workers ----------------------------------------------------------------

SetupWorkerBodies default_setup_workers(SetupContextFactory build_context) {
    SetupWorkerBodies bodies;
    // The lambdas hold their own copy of the factory so they outlive this call; the check body
    // uses the overload with the default sign-in origin.
    bodies.check = [build_context](const std::string& folder, const CancelFlag& flag, SetupAction action,
                                   const SetupSender& sender) {
        run_setup_worker(build_context, folder, flag, action, sender);
    };
    bodies.install = [build_context](const CancelFlag& flag, const SetupSender& sender) {
        install_for_user(build_context, flag, sender);
    };
    return bodies;
}

// ---- State ------------------------------------------------------------------

SetupWindowState make_setup_window_state(SetupWindowHost& host, SetupContextFactory build_context, bool installed) {
    SetupWindowState state;
    state.installed = installed;
    state.host = &host;
    // The workers take a copy of the factory before it is moved into the state; swapping these two
    // lines would hand them an empty factory. The host is kept as a raw pointer, so it must
    // outlive the state.
    state.workers = default_setup_workers(build_context);
    state.build_context = std::move(build_context);
    return state;
}

void show_setup_idle_controls(SetupWindowState& state) {
    state.host->set_control_enabled(SetupControl::CancelButton, false);
    state.host->set_control_enabled(SetupControl::FolderBox, true);
    for (SetupControl button : setup_action_buttons) state.host->set_control_enabled(button, true);
}

void start_check_worker(SetupWindowState& state, SetupAction action) {
    if (state.busy()) return;
    // Check alone runs without an install; every other action first asks the user to install.
    if (action != SetupAction::Check && !state.installed) {
        set_panel(state, setup_needs_install_text);
        return;
    }
    const std::string folder = normalize_setup_folder(state.host->control_text(SetupControl::FolderBox));
    // The normalised folder is written back, so the box shows exactly what the worker receives.
    state.host->set_control_text(SetupControl::FolderBox, folder);
    // Sign in does not need the folder, so an empty or remote box does not block it.
    if (action != SetupAction::SignIn) {
        if (folder.empty()) {
            set_panel(state, setup_empty_folder_text);
            return;
        }
        if (is_network_or_wsl_path(folder)) {
            set_panel(state, setup_remote_folder_text);
            return;
        }
        if (!is_dir(folder)) {
            set_panel(state, setup_missing_folder_text);
            return;
        }
    }
    std::shared_ptr<SetupSender> sender = become_busy(state, false);
    set_panel(state, setup_checking_text);
    const auto body = state.workers.check;
    // The body and flag are copied so the thread never reads the window's state.
    const CancelFlag flag = state.cancel_flag;
    // The sending end lives as long as the thread's copy of the body, so the
    // channel reports the worker gone once the thread has ended.
    const bool started = body && state.host->start_thread(
                                     [body, folder, flag, action, sender] { body(folder, flag, action, *sender); });
    // With no body or no thread there is no worker to finish, so the run ends at once as a
    // failure.
    if (!started) fail_worker(state);
}

void start_install_worker(SetupWindowState& state) {
    if (state.busy()) return;
    std::shared_ptr<SetupSender> sender = become_busy(state, true);
    set_panel(state, state.installed ? setup_restoring_shortcut_text : setup_installing_text);
    const auto body = state.workers.install;
    const CancelFlag flag = state.cancel_flag;
    // Mirrors the check start: copies of the body and flag plus the shared sender go to the
    // thread.
    const bool started = body && state.host->start_thread([body, flag, sender] { body(flag, *sender); });
    if (!started) fail_worker(state);
}

void drain_setup_messages(SetupWindowState& state) {
    if (!state.busy()) return;
    // Messages are collected before any is applied. Applying a finished message resets
    // worker_receiver, so receiving afterwards would reach an empty optional.
    std::vector<SetupWorkerMessage> messages;
    SetupReceived received;
    while (true) {
        received = state.worker_receiver->try_receive();
        // The loop stops at the first empty or closed poll; that last status is kept to detect a
        // disconnect.
        if (received.status != SetupReceiveStatus::Message || !received.message) break;
        messages.push_back(std::move(*received.message));
    }
    for (const SetupWorkerMessage& message : messages) apply_message(state, message);
    // A finished message has already left busy.
    if (received.status == SetupReceiveStatus::Disconnected && state.busy()) fail_worker(state);
}

void handle_setup_command(SetupWindowState& state, int id) {
    // While busy, only cancel, Escape and close act: they raise the flag, and close also schedules
    // destruction once the worker reports. Every other command is ignored.
    if (state.busy()) {
        if (id == setup_command_cancel_operation || id == setup_command_escape || id == setup_command_close) {
            state.cancel_flag.set();
            if (id == setup_command_close) state.close_requested = true;
            set_panel(state, setup_cancelling_text);
        }
        return;
    }
    switch (id) {
        // When idle, OK behaves like Check again, while Escape and close destroy the window at
        // once.
        case setup_command_ok:
        case setup_command_check_again:
            start_check_worker(state, SetupAction::Check);
            break;
        case setup_command_escape:
        case setup_command_close:
            state.host->destroy_window();
            break;
        case setup_command_browse:
            browse(state);
            break;
        case setup_command_sign_in:
            start_check_worker(state, SetupAction::SignIn);
            break;
        case setup_command_enable_capture:
            start_check_worker(state, SetupAction::EnableCapture);
            break;
        case setup_command_connect_mcp:
            start_check_worker(state, SetupAction::ConnectMcp);
            break;
        case setup_command_open_app:
            open_page(state, setup_app_page_url());
            break;
        case setup_command_installation_help:
            open_page(state, setup_installation_help_url());
            break;
        case setup_command_copy_diagnostics:
            // The panel changes only if the clipboard refuses the text.
            if (!state.host->copy_to_clipboard(setup_diagnostics_text(state))) set_panel(state, setup_copy_failed_text);
            break;
        case setup_command_install:
            start_install_worker(state);
            break;
        default:
            break;
    }
}

std::string setup_diagnostics_text(const SetupWindowState& state) {
    // The operation line reads "Some(name)" after a failure step and "None" after a report. Rows
    // follow one per line as "title: state", without their advice.
    std::string text = "Quorvanel " + std::string(client_version) + "\r\nwindows-x86_64\r\nOperation: ";
    if (state.last_step) {
        text += "Some(";
        text += setup_step_debug_name(*state.last_step);
        text += ")";
    } else {
        text += "None";
    }
    text += "\r\n";
    for (std::size_t i = 0; i < state.report_rows.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += state.report_rows[i].title;
        text += ": ";
        text += setup_step_state_word(state.report_rows[i].state);
    }
    return text;
}

}  // namespace quorvanel
