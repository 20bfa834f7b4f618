/*
 * Runs the check of one user-given file: it finds the file's git top folder and remote identity,
 * fetches the anchor index from every sign-in, and prints the decisions that cover the file.
 * fetch_indexes gathers the entries, run_anchors_check picks the single workspace that lists the
 * repository, and match_file_anchors and commits_since_decisions fill the matches that
 * print_matches writes out. Each early outcome, from no repository to several listing workspaces,
 * prints one line and returns 0. Sign-in and fetch failures come back as errors.
 */
#include "anchors/anchors_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "anchors/decision_texts.hpp"
#include "anchors/file_matching.hpp"
#include "base/git.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "service/identity.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view machine_not_signed_in_text =
    "This machine is not signed in to Quorvanel. Run: quorvanel init";
constexpr std::string_view device_not_signed_in_text = "This device is not signed in. Run: quorvanel init";

// Pairs a fetched index with its sign-in, so the workspace label can be shown when several list
// the repository.
struct KeptIndex {
    SignIn sign_in;
    AnchorIndexEntry entry;
};

// Climbs to the nearest existing folder, so git can be asked about a file not yet created:
// "/r/new/f.py" with no "/r/new" gives "/r". It stops where dirname returns its own input.
std::string folder_of_new_or_existing(std::string_view file) {
    std::string folder = path_dirname(file);
    while (!is_dir(folder)) {
        std::string parent = path_dirname(folder);
        if (parent == folder) break;
        folder = std::move(parent);
    }
    return folder;
}

// Null when the entry is not a JSON object or lacks the key.
const JsonValue* entry_member(const AnchorIndexEntry& entry, std::string_view key) {
    const JsonObject* object = entry.if_object();
    return object != nullptr ? json_object_get(*object, key) : nullptr;
}

// Listing is read from the entry's "captured" member, judged truthy by JSON rules.
bool lists_repository(const AnchorIndexEntry& entry) {
    const JsonValue* captured = entry_member(entry, "captured");
    return captured != nullptr && json_truthy(*captured);
}

// Prefers the workspace name, then its identifier, then the sign-in URL.
std::string workspace_label(const SignIn& sign_in) {
    if (sign_in.workspace_name) return *sign_in.workspace_name;
    if (sign_in.workspace) return *sign_in.workspace;
    return sign_in.url;
}

// A count of 0 reads "unchanged since the decision", 1 reads "1 commit" and 3 reads "3 commits";
// an unknown count adds nothing.
std::string count_tail(const std::optional<std::int64_t>& changed_since) {
    if (!changed_since) return {};
    if (*changed_since == 0) return "  (unchanged since the decision)";
    return "  (" + std::to_string(*changed_since) + (*changed_since == 1 ? " commit" : " commits") +
           " since the decision)";
}

// The sign-ins whose index could be fetched; a signed-out sign-in among
// several is skipped (and noted), every other failure ends the check.
Expected<std::vector<KeptIndex>, CommandError> fetch_indexes(SystemContext& context, const SignInStore& sign_ins,
                                                             const std::string& remote) {
    std::vector<KeptIndex> kept;
    for (const SignIn& sign_in : sign_ins) {
        auto entry = fetch_anchor_index(context, sign_in, remote, anchors_check_fetch_timeout_seconds);
        if (entry) {
            kept.push_back(KeptIndex{sign_in, std::move(*entry)});
            continue;
        }
        // A lone sign-in's failure, or any failure other than being signed out, stops at once; the
        // log records only the message length, not its text.
        if (sign_ins.size() == 1 || entry.error().kind != CommandErrorKind::NotSignedIn) {
            return unexpected(entry.error());
        }
        log_event(context, "signed_out",
                  {{"workspace", sign_in.workspace},
                   {"message", std::to_string(entry.error().message.size())}});
    }
    // Empty when every one of several sign-ins was signed out.
    return kept;
}

void print_matches(SystemContext& context, const FileAnchorMatches& found, const JsonArray& decisions) {
    for (const AnchorMatch& match : found.matches) {
        // Each match prints as "  D-12  folder     src/", with the kind padded to ten characters,
        // followed by the commit count tail.
        print_line(context, "  D-" + std::to_string(match.number) + "  " + pad_right(match.kind, 10) + " " +
                                match.anchor + count_tail(match.changed_since));
        const JsonValue* decision = decision_numbered(decisions, match.number);
        // A match whose number has no decision still prints, just without a summary.
        if (decision == nullptr) continue;
        for (const std::string& line : decision_summary_text(*decision)) {
            // Blank summary lines are dropped, and the rest are re-indented by eight spaces.
            if (!line.empty()) print_line(context, "        " + py_lstrip(line));
        }
    }
    if (found.matches.empty()) print_line(context, "  no decisions anchored here");
    if (!found.broad.empty()) {
        // Broad decisions print after any matches, whether or not there were matches.
        print_line(context, "  ignored as too broad (anchored to the whole repository): " + join_numbers_text(found.broad));
    }
}

}  // namespace

Expected<int, CommandError> run_anchors_check(SystemContext& context, std::string_view path) {
    // Uses the default time budget for counting commits.
    return run_anchors_check(context, path, anchors_check_count_budget);
}

Expected<int, CommandError> run_anchors_check(SystemContext& context, std::string_view path,
                                              SteadyClock::duration count_budget) {
    const SignInStore sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return command_error(CommandErrorKind::NotSignedIn, std::string(machine_not_signed_in_text));

    // A relative path is taken from the working folder and normalised before git or matching sees
    // it.
    const std::string file = normpath(path_join(context.working_folder, path));
    // The user's own path: git is asked directly, never through the hook's cache.
    const auto top = run_git(folder_of_new_or_existing(file), {"rev-parse", "--show-toplevel"});
    std::optional<std::string> root;
    std::optional<RepositoryIdentity> remote;
    if (top && !top->empty()) {
        root = real_path_join(context.working_folder, *top);
        remote = repository_remote_identity(context, *root);
    }
    // Both outcomes end here with exit 0: git finding no top folder, or no remote identity coming
    // back.
    if (!remote) {
        print_line(context, std::string(path) + " is not in a git repository: no warnings.");
        return 0;
    }

    auto kept = fetch_indexes(context, sign_ins, *remote);
    if (!kept) return unexpected(kept.error());
    // Every sign-in was signed out, which is reported as this device not being signed in.
    if (kept->empty()) return command_error(CommandErrorKind::NotSignedIn, std::string(device_not_signed_in_text));

    std::vector<const KeptIndex*> listing;
    for (const KeptIndex& index : *kept) {
        if (lists_repository(index.entry)) listing.push_back(&index);
    }
    // Two or more listing workspaces mean nothing is warned; each label is quoted and joined with
    // " and ".
    if (listing.size() >= 2) {
        std::string labels;
        for (const KeptIndex* index : listing) {
            if (!labels.empty()) labels += " and ";
            labels += "\xE2\x80\x9C" + workspace_label(index->sign_in) + "\xE2\x80\x9D";
        }
        print_line(context, repository_short_name(*remote) + " is listed in workspaces " + labels +
                                ": nothing is captured or warned there until only one lists it.");
        return 0;
    }
    if (listing.empty()) {
        // With no listing workspace, the repository name is read from the first fetched entry.
        print_line(context, "No project lists " + json_py_str_opt(entry_member(kept->front().entry, "repository")) +
                                ": no warnings.");
        return 0;
    }

    const AnchorIndexEntry& entry = listing.front()->entry;
    // When repo_relative_path gives no answer, matching goes on with an empty relative path.
    const std::string relative = repo_relative_path(context, file, root).value_or(std::string());
    const JsonArray& decisions = anchor_entry_decisions(entry);
    FileAnchorMatches found = match_file_anchors(context, file, relative, decisions, root);
    // The deadline is fixed once here, as now plus the budget.
    commits_since_decisions(found.matches, decisions, root, relative, SteadyClock::now() + count_budget);

    // The header counts every decision of the entry, matched or not.
    print_line(context, relative + " \xC2\xB7 project \xE2\x80\x9C" + json_py_str_opt(entry_member(entry, "project")) +
                            "\xE2\x80\x9D \xC2\xB7 " + std::to_string(decisions.size()) + " decisions with anchors");
    print_matches(context, found, decisions);
    return 0;
}

}  // namespace quorvanel
