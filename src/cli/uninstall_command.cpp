/*
 * Undoes the local setup in a fixed order: Claude Code hooks first, then the watcher, then a
 * reminder about the device sign-in, with one printed line for each step. A failure in either
 * removal returns at once, so the later steps are skipped.
 */
#include "cli/uninstall_command.hpp"

#include "agents/claude_hooks.hpp"
#include "base/locations.hpp"
#include "service/origins.hpp"
#include "service/sign_in.hpp"
#include "watcher/watcher_install.hpp"

namespace quorvanel {

CommandResult run_uninstall_command(SystemContext& context, const ParsedArgs&) {
    auto hooks = remove_claude_hooks(context);
    if (!hooks) return unexpected(std::move(hooks).error());
    // A backup path is shown only when the settings were actually changed.
    const std::string status = hooks->unchanged
                                   ? std::string("were not installed")
                                   : "removed (backup " + display_path(context, hooks->reported_path) + ")";
    print_line(context, "Claude Code hooks " + status);

    auto watcher = remove_watcher(context);
    if (!watcher) return unexpected(std::move(watcher).error());
    print_line(context, *watcher ? "Watcher removed" : "Watcher was not installed");

    const SignInStore sign_ins = load_sign_ins(context);
    // Without any saved sign-in, the reminder points to the public app origin; otherwise it uses
    // the first sign-in's URL.
    const std::string origin = sign_ins.empty() ? std::string(public_app_origin()) : sign_ins.front().url;
    print_line(context, "This device is still signed in; revoke it on the Devices page at " + origin +
                            " if you no longer use it here.");
    return 0;
}

}  // namespace quorvanel
