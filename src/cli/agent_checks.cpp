/*
 * Checks for and runs the coding-agent command-line programs through the context's run_captured.
 * claude_is_signed_in finds the Claude program, runs its auth status command with a ten-second
 * limit, and reads the JSON answer with reports_login. run_agent_cli runs any argument list the
 * same way on a caller's behalf. cursor_status_line only looks for Cursor's files on disk.
 */
#include "cli/agent_checks.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include "base/locations.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"

namespace quorvanel {

namespace {

// The login kinds `claude auth status` names when it does not say loggedIn.
constexpr std::array<std::string_view, 5> signed_in_auth_methods = {
    "api_key", "claude.ai", "oauth_token", "third_party", "api_key_helper",
};

bool reports_login(const JsonValue& answer) {
    // A non-object answer reads as not signed in.
    if (!answer.is_object()) return false;
    const JsonObject& object = *answer.if_object();
    if (const JsonValue* logged_in = json_object_get(object, "loggedIn")) {
        // Equality as JSON compares numbers: 0 and 0.0 read as false, 1 and
        // 1.0 as true; any other value leaves the decision to authMethod.
        if (json_values_equal(*logged_in, JsonValue(false))) return false;
        if (json_values_equal(*logged_in, JsonValue(true))) return true;
    }
    const JsonValue* method = json_object_get(object, "authMethod");
    // Without a decisive loggedIn, a missing or non-string authMethod reads as no login.
    if (method == nullptr || !method->is_string()) return false;
    for (std::string_view known : signed_in_auth_methods) {
        // The match against the known methods is exact and case-sensitive.
        if (*method->if_string() == known) return true;
    }
    return false;
}

}  // namespace

bool claude_is_signed_in(SystemContext& context) {
    const auto program = find_claude_cli(context);
    if (!program) return false;
    auto output = context.run_captured({*program, "auth", "status"}, std::string_view(), context.environment,
                                       context.working_folder,
                                       std::chrono::seconds(claude_auth_status_timeout_seconds));
    // A non-zero exit counts as no login, and its output is not read.
    if (!output || output->exit_code != 0) return false;
    auto answer = json_loads(output->standard_output);
    return answer && reports_login(*answer);
}

std::optional<ProcessOutput> run_agent_cli(SystemContext& context, const std::vector<std::string>& argv,
                                           int timeout_seconds) {
    if (argv.empty()) return std::nullopt;
    auto output = context.run_captured(argv, std::string_view(), context.environment, context.working_folder,
                                       std::chrono::seconds(timeout_seconds));
    if (!output) return std::nullopt;
    return std::move(*output);
}

AgentStatusLine cursor_status_line(SystemContext& context) {
    const bool present =
        path_exists("/Applications/Cursor.app") || path_exists(join_normalized(home_dir(context), ".cursor"));
    // Both lines carry false as their last field; only the middle field follows whether Cursor is
    // present.
    if (present) return {"installed: not supported yet", true, false};
    return {"not installed", false, false};
}

}  // namespace quorvanel
