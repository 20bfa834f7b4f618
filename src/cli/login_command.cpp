/*
 * Picks the server for `login` from --url, then the configuration file's "url", then the public
 * origin, and hands the normalized origin to the browser sign-in, which saves the result.
 */
#include "cli/login_command.hpp"

#include "base/locations.hpp"
#include "base/state_files.hpp"
#include "service/device.hpp"
#include "service/origins.hpp"

namespace quorvanel {

std::optional<std::string> configured_server_url(const SystemContext& context) {
    auto config = read_json_file(config_file_path(context));
    if (!config || !config->is_object()) return std::nullopt;
    const JsonValue* url = json_object_get(config->as_object(), "url");
    if (url == nullptr || !url->is_string()) return std::nullopt;
    return url->as_string();
}

CommandResult run_login_command(SystemContext& context, const ParsedArgs& args) {
    std::string url;
    // Unlike init's choice of URL, QUORVANEL_URL is not consulted here.
    if (auto given = args.option("--url")) {
        url = *given;
    } else if (auto configured = configured_server_url(context)) {
        url = *configured;
    } else {
        url = public_app_origin();
    }
    const std::string origin = normalize_server_origin(url);
    // The banner shows the normalized origin, the one the sign-in is given, not the raw URL.
    print_line(context, "Quorvanel \u00b7 " + origin);

    const BrowserOpening browser = has_no_browser_flag(args.flags) ? BrowserOpening::DontOpen : BrowserOpening::Open;
    if (auto signed_in = sign_in_with_browser(context, origin, browser); !signed_in) {
        return unexpected(std::move(signed_in).error());
    }
    // Reached only after the sign-in succeeded.
    print_line(context, "Saved to " + display_path(context, config_file_path(context)) + " (readable only by you).");
    return 0;
}

}  // namespace quorvanel
