#include "capture/capture_options.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"

namespace quorvanel {
namespace {

ParsedArgs capture_args(std::vector<std::string> flags = {}, std::map<std::string, std::string, std::less<>> options = {}) {
    ParsedArgs args;
    args.command = "capture";
    args.flags = std::move(flags);
    args.options = std::move(options);
    return args;
}

TEST(ParseCaptureOptions, BlockValues) {
    struct Case {
        std::optional<std::string> block;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 120},
        {"40", 40},
        {"+40", 40},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"-40", 120},
        {"4x", 120},
        {"", 120},
        {"+", 120},
        {"-", 120},
        {"++4", 120},
        {" 40", 120},
        {"40 ", 120},
        {"4.0", 120},
        {"18446744073709551616", 120},
        {"99999999999999999999", 120},
        {"\xD9\xA4", 120},  // an Arabic-Indic digit is not a decimal digit here
    };
    for (const Case& c : cases) {
        ParsedArgs args = capture_args();
        if (c.block) args.options["--block"] = *c.block;
        EXPECT_EQ(parse_capture_options(args).block_size, c.expected) << c.block.value_or("(absent)");
    }
}

TEST(ParseCaptureOptions, FlagsAndValues) {
    const CaptureOptions plain = parse_capture_options(capture_args());
    EXPECT_EQ(plain.trigger, "manual");
    EXPECT_EQ(plain.model, std::nullopt);
    EXPECT_EQ(plain.effort, std::nullopt);
    EXPECT_EQ(plain.block_count, 1u);
    EXPECT_FALSE(plain.continue_blocks || plain.wait_idle || plain.dry_run || plain.print_delta || plain.refresh);
    EXPECT_FALSE(plain.timing.has_value());

    const CaptureOptions all = parse_capture_options(
        capture_args({"--all", "--wait-idle", "--dry-run", "--print-delta"}, {{"--model", ""}, {"--effort", "high"}}));
    EXPECT_EQ(all.model, std::optional<std::string>("")) << "an empty model stays an empty text";
    EXPECT_EQ(all.effort, std::optional<std::string>("high"));
    EXPECT_EQ(all.block_count, 10000u);
    EXPECT_TRUE(all.continue_blocks && all.wait_idle && all.dry_run && all.print_delta);
    EXPECT_FALSE(all.refresh);
}

TEST(FixedCaptureOptions, HookWorkerAutoAndWatcher) {
    struct Case {
        CaptureOptions options;
        const char* trigger;
        std::optional<std::string> model;
    };
    const Case cases[] = {
        {hook_worker_capture_options("opus", "low"), "hook", "opus"},
        {auto_capture_options("opus", "low"), "manual", "opus"},
        {watcher_capture_options(), "watcher", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.options.trigger, c.trigger);
        EXPECT_EQ(c.options.model, c.model) << c.trigger;
        EXPECT_EQ(c.options.effort, c.model ? std::optional<std::string>("low") : std::nullopt) << c.trigger;
        EXPECT_EQ(c.options.block_size, 120u) << c.trigger;
        EXPECT_EQ(c.options.block_count, 5u) << c.trigger;
        EXPECT_TRUE(c.options.continue_blocks) << c.trigger;
        EXPECT_FALSE(c.options.wait_idle || c.options.dry_run || c.options.print_delta || c.options.refresh)
            << c.trigger;
    }
}

TEST(CaptureTargetTexts, NoneAndProjectLabel) {
    EXPECT_EQ(none_text(), "None");
    EXPECT_EQ(project_capture_label(none_text()), "None (captured without a task)");
    EXPECT_EQ(project_capture_label("Web"), "Web (captured without a task)");
}

// ---- Target -------------------------------------------------------------------------------------

using testing::FakeContext;
using testing::StandinAnswer;

SignIn sign_in_at(std::string url, std::string token) {
    SignIn sign_in;
    sign_in.url = std::move(url);
    sign_in.token = std::move(token);
    return sign_in;
}

class CaptureTargetWithStandin : public ::testing::Test {
protected:
    void SetUp() override {
        found_ = testing::Standin::from_environment();
        if (!found_) GTEST_SKIP() << "the stand-in service is not running (QV_STANDIN_URL unset)";
        ASSERT_TRUE(found_->reset());
        fake_->send_request = api_send_request;
        fake_->send_request_with_options = api_request;
        sign_in_ = sign_in_at(found_->url(), "target-token");
        ASSERT_TRUE(testing::standin_control(*found_, "account",
                                             JsonValue(json_object_from_entries({{"token", JsonValue(sign_in_.token)}})))
                        .has_value());
    }

    void set_task(std::string handle) {
        const JsonValue body(json_object_from_entries({{"token", JsonValue(sign_in_.token)},
                                                       {"handle", JsonValue(std::move(handle))},
                                                       {"markdown", JsonValue("# Task")}}));
        ASSERT_TRUE(testing::standin_control(*found_, "task", body).has_value());
    }

    void answer_me(int status, std::string_view body) {
        auto value = json_loads(body);
        ASSERT_TRUE(value.has_value());
        ASSERT_TRUE(found_->script("/api/v1/me", {StandinAnswer::json(status, *value)}));
    }

    Expected<CaptureTarget, CommandError> resolve(std::optional<std::string> task, std::optional<std::string> project) {
        return resolve_capture_target(*fake_, sign_in_, task, project);
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> result;
        for (const auto& request : found_->requests()) result.push_back(request.method + " " + request.path);
        return result;
    }

    std::optional<testing::Standin> found_;
    FakeContext fake_;
    SignIn sign_in_;
};

TEST_F(CaptureTargetWithStandin, TaskHandleIsNormalisedAndEncoded) {
    set_task("abc-12");
    set_task("a/b c");
    struct Case {
        const char* task;
        const char* handle;
        const char* path;
    };
    const Case cases[] = {
        {"##ABC-12 ", "abc-12", "/api/v1/tasks/abc-12"},
        {"#A/B C", "a/b c", "/api/v1/tasks/a%2Fb%20c"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(found_->reset());
        ASSERT_TRUE(testing::standin_control(
                        *found_, "account", JsonValue(json_object_from_entries({{"token", JsonValue(sign_in_.token)}})))
                        .has_value());
        set_task(c.handle);
        auto target = resolve(std::string(c.task), std::nullopt);
        ASSERT_TRUE(target.has_value()) << c.task << ": " << target.error().message;
        EXPECT_EQ(json_dumps_compact(JsonValue(target->target)), json_dumps_compact(JsonValue(json_object_from_entries(
                                                                     {{"task", JsonValue(c.handle)}}))));
        EXPECT_EQ(target->label, std::string("#") + c.handle);
        EXPECT_FALSE(target->repository.has_value());
        EXPECT_EQ(paths(), std::vector<std::string>{std::string("GET ") + c.path});
    }
}

TEST_F(CaptureTargetWithStandin, TaskWinsOverProjectAndRefusalsNameTheHandle) {
    set_task("7");
    auto both = resolve(std::string("7"), std::string("web"));
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->label, "#7");
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/v1/tasks/7"}) << "only the task is asked for";

    auto unknown = resolve(std::string("#Nope"), std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), (CommandError{CommandErrorKind::ClientError, "No task #nope in this workspace."}));

    sign_in_.token = "unknown-token";
    auto refused = resolve(std::string("7"), std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (CommandError{CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init"}));

    ASSERT_TRUE(found_->script("/api/v1/tasks/7", {StandinAnswer::json(401, JsonValue(json_object_from_entries(
                                                                             {{"message", JsonValue("Token revoked.")}})))}));
    EXPECT_EQ(resolve(std::string("7"), std::nullopt).error(),
              (CommandError{CommandErrorKind::NotSignedIn, "Token revoked."}));
}

TEST_F(CaptureTargetWithStandin, ProjectSearch) {
    struct Case {
        const char* projects;
        const char* project;
        const char* found;  // nullptr: the not-found text follows
        const char* error;
    };
    const Case cases[] = {
        {R"(["Api", "Web"])", "web", "Web", nullptr},
        {R"(["Api", "Web"])", " Web ", "Web", nullptr},
        {R"(["WEB", 3, "Web"])", "wEb", "Web", nullptr},  // the later of two equal names
        {R"(["Straße"])", "STRASSE", nullptr, "No project 'STRASSE' in this workspace. Projects: Straße"},
        {R"(["ÉTÉ"])", "été", "ÉTÉ", nullptr},
        {R"([])", "mobile", nullptr, "No project 'mobile' in this workspace. Projects: none"},
        {R"("Api")", " Mobile ", nullptr, "No project ' Mobile ' in this workspace. Projects: none"},
        {R"(["Api", "Web"])", "it's", nullptr, "No project \"it's\" in this workspace. Projects: Api, Web"},
    };
    for (const Case& c : cases) {
        answer_me(200, std::string(R"({"user": {"email": "a@b.c"}, "projects": )") + c.projects + "}");
        auto target = resolve(std::nullopt, std::string(c.project));
        if (c.found) {
            ASSERT_TRUE(target.has_value()) << c.project << ": " << target.error().message;
            EXPECT_EQ(json_dumps_compact(JsonValue(target->target)),
                      json_dumps_compact(JsonValue(json_object_from_entries({{"project", JsonValue(c.found)}}))));
            EXPECT_EQ(target->label, std::string(c.found) + " (captured without a task)");
        } else {
            ASSERT_FALSE(target.has_value()) << c.project;
            EXPECT_EQ(target.error(), (CommandError{CommandErrorKind::ClientError, c.error}));
        }
    }
    answer_me(200, R"({"user": {}})");
    EXPECT_EQ(resolve(std::nullopt, std::string("web")).error().message,
              "No project 'web' in this workspace. Projects: none");

    answer_me(500, R"({"message": "down"})");
    auto failed = resolve(std::nullopt, std::string("web"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (CommandError{CommandErrorKind::ClientError, "Quorvanel answered HTTP 500."}));

    sign_in_.token = "unknown-token";
    EXPECT_EQ(resolve(std::nullopt, std::string("web")).error().kind, CommandErrorKind::NotSignedIn);
    for (const std::string& path : paths()) EXPECT_EQ(path, "GET /api/v1/me");
}

TEST(ResolveCaptureTarget, TaskRequestTimeOutAndDeadline) {
    FakeContext fake;
    fake.add_response(200, JsonValue(JsonObject()));
    const SignIn sign_in = sign_in_at("https://example.test", "t");
    ASSERT_TRUE(resolve_capture_target(*fake, sign_in, std::string("x"), std::nullopt).has_value());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].options.timeout, 60.0);
    EXPECT_EQ(fake.requests()[0].token, std::optional<std::string>("t"));
    EXPECT_FALSE(fake.requests()[0].body.has_value());

    set_thread_deadline(SteadyClock::now() - std::chrono::seconds(1));
    auto late = resolve_capture_target(*fake, sign_in, std::string("x"), std::nullopt);
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, CommandErrorKind::TimedOut);
    EXPECT_EQ(fake.requests().size(), 1u) << "nothing is sent without time left";
}

}  // namespace
}  // namespace quorvanel
