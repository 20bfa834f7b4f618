/*
 * Wraps one set-up command run; the result is true only for a zero exit.
 */
#include "cli/setup_command.hpp"

#include <chrono>

#include "base/process.hpp"

namespace quorvanel {

bool run_setup_command(SystemContext& context, const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    const EnvironmentMap environment = context.environment;
    // Held for the whole run so that the processes the command starts are kept when it ends.
    KeepChildrenScope keep(true);
    auto output = context.run_captured(argv, std::string_view(), environment, context.working_folder,
                                       std::chrono::seconds(120));
    return output.has_value() && output->exit_code == 0;
}

}  // namespace quorvanel
