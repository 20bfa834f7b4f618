/*
 * Builds the JSON body that reports one extractor run over a block of transcript turns. It copies
 * the target's members, then adds run, session and timing metadata. A run that did not complete
 * gives a "failed" capture with an empty decision list. For a completed run, decisions lose
 * task_hint, get their anchor paths rewritten, and get their evidence checked against the block's
 * turns. Revisions, confirmations and asks each go through their own validation, and confirmations
 * are checked against the accepted revisions.
 */
#include "capture/capture_payload.hpp"

#include <algorithm>
#include <utility>

#include "agents/builtin_texts.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/version.hpp"
#include "capture/confirmation_check.hpp"
#include "capture/evidence_check.hpp"
#include "capture/revision_check.hpp"

namespace quorvanel {

namespace {

// An empty optional becomes a default-constructed JsonValue.
template <typename T>
JsonValue optional_json(const std::optional<T>& value) {
    return value ? JsonValue(*value) : JsonValue();
}

// Turns are compared inclusively against the block, and numbers stay in order of first appearance.
// With refs (turn 3, #2), (5, #7) and (6, #2) and a block of turns 3 to 6, the result is [2, 7].
JsonArray recorded_numbers_in_block(const Transcript& transcript, std::uint64_t first_turn, std::uint64_t last_turn) {
    std::vector<std::int64_t> numbers;
    for (const RecordedDecisionRef& ref : transcript.recorded_decisions) {
        if (ref.turn < first_turn || ref.turn > last_turn) continue;
        if (std::find(numbers.begin(), numbers.end(), ref.number) == numbers.end()) numbers.push_back(ref.number);
    }
    return json_int_values(numbers);
}

// One anchor path as the service should see it: trimmed, in forward-slash
// form, and relative to the repository when it is an absolute path inside it.
std::string anchor_path_text(std::string_view path, const std::string& repository_root) {
    std::string converted = to_forward_slashes(trim_unicode_whitespace(path));
    // A relative path is sent as given, apart from trimming and slash conversion. An absolute path
    // outside the repository stays absolute and is not normalized.
    if (!is_abs_path(converted)) return converted;
    if (auto relative = relative_path_under(normpath(converted), repository_root)) return std::move(*relative);
    return converted;
}

// A decision without an anchors object or a paths array is left as it is. Items that are not
// strings are kept unchanged.
void rewrite_anchor_paths(JsonObject& decision, const std::string& repository_root) {
    JsonValue* anchors = json_object_get_mut(decision, "anchors");
    JsonObject* anchors_object = anchors != nullptr ? anchors->if_object() : nullptr;
    JsonValue* paths = anchors_object != nullptr ? json_object_get_mut(*anchors_object, "paths") : nullptr;
    if (paths == nullptr || !paths->is_array()) return;
    JsonArray rewritten;
    for (const JsonValue& item : paths->as_array()) {
        JsonValue path = item.is_string() ? JsonValue(anchor_path_text(item.as_string(), repository_root)) : item;
        bool listed = false;
        for (const JsonValue& kept : rewritten) {
            // Duplicates are compared after rewriting, so an absolute path inside the repository
            // and its relative form collapse into one entry.
            if (json_values_equal(kept, path)) {
                listed = true;
                break;
            }
        }
        if (!listed) rewritten.push_back(std::move(path));
    }
    *paths = JsonValue(std::move(rewritten));
}

std::optional<std::string> stored_turn_time(const Transcript& transcript, std::uint64_t number) {
    // Null when the turn is not in the transcript or has no timestamp.
    const TranscriptTurn* turn = find_turn(transcript.turns, number);
    return turn != nullptr ? turn->timestamp : std::nullopt;
}

}  // namespace

JsonArray strip_task_hint(const std::vector<JsonValue>& decisions) {
    JsonArray stripped;
    for (const JsonValue& decision : decisions) {
        const JsonObject* object = decision.if_object();
        // Items that are not objects are dropped. This lets build_capture_payload call as_object
        // on every result.
        if (object == nullptr) continue;
        JsonObject copy;
        copy.reserve(object->size());
        for (const JsonEntry& entry : *object) {
            if (entry.key != "task_hint") json_object_insert(copy, entry.key, entry.value);
        }
        stripped.emplace_back(std::move(copy));
    }
    return stripped;
}

CapturePayload build_capture_payload(const SystemContext& context, const CaptureTarget& target,
                                     const Transcript& transcript, std::uint64_t first_turn, std::uint64_t last_turn,
                                     const std::optional<std::string>& last_turn_time, const AgentRunResult& run,
                                     const std::optional<std::string>& branch, std::string_view trigger,
                                     const std::optional<std::string>& repository_folder,
                                     const std::optional<std::string>& commit,
                                     const std::vector<RevisionSnapshot>& snapshots) {
    // Starting from the target puts its "task" or "project" member first.
    JsonObject capture = target.target;
    json_object_insert(capture, "agent", JsonValue(transcript.agent));
    json_object_insert(capture, "client_version", JsonValue(client_version));
    json_object_insert(capture, "extractor", JsonValue(decision_extraction_prompt_version));
    json_object_insert(capture, "trigger", JsonValue(trigger));
    json_object_insert(capture, "commit", optional_json(commit));
    json_object_insert(capture, "last_turn_at", optional_json(last_turn_time));
    json_object_insert(capture, "first_turn_at", optional_json(stored_turn_time(transcript, first_turn)));
    json_object_insert(capture, "session_id", JsonValue(transcript.session_id));
    json_object_insert(capture, "session_title", optional_json(transcript.title));
    // Counts every turn of the transcript, not only the turns in this block.
    json_object_insert(capture, "total_turns", JsonValue(static_cast<std::uint64_t>(transcript.turns.size())));
    json_object_insert(capture, "first_turn", JsonValue(first_turn));
    json_object_insert(capture, "last_turn", JsonValue(last_turn));
    json_object_insert(capture, "recorded", JsonValue(recorded_numbers_in_block(transcript, first_turn, last_turn)));
    json_object_insert(capture, "model", optional_json(run.model));
    json_object_insert(capture, "effort", optional_json(run.effort));
    json_object_insert(capture, "duration_ms", optional_json(run.duration_ms));
    // These two are already optional JSON values, so a missing one becomes a default JsonValue.
    json_object_insert(capture, "cost_usd", run.cost_usd.value_or(JsonValue()));
    json_object_insert(capture, "input_tokens", optional_json(run.input_tokens));
    json_object_insert(capture, "output_tokens", run.output_tokens.value_or(JsonValue()));
    // Repository and branch are sent only when the target names a repository. In that case the
    // branch may be null.
    if (target.repository) {
        json_object_insert(capture, "repository", JsonValue(*target.repository));
        json_object_insert(capture, "branch", optional_json(branch));
    }

    // A failed capture carries no candidate_contract, progress, revisions, confirmations or asks.
    if (!run.completed) {
        json_object_insert(capture, "status", JsonValue("failed"));
        json_object_insert(capture, "error_code", optional_json(run.failure_kind));
        json_object_insert(capture, "decisions", JsonValue(JsonArray{}));
        JsonObject payload;
        json_object_insert(payload, "capture", JsonValue(std::move(capture)));
        return JsonValue(std::move(payload));
    }

    JsonArray decisions = strip_task_hint(run.decisions);
    if (repository_folder) {
        // The folder is resolved under the working folder, so absolute anchors can be made
        // relative to that real location.
        const std::string repository_root = real_path_join(context.working_folder, *repository_folder);
        for (JsonValue& decision : decisions) rewrite_anchor_paths(decision.as_object(), repository_root);
    }
    for (JsonValue& decision : decisions) {
        JsonObject& object = decision.as_object();
        // Evidence is checked only against turns first_turn to last_turn.
        DecisionEvidence evidence = check_decision_evidence(object, transcript.turns, first_turn, last_turn);
        json_object_insert(object, "verified_evidence", JsonValue(evidence_records_json(evidence.records)));
        json_object_insert(object, "evidence_status", JsonValue(evidence.status));
    }

    json_object_insert(capture, "status", JsonValue("recorded"));
    json_object_insert(capture, "candidate_contract", JsonValue(1));
    json_object_insert(capture, "decisions", JsonValue(std::move(decisions)));
    if (run.progress) json_object_insert(capture, "progress", *run.progress);

    const bool has_revisions = run.revisions.has_value();
    // Without proposed revisions this stays default-constructed, so confirmations see no accepted
    // revisions and has_revisions is false.
    RevisionCheckResult revisions;
    if (has_revisions) {
        revisions = validated_revisions(*run.revisions, snapshots, transcript.turns, first_turn, last_turn);
    }
    ConfirmationCheckResult confirmations =
        validated_confirmations(run.confirmations, revisions.accepted, has_revisions, snapshots, transcript,
                                first_turn, last_turn, trigger, transcript.session_id);
    // An imported capture sends an empty asks list, and the proposed asks are not validated.
    JsonArray asks = is_imported_capture(trigger, transcript.session_id)
                         ? JsonArray{}
                         : validated_asks(run.asks, transcript.turns, first_turn, last_turn);

    // The revision members appear only when the run proposed revisions. The confirmation and asks
    // members are always present on a recorded capture, even when they are empty.
    if (has_revisions) {
        json_object_insert(capture, "revisions", JsonValue(std::move(revisions.accepted)));
        json_object_insert(capture, "revisions_dropped", JsonValue(std::move(revisions.dropped)));
    }
    json_object_insert(capture, "confirmations", JsonValue(std::move(confirmations.accepted)));
    json_object_insert(capture, "confirmations_dropped", JsonValue(std::move(confirmations.dropped)));
    json_object_insert(capture, "asks", JsonValue(std::move(asks)));

    JsonObject payload;
    json_object_insert(payload, "capture", JsonValue(std::move(capture)));
    return JsonValue(std::move(payload));
}

}  // namespace quorvanel
