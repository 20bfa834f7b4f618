/*
 * Outside Windows, a Codex child's default program search path is fixed.
 */
#include "agents/codex_run.hpp"

namespace quorvanel::codex_run_platform {

std::string default_path_list(const SystemContext&) { return "/usr/bin:/bin"; }

}  // namespace quorvanel::codex_run_platform
