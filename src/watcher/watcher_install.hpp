// The three entry points of the per-user scheduled watcher: each finds the
// scheduler and hands over to its own steps (windows_task, unit_files).
#pragma once

#include <optional>
#include <string>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

// Installs (or reinstalls) the watcher for the detected scheduler; gives the
// path of the definition written: the task XML, the timer unit or the plist.
Expected<std::string, CommandError> install_watcher(SystemContext& context);

// Whether the watcher is in place; every failure reads as "not installed".
bool watcher_is_installed(SystemContext& context);

// Removes the watcher; gives the path of the definition removed, or none when
// there was nothing to remove. watcher.log is kept.
Expected<std::optional<std::string>, CommandError> remove_watcher(SystemContext& context);

}  // namespace quorvanel
