// Program entry: takes the arguments without the program name and hands them on.
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/program_context.hpp"
#include "entry.hpp"
#include "service/http_warm_up.hpp"

namespace quorvanel {

int program_main(const std::vector<std::string>& args) {
    SystemContext context = build_program_context();
    const int code = run_cli(context, args);
    // A hook that stopped waiting for the HTTP library at its deadline may
    // have left its loading thread inside the dynamic loader (whose lock the
    // normal exit waits for) or setting the TLS library up (beside the
    // libraries' exit handlers, which may then crash). Nothing of the run is
    // left to exit handlers: the answer went straight to standard output, and
    // the event log, the state files and their locks are written and released
    // by the time run_cli returns. So the process ends here, at once.
    if (http_warm_up_left_running() && context.end_process) {
        (void)context.output_writer->flush();
        context.end_process(code);
    }
    return code;
}

}  // namespace quorvanel
