/*
 * Handles the Codex pause switch: each command calls the client-state helper, passes its error
 * straight back when it fails, and prints one confirmation line only after it succeeds.
 */
#include "cli/pause_command.hpp"

#include <optional>
#include <string>

#include "base/client_state.hpp"
#include "base/json_numbers.hpp"

namespace quorvanel {

CommandResult run_pause_command(SystemContext& context, const ParsedArgs& args) {
    std::optional<double> hours;
    // Without --hours the pause has no end, so hours stays empty and the message names the resume
    // command instead of a duration.
    if (auto text = args.option("--hours")) hours = parse_py_float(*text);
    if (auto paused = pause_codex(context, hours, paused_by_you_reason); !paused) {
        return unexpected(paused.error());
    }
    std::string span = hours ? " for " + pause_hours_text(*hours) + " h" : " until: quorvanel resume codex";
    print_line(context, "Extraction with Codex paused" + span +
                            ". Codex sessions are kept and captured once it resumes; warnings, notes and #handle "
                            "context go on.");
    return 0;
}

CommandResult run_resume_command(SystemContext& context, const ParsedArgs&) {
    if (auto resumed = resume_codex(context); !resumed) return unexpected(resumed.error());
    print_line(context,
               "Extraction with Codex resumed: the watcher captures the pending Codex turns within a few minutes.");
    return 0;
}

}  // namespace quorvanel
