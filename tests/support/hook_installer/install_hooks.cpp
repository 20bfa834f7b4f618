/*
 * Command-line body of the hook installer. It requires exactly one non-empty argument and builds
 * the system context with that path as the program. It then installs the Claude hook command
 * through the client's own installer and prints the outcome.
 */
#include "install_hooks.hpp"

#include <iostream>

#include "agents/claude_hooks.hpp"
#include "base/system.hpp"

namespace quorvanel::hook_installer {

int install_hooks_main(const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty()) {
        std::cerr << "usage: qv_install_hooks <path of the quorvanel program>\n";
        return 2;
    }
    SystemContext context = build_system_context();
    // The hook command starts the client, not this program.
    context.program_path = args[0];
    const std::string command = claude_hook_command(context);
    auto installed = install_claude_hooks(context, command);
    if (!installed) {
        std::cerr << installed.error().message << "\n";
        return 1;
    }
    // unchanged means the settings already held these hook entries.
    if (installed->unchanged) {
        std::cout << "hooks already installed\n";
    } else {
        std::cout << "hooks installed: " << installed->reported_path << "\n";
    }
    return 0;
}

}  // namespace quorvanel::hook_installer
