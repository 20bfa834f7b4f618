#include "setup/user_install.hpp"

#include <exception>
#include <utility>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/plain_files.hpp"
#include "base/process.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// Far above any build of the client; a larger "executable" is not ours.
constexpr std::uint64_t running_executable_limit = 512ull * 1024 * 1024;

constexpr std::string_view installed_file_name = "quorvanel.exe";

// What is found at the installed path, as the outcome it leads to.
Expected<InstallOutcome, std::string> place_copy(const PrivateDir& dir, const std::string& installed_path,
                                                 const std::string& running) {
    auto existing = open_file_in_dir(dir, installed_file_name, FileAccess::Read, FileDisposition::OpenExisting);
    if (!existing) {
        if (existing.error().kind != FileErrorKind::NotFound) return unexpected(std::string(install_safety_text));
        // Through a temporary file and a replace: nobody ever starts a
        // half-written copy.
        if (!write_via_temp_file(dir, installed_file_name, running)) {
            return unexpected(std::string(install_safety_text));
        }
        return InstallOutcome::installed(installed_path);
    }
    auto installed = read_to_end(*existing, installed_compare_limit);
    if (!installed) {
        if (installed.error().kind == FileErrorKind::TooLarge) return InstallOutcome::another_copy(installed_path);
        return unexpected(std::string(install_safety_text));
    }
    if (*installed == running) return InstallOutcome::installed(installed_path);
    return InstallOutcome::another_copy(installed_path);
}

InstallOutcome install(SystemContext& context, const CancelFlag& flag) {
    const std::string installed_path = installed_exe_path(context);
    auto dir = open_private_dir(path_dirname(installed_path), DirCreation::CreateMissing, DirRule::Private);
    if (!dir) return InstallOutcome::failed(std::string(install_safety_text));
    // Two setup windows of one user take turns here.
    auto lock = lock_file_in_dir(*dir, setup_lock_file_name, setup_lock_wait);
    if (!lock) return InstallOutcome::failed(std::string(install_busy_text));
    if (flag.is_set()) return InstallOutcome::failed(std::string(install_cancelled_text));

    auto running = read_plain_file(context.program_path, running_executable_limit);
    if (!running) return InstallOutcome::failed(std::string(install_safety_text));
    auto placed = place_copy(*dir, installed_path, *running);
    if (!placed) return InstallOutcome::failed(std::move(placed.error()));
    running.reset();
    if (flag.is_set()) return InstallOutcome::failed(std::string(install_cancelled_after_copy_text));

    EnvironmentMap environment = context.environment;
    env_map_set(environment, "QUORVANEL_SETUP_EXE", installed_path);
    const auto powershell = powershell_path(context);
    if (!powershell) return InstallOutcome::failed(std::string(install_safety_text));
    auto ran = context.run_captured(
        {*powershell, "-NoProfile", "-NonInteractive", "-Command", std::string(start_shortcut_script)},
        std::string_view(), environment, home_dir(context), shortcut_script_timeout);
    // A run stopped by the cancel flag fails here too: the shortcut may or
    // may not have been written.
    if (!ran || ran->exit_code != 0) return InstallOutcome::failed(std::string(shortcut_failed_text));
    if (flag.is_set()) return InstallOutcome::failed(std::string(install_cancelled_after_shortcut_text));
    return std::move(*placed);
}

// Sends the worker's one InstallFinished when the worker ends, however it
// ends; an unexpected fault reads as the safety message.
class InstallFinishedGuard {
public:
    explicit InstallFinishedGuard(const SetupSender& sender) : sender_(sender) {}
    InstallFinishedGuard(const InstallFinishedGuard&) = delete;
    InstallFinishedGuard& operator=(const InstallFinishedGuard&) = delete;
    ~InstallFinishedGuard() {
        try {
            send_setup_message(sender_, SetupWorkerMessage{SetupWorkerMessage::InstallFinished{std::move(outcome_)}});
        } catch (...) {
            // Out of memory while ending: nothing more can be told.
        }
    }
    void set(InstallOutcome outcome) { outcome_ = std::move(outcome); }

private:
    const SetupSender& sender_;
    InstallOutcome outcome_ = InstallOutcome::failed(std::string(install_safety_text));
};

}  // namespace

void install_for_user(const SetupContextFactory& build_context, const CancelFlag& flag, const SetupSender& sender) {
    // Declared first, so that it sends after the lock, the folder, the
    // thread's cancel flag and the context are all released.
    InstallFinishedGuard finished(sender);
    try {
        auto restore = restore_cancel_flag(swap_cancel_flag(flag));
        SystemContext context = build_context();
        finished.set(install(context, flag));
    } catch (...) {
        // A fault that unwound out of a step: the guard reports the safety
        // message.
    }
}

}  // namespace quorvanel
