// The launchd and systemd forms of the watcher: a launchd user agent, or a
// systemd user service with a timer that starts it every minute. Both carry
// the watcher's environment themselves, send its output to watcher.log in the
// state folder, and are loaded with launchctl or `systemctl --user`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The timer unit, the same for every user.
inline constexpr std::string_view systemd_timer_unit_text =
    "[Unit]\n"
    "Description=Run the Quorvanel client watcher every minute\n"
    "\n"
    "[Timer]\n"
    "OnBootSec=1min\n"
    "OnUnitActiveSec=1min\n"
    "AccuracySec=10s\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// "%" doubled, then "\" doubled, then `"` escaped as `\"`, all in double
// quotes: one value of a unit file line.
std::string quote_systemd_value(std::string_view text);

// The agent's property list for a program path, home folder, log path and
// environment (written in the map's order).
std::string launchd_plist_text(std::string_view program_path, std::string_view home, std::string_view log_path,
                               const std::map<std::string, std::string>& environment);

// The service unit for the same values.
std::string systemd_service_unit_text(std::string_view program_path, std::string_view home,
                                      std::string_view log_path, const std::map<std::string, std::string>& environment);

// "gui/<uid>", the launchd domain of this user's session.
std::string launchd_user_domain();

// The install steps: the plist or the timer unit path, or the write failure
// (Error) or the scheduler's refusal (ClientError).
Expected<std::string, CommandError> install_launchd_watcher(SystemContext& context);
Expected<std::string, CommandError> install_systemd_watcher(SystemContext& context);

// The removal steps: the definition's path when it was deleted, else none.
std::optional<std::string> remove_launchd_watcher(SystemContext& context);
std::optional<std::string> remove_systemd_watcher(SystemContext& context);

}  // namespace quorvanel
