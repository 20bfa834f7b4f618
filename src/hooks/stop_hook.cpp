#include "hooks/stop_hook.hpp"

#include <string>
#include <vector>

#include "base/locations.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "hooks/anchors_sync_launcher.hpp"
#include "hooks/hook_input.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

Expected<void, CommandError> run_stop_hook(SystemContext& context, const JsonValue& event) {
    const HookInput input = parse_hook_input(event);
    if (!input.transcript_path) return {};
    if (load_sign_ins(context).empty()) return {};

    // The workers' output is appended to a file of the state folder; a folder
    // that cannot be made shows up as the start failure below.
    ensure_private_dir(path_dirname(state_file_path(context, client_log_name)));

    // A Codex capture worker would only be refused (Codex sessions are not
    // captured from hooks), so none is started for Codex.
    if (!context.codex_agent) {
        std::vector<std::string> arguments = {"capture", "--auto", "--from-hook", "--agent", "claude-code",
                                              "--session", *input.transcript_path};
        if (input.cwd) {
            arguments.emplace_back("--cwd");
            arguments.push_back(*input.cwd);
        }
        if (auto started = context.spawn_background(context, arguments); !started) {
            return command_error(CommandErrorKind::Error, started.error());
        }
    }

    // Started in every turn, even while the repository's refresh rests after
    // a failure: this run alone counts the turn's citations, and the scan goes
    // on from where it stopped, so a skipped turn's would be lost for good.
    // The run itself skips the refresh during that rest.
    if (input.session_id) {
        spawn_anchors_sync(context, std::nullopt, input.cwd, input.transcript_path, input.session_id);
    }

    log_event(context, "hook_stop",
              {{"agent", context.codex_agent ? "codex" : "claude_code"},
               {"session", str_prefix_chars(input.session_id.value_or(""), 8)}});
    return {};
}

}  // namespace quorvanel
