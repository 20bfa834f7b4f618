// The install worker: gives the client a permanent per-user home without
// administrator rights. It copies the running executable to
// <LocalAppData>/Quorvanel/bin/quorvanel.exe (unless a copy is already
// there) and has PowerShell write the Start-menu shortcut that opens that
// copy's setup window. A different executable already installed is never
// replaced here: updating it is the signed updater's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/core.hpp"
#include "setup/setup_types.hpp"
#include "setup/worker_context.hpp"

namespace quorvanel {

inline constexpr std::string_view setup_lock_file_name = "setup.lock";
// An installed file is compared with the running executable by at most this
// many bytes; a larger one counts as a different copy.
inline constexpr std::uint64_t installed_compare_limit = 64ull * 1024 * 1024;
inline constexpr auto shortcut_script_timeout = std::chrono::seconds(15);

inline constexpr std::string_view install_safety_text =
    "Could not install safely. Check that your Windows user can write LocalAppData. No administrator access is "
    "needed. Existing files were retained.";
inline constexpr std::string_view install_busy_text = "Another installation is running. Close it and try again.";
inline constexpr std::string_view install_cancelled_text = "Installation cancelled.";
inline constexpr std::string_view install_cancelled_after_copy_text =
    "Installation cancelled. The installed file is retained; reopen it to continue.";
inline constexpr std::string_view install_cancelled_after_shortcut_text =
    "Installation cancelled. The installed file and shortcut are retained.";
inline constexpr std::string_view shortcut_failed_text =
    "The client was installed, but Windows could not add the Start menu shortcut. Check your organization's "
    "policy and retry Install for me.";

// Writes Quorvanel.lnk in the user's Start-menu Programs folder for the
// executable named by QUORVANEL_SETUP_EXE, so that the path needs no quoting
// inside the script; stops at the first error.
inline constexpr std::string_view start_shortcut_script =
    "$ErrorActionPreference='Stop'; $s=(New-Object -ComObject WScript.Shell).CreateShortcut((Join-Path "
    "([Environment]::GetFolderPath('Programs')) 'Quorvanel.lnk')); $s.TargetPath=$env:QUORVANEL_SETUP_EXE; "
    "$s.Arguments='--setup'; $s.WorkingDirectory=[Environment]::GetFolderPath('UserProfile'); $s.Save()";

// Installs for the user with the context `build_context` gives, the flag as
// the thread's cancel flag, and sends exactly one InstallFinished.
void install_for_user(const SetupContextFactory& build_context, const CancelFlag& flag, const SetupSender& sender);

}  // namespace quorvanel
