/*
 * Records that a commit of the current repository went live. run_deploy_command turns parsed
 * arguments into DeployArguments. record_deploy then needs a saved sign-in and a git remote
 * identity, resolves the ref to a 40-character commit id with git, and collects its branch and up
 * to deploy_commit_limit ids of its history. It picks the single workspace sign-in whose routing
 * lists the repository and posts the JSON record to /api/v1/deploys. Once an answer arrives it
 * logs the HTTP status and turns 200/201, 401, 404 or any other status into a printed confirmation
 * or a command error.
 */
#include "cli/deploy.hpp"

#include <vector>

#include "base/git.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "cli/repository_report.hpp"
#include "service/identity.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// Used when the ref is empty, begins with "-", or git does not resolve it to a full commit id.
Unexpected<CommandError> not_a_commit(std::string_view ref) {
    return client_error(std::string(ref) + " is not a commit in this repository.");
}

std::string not_listed_text(std::string_view name) {
    return "No project lists " + std::string(name) + ": add it to a project's Repositories first.";
}

// An absent text becomes a default JsonValue, so the "branch" and "tool" keys stay in the record
// even when there is no value.
JsonValue text_or_null(const std::optional<std::string>& text) {
    return text ? json_string(*text) : JsonValue();
}

// The branch a ref names: its local branch, or the branch of a
// remote-tracking ref without the remote's name; none for a tag, a commit id
// or anything git cannot name.
std::optional<std::string> branch_of_ref(SystemContext& context, const std::string& ref) {
    // HEAD is answered by current_branch rather than by rev-parse.
    if (ref == "HEAD") return current_branch(context, context.working_folder);
    // rev-parse gives the full ref name, for example "refs/remotes/origin/feature/x". A failed git
    // call means no branch.
    const auto full_name = run_git(context.working_folder, {"rev-parse", "--symbolic-full-name", ref});
    if (!full_name) return std::nullopt;
    constexpr std::string_view local_prefix = "refs/heads/";
    constexpr std::string_view remote_prefix = "refs/remotes/";
    if (full_name->starts_with(local_prefix)) return full_name->substr(local_prefix.size());
    if (full_name->starts_with(remote_prefix)) {
        const std::string rest = full_name->substr(remote_prefix.size());
        // Only the first slash splits the remote from the branch: "origin/feature/x" gives
        // "feature/x", so branch names with slashes survive.
        const std::size_t slash = rest.find('/');
        // A remote-tracking name with nothing after the remote names no branch.
        if (slash == std::string::npos) return std::nullopt;
        return rest.substr(slash + 1);
    }
    // Tags and other namespaces under refs/ fall through to here.
    return std::nullopt;
}

// git's history of the commit, newest first; empty when git cannot list it.
std::vector<std::string> deployed_commits(SystemContext& context, const std::string& sha) {
    // The commit itself comes first, followed by its ancestors, up to deploy_commit_limit ids in
    // all.
    const auto listed = run_git(context.working_folder,
                                {"rev-list", "--max-count=" + std::to_string(deploy_commit_limit), sha});
    if (!listed) return {};
    // git prints one id per line, so splitting on white space yields the ids.
    return py_split_whitespace(*listed);
}

// Builds the object posted to the service. Every key is present, and an unknown branch or tool is
// sent as a default value.
JsonValue deploy_record(const std::string& repository, const DeployArguments& arguments, const std::string& sha,
                        const std::optional<std::string>& branch, const std::vector<std::string>& commits) {
    JsonArray commit_list;
    commit_list.reserve(commits.size());
    for (const std::string& commit : commits) commit_list.push_back(json_string(commit));
    return JsonValue(json_object_from_entries({
        {"repository", json_string(repository)},
        {"environment", json_string(arguments.environment)},
        {"sha", json_string(sha)},
        {"branch", text_or_null(branch)},
        {"commits", JsonValue(std::move(commit_list))},
        {"tool", text_or_null(arguments.tool)},
    }));
}

// A non-object value or a missing key gives null, so callers can look up members without checking
// the type first.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    return value.is_object() ? json_object_get(*value.if_object(), key) : nullptr;
}

}  // namespace

// An array of three entries gives "3 pull requests". A non-array value goes through json_as_int,
// which the header documents as 0 when the member is missing.
std::string pull_request_count_text(const JsonValue& deploy) {
    const JsonValue* pull_requests = member(deploy, "pull_requests");
    const std::int64_t count = pull_requests != nullptr && pull_requests->is_array()
                                   ? static_cast<std::int64_t>(pull_requests->if_array()->size())
                                   : json_as_int(pull_requests);
    return std::to_string(count) + (count == 1 ? " pull request" : " pull requests");
}

CommandResult run_deploy_command(SystemContext& context, const ParsedArgs& args) {
    DeployArguments arguments;
    // Only the first positional is read. With no positional the environment stays empty.
    if (!args.positionals.empty()) arguments.environment = py_strip(args.positionals.front());
    arguments.ref = args.option("--ref");
    arguments.tool = args.option("--tool");
    return record_deploy(context, arguments);
}

CommandResult record_deploy(SystemContext& context, const DeployArguments& arguments) {
    // Without any saved sign-in the command stops here, before git or the network is used.
    if (load_sign_ins(context).empty()) {
        return command_error(CommandErrorKind::NotSignedIn, std::string(not_signed_in_init_text));
    }
    // The remote identity is what the routing lookup matches and what the record's "repository"
    // holds.
    const auto identity = repository_remote_identity(context, context.working_folder);
    if (!identity) {
        return client_error("Not in a git repository: run quorvanel deploy from the repository you deployed.");
    }

    // A ref that begins with "-" would reach git as one of its options.
    const std::string ref = arguments.ref.value_or("HEAD");
    if (ref.empty() || ref.starts_with('-')) return not_a_commit(ref);
    // "^{commit}" peels a tag down to its commit, and --verify --quiet makes an unknown ref fail
    // instead of echoing it back.
    const auto sha = run_git(context.working_folder, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
    // Any answer that is not exactly 40 characters long is rejected as not a commit.
    if (!sha || sha->size() != 40) return not_a_commit(ref);
    const auto branch = branch_of_ref(context, ref);
    // When git cannot list the history, the record is still sent, with an empty "commits" array.
    const std::vector<std::string> commits = deployed_commits(context, *sha);

    // Routing may ask the service. An error from that lookup is passed on unchanged.
    auto resolved =
        resolve_repository_sign_in(context, *identity, RoutingRefresh::AskService, RoutingBudget::Default);
    if (!resolved) return unexpected(std::move(resolved.error()));
    // Two or more workspaces claiming the repository is a usage error, because the deploy would be
    // ambiguous.
    if (resolved->kind == RepositorySignInKind::Several) {
        return client_error("Workspaces " + quoted_workspace_labels(resolved->candidates) + " both list " +
                            repository_short_name(*identity) + "; a repository is captured by one workspace only.");
    }
    if (resolved->kind == RepositorySignInKind::NotListed) {
        // The route's own repository name is preferred in the message, with the short name of the
        // identity used otherwise.
        const auto& named = resolved->route().repository;
        return client_error(not_listed_text(named ? *named : repository_short_name(*identity)));
    }
    const SignIn& sign_in = resolved->sign_in();

    const JsonValue record = deploy_record(*identity, arguments, *sha, branch, commits);
    // A failure to bound the timeout for this URL is returned as the command's error before any
    // request is sent.
    auto timeout = bounded_request_timeout(sign_in.url, deploy_timeout_seconds);
    if (!timeout) return unexpected(std::move(timeout.error()));
    auto response = context.send_request(context, "POST", sign_in.url, sign_in.token, "/api/v1/deploys", record,
                                         *timeout);
    if (!response) return unexpected(std::move(response.error()));

    // This point is reached only when an answer arrived, so the log entry carries a real HTTP
    // status and the first 7 characters of the commit id.
    const std::uint16_t status = response->status;
    log_event(context, "deploy",
              {{"environment", arguments.environment},
               {"sha", sha->substr(0, 7)},
               {"commits", std::to_string(commits.size())},
               {"http", std::to_string(status)}});

    if (status == 200 || status == 201) {
        // The service's own environment and sha are shown when they are strings. Otherwise the
        // requested environment and the local id are used, cut to 7 characters.
        const JsonValue* found = member(response->body, "deploy");
        const JsonValue deploy = found != nullptr ? *found : JsonValue(JsonObject());
        const JsonValue* environment = member(deploy, "environment");
        const JsonValue* answered_sha = member(deploy, "sha");
        const std::string shown_environment =
            environment != nullptr && environment->is_string() ? *environment->if_string() : arguments.environment;
        const std::string shown_sha = str_prefix_chars(
            answered_sha != nullptr && answered_sha->is_string() ? *answered_sha->if_string() : *sha, 7);
        print_line(context, "Recorded: " + shown_environment + " at " + shown_sha + " \xC2\xB7 " +
                                pull_request_count_text(deploy) + " now live");
        // Success yields exit code 0.
        return 0;
    }
    // A rejected token becomes NotSignedIn, using the service's message when it gives one.
    if (status == 401) {
        return command_error(CommandErrorKind::NotSignedIn,
                             api_error_message(response->body, device_not_signed_in_text));
    }
    // A 404 means the service does not list the repository under the signed-in workspace.
    if (status == 404) {
        return client_error(api_error_message(response->body, not_listed_text(repository_short_name(*identity))));
    }
    // Every other status, including 2xx codes other than 200 and 201, is reported with the code
    // and any detail from the service.
    return client_error("Quorvanel rejected the deploy (HTTP " + std::to_string(status) +
                        "): " + api_error_message(response->body, "no detail"));
}

}  // namespace quorvanel
