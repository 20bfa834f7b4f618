#include "agents/codex_run.hpp"

namespace quorvanel::codex_run_platform {

// The folders every Windows installation has, under the Windows folder the
// environment names ("C:\Windows" when it names none).
std::string default_path_list(const SystemContext& context) {
    std::string root = env_var(context, "SystemRoot").value_or("");
    if (root.empty()) root = "C:\\Windows";
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root + "\\System32;" + root + ";" + root + "\\System32\\Wbem;" + root + "\\System32\\WindowsPowerShell\\v1.0";
}

}  // namespace quorvanel::codex_run_platform
