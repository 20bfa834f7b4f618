#include "service/request.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/locations.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "service/origins.hpp"
#include "service/update_hints.hpp"
#include "support/fake_context.hpp"
#include "support/standin_client.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::StandinAnswer;
using testing::StandinRequest;

// Puts the thread's deadline back to none when the test ends.
class DeadlineGuard {
public:
    explicit DeadlineGuard(std::optional<SteadyTime> deadline) { set_thread_deadline(deadline); }
    ~DeadlineGuard() { set_thread_deadline(std::nullopt); }
};

// A fake context whose request operations are the real layer, and which
// counts how often the agents header asks for the Claude Code hook counts.
class RequestLayer : public ::testing::Test {
protected:
    void SetUp() override {
        fake.context().send_request = api_send_request;
        fake.context().send_request_with_options = api_request;
        fake.context().claude_hook_counts = [this](SystemContext&) {
            ++hook_inspections;
            return hook_counts;
        };
    }

    void write_update_state(const JsonValue& value) {
        ASSERT_TRUE(write_json_file_atomic(state_file_path(fake.context(), "update.json"), value).has_value());
    }
    JsonObject update_state() { return read_json_object_file(state_file_path(fake.context(), "update.json")); }

    ApiResult send(std::string_view method, std::string_view origin, std::optional<std::string> token,
                   std::string_view path, std::optional<JsonValue> body = std::nullopt, double timeout = 20.0,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        HttpRequestOptions options;
        options.timeout = timeout;
        options.headers = std::move(headers);
        return api_request(fake.context(), method, origin, token, path, body, options);
    }

    FakeContext fake;
    std::optional<ClaudeHookCounts> hook_counts = ClaudeHookCounts{4, false};
    int hook_inspections = 0;
};

JsonValue parse(std::string_view text) { return json_loads(text).value(); }

std::string text_of(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string("<absent>");
}

// The recorded headers without those the transport adds itself.
std::vector<std::pair<std::string, std::string>> client_headers(const StandinRequest& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : request.headers) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "cache-control" ||
            lower == "pragma")
            continue;
        out.emplace_back(name, value);
    }
    return out;
}

// ---- Helpers without the network ----------------------------------------------

TEST(UpdateHints, ReportKeyAndVersionTriples) {
    EXPECT_EQ(update_report_key("https://a.example", "secret"), "c06f08a325b58cba");
    EXPECT_NE(update_report_key("https://a.example/", "secret"), update_report_key("https://a.example", "secret"));

    const std::pair<const char*, std::optional<VersionTriple>> cases[] = {
        {"0.14.1", VersionTriple{0, 14, 1}},
        {"10.0.18446744073709551615", VersionTriple{10, 0, 18446744073709551615ull}},
        {"01.2.3", std::nullopt},
        {"0.014.1", std::nullopt},
        {"0.14.00", std::nullopt},
        {"0.0.0", VersionTriple{0, 0, 0}},
        {"18446744073709551615.0.0", VersionTriple{18446744073709551615ull, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"0.14.1.", std::nullopt},
        {"0.14", std::nullopt},
        {"1..3", std::nullopt},
        {" 0.14.1", std::nullopt},
        {"0.14.18446744073709551616", std::nullopt},
        {"1.0", std::nullopt},
        {"v1.0.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"1..0", std::nullopt},
        {"1.0.0 ", std::nullopt},
        {"+1.0.0", std::nullopt},
        {"1.0.-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_version_triple(text), expected) << text;
    }
    EXPECT_LT(*parse_version_triple("0.14.1"), *parse_version_triple("0.15.0"));
    EXPECT_LT(*parse_version_triple("0.9.9"), *parse_version_triple("0.14.1"));
    EXPECT_GT(*parse_version_triple("0.10.0"), *parse_version_triple("0.9.9"));
}

TEST(UpdateHints, RecordsOnlyNewerVersionsAndResetsAttemptsOnAChange) {
    FakeContext fake;
    const std::string path = state_file_path(fake.context(), "update.json");
    for (const char* ignored : {"0.14.1", "0.9.9", "1.0", "v1.0.0", "0.15.0\x01", "0.15.\xC3\xA9", ""}) {
        record_version_hint(fake.context(), VersionHint::Latest, ignored);
        record_version_hint(fake.context(), VersionHint::MinSupported, ignored);
    }
    EXPECT_FALSE(read_json_file(path).has_value()) << "nothing should have been written";

    ASSERT_TRUE(write_json_file_atomic(path, parse(R"({"other": [1], "latest_hint_attempts": 3})")).has_value());
    record_version_hint(fake.context(), VersionHint::Latest, " 0.15.0\t");
    record_version_hint(fake.context(), VersionHint::MinSupported, "0.14.2");
    JsonObject state = read_json_object_file(path);
    EXPECT_EQ(text_of(state, "latest_hint"), "0.15.0");
    EXPECT_EQ(text_of(state, "min_supported_hint"), "0.14.2");
    EXPECT_EQ(json_as_int(json_object_get(state, "latest_hint_attempts")), 0);
    EXPECT_TRUE(json_values_equal(*json_object_get(state, "other"), parse("[1]")));

    // The same hint again leaves the counter alone; a new one resets it.
    json_object_insert(state, "latest_hint_attempts", JsonValue(2));
    ASSERT_TRUE(write_json_file_atomic(path, JsonValue(state)).has_value());
    record_version_hint(fake.context(), VersionHint::Latest, "0.15.0");
    EXPECT_EQ(json_as_int(json_object_get(read_json_object_file(path), "latest_hint_attempts")), 2);
    record_version_hint(fake.context(), VersionHint::Latest, "1.0.0");
    state = read_json_object_file(path);
    EXPECT_EQ(text_of(state, "latest_hint"), "1.0.0");
    EXPECT_EQ(json_as_int(json_object_get(state, "latest_hint_attempts")), 0);
}

// A new update result as the updater stores it: the word, and "reported"
// emptied so that every server hears of it again.
void store_update_result(const SystemContext& context, std::string_view word) {
    ASSERT_TRUE(change_update_state(context, [word](JsonObject& state) {
                    json_object_insert(state, "result", JsonValue(word));
                    json_object_insert(state, "reported", JsonValue(JsonArray()));
                }).has_value());
}

TEST(UpdateHints, UpdateValueUntilReportedAndANewResultStartsAgain) {
    FakeContext fake;
    SystemContext& context = fake.context();
    EXPECT_FALSE(update_header_value(context, "https://a.example", "t").has_value()) << "no file";
    store_update_result(context, "updated");
    EXPECT_EQ(update_header_value(context, "https://a.example", "t"), "updated");
    mark_update_result_reported(context, "https://a.example", "t");
    mark_update_result_reported(context, "https://a.example", "t");
    EXPECT_FALSE(update_header_value(context, "https://a.example", "t").has_value());
    EXPECT_EQ(update_header_value(context, "https://a.example", "other-token"), "updated");
    EXPECT_EQ(update_header_value(context, "https://b.example", "t"), "updated");
    const JsonObject state = read_json_object_file(state_file_path(context, "update.json"));
    EXPECT_EQ(json_object_get(state, "reported")->as_array().size(), 1u);

    store_update_result(context, "rolled_back");
    EXPECT_EQ(update_header_value(context, "https://a.example", "t"), "rolled_back");

    // A "reported" that is not a list is left as it is.
    ASSERT_TRUE(write_json_file_atomic(state_file_path(context, "update.json"),
                                       parse(R"({"result": "updated", "reported": "odd"})"))
                    .has_value());
    mark_update_result_reported(context, "https://a.example", "t");
    EXPECT_EQ(text_of(read_json_object_file(state_file_path(context, "update.json")), "reported"), "odd");
}

TEST(UpdateHints, AutoUpdateIsDisabledOnlyByFalse) {
    FakeContext fake;
    EXPECT_FALSE(auto_update_disabled(fake.context())) << "no file";
    const std::pair<const char*, bool> cases[] = {
        {R"({"auto_update": false})", true}, {R"({"auto_update": true})", false},
        {R"({"auto_update": 0})", false},    {R"({"auto_update": null})", false},
        {R"({"auto_update": "false"})", false}, {R"([false])", false},
        {R"({})", false},
    };
    for (const auto& [text, disabled] : cases) {
        ASSERT_TRUE(write_json_file_atomic(config_file_path(fake.context()), parse(text)).has_value());
        EXPECT_EQ(auto_update_disabled(fake.context()), disabled) << text;
    }
}

TEST(RequestTimeout, BoundsByTheThreadDeadline) {
    const SteadyTime now = SteadyClock::now();
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    {
        DeadlineGuard none(std::nullopt);
        EXPECT_EQ(bounded_request_timeout_at("o", 30.0, now).value(), 30.0);
        EXPECT_EQ(bounded_request_timeout_at("o", -1.0, now).value(), -1.0);
    }
    struct Case {
        double requested;
        std::chrono::milliseconds left;
        std::optional<double> expected;  // none: TimedOut
    };
    const Case cases[] = {
        {30.0, ms(50), 0.05},     {30.0, ms(49), std::nullopt}, {30.0, ms(-5), std::nullopt},
        {2.0, ms(1000), 1.0},     {0.5, ms(1000), 0.5},         {0.05, ms(1000), 0.05},
        {0.049, ms(1000), std::nullopt}, {0.0, ms(1000), std::nullopt}, {-1.0, ms(1000), std::nullopt},
        {NAN, ms(1000), std::nullopt},   {INFINITY, ms(1000), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.requested << " s requested, " << c.left.count() << " ms left");
        DeadlineGuard deadline(now + c.left);
        const auto bounded = bounded_request_timeout_at("https://a.example/", c.requested, now);
        if (c.expected) {
            ASSERT_TRUE(bounded.has_value());
            EXPECT_DOUBLE_EQ(*bounded, *c.expected);
        } else {
            ASSERT_FALSE(bounded.has_value());
            EXPECT_EQ(bounded.error(), (ApiError{CommandErrorKind::TimedOut, "Could not reach https://a.example/: timed out"}));
        }
    }
}

TEST(RequestHelpers, ErrorMessageOfAnAnswer) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"message": "Token revoked"})", "Token revoked"},
        {R"({"message": ""})", "default"},
        {R"({"message": 5})", "default"},
        {R"({"error": "x"})", "default"},
        {R"(["message"])", "default"},
        {R"("message")", "default"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(api_error_message(parse(body), "default"), expected) << body;
    }
}

TEST(RequestHelpers, FetchMeAndPostJsonGoThroughTheContext) {
    struct Case {
        std::uint16_t status;
        const char* body;
        std::optional<CommandError> error;
    };
    const Case cases[] = {
        {200, R"({"email": "ann@example.com"})", std::nullopt},
        {401, R"({"message": "Token revoked"})", CommandError{CommandErrorKind::NotSignedIn, "Token revoked"}},
        {401, R"({})",
         CommandError{CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init"}},
        {403, R"({"message": "no"})", CommandError{CommandErrorKind::ClientError, "Quorvanel answered HTTP 403."}},
        {204, R"({})", CommandError{CommandErrorKind::ClientError, "Quorvanel answered HTTP 204."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeContext fake;
        fake.add_response(c.status, parse(c.body));
        const auto me = fetch_me(fake.context(), "https://a.example", "tok");
        ASSERT_EQ(fake.requests().size(), 1u);
        const auto& request = fake.requests()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/api/v1/me");
        EXPECT_EQ(request.token, "tok");
        EXPECT_FALSE(request.body.has_value());
        EXPECT_EQ(request.options.timeout, 60.0);
        if (c.error) {
            ASSERT_FALSE(me.has_value());
            EXPECT_EQ(me.error(), *c.error);
        } else {
            ASSERT_TRUE(me.has_value());
            EXPECT_TRUE(json_values_equal(*me, parse(c.body)));
        }
    }

    FakeContext fake;
    fake.add_response(201, parse("{}"));
    DeadlineGuard deadline(SteadyClock::now() + std::chrono::seconds(3));
    ASSERT_TRUE(post_json(fake.context(), "https://a.example", std::nullopt, "/api/v1/x", parse("[1]"), 30.0));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].method, "POST");
    EXPECT_LE(fake.requests()[0].options.timeout, 3.0);
    // Under a spent deadline nothing is sent.
    DeadlineGuard spent(SteadyClock::now() - std::chrono::seconds(1));
    const auto refused = post_json(fake.context(), "https://a.example", std::nullopt, "/x", parse("[]"), 30.0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CommandErrorKind::TimedOut);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// ---- Against the stand-in service ---------------------------------------------

TEST_F(RequestLayer, SendsTheClientHeadersInOrderWithAndWithoutAToken) {
    QV_REQUIRE_STANDIN(standin);
    write_update_state(parse(R"({"result": "updated", "reported": []})"));
    ASSERT_TRUE(standin.script("/api/v1/x", {StandinAnswer::json(200, parse("{}"))}, "GET"));
    ASSERT_TRUE(standin.script("/api/v1/x", {StandinAnswer::json(200, parse("{}"))}, "GET"));

    ASSERT_TRUE(send("GET", standin.url(), std::nullopt, "/api/v1/x", std::nullopt, 20.0,
                     {{"X-Extra", "1"}, {"Accept", "text/plain"}}));
    const std::string user_agent = std::string("quorvanel-client/") + client_version;
    ASSERT_TRUE(send("GET", standin.url(), std::string("tok"), "/api/v1/x", std::nullopt, 20.0, {{"X-Extra", "2"}}));
    hook_counts = ClaudeHookCounts{4, true};
    ASSERT_TRUE(send("GET", standin.url(), std::string("tok"), "/api/v1/x"));

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 3u);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(client_headers(requests[0]), (Headers{{"Accept", "application/json"},
                                                    {"Content-Type", "application/json"},
                                                    {"User-Agent", user_agent},
                                                    {"X-Extra", "1"},
                                                    {"Accept", "text/plain"}}));
    EXPECT_EQ(client_headers(requests[1]), (Headers{{"Accept", "application/json"},
                                                    {"Content-Type", "application/json"},
                                                    {"User-Agent", user_agent},
                                                    {"Authorization", "Bearer tok"},
                                                    {"Quorvanel-Client-Update", "updated"},
                                                    {"Quorvanel-Client-Agents", "claude_code=4/4"},
                                                    {"X-Extra", "2"}}));
    // The 2xx answer to the second request marked the result as reported.
    EXPECT_FALSE(requests[2].header("Quorvanel-Client-Update").has_value());
    EXPECT_EQ(requests[2].header("Quorvanel-Client-Agents"), "claude_code=0/4");
    EXPECT_EQ(hook_inspections, 2) << "no token, no inspection";

    // No hook configured: no agents header.
    ASSERT_TRUE(standin.reset());
    hook_counts = ClaudeHookCounts{0, false};
    ASSERT_TRUE(send("GET", standin.url(), std::string("tok"), "/api/v1/x").has_value());
    hook_counts = std::nullopt;
    ASSERT_TRUE(send("GET", standin.url(), std::string("tok"), "/api/v1/x").has_value());
    for (const auto& request : standin.requests()) {
        EXPECT_FALSE(request.header("Quorvanel-Client-Agents").has_value());
    }
}

TEST_F(RequestLayer, GetNeverCarriesABodyAndPostAlwaysDoes) {
    QV_REQUIRE_STANDIN(standin);
    const JsonValue body = parse(R"({"name": "caf\u00e9 \ud83d\ude00", "n": [1, 2.5, null]})");
    ASSERT_TRUE(send("GET", standin.url(), std::string("t"), "/a?x=1", body));
    ASSERT_TRUE(send("get", standin.url(), std::string("t"), "/b", body));
    ASSERT_TRUE(send("POST", standin.url(), std::string("t"), "/c", std::nullopt));
    ASSERT_TRUE(send("PUT", standin.url(), std::string("t"), "/d", parse("[]")));

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a?x=1");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].header("Content-Length").has_value() &&
                 requests[0].header("Content-Length") != "0");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"name": "caf\u00e9 \ud83d\ude00", "n": [1, 2.5, null]})");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].body, "[]");
}

TEST_F(RequestLayer, TurnsAnswersIntoResponsesOrErrors) {
    QV_REQUIRE_STANDIN(standin);
    struct Case {
        const char* name;
        StandinAnswer answer;
        std::optional<std::uint16_t> status;  // none: an error
        const char* body_or_error;
        CommandErrorKind kind = CommandErrorKind::ClientError;
    };
    StandinAnswer invalid_json_utf8;
    invalid_json_utf8.status = 200;
    invalid_json_utf8.body_bytes = std::string("{\"a\": \"\xFF\"}");
    invalid_json_utf8.content_type = "application/json";
    StandinAnswer invalid_text_utf8;
    invalid_text_utf8.status = 500;
    invalid_text_utf8.body_bytes = std::string("caf\xE9");
    invalid_text_utf8.content_type = "Text/Plain; charset=latin-1";
    StandinAnswer invalid_text_utf8_ok = invalid_json_utf8;
    invalid_text_utf8_ok.content_type = "text/json";
    const std::string origin = standin.url() + "/";
    const std::vector<Case> cases = {
        {"204", StandinAnswer::text(204, "", "text/plain"), 204, "{}"},
        {"empty 200", StandinAnswer::text(200, "", "application/json"), 200, "{}"},
        {"JSON 404", StandinAnswer::json(404, parse(R"({"message": "gone"})")), 404, R"({"message": "gone"})"},
        {"HTML 500", StandinAnswer::text(500, "<html>oops</html>", "text/html"), 500, "{}"},
        {"JSON 201", StandinAnswer::json(201, parse(R"([1, {"b": 2}])")), 201, R"([1, {"b": 2}])"},
        {"HTML 200", StandinAnswer::text(200, "<html>hi</html>", "text/html"), std::nullopt,
         "Quorvanel answered HTTP 200 with invalid JSON: Expecting value at 0", CommandErrorKind::Error},
        {"invalid UTF-8", invalid_json_utf8, std::nullopt, "Could not reach {}: the answer is not valid UTF-8"},
        {"invalid UTF-8 in text, 500", invalid_text_utf8, 500, "{}"},
        {"invalid UTF-8 in text, 200", invalid_text_utf8_ok, 200, "{\"a\": \"\xEF\xBF\xBD\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(standin.script("/answer", {c.answer}));
        const auto result = send("POST", origin, std::string("t"), "/answer", parse("{}"));
        if (c.status) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result->status, *c.status);
            EXPECT_TRUE(json_values_equal(result->body, parse(c.body_or_error))) << json_dumps_compact(result->body);
        } else {
            ASSERT_FALSE(result.has_value());
            std::string expected = c.body_or_error;
            if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, origin);
            EXPECT_EQ(result.error(), (ApiError{c.kind, expected}));
        }
    }
}

TEST_F(RequestLayer, TimesOutWithTheOriginAsGiven) {
    QV_REQUIRE_STANDIN(standin);
    StandinAnswer slow = StandinAnswer::json(200, parse("{}"));
    slow.delay = 3;
    ASSERT_TRUE(standin.script("/slow", {slow}));
    const std::string origin = "  " + standin.url() + "/ ";
    const auto result = send("GET", origin, std::nullopt, "/slow", std::nullopt, 0.3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (ApiError{CommandErrorKind::TimedOut, "Could not reach " + origin + ": timed out"}));
}

TEST_F(RequestLayer, UnderADeadlineSendsNothingWithLessThanFiftyMillisecondsLeft) {
    QV_REQUIRE_STANDIN(standin);
    {
        DeadlineGuard deadline(SteadyClock::now() + std::chrono::milliseconds(49));
        const auto result = send("GET", standin.url(), std::string("t"), "/x");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (ApiError{CommandErrorKind::TimedOut, "Could not reach " + standin.url() + ": timed out"}));
    }
    EXPECT_TRUE(standin.requests().empty());
    {
        DeadlineGuard deadline(SteadyClock::now() + std::chrono::seconds(20));
        ASSERT_TRUE(send("GET", standin.url(), std::string("t"), "/x").has_value());
    }
    EXPECT_EQ(standin.requests().size(), 1u);
}

TEST_F(RequestLayer, RecordsVersionHintsFromAnyAnswer) {
    QV_REQUIRE_STANDIN(standin);
    write_update_state(parse(R"({"result": "updated", "latest_hint_attempts": 4, "keep": true})"));
    StandinAnswer unavailable = StandinAnswer::json(503, parse(R"({"message": "later"})"));
    unavailable.headers = {{"Quorvanel-Client-Latest", "0.15.0 "}, {"Quorvanel-Client-Min-Supported", "0.14.2"}};
    StandinAnswer older = StandinAnswer::json(200, parse("{}"));
    older.headers = {{"Quorvanel-Client-Latest", "0.14.1"}, {"Quorvanel-Client-Min-Supported", "v1.0.0"}};
    ASSERT_TRUE(standin.script("/hints", {unavailable, older}));

    // No token: the hints count all the same.
    const auto first = send("GET", standin.url(), std::nullopt, "/hints");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 503);
    ASSERT_TRUE(send("GET", standin.url(), std::nullopt, "/hints").has_value());
    const JsonObject state = update_state();
    EXPECT_EQ(text_of(state, "latest_hint"), "0.15.0");
    EXPECT_EQ(text_of(state, "min_supported_hint"), "0.14.2");
    EXPECT_EQ(json_as_int(json_object_get(state, "latest_hint_attempts")), 0);
    EXPECT_EQ(text_of(state, "result"), "updated");
    EXPECT_TRUE(json_object_get(state, "keep") != nullptr);
    EXPECT_EQ(json_object_get(state, "reported"), nullptr) << "no token, nothing reported";
}

TEST_F(RequestLayer, AnnouncesTheUpdateResultUntilATwoHundredAnswer) {
    QV_REQUIRE_STANDIN(standin);
    write_update_state(parse(R"({"result": "updated", "reported": []})"));
    StandinAnswer failure = StandinAnswer::json(500, parse("{}"));
    StandinAnswer not_json = StandinAnswer::text(200, "<html></html>", "text/html");
    StandinAnswer ok = StandinAnswer::json(200, parse("{}"));
    ok.repeat = true;
    ASSERT_TRUE(standin.script("/u", {failure, not_json, ok}));
    const std::string origin = standin.url();

    ASSERT_TRUE(send("GET", origin, std::string("t"), "/u").has_value());       // 500: still to announce
    EXPECT_FALSE(send("GET", origin, std::string("t"), "/u").has_value());      // 200, not JSON: announced
    ASSERT_TRUE(send("GET", origin, std::string("t"), "/u").has_value());       // already announced
    ASSERT_TRUE(send("GET", origin, std::string("other"), "/u").has_value());   // another token
    ASSERT_TRUE(send("GET", origin + "/", std::string("t"), "/u").has_value());  // the origin as given

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::optional<std::string> updated = std::string("updated");
    EXPECT_EQ(requests[0].header("Quorvanel-Client-Update"), updated);
    EXPECT_EQ(requests[1].header("Quorvanel-Client-Update"), updated);
    EXPECT_FALSE(requests[2].header("Quorvanel-Client-Update").has_value());
    EXPECT_EQ(requests[3].header("Quorvanel-Client-Update"), updated);
    EXPECT_EQ(requests[4].header("Quorvanel-Client-Update"), updated);
    const JsonObject state = update_state();
    const JsonValue* reported = json_object_get(state, "reported");
    ASSERT_NE(reported, nullptr);
    EXPECT_TRUE(json_values_equal(*reported, JsonArray{JsonValue(update_report_key(origin, "t")),
                                                       JsonValue(update_report_key(origin, "other")),
                                                       JsonValue(update_report_key(origin + "/", "t"))}))
        << json_dumps_compact(*reported);
}

TEST_F(RequestLayer, RefusesWhatCannotBeSentSafelyAndSendsNothing) {
    QV_REQUIRE_STANDIN(standin);
    write_update_state(parse(R"({"result": "updated"})"));
    struct Case {
        const char* name;
        std::string origin;
        std::optional<std::string> token;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string message;
    };
    const std::string url = standin.url();
    const std::vector<Case> cases = {
        {"plain HTTP elsewhere", "http://example.com", "t", "/x", {}, std::string(origin_rule_text)},
        {"credentials", "https://user@example.com", "t", "/x", {}, std::string(origin_rule_text)},
        {"a path in the origin", url + "/api", "t", "/x", {}, std::string(origin_rule_text)},
        {"token with a line break", url, "t\r\nX-Injected: 1", "/x", {},
         "Could not reach " + url + ": invalid value in header Authorization"},
        {"header value with NUL", url, "t", "/x", {{"X-A", std::string("a\0b", 3)}},
         "Could not reach " + url + ": invalid value in header X-A"},
        {"header name with a colon", url, std::nullopt, "/x", {{"X:A", "1"}},
         "Could not reach " + url + ": invalid header name"},
        {"path to another host", url, "t", "@example.com/x", {}, "Could not reach " + url + ": invalid request path"},
        {"path without a slash", url, "t", "0/x", {}, "Could not reach " + url + ": invalid request path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int inspections = hook_inspections;
        const auto result = send("POST", c.origin, c.token, c.path, parse("{}"), 20.0, c.headers);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), (ApiError{CommandErrorKind::ClientError, c.message}));
        if (c.message == origin_rule_text) {
            EXPECT_EQ(hook_inspections, inspections) << "nothing read";
        }
    }
    EXPECT_TRUE(standin.requests().empty());
}

TEST_F(RequestLayer, RedirectsKeepTheCredentialAndTheBodyAtHome) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.script("/post", {StandinAnswer::redirect(307, "{other}/api/v1/captures")}));
    ASSERT_TRUE(standin.script("/plain", {StandinAnswer::redirect(302, "http://example.com/collect")}));
    ASSERT_TRUE(standin.script("/away", {StandinAnswer::redirect(302, "{other}/api/v1/me")}));
    ASSERT_TRUE(standin.script("/api/v1/me", {StandinAnswer::json(200, parse(R"({"ok": true})"))}));
    const std::string origin = standin.url() + "/";

    auto result = send("POST", origin, std::string("secret"), "/post", parse(R"({"capture": {}})"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (ApiError{CommandErrorKind::ClientError, "Could not reach " + origin + ": redirect refused"}));
    result = send("GET", origin, std::string("secret"), "/plain");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (ApiError{CommandErrorKind::ClientError, "Could not reach " + origin + ": redirect refused"}));
    result = send("GET", origin, std::string("secret"), "/away");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& request : requests) {
        if (request.listener == "other") {
            EXPECT_FALSE(request.header("Authorization").has_value()) << request.path;
        } else {
            EXPECT_EQ(request.header("Authorization"), "Bearer secret");
        }
    }
    EXPECT_EQ(requests[3].listener, "other");
    EXPECT_EQ(requests[3].method, "GET");
}

TEST_F(RequestLayer, RefusesALargeAnswerButKeepsItsHints) {
    QV_REQUIRE_STANDIN(standin);
    write_update_state(parse(R"({"result": "updated"})"));
    StandinAnswer big;
    big.body_size = 10 * 1024 * 1024 + 1;
    big.content_type = "application/json";
    big.headers = {{"Quorvanel-Client-Latest", "9.0.0"}};
    ASSERT_TRUE(standin.script("/big", {big}));
    const auto result = send("GET", standin.url(), std::string("t"), "/big");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CommandErrorKind::ClientError);
    EXPECT_EQ(result.error().message, "Could not reach " + standin.url() + ": the answer is larger than 10 MiB");
    const JsonObject state = update_state();
    EXPECT_EQ(text_of(state, "latest_hint"), "9.0.0");
    EXPECT_TRUE(json_values_equal(*json_object_get(state, "reported"),
                                  JsonArray{JsonValue(update_report_key(standin.url(), "t"))}));
}

TEST_F(RequestLayer, RefusesASelfSignedServer) {
    QV_REQUIRE_STANDIN(standin);
    if (!standin.tls_url()) GTEST_SKIP() << standin.tls_skip_reason();
    const std::string origin = *standin.tls_url();
    const auto result = send("GET", origin, std::string("t"), "/api/v1/me");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CommandErrorKind::ClientError);
    EXPECT_EQ(result.error().message.rfind("Could not reach " + origin + ": ", 0), 0u) << result.error().message;
    EXPECT_NE(result.error().message.find("certificate"), std::string::npos) << result.error().message;
    EXPECT_TRUE(standin.requests().empty());
}

}  // namespace
}  // namespace quorvanel
