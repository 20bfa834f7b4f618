// Writes the client's Claude Code hook entries into the user settings with
// the client's own installer, for scripts that set up a throw-away home
// before `init` can do it for them.
//
//   qv_install_claude_hooks <client executable>
//
// The settings file is the one the client itself would use (CLAUDE_CONFIG_DIR,
// else HOME/.claude); QUORVANEL_CONFIG, QUORVANEL_STATE and QUORVANEL_CLAUDE
// of this program's environment go into the hook command as they would for
// the client. Prints the settings path (or its backup) and exits 0, or prints
// the error and exits 1.
#include <iostream>
#include <string>

#include "agents/claude_hooks.hpp"
#include "cli/program_context.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]).empty()) {
        std::cerr << "usage: qv_install_claude_hooks <client executable>\n";
        return 2;
    }
    quorvanel::SystemContext context = quorvanel::build_program_context();
    // The hook command starts the client, not this program.
    context.program_path = argv[1];
    const std::string command = quorvanel::claude_hook_command(context);
    auto installed = quorvanel::install_claude_hooks(context, command);
    if (!installed) {
        std::cerr << installed.error().message << "\n";
        return 1;
    }
    std::cout << (installed->unchanged ? std::string("unchanged") : installed->reported_path) << "\n";
    return 0;
}
