/*
 * Lets an acknowledged outbox capture finish locally when the local cursor lags behind its range,
 * by asking the service how far it holds the session. recover_capture_coverage decides whether to
 * ask. It sends one GET to the session endpoint with the first sign-in of the entry's scope and
 * checks the answer. Only a valid coverage answer reaches apply_recovered_coverage, which rereads
 * the entry under its lock and writes covered_through as first_turn - 1. Problems with the request
 * or the answer return success and change nothing.
 */
#include "delivery/coverage_recovery.hpp"

#include <limits>
#include <string>

#include "delivery/capture_cursor.hpp"
#include "delivery/local_completion.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// The timeout requested from bounded_request_timeout for the session request.
constexpr double session_request_timeout_seconds = 2.0;

// Gives first_turn - 1 without overflow; at the 64-bit minimum the value itself is returned.
std::int64_t turn_before(std::int64_t first_turn) {
    return first_turn == std::numeric_limits<std::int64_t>::min() ? first_turn : first_turn - 1;
}

// Absent from both, or present in both and equal.
bool echo_matches(const JsonObject& answer, const JsonObject& capture, std::string_view key) {
    const JsonValue* echoed = json_object_get(answer, key);
    const JsonValue* sent = json_object_get(capture, key);
    if (echoed == nullptr || sent == nullptr) return echoed == nullptr && sent == nullptr;
    return json_values_equal(*echoed, *sent);
}

}  // namespace

// E.g. first_turn 10 accepts a through of 9 or more. contract must be the integer 1 and through an
// integer, so a float or a string fails.
bool is_valid_recovered_coverage(std::int64_t first_turn, const JsonValue* coverage) {
    const JsonObject* object = coverage != nullptr ? coverage->if_object() : nullptr;
    if (object == nullptr) return false;
    const JsonValue* contract = json_object_get(*object, "contract");
    const JsonValue* through = json_object_get(*object, "through");
    return contract != nullptr && contract->is_int() && contract->as_int() == 1 && through != nullptr &&
           through->is_int() && through->as_int() >= turn_before(first_turn);
}

Expected<void, CommandError> apply_recovered_coverage(const SystemContext& context, CaptureOutboxEntry& entry,
                                                      std::int64_t covered_through) {
    auto lock = lock_outbox_entry(context, entry.key);
    if (!lock) return unexpected(lock.error());
    auto read = read_outbox_entry(context, entry.key);
    if (!read) return unexpected(read.error());
    if (!*read) return unexpected(outbox_unreadable_error());
    CaptureOutboxEntry stored = std::move(**read);

    // Only the very capture that was asked about may be marked: another
    // process may have completed, removed or rewritten it meanwhile.
    const JsonObject* capture = outbox_capture_object(stored.payload);
    const JsonValue* first = capture != nullptr ? json_object_get(*capture, "first_turn") : nullptr;
    // The stored first turn must equal covered_through + 1; the maximum check keeps that addition
    // from overflowing. Integer and boolean first_turn values are read through json_as_int.
    const bool same_first = first != nullptr && (first->is_int() || first->is_bool()) &&
                            covered_through != std::numeric_limits<std::int64_t>::max() &&
                            json_as_int(first) == covered_through + 1;
    // Both acks must exist and be equal, so an entry that has lost its ack does not qualify.
    const bool same_ack = stored.ack && entry.ack && json_values_equal(*stored.ack, *entry.ack);
    if (!same_first || !same_ack || !json_text_equal(stored.payload, entry.payload) || !stored.local.is_object()) {
        return unexpected(outbox_unreadable_error());
    }
    JsonObject& local = stored.local.as_object();
    // An existing covered_through is never overwritten, yet the entry is still written back and
    // handed to the caller.
    if (json_object_get(local, "covered_through") == nullptr) {
        json_object_insert(local, "covered_through", JsonValue(covered_through));
    }
    auto written = write_outbox_entry(context, stored);
    if (!written) return unexpected(written.error());
    // The caller's entry becomes the stored state, so later steps see the written covered_through.
    entry = std::move(stored);
    return {};
}

Expected<void, CommandError> recover_capture_coverage(SystemContext& context, CaptureOutboxEntry& entry) {
    const JsonObject* capture = outbox_capture_object(entry.payload);
    // Entries without a capture object or without an ack are left untouched.
    if (capture == nullptr || !entry.ack) return {};
    const std::int64_t first_turn = json_as_int(json_object_get(*capture, "first_turn"));
    // Captures that carry a delivery_contract are not recovered here.
    if (json_object_get(*capture, "delivery_contract") != nullptr) return {};
    if (entry.local.is_object() && json_object_get(entry.local.as_object(), "covered_through") != nullptr) return {};

    const std::string scope = json_text_member(entry.local.if_object(), "scope");
    const std::string agent = json_text_member(capture, "agent");
    const std::string session_id = json_text_member(capture, "session_id");
    // No request is made when the local cursor already reaches the turn before the range.
    if (read_capture_cursor(context, scope, agent, session_id) >= turn_before(first_turn)) return {};

    // Only the first sign-in of the entry's scope is asked.
    std::optional<SignIn> chosen;
    for (const SignIn& sign_in : load_sign_ins(context)) {
        if (sign_in_scope_key(sign_in) == scope) {
            chosen = sign_in;
            break;
        }
    }
    if (!chosen) return {};
    auto timeout = bounded_request_timeout(entry.url, session_request_timeout_seconds);
    if (!timeout) return {};
    const std::string path = "/api/v1/sessions/" + percent_encode_component(session_id) + "?" +
                             encode_query({{"agent", agent}});
    // A failed request, a status other than 200 or a non-object body ends recovery without a
    // change.
    auto answer = context.send_request(context, "GET", entry.url, chosen->token, path, std::nullopt, *timeout);
    if (!answer || answer->status != 200 || !answer->body.is_object()) return {};
    const JsonObject& body = answer->body.as_object();
    // The answer must echo the same session_id and agent, absent in both or equal, so coverage of
    // another session is never applied.
    if (!echo_matches(body, *capture, "session_id") || !echo_matches(body, *capture, "agent")) return {};
    if (!is_valid_recovered_coverage(first_turn, json_object_get(body, "coverage"))) return {};
    // The turns before the range are what is covered, whatever the service
    // holds beyond them.
    return apply_recovered_coverage(context, entry, turn_before(first_turn));
}

}  // namespace quorvanel
