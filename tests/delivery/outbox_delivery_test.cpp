#include "delivery/outbox_delivery.hpp"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/process.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "delivery/capture_enqueue.hpp"
#include "service/request.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::FakeContext;
using testing::matching_ack;
using testing::recorded_capture;
using testing::RecordedRequest;

constexpr double now = 1'700'000'000.0;
const EpochClock fixed_clock = [] { return now; };

SignIn sign_in_for(std::string url, std::string token = "token-1") {
    SignIn sign_in;
    sign_in.url = std::move(url);
    sign_in.token = std::move(token);
    sign_in.workspace = "acme";
    sign_in.email = "dev@acme.example";
    sign_in.device_id = "device-1";
    return sign_in;
}

void save_sign_ins(FakeContext& fake, const std::vector<SignIn>& sign_ins) {
    JsonArray entries;
    for (const SignIn& s : sign_ins) {
        JsonObject entry = json_object_from_entries({{"url", JsonValue(s.url)}, {"token", JsonValue(s.token)}});
        if (s.workspace) json_object_insert(entry, "workspace", JsonValue(*s.workspace));
        if (s.email) json_object_insert(entry, "email", JsonValue(*s.email));
        if (s.device_id) json_object_insert(entry, "device_id", JsonValue(*s.device_id));
        entries.push_back(JsonValue(std::move(entry)));
    }
    ASSERT_TRUE(write_json_file_atomic(fake.config_path(),
                                       JsonValue(json_object_from_entries({{"sign_ins", JsonValue(entries)}})))
                    .has_value());
}

JsonValue stamped_record(const SignIn& sign_in, std::string session_id = "session-1", std::int64_t first = 1,
                         std::int64_t last = 2) {
    JsonValue payload = recorded_capture(std::move(session_id), first, last);
    stamp_delivery_scope(payload, sign_in);
    fill_delivery_target_ids(payload, JsonValue(json_object_from_entries({
                                          {"project_id", JsonValue("project-1")},
                                          {"task_id", JsonValue()},
                                          {"device_id", JsonValue("device-1")},
                                      })));
    return payload;
}

CaptureOutboxEntry enqueued(FakeContext& fake, const SignIn& sign_in, const JsonValue& payload) {
    auto key = enqueue_capture(fake.context(), sign_in, payload,
                               json_object_from_entries({{"scope", JsonValue(sign_in_scope_key(sign_in))}}));
    EXPECT_TRUE(key.has_value()) << key.error().message;
    return **read_outbox_entry(fake.context(), *key);
}

CaptureOutboxEntry stored(FakeContext& fake, const std::string& key) { return **read_outbox_entry(fake.context(), key); }

// A context with one saved sign-in and one pending entry for it.
struct Pending {
    FakeContext fake;
    SignIn sign_in = sign_in_for("https://app.example");
    CaptureOutboxEntry entry;

    explicit Pending(JsonValue payload = JsonValue()) {
        save_sign_ins(fake, {sign_in});
        entry = enqueued(fake, sign_in, payload.is_null() ? stamped_record(sign_in) : payload);
    }
    Expected<bool, CommandError> deliver(DeliveryMode mode = DeliveryMode::Forced) {
        return deliver_outbox_entry(fake.context(), entry, mode, fixed_clock);
    }
};

TEST(OutboxDelivery, ACreatedAnswerWithAMatchingAckIsStored) {
    Pending p;
    p.entry.attempts = 2;
    ASSERT_TRUE(write_outbox_entry(p.fake.context(), p.entry).has_value());
    const JsonValue ack = matching_ack(p.entry.payload);
    p.fake.add_response(201, ack);
    auto delivered = p.deliver();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_TRUE(*delivered);

    ASSERT_EQ(p.fake.requests().size(), 1u);
    const RecordedRequest& request = p.fake.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.origin, "https://app.example");
    EXPECT_EQ(request.token, "token-1");
    EXPECT_EQ(request.path, "/api/v1/captures");
    EXPECT_EQ(request.options.timeout, 60.0);
    EXPECT_TRUE(json_text_equal(*request.body, p.entry.payload));

    const CaptureOutboxEntry after = stored(p.fake, p.entry.key);
    ASSERT_TRUE(after.ack);
    EXPECT_TRUE(json_text_equal(*after.ack, ack));
    EXPECT_EQ(after.attempts, 2);
    EXPECT_FALSE(after.error);
    EXPECT_EQ(after.retry_at, 0.0);
    EXPECT_TRUE(p.entry.ack);  // the caller sees the stored entry

    // Acknowledged: answered at once, forced or not, without a request.
    EXPECT_TRUE(*p.deliver(DeliveryMode::WhenDue));
    EXPECT_TRUE(*p.deliver(DeliveryMode::Forced));
    EXPECT_EQ(p.fake.requests().size(), 1u);
    EXPECT_EQ(delivery_state(after).code, "local_updates_pending");
}

TEST(OutboxDelivery, NotDueIsSentOnlyWhenForced) {
    Pending p;
    p.entry.retry_at = now + 1;
    p.entry.error = "network";
    ASSERT_TRUE(write_outbox_entry(p.fake.context(), p.entry).has_value());
    EXPECT_FALSE(*p.deliver(DeliveryMode::WhenDue));
    EXPECT_TRUE(p.fake.requests().empty());

    p.entry.retry_at = now;  // due at exactly its time
    ASSERT_TRUE(write_outbox_entry(p.fake.context(), p.entry).has_value());
    p.fake.add_response(500, JsonValue(JsonObject()));
    EXPECT_FALSE(*p.deliver(DeliveryMode::WhenDue));
    EXPECT_EQ(p.fake.requests().size(), 1u);

    p.fake.add_response(201, matching_ack(p.entry.payload));
    EXPECT_TRUE(*p.deliver(DeliveryMode::Forced));
    EXPECT_EQ(p.fake.requests().size(), 2u);
}

TEST(OutboxDelivery, FailuresFollowTheRetrySchedule) {
    FakeContext fake;
    const SignIn sign_in = sign_in_for("https://app.example");
    CaptureOutboxEntry entry = enqueued(fake, sign_in, stamped_record(sign_in));  // no sign-in saved
    const double delays[] = {60, 300, 900, 3600, 3600};
    for (int i = 0; i < 5; ++i) {
        auto delivered = deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock);
        ASSERT_TRUE(delivered.has_value());
        EXPECT_FALSE(*delivered);
        const CaptureOutboxEntry after = stored(fake, entry.key);
        EXPECT_EQ(after.attempts, i + 1);
        EXPECT_EQ(after.retry_at, now + delays[i]) << "attempt " << i + 1;
        EXPECT_EQ(after.error, "not_signed_in");
    }
    EXPECT_TRUE(fake.requests().empty());

    // The count saturates instead of wrapping.
    entry.attempts = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
    ASSERT_TRUE(deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock).has_value());
    EXPECT_EQ(stored(fake, entry.key).attempts, std::numeric_limits<std::int64_t>::max());
}

TEST(OutboxDelivery, TheSignInMustMatchExactlyOnce) {
    const SignIn sign_in = sign_in_for("https://app.example");
    {
        // An entry bound to the environment's token, delivered under another.
        FakeContext fake;
        SignIn environment;
        environment.url = "https://app.example";
        environment.token = "env-token";
        CaptureOutboxEntry entry = enqueued(fake, environment, stamped_record(environment));
        env_set(fake.context(), "QUORVANEL_URL", "https://app.example");
        env_set(fake.context(), "QUORVANEL_TOKEN", "other-token");
        EXPECT_FALSE(*deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock));
        EXPECT_EQ(stored(fake, entry.key).error, "not_signed_in");
        env_set(fake.context(), "QUORVANEL_TOKEN", "env-token");
        fake.add_response(201, matching_ack(entry.payload));
        EXPECT_TRUE(*deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock));
        EXPECT_EQ(fake.requests().at(0).token, "env-token");
    }
    // Two that fit (the same account saved twice) are both found, so that
    // delivery can refuse to choose.
    std::vector<SignIn> sign_ins = {sign_in_for("https://other.example"), sign_in, sign_in};
    CaptureOutboxEntry entry;
    entry.url = "https://app.example";
    entry.workspace = "acme";
    entry.account = "dev@acme.example";
    std::size_t position = 0;
    EXPECT_EQ(find_entry_sign_in(sign_ins, position, entry), 1u);
    EXPECT_EQ(find_entry_sign_in(sign_ins, position, entry), 2u);
    EXPECT_EQ(find_entry_sign_in(sign_ins, position, entry), std::nullopt);
}

TEST(OutboxDelivery, ARepositoryAddressWithCredentialsIsNeverSent) {
    Pending p;
    json_object_insert(capture_member(p.entry.payload), "repository",
                       JsonValue("https://dev:secret@github.com/acme/widgets"));
    p.entry.key = *outbox_key(p.entry);
    ASSERT_TRUE(write_outbox_entry(p.fake.context(), p.entry).has_value());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_FALSE(*p.deliver());
        EXPECT_EQ(p.entry.error, "unsafe_repository");
        EXPECT_EQ(p.entry.attempts, attempt);
    }
    EXPECT_TRUE(p.fake.requests().empty());
    EXPECT_EQ(delivery_state(p.entry).code, "unsafe_repository");
}

TEST(OutboxDelivery, AnswersBecomeErrorCodesAndStates) {
    struct Case {
        const char* name;
        ApiResult answer;
        const char* error;
        const char* state;
    };
    auto status = [](std::uint16_t code, JsonValue body = JsonValue(JsonObject())) {
        return ApiResult(ApiResponse{code, std::move(body)});
    };
    auto failure = [](CommandErrorKind kind) {
        return ApiResult(unexpected(CommandError{kind, "Could not reach https://app.example: refused"}));
    };
    const Case cases[] = {
        {"server error", status(500), "http_500", "server_unavailable"},
        {"not found", status(404), "http_404", "target_unavailable"},
        {"accepted is no acknowledgement", status(202), "http_202", "delivery_rejected"},
        {"conflict", status(409), "http_409", "capture_conflict"},
        {"rate limited", status(429), "http_429", "rate_limited"},
        {"forbidden", status(403), "http_403", "access_denied"},
        {"unprocessable", status(422), "http_422", "invalid_request"},
        {"unauthorized", status(401), "not_signed_in", "not_signed_in"},
        {"a status below 100", status(99), "invalid_response", "invalid_response"},
        {"a status above 599", status(600), "invalid_response", "invalid_response"},
        {"an acknowledgement that does not match", status(200, JsonValue(JsonObject())), "invalid_response",
         "invalid_response"},
        {"no connection", failure(CommandErrorKind::ClientError), "network", "network"},
        {"timed out", failure(CommandErrorKind::TimedOut), "network", "network"},
        {"refused answer", failure(CommandErrorKind::Error), "network", "network"},
        {"signed out in transport", failure(CommandErrorKind::NotSignedIn), "not_signed_in", "not_signed_in"},
    };
    for (const Case& c : cases) {
        Pending p;
        p.fake.add_result(c.answer);
        auto delivered = p.deliver();
        ASSERT_TRUE(delivered.has_value()) << c.name;
        EXPECT_FALSE(*delivered) << c.name;
        const CaptureOutboxEntry after = stored(p.fake, p.entry.key);
        EXPECT_EQ(after.error, c.error) << c.name;
        EXPECT_FALSE(after.ack) << c.name;
        EXPECT_EQ(after.attempts, 1) << c.name;
        EXPECT_EQ(after.retry_at, now + 60) << c.name;
        EXPECT_EQ(delivery_state(after).code, c.state) << c.name;
    }
}

TEST(OutboxDelivery, AnAckForAnotherRangeIsNotStored) {
    Pending p;
    p.fake.add_response(200, matching_ack(stamped_record(p.sign_in, "session-1", 3, 4)));
    EXPECT_FALSE(*p.deliver());
    EXPECT_EQ(p.entry.error, "invalid_response");
    EXPECT_FALSE(stored(p.fake, p.entry.key).ack);
}

TEST(OutboxDelivery, CaptureBoundaryAfterLocked) {
    struct Case {
        const char* name;
        std::function<void(JsonObject& capture)> change;
        JsonValue target;
        bool asks;
        const char* error;
    };
    auto target = [](JsonValue captured, const char* after) {
        return JsonValue(json_object_from_entries({{"target", JsonValue(json_object_from_entries({
                                                                   {"captured", std::move(captured)},
                                                                   {"capture_after", JsonValue(after)},
                                                               }))}}));
    };
    auto first_at = [](const char* at) {
        return [at](JsonObject& c) { json_object_insert(c, "first_turn_at", JsonValue(at)); };
    };
    const Case cases[] = {
        {"a first turn before the boundary", first_at("2026-03-01T09:59:59Z"), target(JsonValue(true), "2026-03-01T10:00:00Z"),
         true, "capture_boundary"},
        {"a first turn at the boundary", first_at("2026-03-01T10:00:00Z"),
         target(JsonValue(true), "2026-03-01T10:00:00+00:00"), true, "capture_boundary"},
        {"a first turn after the boundary", first_at("2026-03-01T10:00:01Z"),
         target(JsonValue(true), "2026-03-01T10:00:00Z"), true, "capture_disabled"},
        // Times with an offset from UTC compare as the instants they name.
        {"a boundary two hours ahead of UTC", first_at("2026-03-01T09:59:59Z"),
         target(JsonValue(true), "2026-03-01T12:00:00+02:00"), true, "capture_boundary"},
        {"a first turn after a boundary behind UTC", first_at("2026-03-01T10:00:01-00:30"),
         target(JsonValue(true), "2026-03-01T10:00:00Z"), true, "capture_disabled"},
        // RFC 3339 allows lower-case letters.
        {"a boundary in lower case", first_at("2026-03-01T09:59:59Z"), target(JsonValue(true), "2026-03-01t10:00:00z"),
         true, "capture_boundary"},
        {"a first turn after a boundary in lower case", first_at("2026-03-01t10:00:01z"),
         target(JsonValue(true), "2026-03-01t10:00:00z"), true, "capture_disabled"},
        {"an unreadable first turn time counts as inside", first_at("yesterday"),
         target(JsonValue(true), "2026-03-01T10:00:00Z"), true, "capture_boundary"},
        {"captured must be the boolean true", first_at("2026-03-01T09:00:00Z"),
         target(JsonValue("true"), "2026-03-01T10:00:00Z"), true, "capture_disabled"},
        {"an unreadable boundary", first_at("2026-03-01T09:00:00Z"), target(JsonValue(true), "10:00"), true,
         "capture_disabled"},
        {"a manual capture", [](JsonObject& c) { json_object_insert(c, "trigger", JsonValue("manual")); },
         target(JsonValue(true), "2026-03-01T10:00:00Z"), false, "capture_disabled"},
        {"a task capture", [](JsonObject& c) { json_object_insert(c, "task", JsonValue("QV-7")); },
         target(JsonValue(true), "2026-03-01T10:00:00Z"), false, "capture_disabled"},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        const SignIn sign_in = sign_in_for("https://app.example");
        save_sign_ins(fake, {sign_in});
        JsonValue payload = stamped_record(sign_in, "session 1/ä");
        c.change(capture_member(payload));
        CaptureOutboxEntry entry = enqueued(fake, sign_in, payload);
        fake.add_response(423, JsonValue(JsonObject()));
        fake.add_response(200, c.target);
        EXPECT_FALSE(*deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock)) << c.name;
        const CaptureOutboxEntry after = stored(fake, entry.key);
        EXPECT_EQ(after.error, c.error) << c.name;
        EXPECT_EQ(after.attempts, 1) << c.name;
        ASSERT_EQ(fake.requests().size(), c.asks ? 2u : 1u) << c.name;
        if (c.asks) {
            const RecordedRequest& ask = fake.requests()[1];
            EXPECT_EQ(ask.method, "GET");
            EXPECT_EQ(ask.token, "token-1");
            EXPECT_EQ(ask.path,
                      "/api/v1/sessions/session%201%2F%C3%A4?agent=claude_code&repository=github.com%2Facme%2Fwidgets"
                      "&branch=main");
            EXPECT_EQ(ask.options.timeout, 20.0);
        }
        if (std::string(c.error) == "capture_boundary") {
            EXPECT_EQ(after.retry_at, 0.0) << c.name;
            // Past the boundary: never sent again, not even when forced.
            EXPECT_FALSE(*deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock));
            EXPECT_EQ(fake.requests().size(), 2u);
            EXPECT_EQ(delivery_state(after).code, "capture_boundary");
        } else {
            EXPECT_EQ(after.retry_at, now + 60) << c.name;
        }
    }
}

TEST(OutboxDelivery, LocalFailuresAreErrors) {
    FakeContext fake;
    CaptureOutboxEntry entry;
    entry.key = "not-a-key";
    auto bad = deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, outbox_unreadable_text);

    entry.key = std::string(64, 'a');  // no such file
    auto missing = deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced, fixed_clock);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, outbox_unreadable_text);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(OutboxDelivery, StatesOfErrorCodes) {
    struct Case {
        std::optional<std::string> error;
        const char* code;
    };
    const Case cases[] = {
        {std::nullopt, "pending"},           {"http_599", "server_unavailable"},
        {"http_502", "server_unavailable"}, {"http_418", "delivery_rejected"},
        {"http_400", "invalid_request"},    {"capture_disabled", "capture_disabled"},
    };
    for (const Case& c : cases) {
        CaptureOutboxEntry entry;
        entry.error = c.error;
        EXPECT_EQ(delivery_state(entry).code, c.code);
    }
    CaptureOutboxEntry pending;
    EXPECT_EQ(delivery_state(pending).message,
              "pending delivery; the watcher retries the retained result without another extraction");
    pending.error = "http_418";
    EXPECT_EQ(delivery_state(pending).message,
              "pending: delivery was rejected; check compatible app/client versions and original authorization");
}

TEST(OutboxDelivery, NowIsEpochSeconds) {
    const double first = now_epoch_seconds();
    EXPECT_GT(first, 1.6e9);
    EXPECT_LE(first, now_epoch_seconds());
}


// ---- Over the real transport, against the stand-in service -------------------

// A context that reaches the stand-in through the client's own request layer,
// with one saved sign-in the stand-in knows and routes every repository for.
struct StandinClient {
    FakeContext fake;
    SignIn sign_in;

    StandinClient(const testing::Standin& standin, const std::string& token) : sign_in(sign_in_for(standin.url(), token)) {
        fake->send_request = api_send_request;
        fake->send_request_with_options = api_request;
        EXPECT_TRUE(testing::standin_control(standin, "account",
                                             JsonValue(json_object_from_entries({
                                                 {"token", JsonValue(token)},
                                                 {"user", JsonValue("dev@acme.example")},
                                                 {"workspace", JsonValue("acme")},
                                             }))));
        EXPECT_TRUE(testing::standin_control(standin, "repository",
                                             JsonValue(json_object_from_entries({
                                                 {"token", JsonValue(token)},
                                                 {"remote", JsonValue("*")},
                                                 {"state", JsonValue("listed")},
                                             }))));
        save_sign_ins(fake, {sign_in});
    }
    CaptureOutboxEntry enqueue(std::string session_id, std::int64_t first = 1, std::int64_t last = 2) {
        return enqueued(fake, sign_in, stamped_record(sign_in, std::move(session_id), first, last));
    }
    Expected<bool, CommandError> deliver(CaptureOutboxEntry& entry) {
        return deliver_outbox_entry(fake.context(), entry, DeliveryMode::Forced);
    }
};

// The stand-in's recorded captures as "session:first:status" -> posts.
std::map<std::string, std::int64_t> standin_captures(const testing::Standin& standin) {
    std::map<std::string, std::int64_t> out;
    auto listing = testing::standin_control(standin, "captures", JsonValue(JsonObject()));
    EXPECT_TRUE(listing);
    if (!listing) return out;
    for (const JsonValue& item : json_object_get(listing->as_object(), "captures")->as_array()) {
        const JsonObject& capture = item.as_object();
        const std::string name = json_object_get(capture, "session_id")->as_string() + ":" +
                                 std::to_string(json_object_get(capture, "first_turn")->as_int()) + ":" +
                                 json_object_get(capture, "status")->as_string();
        EXPECT_EQ(out.count(name), 0u) << name << " recorded twice";
        out[name] = json_object_get(capture, "posts")->as_int();
    }
    return out;
}

TEST(OutboxDeliveryWithStandin, RecordsOnceAndRedeliversAfterADroppedConnection) {
    QV_REQUIRE_STANDIN(standin);
    StandinClient client(standin, "delivery-token");

    CaptureOutboxEntry first = client.enqueue("session-a");
    auto delivered = client.deliver(first);
    ASSERT_TRUE(delivered.has_value()) << delivered.error().message;
    EXPECT_TRUE(*delivered);
    EXPECT_TRUE(stored(client.fake, first.key).ack);
    EXPECT_EQ(standin_captures(standin), (std::map<std::string, std::int64_t>{{"session-a:1:recorded", 1}}));

    // The service records the capture, but its answer never arrives.
    testing::StandinAnswer dropped;
    dropped.through = true;
    dropped.drop = true;
    ASSERT_TRUE(standin.script("/api/v1/captures", {dropped}, "POST"));
    CaptureOutboxEntry second = client.enqueue("session-b");
    EXPECT_FALSE(*client.deliver(second));
    EXPECT_EQ(stored(client.fake, second.key).error, "network");
    EXPECT_FALSE(stored(client.fake, second.key).ack);

    // Sent again, the service answers with the capture it already holds.
    EXPECT_TRUE(*client.deliver(second));
    const CaptureOutboxEntry after = stored(client.fake, second.key);
    ASSERT_TRUE(after.ack);
    EXPECT_EQ(after.attempts, 1);
    EXPECT_EQ(standin_captures(standin),
              (std::map<std::string, std::int64_t>{{"session-a:1:recorded", 1}, {"session-b:1:recorded", 2}}));
}

TEST(OutboxDeliveryWithStandin, RefusalsAndBadAnswersStayPending) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        const char* name;
        std::vector<testing::StandinAnswer> answers;
        const char* error;
    };
    const Case cases[] = {
        {"server error", {testing::StandinAnswer::json(500, JsonValue(JsonObject()))}, "http_500"},
        {"accepted", {testing::StandinAnswer::json(202, JsonValue(JsonObject()))}, "http_202"},
        {"conflict", {testing::StandinAnswer::json(409, JsonValue(JsonObject()))}, "http_409"},
        {"rate limited", {testing::StandinAnswer::json(429, JsonValue(JsonObject()))}, "http_429"},
        {"garbage", {testing::StandinAnswer::text(201, "<html>saved</html>", "text/html")}, "network"},
        {"capture disabled", {testing::StandinAnswer::json(423, JsonValue(JsonObject()))}, "capture_disabled"},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(standin.reset());
        StandinClient client(standin, "refusal-token");
        ASSERT_TRUE(standin.script("/api/v1/captures", c.answers, "POST"));
        CaptureOutboxEntry entry = client.enqueue("session-" + std::to_string(++n));
        auto delivered = client.deliver(entry);
        ASSERT_TRUE(delivered.has_value()) << c.name;
        EXPECT_FALSE(*delivered) << c.name;
        EXPECT_EQ(stored(client.fake, entry.key).error, c.error) << c.name;
        EXPECT_TRUE(standin_captures(standin).empty()) << c.name;
    }

    // A repository the service does not route for the sign-in.
    ASSERT_TRUE(standin.reset());
    StandinClient client(standin, "unrouted-token");
    ASSERT_TRUE(testing::standin_control(standin, "repository",
                                         JsonValue(json_object_from_entries({
                                             {"token", JsonValue("unrouted-token")},
                                             {"remote", JsonValue("*")},
                                             {"state", JsonValue("not_listed")},
                                         }))));
    CaptureOutboxEntry entry = client.enqueue("session-x");
    EXPECT_FALSE(*client.deliver(entry));
    EXPECT_EQ(delivery_state(stored(client.fake, entry.key)).code, "target_unavailable");
}

TEST(OutboxDeliveryWithStandin, ACaptureBehindTheSessionBoundaryIsKept) {
    QV_REQUIRE_STANDIN(standin);
    StandinClient client(standin, "boundary-token");
    ASSERT_TRUE(standin.script("/api/v1/captures", {testing::StandinAnswer::json(423, JsonValue(JsonObject()))}, "POST"));
    ASSERT_TRUE(standin.script("/api/v1/sessions/session-c",
                               {testing::StandinAnswer::json(
                                   200, JsonValue(json_object_from_entries(
                                            {{"target", JsonValue(json_object_from_entries({
                                                            {"captured", JsonValue(true)},
                                                            {"capture_after", JsonValue("2026-03-01T10:00:00Z")},
                                                        }))}})))},
                               "GET"));
    CaptureOutboxEntry entry = client.enqueue("session-c");
    EXPECT_FALSE(*client.deliver(entry));
    EXPECT_EQ(stored(client.fake, entry.key).error, "capture_boundary");
    EXPECT_FALSE(*client.deliver(entry));
    std::size_t posts = 0;
    for (const auto& request : standin.requests()) posts += request.method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1u);
}

TEST(OutboxDeliveryWithStandin, TwoDeliveriesOfOneEntryPostItOnce) {
    QV_REQUIRE_STANDIN(standin);
    StandinClient client(standin, "parallel-token");
    CaptureOutboxEntry entry = client.enqueue("session-p");
    // The first delivery's answer is held while the second one starts.
    testing::StandinAnswer held;
    held.through = true;
    held.own_answer = true;
    held.delay = 1.0;
    ASSERT_TRUE(standin.script("/api/v1/captures", {held}, "POST"));

    std::optional<Expected<bool, CommandError>> first;
    std::thread worker([&] {
        FakeContext other;
        other->environment = client.fake->environment;
        other->send_request = api_send_request;
        CaptureOutboxEntry copy = entry;
        first = deliver_outbox_entry(other.context(), copy, DeliveryMode::Forced);
    });
    // Whichever thread takes the lock first posts; the other finds its result.
    auto second = client.deliver(entry);
    worker.join();
    ASSERT_TRUE(first && first->has_value() && second.has_value());
    std::size_t posts = 0;
    for (const auto& request : standin.requests()) posts += request.method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1u);
    EXPECT_EQ(standin_captures(standin), (std::map<std::string, std::int64_t>{{"session-p:1:recorded", 1}}));
}

// ---- Crash safety --------------------------------------------------------------

constexpr const char* crash_state_variable = "QV_OUTBOX_CRASH_STATE";
constexpr const char* crash_config_variable = "QV_OUTBOX_CRASH_CONFIG";
constexpr const char* crash_session_variable = "QV_OUTBOX_CRASH_SESSION";
constexpr int crash_ranges = 40;

// The record of range i, the same in every run, so that a relaunch enqueues
// what an earlier run left behind without a conflict.
JsonValue crash_record(const SignIn& sign_in, const std::string& session, int i) {
    return stamped_record(sign_in, session, 2 * i + 1, 2 * i + 2);
}

// Run by OutboxCrashSafety below as a child process, which it kills at a
// random moment: enqueues and delivers range after range against the
// stand-in, in the parent's state folder.
TEST(OutboxCrashChild, EnqueueAndDeliverUntilKilled) {
    const auto state = testing::get_process_env(crash_state_variable);
    const auto config = testing::get_process_env(crash_config_variable);
    const auto session = testing::get_process_env(crash_session_variable);
    if (!state || !config || !session) GTEST_SKIP() << "started only by OutboxCrashSafety";
    // The parent's stand-in keeps its state: no reset here.
    if (!testing::Standin::from_environment()) GTEST_SKIP() << "the stand-in service is not running";
    FakeContext fake;
    env_set(fake.context(), "QUORVANEL_STATE", *state);
    env_set(fake.context(), "QUORVANEL_CONFIG", *config);
    fake->send_request = api_send_request;
    const SignIn sign_in = load_sign_ins(fake.context()).at(0);
    const JsonObject local = json_object_from_entries({{"scope", JsonValue(sign_in_scope_key(sign_in))}});
    for (int i = 0; i < crash_ranges; ++i) {
        auto key = enqueue_capture(fake.context(), sign_in, crash_record(sign_in, *session, i), local);
        ASSERT_TRUE(key.has_value()) << key.error().message;
        auto entry = read_outbox_entry(fake.context(), *key);
        ASSERT_TRUE(entry.has_value() && entry->has_value());
        ASSERT_TRUE(deliver_outbox_entry(fake.context(), **entry, DeliveryMode::Forced).has_value());
        // A pause between ranges stretches a run well past the latest kill
        // moment, however fast the machine, so that runs really are cut short.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
}

TEST(OutboxCrashSafety, KilledAtRandomMomentsEveryRangeIsRecordedOnce) {
    QV_REQUIRE_STANDIN(standin);
    StandinClient client(standin, "crash-token");
    SystemContext self = build_system_context();
    env_remove(self, "QUORVANEL_BIN");
    const std::string program = system_program_path(self);
    testing::ScopedProcessEnv state(crash_state_variable, client.fake.state_path("cursors.json"));
    testing::ScopedProcessEnv config(crash_config_variable, client.fake.config_path());

    // The kill moments count from when a child is up: on a slow machine
    // (wine under load) starting one can take longer than a whole run here.
    const auto start_begun = std::chrono::steady_clock::now();
    ProcessOptions start_options;
    start_options.timeout = std::chrono::seconds(120);  // only catches a hang
    ASSERT_TRUE(run_process(ProcessCommand{program, {"--gtest_filter=NoSuchSuite.NoSuchTest"}, std::nullopt,
                                           std::nullopt},
                            "", start_options)
                    .has_value());
    const int start_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start_begun)
                                              .count());
    // A fresh seed each run, printed, so that a failing run can be made again
    // with QV_CRASH_SEED.
    std::uint32_t seed = std::random_device{}();
    if (auto given = testing::get_process_env("QV_CRASH_SEED")) seed = static_cast<std::uint32_t>(std::stoul(*given));
    std::cout << "kill moments seed: " << seed << " (QV_CRASH_SEED=" << seed << " repeats them)\n";
    SCOPED_TRACE("QV_CRASH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(30 + start_ms, 500 + start_ms);
    int killed = 0;
    for (int run = 0; run < 16; ++run) {
        // Two runs in a row work on one session: the second one finds what
        // the killed first one left behind.
        testing::ScopedProcessEnv session(crash_session_variable, "crash-" + std::to_string(run / 2));
        ProcessOptions options;
        options.timeout = std::chrono::milliseconds(moment_ms(random));
        auto result = run_process(ProcessCommand{program, {"--gtest_filter=OutboxCrashChild.*"}, std::nullopt, std::nullopt},
                                  "", options);
        if (!result) {
            ASSERT_EQ(result.error().kind, ProcessError::Kind::TimedOut) << result.error().message;
            ++killed;
        } else {
            ASSERT_EQ(result->exit_code, 0) << result->standard_output;
        }
    }
    EXPECT_GT(killed, 0);
    std::cout << "runs killed: " << killed << " of 16\n";

    // Every entry reads whole: nothing torn, nothing half-written.
    auto entries = list_outbox_entries(client.fake.context());
    ASSERT_TRUE(entries.has_value()) << entries.error().message;
    std::stable_sort(entries->begin(), entries->end(), outbox_delivery_order);
    for (CaptureOutboxEntry& entry : *entries) {
        auto delivered = client.deliver(entry);
        ASSERT_TRUE(delivered.has_value()) << delivered.error().message;
        EXPECT_TRUE(*delivered);
    }
    // What a killed run had posted without hearing back is answered as a
    // replay; no range is recorded twice.
    const auto recorded = standin_captures(standin);
    for (const auto& [name, posts] : recorded) {
        EXPECT_NE(name.find(":recorded"), std::string::npos) << name;
    }
    std::size_t acknowledged = 0;
    for (const auto& entry : *entries) acknowledged += stored(client.fake, entry.key).ack ? 1 : 0;
    EXPECT_EQ(acknowledged, entries->size());
    EXPECT_EQ(recorded.size(), entries->size());
    EXPECT_FALSE(entries->empty());
    std::cout << "ranges enqueued: " << entries->size() << "\n";
}

}  // namespace
}  // namespace quorvanel
