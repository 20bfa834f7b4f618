/*
 * Sends one capture outbox entry to the service and writes the outcome back into the stored entry.
 * deliver_outbox_entry locks the entry and rereads it from disk. It stops early for an entry that
 * is acknowledged, held back by the capture boundary or not yet due, then requires exactly one
 * fitting sign-in and posts the payload. A checked 200 or 201 stores the acknowledgement, a 423
 * asks check_capture_boundary whether the range is excluded for good, and other failures go
 * through record_delivery_failure, which raises the attempt count and schedules a retry.
 * delivery_state turns the stored error code into the code and message shown to the user.
 */
#include "delivery/outbox_delivery.hpp"

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/crypto.hpp"
#include "base/timestamps.hpp"
#include "delivery/ack_validation.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view captures_path = "/api/v1/captures";
constexpr double capture_post_timeout_seconds = 60.0;
constexpr double boundary_request_timeout_seconds = 20.0;

// Saturates instead of overflowing, so an entry that keeps failing holds its count at the maximum;
// 5 gives 6, the maximum stays the maximum.
std::int64_t raised_attempts(std::int64_t attempts) {
    return attempts == std::numeric_limits<std::int64_t>::max() ? attempts : attempts + 1;
}

// Both absent, or both present with equal text; an entry without a workspace therefore fits only a
// sign-in without one.
bool optional_texts_match(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

// Null both for a payload that is no object and for a missing or non-object `capture`, so callers
// test a single pointer.
const JsonObject* capture_of(const JsonValue& payload) {
    const JsonValue* capture = payload.is_object() ? json_object_get(payload.as_object(), "capture") : nullptr;
    return capture != nullptr ? capture->if_object() : nullptr;
}

// An empty string still gives a pointer, so callers that need text check for emptiness themselves.
const std::string* text_of(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr ? value->if_string() : nullptr;
}

// The failure code of an answer that is not an acceptable acknowledgement.
std::string status_failure_code(std::uint16_t status) {
    // 401 gives the same code as a sign-in failure while posting, so the user sees the sign-in
    // message; a status outside 100–599 gives invalid_response, and 503 gives "http_503", which
    // delivery_state reports as server_unavailable.
    if (status == 401) return "not_signed_in";
    if (status < 100 || status > 599) return "invalid_response";
    return "http_" + std::to_string(status);
}

}  // namespace

// Whole seconds and the nanosecond remainder are converted apart and added, so 250 000 000 ns past
// a whole second adds 0.25.
double now_epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(rest.count()) / 1e9;
}

double delivery_retry_delay(std::int64_t attempts) {
    // Zero and negative counts also get the first delay.
    if (attempts <= 1) return 60.0;
    if (attempts == 2) return 300.0;
    if (attempts == 3) return 900.0;
    return 3600.0;
}

Expected<bool, CommandError> record_delivery_failure(const SystemContext& context, CaptureOutboxEntry& entry,
                                                     std::string_view code, const EpochClock& clock) {
    // The count is raised before the delay is looked up, so a first failure (0 to 1) retries 60
    // seconds later and a fourth failure retries 3600 seconds later.
    entry.attempts = raised_attempts(entry.attempts);
    entry.retry_at = clock() + delivery_retry_delay(entry.attempts);
    entry.error = std::string(code);
    auto written = write_outbox_entry(context, entry);
    if (!written) return unexpected(written.error());
    // False means "not delivered", so callers can return this result as their own.
    return false;
}

std::optional<std::size_t> find_entry_sign_in(const std::vector<SignIn>& sign_ins, std::size_t& position,
                                              const CaptureOutboxEntry& entry) {
    // The scan resumes at `position`, and `position++` leaves it just past the match, so a second
    // call looks only for a further fit; a bound entry is compared by the SHA-256 hex of the
    // token.
    for (; position < sign_ins.size(); ++position) {
        const SignIn& sign_in = sign_ins[position];
        if (sign_in.url != entry.url) continue;
        if (!optional_texts_match(sign_in.workspace, entry.workspace)) continue;
        if (!optional_texts_match(sign_in.email, entry.account)) continue;
        if (entry.credential_digest && sha256_hex(sign_in.token) != *entry.credential_digest) continue;
        return position++;
    }
    return std::nullopt;
}

bool check_capture_boundary(SystemContext& context, const CaptureOutboxEntry& entry, std::string_view token) {
    const JsonObject* capture = capture_of(entry.payload);
    if (capture == nullptr) return false;
    const std::string* repository = text_of(*capture, "repository");
    // Without a repository no request is sent at all.
    if (repository == nullptr || repository->empty()) return false;
    // A manual, task or project capture was asked for explicitly: a 423 there
    // means capture is off, never that the range lies behind the boundary.
    const std::string* trigger = text_of(*capture, "trigger");
    if (trigger != nullptr && *trigger == "manual") return false;
    for (std::string_view explicit_target : {"task", "project"}) {
        const std::string* value = text_of(*capture, explicit_target);
        if (value != nullptr && !value->empty()) return false;
    }

    const std::string* session_id = text_of(*capture, "session_id");
    const std::string* agent = text_of(*capture, "agent");
    const std::string* branch = text_of(*capture, "branch");
    std::vector<QueryPair> query;
    query.push_back({"agent", agent ? std::optional<std::string>(*agent) : std::nullopt});
    query.push_back({"repository", *repository});
    query.push_back({"branch", branch ? std::optional<std::string>(*branch) : std::nullopt});
    // A missing session_id leaves an empty path segment; a missing agent or branch goes to
    // encode_query as an absent value.
    const std::string path = "/api/v1/sessions/" + percent_encode_component(session_id ? *session_id : std::string()) +
                             "?" + encode_query(query);

    auto timeout = bounded_request_timeout(entry.url, boundary_request_timeout_seconds);
    if (!timeout) return false;
    auto answer = context.send_request(context, "GET", entry.url, std::string(token), path, std::nullopt, *timeout);
    // A failed request, a status other than 200 or a body that is no object all give false, so the
    // 423 is then recorded as capture_disabled.
    if (!answer || answer->status != 200 || !answer->body.is_object()) return false;

    const JsonValue* target = json_object_get(answer->body.as_object(), "target");
    if (target == nullptr || !target->is_object()) return false;
    const JsonValue* captured = json_object_get(target->as_object(), "captured");
    if (captured == nullptr || !captured->is_bool() || !captured->as_bool()) return false;
    const std::string* capture_after = text_of(target->as_object(), "capture_after");
    if (capture_after == nullptr) return false;
    const auto boundary = parse_timestamp_as_utc(*capture_after);
    if (!boundary) return false;

    const std::string* first_turn_at = text_of(*capture, "first_turn_at");
    // Only a first turn that parses and falls after the boundary gives false: with a boundary at
    // 10:05, a first turn at 10:00 gives true and one at 10:10 gives false; a missing or
    // unparseable time gives true.
    if (first_turn_at != nullptr) {
        const auto first = parse_timestamp_as_utc(*first_turn_at);
        if (first && *first > *boundary) return false;
    }
    return true;
}

Expected<bool, CommandError> deliver_outbox_entry(SystemContext& context, CaptureOutboxEntry& entry,
                                                  DeliveryMode mode, const EpochClock& clock) {
    // The key is checked before it names a lock or a file; a bad key is reported as an unreadable
    // outbox.
    if (!is_outbox_key(entry.key)) return unexpected(outbox_unreadable_error());
    // Held across the request: a second process delivering the same entry
    // waits and then finds this one's outcome instead of posting again.
    auto lock = lock_outbox_entry(context, entry.key);
    if (!lock) return unexpected(lock.error());

    auto stored = read_outbox_entry(context, entry.key);
    if (!stored) return unexpected(stored.error());
    if (!*stored) return unexpected(outbox_unreadable_error());
    // The caller's copy is replaced by the stored entry, so an acknowledgement or error written by
    // another process is seen here.
    entry = std::move(**stored);

    if (entry.ack) return true;
    // This holds in Forced mode too; the boundary case leaves retry_at at 0, so this line alone
    // stops it from being sent again.
    if (entry.error && *entry.error == "capture_boundary") return false;
    if (mode == DeliveryMode::WhenDue && entry.retry_at > clock()) return false;

    const std::vector<SignIn> sign_ins = load_sign_ins(context);
    std::size_t position = 0;
    const auto match = find_entry_sign_in(sign_ins, position, entry);
    // Two saved sign-ins that both fit are not told apart by guessing.
    if (!match || find_entry_sign_in(sign_ins, position, entry)) {
        return record_delivery_failure(context, entry, "not_signed_in", clock);
    }
    const SignIn& sign_in = sign_ins[*match];

    if (const JsonObject* capture = capture_of(entry.payload)) {
        const std::string* repository = text_of(*capture, "repository");
        // Recorded as a failure before any request, so such an address is never sent.
        if (repository != nullptr && remote_url_carries_credentials(*repository)) {
            return record_delivery_failure(context, entry, "unsafe_repository", clock);
        }
    }

    auto answer = post_json(context, entry.url, sign_in.token, captures_path, entry.payload,
                            capture_post_timeout_seconds);
    if (!answer) {
        // Only a NotSignedIn error keeps that meaning; any other local posting error is recorded
        // as "network".
        const bool signed_out = answer.error().kind == CommandErrorKind::NotSignedIn;
        return record_delivery_failure(context, entry, signed_out ? "not_signed_in" : "network", clock);
    }
    const std::uint16_t status = answer->status;
    if (status == 200 || status == 201) {
        // An answer that does not match the payload is not stored; the entry keeps retrying on the
        // schedule.
        if (!validate_capture_ack(entry.payload, answer->body)) {
            return record_delivery_failure(context, entry, "invalid_response", clock);
        }
        // The attempt count stays; the acknowledgement is written to disk before true is returned.
        entry.ack = std::move(answer->body);
        entry.error.reset();
        entry.retry_at = 0.0;
        auto written = write_outbox_entry(context, entry);
        if (!written) return unexpected(written.error());
        return true;
    }
    if (status == 423) {
        if (check_capture_boundary(context, entry, sign_in.token)) {
            entry.attempts = raised_attempts(entry.attempts);
            entry.error = "capture_boundary";
            entry.retry_at = 0.0;
            auto written = write_outbox_entry(context, entry);
            if (!written) return unexpected(written.error());
            return false;
        }
        return record_delivery_failure(context, entry, "capture_disabled", clock);
    }
    // Any other status, e.g. 409, is stored as "http_409" with the usual retry.
    return record_delivery_failure(context, entry, status_failure_code(status), clock);
}

DeliveryState delivery_state(const CaptureOutboxEntry& entry) {
    struct Row {
        std::string_view error;
        std::string_view code;
        std::string_view message;
    };
    static constexpr Row rows[] = {
        {"network", "network", "pending: network unavailable; automatic retry scheduled"},
        {"http_403", "access_denied",
         "pending: authorization or original device scope does not match; restore access for the original "
         "account, workspace and device"},
        {"http_404", "target_unavailable",
         "pending: original target is unavailable; check its repository binding and access without moving the "
         "result"},
        {"http_409", "capture_conflict",
         "pending: the server rejected conflicting capture identity; inspect the original recorded range before "
         "retrying"},
        {"http_400", "invalid_request",
         "pending: the server does not accept this capture contract; update compatible app/client versions "
         "without deleting the result"},
        {"http_422", "invalid_request",
         "pending: the server does not accept this capture contract; update compatible app/client versions "
         "without deleting the result"},
        {"http_429", "rate_limited", "pending: server rate limit; automatic retry scheduled"},
        {"not_signed_in", "not_signed_in",
         "pending: matching sign-in unavailable; run quorvanel init with the original account and workspace"},
        {"capture_boundary", "capture_boundary",
         "not saved: excluded by the current capture boundary; result retained locally and will not be sent "
         "automatically"},
        {"capture_disabled", "capture_disabled",
         "pending: capture is paused or disabled; check project capture settings and your personal pause"},
        {"invalid_response", "invalid_response",
         "pending: server acknowledgement did not match; a compatible server and valid receipt are required"},
        {"unsafe_repository", "unsafe_repository",
         "pending: the original repository address contains credential metadata; no request was sent"},
    };
    // An acknowledgement outranks any stored error.
    if (entry.ack) {
        return {"local_updates_pending",
                "saved; finishing local updates; the watcher retries without another extraction"};
    }
    if (!entry.error) {
        return {"pending", "pending delivery; the watcher retries the retained result without another extraction"};
    }
    // Exact match first; 400 and 422 share one code and message.
    for (const Row& row : rows) {
        if (*entry.error == row.error) return {std::string(row.code), std::string(row.message)};
    }
    // Codes from 500 to 599 not in the table, e.g. "http_503", report server_unavailable; anything
    // else, e.g. "http_418", falls through to delivery_rejected.
    if (entry.error->starts_with("http_5")) {
        return {"server_unavailable", "pending: server unavailable; automatic retry scheduled"};
    }
    return {"delivery_rejected",
            "pending: delivery was rejected; check compatible app/client versions and original authorization"};
}

}  // namespace quorvanel
