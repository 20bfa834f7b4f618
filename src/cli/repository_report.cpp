/*
 * Prints the repository section of status and init. It looks up the folder's Git remote identity,
 * asks the service for a fresh routing answer, and prints one of three verdicts with the page
 * where the user can act on it. The anonymous helpers format the not-listed and listed cases, and
 * workspace_label and quoted_workspace_labels name workspaces the same way throughout. The caller
 * gets the outcome kind, the identity and, for a listed repository, the chosen candidate.
 */
#include "cli/repository_report.hpp"

#include "base/pystr.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view closing_line =
    "   Sessions in other repositories are not captured until their repository is listed in a project.";
constexpr std::string_view pre_edit_pause_line =
    "     ! Pre-edit pause: enabled by the owner but unavailable on this device. Install supported Codex 0.165 "
    "or newer, run quorvanel init, trust PreToolUse and sync policy. No pre-edit enforcement is claimed here.";

// An empty text in a sign-in names nothing, as a missing one.
const std::string* given(const std::optional<std::string>& text) {
    // The pointer points into the optional itself, so it is valid only as long as the sign-in it
    // came from.
    return text && !text->empty() ? &*text : nullptr;
}

// The workspace's page, or the server origin for a sign-in that names no
// workspace (one given through the environment).
std::string workspace_page(const SignIn& sign_in) {
    if (const std::string* slug = given(sign_in.workspace)) return sign_in.url + "/workspaces/" + *slug;
    return sign_in.url;
}

void print_not_listed(SystemContext& context, const RoutingCandidate& candidate, std::string_view short_name,
                      std::size_t sign_in_count) {
    // The workspace wording is added only with two or more sign-ins; with zero or one the sentence
    // ends at the repository name.
    const std::string suffix = sign_in_count >= 2 ? " in this machine's workspaces" : "";
    // Prefers the repository name from the routing answer and falls back to the short name of the
    // remote.
    const std::string name = candidate.route.repository ? *candidate.route.repository : std::string(short_name);
    print_line(context, "   \xC2\xB7 not captured yet: no project" + suffix + " lists " + name + ".");
    // A sign-in without a workspace slug has no workspace page to link, so only its server origin
    // is given.
    if (!given(candidate.sign_in.workspace)) {
        print_line(context, "     Add it to a project's Repositories at " + candidate.sign_in.url);
        return;
    }
    const std::string base = workspace_page(candidate.sign_in);
    print_line(context, "     Create a project with it (filled in): " + base + "/projects/new?" +
                            encode_query({QueryPair{"repository", name}}));
    print_line(context, "     or add it to a project's Repositories: " + base + "/settings/projects");
}

void print_listed(SystemContext& context, const RoutingCandidate& candidate, std::size_t sign_in_count) {
    const RepositoryRoute& route = candidate.route;
    // A route with capture off still counts as Listed; the mark and the extra line after it tell
    // the user to turn it on.
    const std::string mark = route.capture_enabled ? "\xE2\x9C\x93 captured" : "\xC2\xB7 capture off or paused";
    const std::string suffix =
        sign_in_count >= 2 ? " in workspace " + curly_quoted(workspace_label(candidate.sign_in)) : std::string();
    print_line(context, "   " + mark + ": listed in the Repositories of project " +
                            curly_quoted(route.project ? *route.project : "None") + suffix);
    if (route.pre_edit_pause) print_line(context, pre_edit_pause_line);
    if (!route.capture_enabled) {
        print_line(context, "     Enable capture in the project's settings, or resume it for yourself: " +
                                workspace_page(candidate.sign_in));
    }
}

}  // namespace

std::string workspace_label(const SignIn& sign_in) {
    if (const std::string* name = given(sign_in.workspace_name)) return *name;
    if (const std::string* slug = given(sign_in.workspace)) return *slug;
    return sign_in.url;
}

std::string quoted_workspace_labels(const std::vector<RoutingCandidate>& candidates) {
    std::string labels;
    for (const RoutingCandidate& candidate : candidates) {
        if (!labels.empty()) labels += " and ";
        labels += curly_quoted(workspace_label(candidate.sign_in));
    }
    return labels;
}

Expected<RepositoryCaptureOutcome, CommandError> report_repository_capture(SystemContext& context,
                                                                           std::string_view folder) {
    RepositoryCaptureOutcome outcome;
    const auto identity = repository_remote_identity(context, folder);
    if (!identity) {
        print_line(context, "   \xC2\xB7 " + std::string(folder) + " is not a git repository: nothing here is captured.");
        return outcome;
    }
    outcome.identity = *identity;
    const std::string short_name = repository_short_name(*identity);
    print_line(context, "   git remote  " + short_name);

    // The count only chooses the wording of the not-listed and listed lines.
    const std::size_t sign_in_count = load_sign_ins(context).size();
    // The report says what the service holds now, never what was cached.
    auto resolved =
        resolve_repository_sign_in(context, *identity, RoutingRefresh::AskService, RoutingBudget::Default);
    // A routing failure returns after the git remote line has been printed but before the closing
    // line.
    if (!resolved) return unexpected(std::move(resolved.error()));

    switch (resolved->kind) {
        case RepositorySignInKind::Several:
            outcome.kind = RepositoryCaptureKind::ListedBySeveral;
            print_line(context, "   \xC2\xB7 not captured: workspaces " + quoted_workspace_labels(resolved->candidates) +
                                    " both list " + short_name +
                                    "; a repository is captured by one workspace only. Remove it from all but one.");
            break;
        case RepositorySignInKind::NotListed:
            outcome.kind = RepositoryCaptureKind::NotListed;
            // front() needs at least one candidate; its sign-in decides which pages are linked.
            print_not_listed(context, resolved->candidates.front(), short_name, sign_in_count);
            break;
        case RepositorySignInKind::Listed:
            outcome.kind = RepositoryCaptureKind::Listed;
            outcome.listed = resolved->candidates.front();
            print_listed(context, *outcome.listed, sign_in_count);
            break;
    }
    print_line(context, closing_line);
    return outcome;
}

}  // namespace quorvanel
