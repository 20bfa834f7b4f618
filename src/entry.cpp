// Program entry: takes the arguments without the program name and hands them on.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/program_context.hpp"
#include "entry.hpp"

namespace quorvanel {

int program_main(const std::vector<std::string>& args) {
    SystemContext context = build_program_context();
    return run_cli(context, args);
}

}  // namespace quorvanel
