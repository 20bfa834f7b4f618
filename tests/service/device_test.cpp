#include "service/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

constexpr std::string_view kOrigin = "https://sign.example";

JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

// A well-formed code answer; device_code is an object that every poll must send back unchanged,
// and extra supplies the lifetime and interval fields under test.
JsonValue code_answer(const std::string& extra = R"("expires_in": 900, "interval": 5)") {
    return parse(R"({"device_code": {"opaque": [1]}, "user_code": "WXYZ-1234",)"
                 R"( "verification_uri": "https://sign.example/device",)"
                 R"( "verification_uri_complete": "https://sign.example/device?code=WXYZ-1234", )" +
                 extra + "}");
}

// A token answer with every field the saved sign-in and the approval line read.
JsonValue token_answer() {
    return parse(R"({"token": "new-token", "user": {"email": "dev@example.com"},)"
                 R"( "workspace": {"slug": "acme", "name": "Acme"}, "device": {"name": "pc", "id": "dev-1"}})");
}

bool standin_control_ok(const testing::Standin& standin, const JsonObject& body) {
    return testing::standin_control(standin, "device", JsonValue(body)).has_value();
}

// Poll failure body carrying only the error word.
JsonValue poll_error(const std::string& word) { return parse(R"({"error": ")" + word + R"("})"); }

// A fake context whose sleeps move a fake monotonic clock, so that the code's
// lifetime runs out without anybody waiting.
struct DeviceHarness {
    FakeContext fake;
    // Steady time starts away from zero and moves only when the flow sleeps.
    SteadyTime now = SteadyTime(std::chrono::hours(1000));
    // Wall-clock seconds used for the signed_in_at stamp; saved entries show this value rendered
    // as UTC.
    double epoch = 1'700'000'000.0;
    ServiceClock clock{[this] { return now; }, [this] { return epoch; }};
    // Counts cancel checks; with cancel_at 0 the check never answers true, because the count is at
    // least 1 when compared.
    int cancel_calls = 0;
    int cancel_at = 0;  // the call of the cancel check that answers true (0: never)
    std::vector<std::string> progress;

    DeviceHarness() {
        // Each sleep is recorded and moves now forward by the same amount, so a deadline derived
        // from the code's lifetime runs out after the recorded waits.
        fake->sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            now += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
        };
    }

    // Runs the device flow with this harness's cancel check, progress recorder and clock; progress
    // receives the verification address, user code and lifetime in seconds.
    Expected<JsonValue, CommandError> run(BrowserOpening browser = BrowserOpening::Open) {
        return device_sign_in(
            *fake, kOrigin, browser, [this] { return ++cancel_calls == cancel_at; },
            [this](std::string_view uri, std::string_view code, std::int64_t expires) {
                progress.push_back(std::string(uri) + " " + std::string(code) + " " + std::to_string(expires));
            },
            clock);
    }

    // The config file as JSON, or nothing when no sign-in was saved.
    std::optional<JsonValue> config() const { return read_json_file(fake.config_path()); }

    // Sleep lengths in seconds, in order; declared after run but filled by the constructor's sleep
    // override.
    std::vector<double> sleeps;
};

// No interval means 5 seconds, and each slow_down adds 5 to every later wait whatever its status,
// 400 or 428. Trace: 5 then pending, 5 then slow_down, 10 then slow_down, 15 then pending, 15 then
// the token, so five waits for five polls.
TEST(DeviceSignIn, PendingAndSlowDownTwiceThenApproved) {
    DeviceHarness h;
    h.fake.add_response(201, code_answer(R"("expires_in": 900)"));
    h.fake.add_response(400, poll_error("authorization_pending"));
    h.fake.add_response(400, poll_error("slow_down"));
    h.fake.add_response(428, poll_error("slow_down"));
    h.fake.add_response(400, poll_error("authorization_pending"));
    h.fake.add_response(200, token_answer());

    auto answer = h.run();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(json_dumps_compact(*answer), json_dumps_compact(token_answer()));
    EXPECT_EQ(h.sleeps, (std::vector<double>{5, 5, 10, 15, 15}));

    const auto& requests = h.fake.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].origin, kOrigin);
    EXPECT_EQ(requests[0].path, "/api/v1/device/code");
    // Neither the code request nor any poll carries a token.
    EXPECT_EQ(requests[0].token, std::nullopt);
    EXPECT_EQ(requests[0].options.timeout, 60.0);
    ASSERT_TRUE(requests[0].body.has_value());
    const JsonObject& code_body = requests[0].body->as_object();
    // The code request body holds exactly device_name and then client_version, in that order.
    ASSERT_EQ(code_body.size(), 2u);
    EXPECT_EQ(code_body.entry_at(0).key, "device_name");
    EXPECT_EQ(code_body.entry_at(0).value.as_string(), device_name());
    EXPECT_EQ(code_body.entry_at(1).value.as_string(), client_version);
    EXPECT_EQ(code_body.entry_at(1).key, "client_version");
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/api/v1/device/token");
        EXPECT_EQ(requests[i].token, std::nullopt);
        EXPECT_EQ(json_dumps_compact(*requests[i].body), R"({"device_code": {"opaque": [1]}})");
    }

    // The complete address is opened, the short one is printed, and 900 seconds shows as 15
    // minutes.
    EXPECT_EQ(h.fake.output(),
              "   Open  https://sign.example/device   and enter   WXYZ-1234\n"
              "   (opened it for you; the code expires in 15 minutes)\n");
    EXPECT_EQ(h.fake.opened_addresses(), (std::vector<std::string>{"https://sign.example/device?code=WXYZ-1234"}));
    EXPECT_EQ(h.progress, (std::vector<std::string>{"https://sign.example/device WXYZ-1234 900"}));

    auto config = h.config();
    ASSERT_TRUE(config.has_value());
    const JsonValue* list = json_object_get(config->as_object(), "sign_ins");
    ASSERT_TRUE(list != nullptr && list->is_array() && list->as_array().size() == 1u);
    // The saved entry lists its fields in a fixed order; signed_in_at comes from the harness's
    // wall-clock value.
    EXPECT_EQ(json_dumps_compact(list->as_array()[0]),
              R"({"url": "https://sign.example", "token": "new-token", "device": "pc", "device_id": "dev-1", )"
              R"("workspace": "acme", "workspace_name": "Acme", "email": "dev@example.com", )"
              R"("signed_in_at": "2023-11-14T22:13:20Z"})");
    const std::string log = testing::read_test_file(h.fake.state_path("client.log"));
    EXPECT_NE(log.find(" safe-v1 signed_in "), std::string::npos) << log;
}

// Fields missing or of the wrong shape are saved as null and keep their place: a non-object device
// gives null name and id, and workspace keeps the numeric slug. The top level repeats the entry's
// fields ahead of the sign_ins list.
TEST(DeviceSignIn, SavedEntryKeepsKeyOrderWithNullsForMissingFields) {
    DeviceHarness h;
    h.fake.add_response(201, code_answer());
    h.fake.add_response(200, parse(R"({"token": "t", "workspace": {"slug": 5}, "device": "not an object"})"));
    ASSERT_TRUE(h.run().has_value());
    auto config = h.config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(json_dumps_compact(*config),
              R"({"url": "https://sign.example", "token": "t", "device": null, "device_id": null, "workspace": 5, )"
              R"("workspace_name": null, "email": null, "signed_in_at": "2023-11-14T22:13:20Z", )"
              R"("sign_ins": [{"url": "https://sign.example", "token": "t", "device": null, "device_id": null, )"
              R"("workspace": 5, "workspace_name": null, "email": null, "signed_in_at": "2023-11-14T22:13:20Z"}]})");
}

// The first wait follows the interval: absent, zero, false, null or negative gives 5; a numeric
// string is read as a number; a fraction is cut toward zero, 2.9 giving 2; and an interval longer
// than the lifetime is cut to it, 30 here.
TEST(DeviceSignIn, PollIntervalTable) {
    struct Case {
        std::string code_fields;
        std::vector<double> sleeps;
    };
    const std::vector<Case> cases = {
        {R"("expires_in": 900)", {5}},
        {R"("expires_in": 900, "interval": 0)", {5}},
        {R"("expires_in": 900, "interval": false)", {5}},
        {R"("expires_in": 900, "interval": null)", {5}},
        {R"("expires_in": 900, "interval": -3)", {5}},
        {R"("expires_in": 900, "interval": -0.5)", {5}},
        {R"("expires_in": 900, "interval": 7)", {7}},
        {R"("expires_in": 900, "interval": "2")", {2}},
        {R"("expires_in": 900, "interval": 2.9)", {2}},
        // Never longer than the code lives.
        {R"("expires_in": 30, "interval": 1000000000000000000)", {30}},
    };
    for (const auto& c : cases) {
        DeviceHarness h;
        h.fake.add_response(201, code_answer(c.code_fields));
        h.fake.add_response(200, token_answer());
        auto answer = h.run();
        EXPECT_TRUE(answer.has_value()) << c.code_fields;
        EXPECT_EQ(h.sleeps, c.sleeps) << c.code_fields;
    }
}

// A single poll decides the outcome: access_denied has its own message, while a differently cased
// word, a non-text error, a non-object body, a missing error or a 2xx other than 200 all end as an
// expired code. Nothing is saved in any case.
TEST(DeviceSignIn, EndsOfThePollTable) {
    struct Case {
        std::string name;
        std::uint16_t status;
        JsonValue body;
        std::string message;
    };
    const std::string expired = "The code expired before it was entered. Run the command again for a new one.";
    const std::vector<Case> cases = {
        {"denied", 400, poll_error("access_denied"), "The device was denied in the browser."},
        {"expired token", 400, poll_error("expired_token"), expired},
        {"unknown word", 400, poll_error("Authorization_Pending"), expired},
        {"no error", 500, parse("{}"), expired},
        {"error not text", 400, parse(R"({"error": ["authorization_pending"]})"), expired},
        {"body not an object", 400, parse(R"("authorization_pending")"), expired},
        {"a 2xx other than 200", 201, token_answer(), expired},
    };
    for (const auto& c : cases) {
        DeviceHarness h;
        h.fake.add_response(201, code_answer());
        h.fake.add_response(c.status, c.body);
        auto answer = h.run();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), (CommandError{CommandErrorKind::ClientError, c.message})) << c.name;
        EXPECT_EQ(h.fake.requests().size(), 2u) << c.name;
        EXPECT_FALSE(h.config().has_value()) << c.name;
    }
}

// With a 12-second lifetime and a 5-second interval the waits are 5, 5 and then only the 2 seconds
// left; after the third poll the deadline has passed and the flow stops as expired without another
// wait.
TEST(DeviceSignIn, TheCodesLifetimeBoundsEveryWait) {
    DeviceHarness h;
    h.fake.set_request_handler([](const testing::RecordedRequest& request) -> ApiResult {
        if (request.path == "/api/v1/device/code") return ApiResponse{201, code_answer(R"("expires_in": 12, "interval": 5)")};
        return ApiResponse{400, poll_error("authorization_pending")};
    });
    auto answer = h.run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message,
              "The code expired before it was entered. Run the command again for a new one.");
    EXPECT_EQ(h.sleeps, (std::vector<double>{5, 5, 2}));
    EXPECT_EQ(h.fake.requests().size(), 4u);  // the code and a poll after every wait
}

// The code request must answer 201; otherwise the message is the body's message when it is
// non-empty text, else the body in Python repr form, None for null and the bare text for a string.
// A 201 whose body is not an object, or has no or a negative lifetime, still prints both lines
// with empty fields and a floored minute count, -61 seconds giving -2, then ends as expired
// without any poll.
TEST(DeviceSignIn, CodeAnswerTable) {
    struct Case {
        std::string name;
        std::uint16_t status;
        JsonValue body;
        std::string message;
        std::string output;
    };
    const std::string expired = "The code expired before it was entered. Run the command again for a new one.";
    const std::vector<Case> cases = {
        {"200 is not 201", 200, code_answer(), "Quorvanel did not start the sign-in (HTTP 200): {'device_code': "
                                               "{'opaque': [1]}, 'user_code': 'WXYZ-1234', 'verification_uri': "
                                               "'https://sign.example/device', 'verification_uri_complete': "
                                               "'https://sign.example/device?code=WXYZ-1234', 'expires_in': 900, "
                                               "'interval': 5}",
         ""},
        {"message", 400, parse(R"({"message": "Sign-ups are closed", "detail": 2})"),
         "Quorvanel did not start the sign-in (HTTP 400): Sign-ups are closed", ""},
        {"message not text", 429, parse(R"({"message": ["slow", 1]})"),
         "Quorvanel did not start the sign-in (HTTP 429): ['slow', 1]", ""},
        {"empty message", 400, parse(R"({"message": ""})"),
         "Quorvanel did not start the sign-in (HTTP 400): {'message': ''}", ""},
        {"detail only", 503, parse(R"({"detail": 1})"), "Quorvanel did not start the sign-in (HTTP 503): {'detail': 1}",
         ""},
        {"null body", 500, JsonValue(), "Quorvanel did not start the sign-in (HTTP 500): None", ""},
        {"text body", 502, JsonValue("Bad gateway"), "Quorvanel did not start the sign-in (HTTP 502): Bad gateway", ""},
        {"code answer not an object", 201, parse("[1, 2]"), expired,
         "   Open     and enter   \n   (the code expires in 0 minutes)\n"},
        {"no lifetime", 201, code_answer(R"("interval": 1)"), expired,
         "   Open  https://sign.example/device   and enter   WXYZ-1234\n   (the code expires in 0 minutes)\n"},
        {"negative lifetime", 201, code_answer(R"("expires_in": -61)"), expired,
         "   Open  https://sign.example/device   and enter   WXYZ-1234\n   (the code expires in -2 minutes)\n"},
    };
    for (const auto& c : cases) {
        DeviceHarness h;
        // With the browser failing to open, the second line never carries the opened note.
        h.fake.browser_opens = false;
        h.fake.add_response(c.status, c.body);
        auto answer = h.run();
        ASSERT_FALSE(answer.has_value()) << c.name;
        EXPECT_EQ(answer.error(), (CommandError{CommandErrorKind::ClientError, c.message})) << c.name;
        EXPECT_EQ(h.fake.output(), c.output) << c.name;
        EXPECT_EQ(h.fake.requests().size(), 1u) << c.name;
        EXPECT_TRUE(h.sleeps.empty()) << c.name;
    }
}

// Minutes are the lifetime floored to whole minutes, from a number or a numeric string: 59 gives 0
// and 119.9 gives 1. The opened note needs both the Open choice and a successful open; DontOpen
// never tries the browser, while a failed open is still recorded as an attempt.
TEST(DeviceSignIn, SecondLineTable) {
    struct Case {
        std::string expires;
        BrowserOpening browser;
        bool browser_opens;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"900", BrowserOpening::Open, true, "   (opened it for you; the code expires in 15 minutes)"},
        {"59", BrowserOpening::Open, true, "   (opened it for you; the code expires in 0 minutes)"},
        {"\"600\"", BrowserOpening::Open, false, "   (the code expires in 10 minutes)"},
        {"119.9", BrowserOpening::DontOpen, true, "   (the code expires in 1 minutes)"},
    };
    for (const auto& c : cases) {
        DeviceHarness h;
        h.fake.browser_opens = c.browser_opens;
        h.fake.add_response(201, code_answer(R"("expires_in": )" + c.expires));
        h.fake.add_response(200, token_answer());
        ASSERT_TRUE(h.run(c.browser).has_value()) << c.expires;
        const std::string output = h.fake.output();
        // The first newline ends the code line; the rest is the second line.
        const auto second = output.find('\n') + 1;
        EXPECT_EQ(output.substr(second), c.line + "\n") << c.expires;
        EXPECT_EQ(h.fake.opened_addresses().size(), c.browser == BrowserOpening::Open ? 1u : 0u) << c.expires;
    }
}

TEST(DeviceSignIn, EveryCancelPointStopsTheFlow) {
    struct Case {
        int cancel_at;
        std::size_t requests;
        std::size_t sleeps;
        std::size_t output_lines;
    };
    // Checks: before the code request, after the first line, before the
    // wait, after the wait, before saving.
    const std::vector<Case> cases = {
        {1, 0, 0, 0}, {2, 1, 0, 1}, {3, 1, 0, 2}, {4, 1, 1, 2}, {5, 2, 1, 2},
    };
    // Cancelling at check 2 stops after the code request and first line, at 4 after one wait, and
    // at 5 after the token arrived but before saving; no case saves anything.
    for (const auto& c : cases) {
        DeviceHarness h;
        h.cancel_at = c.cancel_at;
        h.fake.add_response(201, code_answer());
        h.fake.add_response(200, token_answer());
        auto answer = h.run();
        ASSERT_FALSE(answer.has_value()) << c.cancel_at;
        EXPECT_EQ(answer.error(), (CommandError{CommandErrorKind::ClientError, "Sign-in cancelled."})) << c.cancel_at;
        EXPECT_EQ(h.fake.requests().size(), c.requests) << c.cancel_at;
        EXPECT_EQ(h.sleeps.size(), c.sleeps) << c.cancel_at;
        const std::string output = h.fake.output();
        EXPECT_EQ(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')), c.output_lines)
            << c.cancel_at;
        EXPECT_FALSE(h.config().has_value()) << c.cancel_at;
    }

    // A later poll: checks 3 and 4 come again around every wait.
    DeviceHarness h;
    // Trace for 6: checks 1 and 2, checks 3 and 4 around the first wait, a pending poll, then
    // check 5 before the second wait and check 6 after it, leaving two waits and two requests.
    h.cancel_at = 6;
    h.fake.add_response(201, code_answer());
    h.fake.add_response(400, poll_error("authorization_pending"));
    auto answer = h.run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "Sign-in cancelled.");
    EXPECT_EQ(h.sleeps.size(), 2u);
    EXPECT_EQ(h.fake.requests().size(), 2u);
}

// Transport failures are returned as they are, whether from the code request or from a poll.
TEST(DeviceSignIn, RequestErrorsPassUnchanged) {
    const CommandError timed_out{CommandErrorKind::TimedOut, "Could not reach https://sign.example: timed out"};
    {
        DeviceHarness h;
        h.fake.add_result(unexpected(timed_out));
        auto answer = h.run();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), timed_out);
    }
    {
        DeviceHarness h;
        h.fake.add_response(201, code_answer());
        h.fake.add_response(400, poll_error("authorization_pending"));
        h.fake.add_result(unexpected(timed_out));
        // Queued but never used, since the flow stops at the failed poll.
        h.fake.add_response(200, token_answer());
        auto answer = h.run();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), timed_out);
        EXPECT_EQ(h.fake.requests().size(), 3u) << "a failed poll is not retried";
    }
}

TEST(DeviceSignIn, HugeLifetimesAndIntervalsSaturate) {
    // The service's numbers go into deadline and interval arithmetic: they
    // must neither wrap into an expired code nor into a negative wait.
    for (const std::string expires : {"9223372036854775807", "1e300", "4611686018427387904"}) {
        DeviceHarness h;
        std::vector<double> waits;
        // This sleep does not advance the harness clock, so the huge deadline is never approached;
        // only the requested lengths are recorded.
        h.fake->sleep = [&](double seconds) { waits.push_back(seconds); };
        // The interval sits near the signed 64-bit maximum, so adding 5 after slow_down would
        // overflow; the second wait must equal the first.
        h.fake.add_response(201, code_answer(R"("interval": 9223372036854775805, "expires_in": )" + expires));
        h.fake.add_response(400, poll_error("slow_down"));
        h.fake.add_response(200, token_answer());
        auto answer = h.run();
        ASSERT_TRUE(answer.has_value()) << expires << ": " << answer.error().message;
        ASSERT_EQ(waits.size(), 2u) << expires;
        EXPECT_GT(waits[0], 1e9) << expires;
        EXPECT_EQ(waits[1], waits[0]) << expires;
    }
}

TEST(DeviceSignIn, ASaveThatFailsIsTheError) {
    DeviceHarness h;
    // config.json is a folder: the sign-in cannot be saved.
    ASSERT_TRUE(write_file_atomic(h.fake.config_path() + "/inside", "x").has_value());
    h.fake.add_response(201, code_answer());
    h.fake.add_response(200, token_answer());
    auto answer = h.run();
    ASSERT_FALSE(answer.has_value());
    // A failure to write the sign-in surfaces as a plain Error with this fixed message.
    EXPECT_EQ(answer.error(), (CommandError{CommandErrorKind::Error, "Could not safely write local state."}));
}

// After the device flow the new token is checked with GET /api/v1/me, and a third output line
// names the user, workspace and device from the token answer.
TEST(SignInWithBrowser, PrintsTheApprovalAndChecksTheNewToken) {
    DeviceHarness h;
    h.fake.add_response(201, code_answer());
    h.fake.add_response(200, token_answer());
    h.fake.add_response(200, parse(R"({"user": {"email": "dev@example.com"}})"));
    auto done = sign_in_with_browser(*h.fake, kOrigin, BrowserOpening::DontOpen, h.clock);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(h.fake.output(),
              "   Open  https://sign.example/device   and enter   WXYZ-1234\n"
              "   (the code expires in 15 minutes)\n"
              "   \u2713 approved as dev@example.com, workspace \u201cAcme\u201d, device \u201cpc\u201d\n");
    const auto& me = h.fake.requests().back();
    EXPECT_EQ(me.method, "GET");
    EXPECT_EQ(me.path, "/api/v1/me");
    EXPECT_EQ(me.token, std::optional<std::string>("new-token"));
}

// Missing values print as None and a number prints as its text; a 401 from the check becomes
// NotSignedIn with the service's message, but the sign-in saved before the check remains.
TEST(SignInWithBrowser, MissingAnswerFieldsPrintAsNoneAndARefusedTokenStaysSaved) {
    DeviceHarness h;
    h.fake.add_response(201, code_answer());
    h.fake.add_response(200, parse(R"({"token": "t", "workspace": {"name": 7}, "device": {"name": null}})"));
    h.fake.add_response(401, parse(R"({"message": "Token revoked."})"));
    auto done = sign_in_with_browser(*h.fake, kOrigin, BrowserOpening::DontOpen, h.clock);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), (CommandError{CommandErrorKind::NotSignedIn, "Token revoked."}));
    EXPECT_NE(h.fake.output().find("   \u2713 approved as None, workspace \u201c7\u201d, device \u201cNone\u201d\n"),
              std::string::npos)
        << h.fake.output();
    EXPECT_TRUE(h.config().has_value()) << "the saved sign-in stays";
}

// Each path step must find a key in an object: a missing key, a non-object step or a non-object
// start yields null, and an empty path returns the value itself.
TEST(JsonValueAtPath, FollowsObjectsOnly) {
    const JsonValue value = parse(R"({"a": {"b": {"c": [1]}}, "s": "text"})");
    EXPECT_EQ(json_dumps_compact(json_value_at_path(value, {"a", "b", "c"})), "[1]");
    EXPECT_EQ(json_dumps_compact(json_value_at_path(value, {"a", "b"})), R"({"c": [1]})");
    EXPECT_TRUE(json_value_at_path(value, {"a", "x"}).is_null());
    EXPECT_TRUE(json_value_at_path(value, {"s", "t"}).is_null());
    EXPECT_TRUE(json_value_at_path(JsonValue(3), {"a"}).is_null());
    EXPECT_EQ(json_dumps_compact(json_value_at_path(value, {})), json_dumps_compact(value));
}

// Falls back to Device when the system gives no name or an empty one.
TEST(DeviceName, IsTheComputersNameOrDevice) {
    const std::string name = device_name();
    EXPECT_FALSE(name.empty());
    auto system = device_platform::computer_name();
    EXPECT_EQ(name, system && !system->empty() ? *system : std::string("Device"));
}

// ---- Against the stand-in service, over the real transport -------------------------

TEST(DeviceSignInWithStandin, ApprovedInTheBrowserAndCheckedOverHttp) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    fake->send_request = api_send_request;
    fake->send_request_with_options = api_request;
    std::vector<double> waits;
    bool controls_ok = true;
    fake->sleep = [&](double seconds) {
        waits.push_back(seconds);
        if (waits.size() != 2) return;
        // The first poll found the code pending; now the user approves it in
        // the browser, after the service asked the client to slow down.
        const std::string opened = fake.opened_addresses().empty() ? "" : fake.opened_addresses().front();
        // The user code is everything after user_code= in the opened address, or empty when it is
        // absent.
        const auto at = opened.find("user_code=");
        const std::string user_code = at == std::string::npos ? "" : opened.substr(at + 10);
        JsonObject slow;
        json_object_insert(slow, "user_code", JsonValue(user_code));
        json_object_insert(slow, "action", JsonValue("slow_down"));
        JsonObject approve = parse(R"({"action": "approve", "token": "standin-e2e-token",)"
                                   R"( "user": {"email": "e2e@example.com"},)"
                                   R"( "workspace": {"slug": "e2e", "name": "End to End"},)"
                                   R"( "device": {"name": "e2e-pc", "id": "e2e-id"}})")
                                 .as_object();
        json_object_insert(approve, "user_code", JsonValue(user_code));
        // Both controls must be accepted, slow_down first; the result is checked once the flow
        // returns.
        controls_ok = standin_control_ok(standin, slow) && standin_control_ok(standin, approve);
    };

    auto done = sign_in_with_browser(*fake, standin.url(), BrowserOpening::Open);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(controls_ok);
    EXPECT_EQ(waits, (std::vector<double>{5, 5, 10}));
    EXPECT_NE(fake.output().find("   \u2713 approved as e2e@example.com, workspace \u201cEnd to End\u201d, device "
                                 "\u201ce2e-pc\u201d\n"),
              std::string::npos)
        << fake.output();

    auto saved = load_sign_ins(*fake);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].url, standin.url());
    EXPECT_EQ(saved[0].token, "standin-e2e-token");
    EXPECT_EQ(saved[0].workspace, std::optional<std::string>("e2e"));
    EXPECT_EQ(saved[0].device_id, std::optional<std::string>("e2e-id"));

    std::vector<std::string> seen;
    // Only the /me check carries a bearer token; the device requests go out without Authorization.
    for (const auto& request : standin.requests()) {
        seen.push_back(request.method + " " + request.path + " " + request.header("Authorization").value_or("-"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "POST /api/v1/device/code -",
                        "POST /api/v1/device/token -",
                        "POST /api/v1/device/token -",
                        "POST /api/v1/device/token -",
                        "GET /api/v1/me Bearer standin-e2e-token",
                    }));
}

}  // namespace
}  // namespace quorvanel
