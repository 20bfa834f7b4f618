/*
 * Builds CaptureOptions from the capture command's arguments and from the automatic triggers, and
 * turns a named task or project into the CaptureTarget that captures are filed under. A task is
 * checked with one request to the service's task endpoint. A project is matched against the
 * project list that fetch_me returns.
 */
#include "capture/capture_options.hpp"

#include "base/pystr.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Upper bound passed to bounded_request_timeout for the task lookup.
constexpr double kTargetRequestSeconds = 60.0;
constexpr std::string_view kNotSignedInText = "This device is not signed in. Run: quorvanel init";

std::uint64_t block_size_from(const std::optional<std::string>& value) {
    // A lone sign leaves no digits to read. "+40" gives 40, "0" gives 0, and "-5", "12a" and " 7"
    // all give 120, because any character that is not a digit after an optional "+" falls back to
    // the default.
    if (!value || value->empty() || *value == "+" || *value == "-") return default_capture_block_size;
    std::string_view digits = *value;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t size = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return default_capture_block_size;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Before each step, size must be at most (UINT64_MAX - digit) / 10 so that size * 10 +
        // digit still fits. A longer number returns the default instead of wrapping around.
        if (size > (UINT64_MAX - digit) / 10) return default_capture_block_size;
        size = size * 10 + digit;
    }
    return size;
}

// Shared by the hook worker, capture --auto and the watcher. Timing, wait_idle, dry_run,
// print_delta and refresh keep their struct defaults.
CaptureOptions automatic_options(std::string trigger, std::optional<std::string> model,
                                 std::optional<std::string> effort) {
    CaptureOptions options;
    options.trigger = std::move(trigger);
    options.model = std::move(model);
    options.effort = std::move(effort);
    options.block_size = default_capture_block_size;
    options.block_count = auto_capture_block_count;
    options.continue_blocks = true;
    return options;
}

Expected<CaptureTarget, CommandError> resolve_task_target(SystemContext& context, const SignIn& sign_in,
                                                          std::string_view task) {
    // Leading '#' signs are removed before the white space is stripped, so "##ABC-12 " becomes
    // "abc-12". " #abc" keeps its '#' because its first character is a space.
    std::string_view rest = task;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    const std::string handle = py_lower(py_strip(rest));

    // A timeout error is returned before any request is sent.
    auto timeout = bounded_request_timeout(sign_in.url, kTargetRequestSeconds);
    if (!timeout) return unexpected(std::move(timeout).error());
    auto answer = context.send_request(context, "GET", sign_in.url, sign_in.token,
                                       "/api/v1/tasks/" + percent_encode_component(handle), std::nullopt, *timeout);
    if (!answer) return unexpected(std::move(answer).error());
    // Only status 200 accepts the task, and its body is not read. The handle "abc-12" gets the
    // label "#abc-12".
    if (answer->status == 200) {
        CaptureTarget target;
        target.target = json_object_from_entries({{"task", JsonValue(handle)}});
        target.label = "#" + handle;
        return target;
    }
    if (answer->status == 401) {
        // The message is taken from the answer body, with the sign-in hint as the fallback.
        return command_error(CommandErrorKind::NotSignedIn, api_error_message(answer->body, kNotSignedInText));
    }
    // Every other status, server failures included, is reported as an unknown task.
    return client_error("No task #" + handle + " in this workspace.");
}

Expected<CaptureTarget, CommandError> resolve_project_target(SystemContext& context, const SignIn& sign_in,
                                                             const std::string& project) {
    auto me = fetch_me(context, sign_in.url, sign_in.token);
    if (!me) return unexpected(std::move(me).error());
    std::vector<std::string> projects;
    // A missing, non-array or empty "projects" member leaves the list empty, so no name can match.
    if (const JsonValue* listed = me->is_object() ? json_object_get(me->as_object(), "projects") : nullptr;
        listed && listed->is_array() && !listed->as_array().empty()) {
        projects = json_string_items(listed->as_array());
    }
    // Only the key is lowercased. The target keeps the project name as the service spells it.
    const std::string key = py_lower(py_strip(project));
    // Of two names that differ only in case the later one wins.
    for (auto it = projects.rbegin(); it != projects.rend(); ++it) {
        if (py_lower(*it) == key) {
            CaptureTarget target;
            target.target = json_object_from_entries({{"project", JsonValue(*it)}});
            target.label = project_capture_label(*it);
            return target;
        }
    }
    std::string listed;
    for (const std::string& name : projects) {
        if (!listed.empty()) listed += ", ";
        listed += name;
    }
    // The user's name is shown as typed. The projects are listed in the service's order, or as
    // "none" when there are none.
    return client_error("No project " + json_py_repr(JsonValue(project)) + " in this workspace. Projects: " +
                        (projects.empty() ? std::string("none") : listed));
}

}  // namespace

// Without --all a run does one block and stops. With --all it may do 10000 blocks and goes on
// after each captured one.
CaptureOptions parse_capture_options(const ParsedArgs& args) {
    CaptureOptions options;
    options.trigger = "manual";
    options.model = args.option("--model");
    options.effort = args.option("--effort");
    options.block_size = block_size_from(args.option("--block"));
    const bool all = args.has_flag("--all");
    options.block_count = all ? all_capture_block_count : 1;
    options.continue_blocks = all;
    options.wait_idle = args.has_flag("--wait-idle");
    options.dry_run = args.has_flag("--dry-run");
    options.print_delta = args.has_flag("--print-delta");
    return options;
}

// The trigger "hook" is the only difference from auto_capture_options.
CaptureOptions hook_worker_capture_options(std::optional<std::string> model, std::optional<std::string> effort) {
    return automatic_options("hook", std::move(model), std::move(effort));
}

CaptureOptions auto_capture_options(std::optional<std::string> model, std::optional<std::string> effort) {
    return automatic_options("manual", std::move(model), std::move(effort));
}

CaptureOptions watcher_capture_options() { return automatic_options("watcher", std::nullopt, std::nullopt); }

std::string_view none_text() { return "None"; }

std::string project_capture_label(std::string_view project) {
    return std::string(project) + " (captured without a task)";
}

Expected<CaptureTarget, CommandError> resolve_capture_target(SystemContext& context, const SignIn& sign_in,
                                                             const std::optional<std::string>& task,
                                                             const std::optional<std::string>& project) {
    if (task) return resolve_task_target(context, sign_in, *task);
    if (project) return resolve_project_target(context, sign_in, *project);
    // With neither name given, no request is made.
    return client_error("Name a task or a project to file the capture under.");
}

}  // namespace quorvanel
