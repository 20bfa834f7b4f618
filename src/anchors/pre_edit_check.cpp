#include "anchors/pre_edit_check.hpp"

#include <algorithm>

#include "anchors/anchor_cache.hpp"
#include "anchors/anchor_index.hpp"
#include "anchors/anchor_rules.hpp"
#include "anchors/file_matching.hpp"
#include "hooks/repo_roots.hpp"
#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "hooks/anchors_sync_launcher.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/session_context.hpp"
#include "service/request.hpp"
#include "service/routing.hpp"

namespace quorvanel {

namespace {

const JsonValue* member(const JsonValue& value, std::string_view key) {
    return value.is_object() ? json_object_get(value.as_object(), key) : nullptr;
}

// A path that names another machine is never looked up: the write has not run
// yet, and the lookup alone would connect to the host the agent named. Nor is
// a volume GUID path, which no known repository root is spelled by. Such a
// file counts as outside every repository.
Expected<RepoRootInfo, CommandError> repository_of(SystemContext& context, const FileTarget& target,
                                                   const ServiceClock& clock) {
    if (is_opaque_path(target.path)) return RepoRootInfo{};
    return resolve_repo_root_cached(context, target.path, clock);
}

// The decision of the match when the index lists it under the area "business";
// a decision with the number but another area does not end the search.
bool is_business_match(const AnchorMatch& match, const JsonArray& decisions) {
    return std::any_of(decisions.begin(), decisions.end(), [&](const JsonValue& decision) {
        if (!decision.is_object()) return false;
        const JsonValue* area = json_object_get(decision.as_object(), "area");
        return json_as_int(json_object_get(decision.as_object(), "number")) == match.number && area != nullptr &&
               area->is_string() && area->as_string() == "business";
    });
}

// What the service was asked about one repository: none when it allowed the
// write, else the refusal text.
using Refusal = std::optional<std::string>;

Refusal check_repository(SystemContext& context, AnchorIndexReader& index,
                         const std::vector<const FileTarget*>& edits, const std::optional<std::string>& session_id,
                         const ChosenAnchorIndex& chosen, const std::string& remote,
                         const std::optional<std::string>& root, const ServiceClock& clock) {
    if (edits.size() > file_check_target_limit) return std::string(pre_edit_too_many_files_text);

    SessionContextStart start = start_session_context(context, session_id, std::nullopt, NewEpochOnStart::No, clock);
    const std::optional<SessionProfile> profile =
        lookup_session_profile(start, context, chosen.sign_in, prompt_automation_profile, clock);
    if (!profile || !session_id) return std::string(pre_edit_unavailable_text);

    JsonArray files;
    for (const FileTarget* edit : edits) {
        auto repo = repository_of(context, *edit, clock);
        if (!repo) return std::string(pre_edit_unavailable_text);
        if (!repo->remote || *repo->remote != remote) continue;
        const std::optional<std::string> relative = repo_relative_path(context, edit->path, repo->root);
        if (!relative) return std::string(pre_edit_unavailable_text);
        const JsonArray decisions = index.decisions_for(chosen.sign_in, remote, *relative, edit->path);
        const FileAnchorMatches matched = match_file_anchors(context, edit->path, *relative, decisions, repo->root);
        std::vector<AnchorMatch> business;
        for (const AnchorMatch& match : matched.matches) {
            if (is_business_match(match, decisions)) business.push_back(match);
        }
        if (business.empty()) continue;
        files.push_back(JsonValue(json_object_from_entries({
            {"path", JsonValue(*relative)},
            {"matches", local_warnings_json(business)},
        })));
    }

    const JsonValue* digest = member(chosen.entry, "digest");
    const JsonValue body(json_object_from_entries({
        {"version", JsonValue(1)},
        {"agent", JsonValue("codex")},
        {"repository", JsonValue(remote)},
        {"session_id", JsonValue(*session_id)},
        {"context_epoch", JsonValue(profile->record.epoch)},
        {"index_digest", digest != nullptr ? *digest : JsonValue()},
        {"complete", JsonValue(true)},
        {"files", JsonValue(std::move(files))},
    }));
    // post_json bounds the time-out by the thread's deadline and sends nothing
    // when too little time is left.
    auto answer = post_json(context, chosen.sign_in.url, chosen.sign_in.token, pre_edit_checks_path, body,
                            pre_edit_request_seconds);
    if (!answer || answer->status != 200 || !answer->body.is_object()) return std::string(pre_edit_unavailable_text);
    const JsonValue* version = member(answer->body, "version");
    if (version == nullptr || !json_values_equal(*version, JsonValue(1))) {
        return std::string(pre_edit_unavailable_text);
    }
    const JsonValue* status = member(answer->body, "status");
    if (status == nullptr || !status->is_string()) return std::string(pre_edit_unavailable_text);
    if (status->as_string() == "allow") return std::nullopt;
    if (status->as_string() != "deny") return std::string(pre_edit_unavailable_text);

    const JsonValue* action = member(answer->body, "action");
    if (action != nullptr && action->is_string() && action->as_string() == "refresh") {
        // The refusal stands whatever the refresh comes to.
        (void)fetch_anchor_index(context, chosen.sign_in, remote, pre_edit_request_seconds, clock);
        spawn_anchors_sync(context, remote, root, std::nullopt, std::nullopt);
    }
    return pre_edit_denial_text(answer->body);
}

// Whether any copy of the index held for the sign-ins, of any repository,
// has the policy enabled.
bool any_policy_enabled(const SystemContext& context, const std::vector<SignIn>& sign_ins) {
    const std::optional<JsonValue> file = read_json_file(state_file_path(context, anchors_file_name));
    if (!file || !file->is_object()) return false;
    std::vector<std::string> prefixes;
    for (const SignIn& sign_in : sign_ins) {
        // The keys of an empty identity end where a repository's would begin.
        for (std::string& prefix : repository_alias_keys(sign_in, "")) prefixes.push_back(std::move(prefix));
    }
    for (const JsonEntry& entry : file->as_object()) {
        const bool held = std::any_of(prefixes.begin(), prefixes.end(),
                                      [&](const std::string& prefix) { return entry.key.starts_with(prefix); });
        if (held && pre_edit_policy_enabled(entry.value)) return true;
    }
    return false;
}

Expected<PreEditOutcome, CommandError> refuse(SystemContext& context, std::string_view text) {
    if (!print_line_checked(context, pre_tool_denial_output_json(text))) return unexpected(pre_edit_denial_failed_text());
    return PreEditOutcome::Refused;
}

}  // namespace

Expected<PreEditOutcome, CommandError> run_pre_edit_check(SystemContext& context,
                                                          const std::vector<FileTarget>& targets,
                                                          const std::optional<std::string>& session_id,
                                                          const std::vector<SignIn>& sign_ins,
                                                          const ServiceClock& clock) {
    std::vector<const FileTarget*> edits;
    for (const FileTarget& target : targets) {
        if (target.written) edits.push_back(&target);
    }

    // A file on another machine, or one named through its volume's GUID, is
    // never looked up, so neither its repository nor that repository's policy
    // can be known: the volume may well be the one a repository lies on. Where
    // any policy is enabled, such a write is one the check cannot judge.
    const bool unseen = std::any_of(edits.begin(), edits.end(),
                                    [](const FileTarget* edit) { return is_opaque_path(edit->path); });
    if (unseen && any_policy_enabled(context, sign_ins)) return refuse(context, pre_edit_unavailable_text);

    AnchorIndexReader index(context);
    std::vector<std::string> handled;
    for (const FileTarget* edit : edits) {
        auto repo = repository_of(context, *edit, clock);
        if (!repo || !repo->remote) continue;
        const std::string remote = *repo->remote;
        if (std::find(handled.begin(), handled.end(), remote) != handled.end()) continue;
        handled.push_back(remote);

        const AnchorIndexSelection selection = index.select(sign_ins, remote, clock.epoch_seconds());
        if (selection.chosen) {
            if (!pre_edit_policy_enabled(selection.chosen->entry)) continue;
            const Refusal refusal =
                check_repository(context, index, edits, session_id, *selection.chosen, remote, repo->root, clock);
            if (refusal) return refuse(context, *refusal);
            continue;
        }
        // No single copy applies; when any sign-in holds one with the policy
        // on, the write cannot be judged and must not slip through.
        for (const SignIn& sign_in : sign_ins) {
            const std::optional<AnchorIndexEntry> held = load_anchor_entry(context, sign_in, remote);
            if (held && pre_edit_policy_enabled(*held)) return refuse(context, pre_edit_several_workspaces_text);
        }
    }
    return PreEditOutcome::Proceed;
}

std::string pre_tool_denial_output_json(std::string_view reason) { return pre_tool_hook_deny_output_json(reason); }

CommandError pre_edit_denial_failed_text() {
    return CommandError{CommandErrorKind::Error, "Could not deliver pre-edit denial."};
}

bool pre_edit_policy_enabled(const JsonValue& entry) {
    const JsonValue* policy = member(entry, "pre_edit_policy");
    const JsonValue* enabled = policy != nullptr ? member(*policy, "enabled") : nullptr;
    return enabled != nullptr && json_values_equal(*enabled, JsonValue(true));
}

std::string pre_edit_denial_text(const JsonValue& answer) {
    const JsonValue* reason = member(answer, "reason");
    std::string text = reason != nullptr && reason->is_string() ? reason->as_string()
                                                                : std::string(pre_edit_unavailable_text);
    const JsonValue* challenge = member(answer, "pre_edit_challenge");
    if (challenge == nullptr || !challenge->is_string() || challenge->as_string().size() > pre_edit_challenge_byte_limit) {
        return text;
    }
    const JsonValue* workspace = member(answer, "workspace");
    const JsonValue tool_input(json_object_from_entries({
        {"workspace", workspace != nullptr ? *workspace : JsonValue()},
        {"pre_edit_challenge", *challenge},
    }));
    text += "\nRequired tool: read_pre_edit_context(" + json_dumps_compact(tool_input) +
            "). A repeated write without this tool delivery stays paused.";
    return text;
}

}  // namespace quorvanel
