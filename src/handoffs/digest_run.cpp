/*
 * Runs project digests under leases granted by the service. run_digest takes the machine's
 * "digest" lock without waiting and stamps the check time in the client state file. It then works
 * through each sign-in, asking for at most digest_leases_per_sign_in leases. run_one_lease carries
 * one lease from request to post: it takes the lease apart, has the service confirm it, has the
 * model write the digest, keeps only decision numbers the leased input holds, and posts the
 * result. Each lease ends in a DigestOutcome, which is logged and collected. A NotSignedIn error
 * skips that sign-in, and any other error ends the whole run.
 */
#include "handoffs/digest_run.hpp"

#include <algorithm>
#include <utility>

#include "base/client_state.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"
#include "handoffs/digest_model.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// Taken with LockMode::Try, so a second concurrent run returns at once with lock_busy set instead
// of queueing behind the first.
constexpr std::string_view digest_lock_name = "digest";
// Passed as the time limit to each of the three post_json calls: lease, validate and post.
constexpr double digest_request_seconds = 60.0;

constexpr std::string_view lease_path = "/api/v1/digests/lease";
constexpr std::string_view validate_path = "/api/v1/digests/validate";
constexpr std::string_view post_path = "/api/v1/digests";

constexpr std::string_view not_signed_in_text = "This device is not signed in.";
constexpr std::string_view lease_without_input_text = "Quorvanel's digest lease had no input.";
constexpr std::string_view update_client_text = "Update Quorvanel before preparing another digest.";
constexpr std::string_view input_gone_text = "The digest input is no longer available. Request a new lease.";
// Stored as the code of a Failed outcome when the lease's version markers are not 1, together with
// update_client_text.
constexpr std::string_view input_contract_code = "input_contract";

// The digest members posted back, in the order the service reads them.
constexpr std::string_view digest_members[] = {"status",   "topics",      "tasks",   "tensions",
                                               "areas",    "identifiers", "revisits"};

// The lease's version markers count only as exactly 1: the integer or true.
bool is_one(const JsonValue* value) {
    // An absent member is never a match.
    if (value == nullptr) return false;
    // JSON true counts as 1 and false does not, so a lease with "input_contract": true is accepted
    // just like one with 1.
    if (const bool* flag = value->if_bool()) return *flag;
    if (const std::int64_t* number = value->if_int()) return *number == 1;
    return false;
}

// An integer element of a number list (true and false as 1 and 0).
std::optional<std::int64_t> integer_item(const JsonValue& value) {
    // Booleans are accepted so that true and false count as 1 and 0, as they do in is_one.
    if (const bool* flag = value.if_bool()) return *flag ? 1 : 0;
    if (const std::int64_t* number = value.if_int()) return *number;
    return std::nullopt;
}

// Becomes the `workspace` detail of every digest event logged for this sign-in.
std::string outcome_label(const SignIn& sign_in) {
    if (sign_in.workspace_name) return *sign_in.workspace_name;
    if (sign_in.workspace) return *sign_in.workspace;
    return sign_in.url;
}

// Waits on the client state file's own lock, so a concurrent writer of that file cannot lose this
// update. The whole object is read, one key is set to now, and the object is written back
// atomically, so every other member is kept.
Expected<void, CommandError> mark_digest_checked(SystemContext& context) {
    auto lock = state_lock(context, client_state_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    const std::string path = state_file_path(context, client_state_file_name);
    JsonObject state = read_json_object_file(path);
    json_object_insert(state, digest_checked_epoch_key, JsonValue(epoch_seconds_now()));
    return write_json_file_atomic(path, JsonValue(std::move(state)));
}

// Only the figures listed here are logged; the decision count and url of a recorded digest stay in
// the outcome alone.
void log_outcome(SystemContext& context, const DigestOutcome& outcome) {
    std::vector<LogDetail> details = {{"workspace", outcome.label}};
    switch (outcome.kind) {
        case DigestOutcomeKind::NothingDue: details.push_back({"status", "nothing_due"}); break;
        case DigestOutcomeKind::Recorded:
            details.push_back({"status", "recorded"});
            details.push_back({"project", outcome.project});
            details.push_back({"version", std::to_string(outcome.version)});
            details.push_back({"topics", std::to_string(outcome.topics)});
            details.push_back({"unsure", std::to_string(outcome.unsure)});
            break;
        case DigestOutcomeKind::Rejected:
            details.push_back({"status", "rejected"});
            details.push_back({"project", outcome.project});
            break;
        case DigestOutcomeKind::Failed:
            details.push_back({"status", "failed"});
            details.push_back({"project", outcome.project});
            details.push_back({"error", outcome.code});
            break;
    }
    log_event(context, "digest", details);
}

// project defaults to empty for the outcomes that come before a lease is usable: nothing due, or
// an unreadable contract.
DigestOutcome outcome_of(DigestOutcomeKind kind, std::string label, std::string project = {}) {
    DigestOutcome outcome;
    outcome.kind = kind;
    outcome.label = std::move(label);
    outcome.project = std::move(project);
    return outcome;
}

// The lease taken apart; none when this client cannot read its input.
std::optional<DigestLease> usable_lease(const JsonObject& body, JsonObject lease) {
    // The lease id must be a non-empty string, because it is sent back on both validate and post.
    const JsonValue* id = json_object_get(lease, "lease_id");
    const std::string* lease_id = id != nullptr ? id->if_string() : nullptr;
    // format_version is read from the response body, while input_contract is read from the lease
    // object itself.
    if (lease_id == nullptr || lease_id->empty() || !is_one(json_object_get(body, "format_version")) ||
        !is_one(json_object_get(lease, "input_contract"))) {
        return std::nullopt;
    }
    DigestLease taken;
    taken.lease_id = *lease_id;
    // project_id is kept as whatever JSON value it is, so it can be echoed back unchanged.
    if (const JsonValue* project_id = json_object_get(lease, "project_id")) taken.project_id = *project_id;
    if (const JsonValue* project = json_object_get(lease, "project"); project != nullptr && project->is_string()) {
        taken.project = project->as_string();
    }
    // The bookkeeping members are stripped so that only the digest material, with `project`,
    // reaches the model as input.
    for (std::string_view key : {"project_id", "lease_expires_at", "lease_id", "input_contract"}) {
        json_object_remove(lease, key);
    }
    // The lease was taken by value, so its remaining members can be moved into the input without a
    // copy.
    taken.input = std::move(lease);
    return taken;
}

// Three conditions must all hold for the lease to count as still valid: HTTP 200, an object body
// whose input_contract is 1, and a `valid` member equal to JSON true. Anything else, including a
// 5xx, makes the lease count as gone.
bool lease_still_valid(const ApiResponse& answer) {
    if (answer.status != 200) return false;
    const JsonObject* body = answer.body.if_object();
    if (body == nullptr || !is_one(json_object_get(*body, "input_contract"))) return false;
    const JsonValue* valid = json_object_get(*body, "valid");
    return valid != nullptr && json_values_equal(*valid, JsonValue(true));
}

JsonValue optional_json(const std::optional<JsonValue>& value) { return value ? *value : JsonValue(nullptr); }

// Builds {"digest": {...}}, with the lease ids and run figures first and the seven digest members
// after them, each as a JSON null when the run lacks a figure. A member the model left out is sent
// as an empty array. Any other member the model wrote is not sent.
JsonValue digest_post_body(const DigestLease& lease, const DigestDraft& draft) {
    const AgentRunResult& run = draft.run;
    JsonObject digest = json_object_from_entries({
        {"project_id", lease.project_id},
        {"lease_id", JsonValue(lease.lease_id)},
        {"model", run.model ? JsonValue(*run.model) : JsonValue(nullptr)},
        {"prompt_version", JsonValue(digest_prompt_version)},
        {"duration_ms", run.duration_ms ? JsonValue(*run.duration_ms) : JsonValue(nullptr)},
        {"cost_usd", optional_json(run.cost_usd)},
        {"input_tokens", run.input_tokens ? JsonValue(*run.input_tokens) : JsonValue(nullptr)},
        {"output_tokens", optional_json(run.output_tokens)},
    });
    // as_object relies on the model step having accepted only object digests.
    const JsonObject& written = draft.digest.as_object();
    for (std::string_view member : digest_members) {
        const JsonValue* value = json_object_get(written, member);
        json_object_insert(digest, member, value != nullptr ? *value : JsonValue(JsonArray()));
    }
    return JsonValue(json_object_from_entries({{"digest", JsonValue(std::move(digest))}}));
}

// The figures come from the response's `digest` object. When it is missing or not an object, a
// Recorded outcome is still returned, with its default figures and an empty url.
DigestOutcome recorded_outcome(std::string label, std::string project, const JsonValue& body) {
    DigestOutcome outcome = outcome_of(DigestOutcomeKind::Recorded, std::move(label), std::move(project));
    const JsonObject* object = body.if_object();
    const JsonValue* digest = object != nullptr ? json_object_get(*object, "digest") : nullptr;
    const JsonObject* figures = digest != nullptr ? digest->if_object() : nullptr;
    if (figures == nullptr) return outcome;
    outcome.version = json_as_int(json_object_get(*figures, "version"));
    outcome.topics = json_as_int(json_object_get(*figures, "topics"));
    outcome.decisions = json_as_int(json_object_get(*figures, "decisions"));
    outcome.unsure = json_as_int(json_object_get(*figures, "unsure"));
    if (const JsonValue* url = json_object_get(*figures, "url"); url != nullptr && url->is_string()) {
        outcome.url = url->as_string();
    }
    return outcome;
}

// One lease from request to post.
Expected<DigestOutcome, CommandError> run_one_lease(SystemContext& context, const SignIn& sign_in,
                                                    const std::string& label, std::optional<std::string_view> model,
                                                    std::optional<std::string_view> effort) {
    const std::optional<std::string> token = sign_in.token;
    // The lease request carries an empty JSON object as its body.
    auto leased = post_json(context, sign_in.url, token, lease_path, JsonValue(JsonObject()), digest_request_seconds);
    if (!leased) return unexpected(std::move(leased.error()));
    // 204 means the service has no project due for this sign-in; run_digest then stops asking on
    // its behalf.
    if (leased->status == 204) return outcome_of(DigestOutcomeKind::NothingDue, label);
    if (leased->status == 401) {
        return command_error(CommandErrorKind::NotSignedIn, api_error_message(leased->body, not_signed_in_text));
    }
    // Every status other than 200, 204 and 401 becomes a client_error, and run_digest ends the
    // whole run on it.
    if (leased->status != 200) {
        return client_error("Quorvanel answered HTTP " + std::to_string(leased->status) + " to the digest lease.");
    }
    const JsonObject* body = leased->body.if_object();
    const JsonValue* lease_object = body != nullptr ? json_object_get(*body, "digest") : nullptr;
    if (lease_object == nullptr || !lease_object->is_object()) return client_error(std::string(lease_without_input_text));

    // A lease this client cannot read is a Failed outcome, not an error, so later sign-ins still
    // run.
    std::optional<DigestLease> lease = usable_lease(*body, lease_object->as_object());
    if (!lease) {
        DigestOutcome outcome = outcome_of(DigestOutcomeKind::Failed, label);
        outcome.code = std::string(input_contract_code);
        outcome.message = std::string(update_client_text);
        return outcome;
    }

    // The service is asked again just before the model runs, so that no model time is spent on a
    // lease that has expired or been withdrawn.
    const JsonValue validate_body =
        JsonValue(json_object_from_entries({{"project_id", lease->project_id}, {"lease_id", JsonValue(lease->lease_id)}}));
    auto checked = post_json(context, sign_in.url, token, validate_path, validate_body, digest_request_seconds);
    if (!checked) return unexpected(std::move(checked.error()));
    // Unlike the lease and post answers, this 401 always uses the fixed text instead of the
    // service's message.
    if (checked->status == 401) return command_error(CommandErrorKind::NotSignedIn, std::string(not_signed_in_text));
    if (!lease_still_valid(*checked)) {
        DigestOutcome outcome = outcome_of(DigestOutcomeKind::Rejected, label, lease->project);
        outcome.message = std::string(input_gone_text);
        return outcome;
    }

    // The input is copied into a JsonValue here, so lease->input stays intact for the
    // decision-number lookup below.
    const JsonValue input(lease->input);
    DigestModelResult written = run_digest_model(context, input, model, effort);
    // The model failure's kind and message become the Failed outcome's code and message.
    if (!written) {
        DigestOutcome outcome = outcome_of(DigestOutcomeKind::Failed, label, lease->project);
        outcome.code = written.error().kind;
        outcome.message = written.error().message;
        return outcome;
    }

    // The decision numbers the model may cite are the `n` values of the input's `decisions` array.
    // When that array is missing, the list is empty, every cited number is dropped, and every
    // topic is removed.
    const JsonValue* decisions = json_object_get(lease->input, "decisions");
    const std::vector<std::int64_t> numbers =
        decisions != nullptr && decisions->is_array() ? collect_item_numbers(decisions->as_array())
                                                      : std::vector<std::int64_t>();
    check_digest_references(written->digest, numbers);

    auto posted = post_json(context, sign_in.url, token, post_path, digest_post_body(*lease, *written),
                            digest_request_seconds);
    if (!posted) return unexpected(std::move(posted.error()));
    // Only 201 counts as recorded.
    if (posted->status == 201) return recorded_outcome(label, lease->project, posted->body);
    if (posted->status == 401) {
        return command_error(CommandErrorKind::NotSignedIn, api_error_message(posted->body, not_signed_in_text));
    }
    // Every other answer is a Rejected outcome carrying the service's own message, or "Quorvanel
    // answered HTTP 409." when it gave none.
    DigestOutcome outcome = outcome_of(DigestOutcomeKind::Rejected, label, lease->project);
    outcome.message =
        api_error_message(posted->body, "Quorvanel answered HTTP " + std::to_string(posted->status) + ".");
    return outcome;
}

}  // namespace

Expected<DigestRunResult, CommandError> run_digest(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                                   std::optional<std::string_view> model,
                                                   std::optional<std::string_view> effort) {
    DigestRunResult result;
    // lock is an error on failure, or a bool telling whether the lock was taken.
    auto lock = state_lock(context, digest_lock_name, LockMode::Try);
    if (!lock) return unexpected(lock.error());
    if (!*lock) {
        result.lock_busy = true;
        return result;
    }
    // Marked before any request, so that a run the service keeps failing
    // still waits an hour before the watcher starts the next one.
    if (auto marked = mark_digest_checked(context); !marked) return unexpected(marked.error());

    // Sign-ins are processed in the order given. The lock is held until the function returns.
    for (const SignIn& sign_in : sign_ins) {
        const std::string label = outcome_label(sign_in);
        for (int lease = 0; lease < digest_leases_per_sign_in; ++lease) {
            auto outcome = run_one_lease(context, sign_in, label, model, effort);
            if (!outcome) {
                // Returning here discards the outcomes already gathered, even though they were
                // logged and may already be posted.
                if (outcome.error().kind != CommandErrorKind::NotSignedIn) return unexpected(outcome.error());
                // A sign-in the service no longer knows is counted and left, without any outcome
                // for it.
                ++result.signed_out;
                break;
            }
            log_outcome(context, *outcome);
            const bool recorded = outcome->kind == DigestOutcomeKind::Recorded;
            result.outcomes.push_back(std::move(*outcome));
            // Only a recorded digest asks for another lease. Nothing due, a rejection or a failure
            // ends this sign-in's turn.
            if (!recorded) break;
        }
    }
    return result;
}

std::vector<std::int64_t> collect_item_numbers(const JsonArray& items) {
    std::vector<std::int64_t> numbers;
    for (const JsonValue& item : items) {
        const JsonObject* object = item.if_object();
        const JsonValue* n = object != nullptr ? json_object_get(*object, "n") : nullptr;
        // Elements that are not objects, or have no `n`, or whose `n` is neither an integer nor a
        // boolean, add nothing.
        if (n == nullptr) continue;
        if (auto number = integer_item(*n)) numbers.push_back(*number);
    }
    return numbers;
}

void check_digest_references(JsonValue& digest, const std::vector<std::int64_t>& input_numbers) {
    JsonObject* object = digest.if_object();
    JsonValue* topics_value = object != nullptr ? json_object_get_mut(*object, "topics") : nullptr;
    JsonArray* topics = topics_value != nullptr ? topics_value->if_array() : nullptr;
    // A digest without a topics array is left exactly as it is.
    if (topics == nullptr) return;

    // Shared across topics, so each number is kept only by the first topic that cites it.
    std::vector<std::int64_t> cited;
    for (JsonValue& topic : *topics) {
        JsonObject* fields = topic.if_object();
        JsonValue* decisions_value = fields != nullptr ? json_object_get_mut(*fields, "decisions") : nullptr;
        JsonArray* decisions = decisions_value != nullptr ? decisions_value->if_array() : nullptr;
        // Topics with no decisions or an empty list are not filtered here, but the removal below
        // still drops them.
        if (decisions == nullptr || decisions->empty()) continue;
        JsonArray kept;
        for (JsonValue& element : *decisions) {
            const std::optional<std::int64_t> number = integer_item(element);
            if (!number) continue;
            // Worked example: with input numbers [3, 5], a topic citing [3, 3, 9] keeps [3],
            // because the repeat and 9 go. A later topic citing [3, 5] then keeps [5].
            if (std::find(input_numbers.begin(), input_numbers.end(), *number) == input_numbers.end()) continue;
            if (std::find(cited.begin(), cited.end(), *number) != cited.end()) continue;
            cited.push_back(*number);
            kept.push_back(std::move(element));
        }
        *decisions = std::move(kept);
    }
    // Removes topics that are not objects, have no decisions array, or were emptied above. In the
    // example, a third topic citing only [9] would be removed.
    std::erase_if(*topics, [](const JsonValue& topic) {
        const JsonObject* fields = topic.if_object();
        const JsonValue* decisions = fields != nullptr ? json_object_get(*fields, "decisions") : nullptr;
        return decisions == nullptr || !decisions->is_array() || decisions->as_array().empty();
    });
}

}  // namespace quorvanel
