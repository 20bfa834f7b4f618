// A small program for the demonstration and hand tests: writes the client's
// Claude Code hook entries into the user settings (CLAUDE_CONFIG_DIR or the
// usual place) with the client's own installer, the hook command naming the
// client program given as the only argument.
#pragma once

#include <string>
#include <vector>

namespace quorvanel::hook_installer {

// Exit code 0 with the settings path (or backup) printed, 1 with the reason
// on standard error, 2 for a wrong call.
int install_hooks_main(const std::vector<std::string>& args);

}  // namespace quorvanel::hook_installer
