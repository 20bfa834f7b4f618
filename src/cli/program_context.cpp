#include "cli/program_context.hpp"

#include <optional>

#include "agents/claude_hooks.hpp"
#include "base/system.hpp"
#include "service/http_client.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// The agents header reports how many of the client's Claude Code hooks are
// installed and whether Claude Code runs hooks at all in the working folder.
std::optional<ClaudeHookCounts> claude_hook_counts(SystemContext& context) {
    auto installed = inspect_claude_hooks(context);
    if (!installed) return std::nullopt;
    auto disabled = claude_hooks_disabled(context, context.working_folder);
    if (!disabled) return std::nullopt;
    ClaudeHookCounts counts;
    counts.configured = static_cast<int>(installed->size());
    counts.disabled = *disabled;
    return counts;
}

}  // namespace

SystemContext build_program_context() {
    SystemContext context = build_system_context();
    context.claude_hook_counts = claude_hook_counts;
    context.send_request = api_send_request;
    context.send_request_with_options = api_request;
    if (platform_http_has_warm_up()) context.prepare_http = warm_up_platform_http;
    return context;
}

}  // namespace quorvanel
