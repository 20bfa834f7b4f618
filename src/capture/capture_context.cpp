/*
 * Talks to the service's sessions endpoint and checks what it answers. fetch_capture_settings
 * returns the settings body as it came, maps 401 to a sign-in error and maps any other non-200
 * status to a client error. fetch_saved_capture_context checks the recorded context in a fixed
 * order (progress, revision contract, candidate contract, delivery target) and returns the first
 * failure as a saved_context_code word. parse_revision_contract validates the revision part
 * strictly, and any bad item fails the whole context; collect_recorded_decisions never fails and
 * skips bad items.
 */
#include "capture/capture_context.hpp"

#include <algorithm>

#include "agents/handoff_summary.hpp"
#include "base/pystr.hpp"
#include "capture/content_rules.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Request time-outs in seconds, passed through bounded_request_timeout before each request.
constexpr double kSettingsRequestSeconds = 20.0;
constexpr double kContextRequestSeconds = 15.0;
// The longest project, device or task id accepted, measured in bytes of the string.
constexpr std::size_t kDeliveryIdMaxBytes = 120;
constexpr std::int64_t kContractVersion = 1;
// The revision coverage must state exactly this limit, or the whole context is invalid.
constexpr std::int64_t kRevisionLimit = 25;

// Failures of the saved context are plain code words, not CommandErrors.
Unexpected<std::string> code(std::string_view word) { return unexpected(std::string(word)); }

const JsonValue* member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object ? json_object_get(*object, key) : nullptr;
}

// A JSON integer exactly (booleans, floats and oversized integers are not).
std::optional<std::int64_t> exact_int(const JsonValue* value) {
    if (!value) return std::nullopt;
    if (const std::int64_t* number = value->if_int()) return *number;
    return std::nullopt;
}

// Matches only the JSON integer 1; 1.0, true and "1" all fail.
bool is_contract_one(const JsonValue* value) { return exact_int(value) == kContractVersion; }

// The progress turns: an integer as it is, a boolean as 0 or 1, anything
// else (or nothing) as 0.
std::int64_t progress_turn(const JsonValue* value) {
    // Example: a `first_turn` of true reads as turn 1, and a text or float reads as 0, which
    // check_progress then refuses.
    if (!value) return 0;
    if (const std::int64_t* number = value->if_int()) return *number;
    if (const bool* flag = value->if_bool()) return *flag ? 1 : 0;
    return 0;
}

bool is_delivery_id(const JsonValue* value) {
    return value && value->is_string() && !value->as_string().empty() &&
           value->as_string().size() <= kDeliveryIdMaxBytes;
}

bool check_progress(const JsonValue& progress) {
    if (!progress.is_object()) return false;
    JsonObject summary;
    // Absent summary keys are inserted as JSON null, so validate_handoff_summary always sees all
    // three keys whatever the service sent.
    for (std::string_view key : {"summary", "next_steps", "open_questions"}) {
        const JsonValue* value = member(progress, key);
        json_object_insert(summary, key, value ? *value : JsonValue());
    }
    const std::int64_t first = progress_turn(member(progress, "first_turn"));
    const std::int64_t last = progress_turn(member(progress, "last_turn"));
    // Example: first 3 and last 5 pass; first 0, or first 3 with last 2, make the progress
    // invalid.
    if (first < 1 || last < first) return false;
    return validate_handoff_summary(JsonValue(std::move(summary)));
}

bool check_delivery_target(const JsonValue* target) {
    if (!target || !target->is_object()) return false;
    if (!is_contract_one(member(*target, "contract"))) return false;
    if (!is_delivery_id(member(*target, "project_id")) || !is_delivery_id(member(*target, "device_id"))) {
        return false;
    }
    const JsonValue* task = member(*target, "task_id");
    // `task_id` must be present; null means no task, and any other value must follow the same id
    // rules.
    return task && (task->is_null() || is_delivery_id(task));
}

std::string sessions_path(std::string_view session_id) {
    // The session id is percent-encoded so that it stays a single path segment.
    return "/api/v1/sessions/" + percent_encode_component(session_id);
}

}  // namespace

Expected<CaptureSettings, CommandError> fetch_capture_settings(SystemContext& context, std::string_view origin,
                                                               const std::optional<std::string>& token,
                                                               std::string_view agent, std::string_view session_id,
                                                               const std::optional<std::string>& repository,
                                                               const std::optional<std::string>& branch) {
    const std::string path = sessions_path(session_id) + "?" +
                             encode_query({{"agent", std::string(agent)}, {"repository", repository}, {"branch", branch}});
    auto timeout = bounded_request_timeout(origin, kSettingsRequestSeconds);
    if (!timeout) return unexpected(std::move(timeout).error());
    auto answer = context.send_request(context, "GET", origin, token, path, std::nullopt, *timeout);
    if (!answer) return unexpected(std::move(answer).error());
    // The body is returned unchecked; select_capture_block reads its `target` and `coverage`
    // members.
    if (answer->status == 200) return std::move(answer->body);
    if (answer->status == 401) {
        return command_error(CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init");
    }
    return client_error("Quorvanel could not read capture settings (HTTP " + std::to_string(answer->status) +
                        "); nothing was extracted.");
}

Expected<SavedCaptureContext, std::string> fetch_saved_capture_context(SystemContext& context,
                                                                       std::string_view origin,
                                                                       const std::optional<std::string>& token,
                                                                       const Transcript& transcript,
                                                                       const CaptureTarget& target,
                                                                       const std::optional<std::string>& branch) {
    // Only string members of the target object are sent; any other value is sent as none.
    auto text_member = [&](std::string_view key) -> std::optional<std::string> {
        const JsonValue* value = json_object_get(target.target, key);
        if (value && value->is_string()) return value->as_string();
        return std::nullopt;
    };
    const std::string path = sessions_path(transcript.session_id) + "/recorded?" +
                             encode_query({{"agent", transcript.agent},
                                           {"repository", target.repository},
                                           {"branch", branch},
                                           {"task", text_member("task")},
                                           {"project", text_member("project")}});
    // A refused time-out is a TimedOut error: it counts with the transport
    // failures.
    auto timeout = bounded_request_timeout(origin, kContextRequestSeconds);
    // A refused time-out and any transport failure both give `unavailable`, so the caller treats
    // them alike.
    if (!timeout) return code(saved_context_code::unavailable);
    auto answer = context.send_request(context, "GET", origin, token, path, std::nullopt, *timeout);
    if (!answer) return code(saved_context_code::unavailable);
    // Here 403 also means not signed in, while the settings request maps only 401.
    if (answer->status == 401 || answer->status == 403) return code(saved_context_code::not_signed_in);
    if (answer->status != 200) return code(saved_context_code::unavailable);

    const JsonValue& body = answer->body;
    const JsonValue* progress = member(body, "progress");
    // A missing `progress` member means the server is too old; an explicit null means there is no
    // saved progress and is accepted.
    if (!progress) return code(saved_context_code::server_update_required);
    if (!progress->is_null() && !check_progress(*progress)) return code(saved_context_code::invalid_saved_progress);
    // Revisions are checked before the candidate contract, so a revision failure code is returned
    // first.
    auto revisions = parse_revision_contract(body);
    if (!revisions) return unexpected(std::move(revisions).error());
    if (!is_contract_one(member(body, "candidate_contract"))) {
        return code(saved_context_code::candidate_server_update_required);
    }
    const JsonValue* delivery_target = member(body, "delivery_target");
    if (!check_delivery_target(delivery_target)) return code(saved_context_code::delivery_server_update_required);

    SavedCaptureContext saved;
    saved.decisions = collect_recorded_decisions(body);
    saved.revisions = std::move(*revisions);
    // check_delivery_target has already confirmed that this is an object.
    saved.delivery_target = delivery_target->as_object();
    if (progress->is_object()) saved.progress = progress->as_object();
    return saved;
}

Expected<RevisionContract, std::string> parse_revision_contract(const JsonValue& body) {
    // A revision_contract other than the integer 1 means the server needs an update, not that the
    // data is invalid.
    if (!is_contract_one(member(body, "revision_contract"))) {
        return code(saved_context_code::revision_server_update_required);
    }
    const auto invalid = [] { return code(saved_context_code::invalid_revision_context); };

    const JsonValue* snapshots = member(body, "revision_snapshots");
    // A missing or non-array snapshot list, or one with more than saved_context_max_items entries,
    // makes the context invalid.
    if (!snapshots || !snapshots->is_array() || snapshots->as_array().size() > saved_context_max_items) {
        return invalid();
    }
    const JsonValue* coverage = member(body, "revision_coverage");
    if (!coverage || !coverage->is_object()) return invalid();
    if (exact_int(member(*coverage, "limit")) != kRevisionLimit) return invalid();
    const JsonValue* omitted = member(*coverage, "omitted_numbers");
    if (!omitted || !omitted->is_array()) return invalid();

    RevisionContract contract;
    // Both flags are optional; either one being true marks the contract bounded, and a present
    // flag that is not a boolean invalidates everything.
    for (std::string_view flag : {"scope_limited", "has_more"}) {
        const JsonValue* value = member(*coverage, flag);
        if (!value) continue;
        if (!value->is_bool()) return invalid();
        contract.bounded = contract.bounded || value->as_bool();
    }
    // Each omitted number must be an integer of at least 1; a repeated number is kept once, in
    // first-seen order.
    for (const JsonValue& item : omitted->as_array()) {
        const std::optional<std::int64_t> number = exact_int(&item);
        if (!number || *number < 1) return invalid();
        const auto& taken = contract.omitted_numbers;
        if (std::find(taken.begin(), taken.end(), *number) == taken.end()) contract.omitted_numbers.push_back(*number);
    }

    std::uint64_t total_size = 0;
    for (const JsonValue& item : snapshots->as_array()) {
        const std::optional<std::int64_t> number = exact_int(member(item, "number"));
        const std::optional<std::int64_t> version = exact_int(member(item, "version"));
        const JsonValue* content = member(item, "content");
        if (!item.is_object() || !number || *number < 1 || !version || *version < 1 || !content ||
            !content->is_object()) {
            return invalid();
        }
        // Sizes are of the compact JSON, and the running total includes the current snapshot
        // before both limits are compared.
        const std::uint64_t size = json_compact_size(*content);
        total_size += size;
        const auto same_number = [&](const RevisionSnapshot& earlier) { return earlier.number == *number; };
        // A repeated number, or one also listed as omitted, invalidates the whole context rather
        // than only that item.
        if (std::any_of(contract.snapshots.begin(), contract.snapshots.end(), same_number)) return invalid();
        const auto& numbers = contract.omitted_numbers;
        if (std::find(numbers.begin(), numbers.end(), *number) != numbers.end()) return invalid();
        if (size > snapshot_content_max_bytes || total_size > snapshot_total_max_bytes) return invalid();
        const JsonObject& fields = content->as_object();
        // The content must hold exactly as many fields as decision_content_fields and then pass
        // check_decision_content.
        if (fields.size() != std::size(decision_content_fields)) return invalid();
        if (!check_decision_content(decision_content_fields, fields)) return invalid();
        contract.snapshots.push_back(RevisionSnapshot{fields, *number, *version});
    }
    return contract;
}

std::vector<RecordedDecision> collect_recorded_decisions(const JsonValue& body) {
    std::vector<RecordedDecision> decisions;
    const JsonValue* listed = member(body, "decisions");
    // A missing or non-array `decisions` member gives an empty list instead of an error.
    if (!listed || !listed->is_array()) return decisions;
    auto text_of = [](const JsonValue& item, std::string_view key) {
        const JsonValue* value = member(item, key);
        // A missing or non-string text becomes empty, and whitespace runs are squashed.
        return value && value->is_string() ? squash_whitespace(value->as_string()) : std::string();
    };
    for (const JsonValue& item : listed->as_array()) {
        const std::optional<std::int64_t> number = exact_int(member(item, "number"));
        if (!number || *number < 1) continue;
        const auto same_number = [&](const RecordedDecision& earlier) { return earlier.number == *number; };
        // When numbers repeat, the first item with that number is kept.
        if (std::any_of(decisions.begin(), decisions.end(), same_number)) continue;
        RecordedDecision decision{*number, text_of(item, "question"), text_of(item, "choice")};
        // An item with both texts empty is dropped, as it would carry nothing to show.
        if (decision.question.empty() && decision.choice.empty()) continue;
        decisions.push_back(std::move(decision));
    }
    // The cap is applied after filtering, so skipped items do not use up places.
    if (decisions.size() > saved_context_max_items) decisions.resize(saved_context_max_items);
    return decisions;
}

}  // namespace quorvanel
