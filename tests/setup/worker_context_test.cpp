/*
 * Tests the check worker's context: each request it sends has its timeout capped at 15 seconds,
 * and it is refused or dropped once the cancel flag is up. Its sleep runs in steps that stop at
 * the first step after the flag. Only the working folder, output writer and sleep differ from the
 * base context. A FakeContext records requests, runs and sleeps, so each test builds the worker
 * context over a copy of the fake's operations and then inspects what the fake saw.
 */
#include "setup/worker_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "service/request.hpp"
#include "support/context_copy.hpp"
#include "support/fake_context.hpp"
#include "support/standin_client.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRequest;
using testing::test_json;

// The worker context over a fake's operations (the fake keeps recording).
SystemContext worker_context_over(FakeContext& fake, std::string_view folder, const CancelFlag& flag) {
    // The copy's operations still record into the fake, which is how the later assertions see the
    // worker's requests, runs and sleeps.
    SystemContext base = testing::copy_of_context(*fake);
    // Though given a StringWriter here, the worker ends up with a NullWriter, as
    // ChangesOnlyItsOwnFields checks, so nothing printed reaches the fake's output.
    base.output_writer = std::make_unique<StringWriter>();
    return make_check_worker_context(std::move(base), folder, flag);
}

TEST(SetupRequests, EveryRequestIsCappedAtFifteenSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Pairs of asked and sent timeouts: anything above 15, including NaN and infinity, goes out as
    // 15, while 15 and below pass unchanged, e.g. 0.5 stays 0.5.
    const std::vector<std::pair<double, double>> cases = {
        {60.0, 15.0}, {nan, 15.0}, {infinity, 15.0}, {15.0, 15.0}, {10.0, 10.0}, {0.5, 0.5},
    };
    for (const auto& [asked, sent] : cases) {
        // A fresh fake each round, so the round's two requests sit at indices 0 and 1 and each one
        // takes one of the two queued 200 answers.
        FakeContext fake;
        fake.add_response(200, test_json("{}"));
        fake.add_response(200, test_json("{}"));
        const CancelFlag flag = CancelFlag::create();
        SystemContext context = worker_context_over(fake, "", flag);
        ASSERT_TRUE(context.send_request(context, "GET", "https://q.example", std::string("tok"), "/api/v1/me",
                                         std::nullopt, asked));
        HttpRequestOptions options;
        options.timeout = asked;
        options.headers = {{"Quorvanel-Agents", "claude_code=4/4"}};
        ASSERT_TRUE(context.send_request_with_options(context, "GET", "https://q.example", std::nullopt,
                                                      "/api/v1/setup", std::nullopt, options));
        ASSERT_EQ(fake.requests().size(), 2u);
        EXPECT_EQ(fake.requests()[0].options.timeout, sent) << asked;
        // The plain request goes out without extra headers; a request that
        // brings its own keeps them.
        EXPECT_TRUE(fake.requests()[0].options.headers.empty());
        EXPECT_EQ(fake.requests()[1].options.timeout, sent) << asked;
        EXPECT_EQ(fake.requests()[1].options.headers, options.headers);
        EXPECT_EQ(fake.requests()[0].token, std::optional<std::string>("tok"));
    }
}

TEST(SetupRequests, CancelledBeforeOrWhileUnderWay) {
    FakeContext fake;
    const CancelFlag flag = CancelFlag::create();
    SystemContext context = worker_context_over(fake, "", flag);
    // The flag goes up while the request is out: its answer is dropped.
    fake.set_request_handler([&](const RecordedRequest&) -> ApiResult {
        // Setting the flag inside the handler models a cancel that arrives while the request is
        // out, so the 200 answer must still become a Cancelled error.
        flag.set();
        return ApiResponse{200, test_json(R"({"user": "me"})")};
    });
    auto under_way = context.send_request(context, "GET", "https://q.example", std::nullopt, "/api/v1/me",
                                          std::nullopt, 5.0);
    ASSERT_FALSE(under_way);
    EXPECT_EQ(under_way.error().message, "Cancelled");
    // The request did reach the fake once, so the error comes from dropping its answer rather than
    // from refusing to send it.
    ASSERT_EQ(fake.requests().size(), 1u);

    // Once set, nothing more is sent.
    auto refused = context.send_request(context, "POST", "https://q.example", std::nullopt, "/api/v1/captures",
                                        test_json("{}"), 5.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cancelled");
    auto refused_too = context.send_request_with_options(context, "GET", "https://q.example", std::nullopt,
                                                         "/api/v1/setup", std::nullopt, HttpRequestOptions{{}, 3.0});
    ASSERT_FALSE(refused_too);
    // Both later calls fail before reaching the fake, so the count stays at one.
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Through the real transport: a cancel while the stand-in holds back its
// answer, and a request after it that never leaves.
TEST(SetupRequests, StandinSlowAnswerCancelled) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    // Swaps in the real api_request transport, so the request leaves over HTTP to the scripted
    // local server.
    fake->send_request_with_options = api_request;
    testing::StandinAnswer slow = testing::StandinAnswer::json(200, test_json(R"({"user": "me"})"));
    // The server holds its answer for 2 seconds, which gives the canceller time to set the flag
    // while the request is in flight.
    slow.delay = 2;
    ASSERT_TRUE(standin.script("/api/v1/me", {slow}));
    const CancelFlag flag = CancelFlag::create();
    SystemContext context = worker_context_over(fake, "", flag);

    std::thread canceller([&] {
        // Cancel once the stand-in has the request (it answers 2 s later);
        // a generous bound only guards against a hang.
        for (int i = 0; i < 2000 && standin.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        flag.set();
    });
    // The 60 s asked for is capped at 15, still far longer than the 2 s hold, so the call ends
    // when either the answer or the cancel comes, and the test expects the cancel to come first.
    auto answer = context.send_request(context, "GET", standin.url(), std::string("tok"), "/api/v1/me", std::nullopt,
                                       60.0);
    canceller.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Cancelled");

    auto refused = context.send_request(context, "GET", standin.url(), std::string("tok"), "/api/v1/me",
                                        std::nullopt, 60.0);
    ASSERT_FALSE(refused);
    // The server saw only the first request, because the second was refused without leaving.
    EXPECT_EQ(standin.requests().size(), 1u);
}

TEST(SetupSleep, EndsAtTheFirstStepAfterTheFlag) {
    // A fake clock that each step's sleep moves on; the flag is set during
    // the third step, as the window's Cancel would be.
    struct Case {
        const char* name;
        double seconds;
        bool flag_set_first;
        int flag_at_step;  // 0: never
        std::vector<SteadyClock::duration> steps;
    };
    using std::chrono::milliseconds;
    // The steps show a 50 ms step: 10 s cancelled during step 3 gives three steps, and 0.125 s
    // gives 50 + 50 + 25 ms, with the last step shortened to the time left. A preset flag, a
    // negative time and NaN all end before any step.
    const std::vector<Case> cases = {
        {"cancelled during the third step", 10.0, false, 3, {milliseconds(50), milliseconds(50), milliseconds(50)}},
        {"slept out, the last step shortened", 0.125, false, 0, {milliseconds(50), milliseconds(50), milliseconds(25)}},
        {"a flag already set", 1e9, true, 0, {}},
        {"a negative time", -3.0, false, 0, {}},
        {"a time that is not a number", std::nan(""), false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CancelFlag flag = CancelFlag::create();
        if (c.flag_set_first) flag.set();
        SteadyTime now{};
        std::vector<SteadyClock::duration> steps;
        // The clock and the step are injected, and each step moves the fake clock on by its own
        // length, so the time left is measured against that clock.
        cancellable_sleep(
            flag, c.seconds, [&] { return now; },
            [&](SteadyClock::duration step) {
                steps.push_back(step);
                now += step;
                if (static_cast<int>(steps.size()) == c.flag_at_step) flag.set();
                // Guard: after 1000 steps the clock jumps to its maximum, so a sleep that ignores
                // the flag still ends and the case fails instead of hanging.
                if (steps.size() >= 1000) {
                    ADD_FAILURE() << "the sleep does not end";
                    now = SteadyTime::max();
                }
            });
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(SetupWorkerContext, ChangesOnlyItsOwnFields) {
    FakeContext fake;
    fake->working_folder = fake.root() + "/process";
    fake.set_run_output("ran");
    const CancelFlag flag = CancelFlag::create();

    SystemContext chosen = worker_context_over(fake, "C:\\Projects\\my-project\\", flag);
    // Backslashes become forward slashes and the trailing separator is dropped.
    EXPECT_EQ(chosen.working_folder, "C:/Projects/my-project");
    SystemContext kept = worker_context_over(fake, "", flag);
    // An empty folder keeps the base context's working folder.
    EXPECT_EQ(kept.working_folder, fake.root() + "/process");

    // Nothing printed reaches anyone.
    print_line(chosen, "discarded");
    EXPECT_EQ(fake.output(), "");
    EXPECT_EQ(dynamic_cast<NullWriter*>(chosen.output_writer.get()) != nullptr, true);

    // The other operations are the base's.
    auto ran = chosen.run_captured({"git", "status"}, "", chosen.environment, chosen.working_folder,
                                   std::chrono::seconds(5));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->standard_output, "ran");
    EXPECT_EQ(fake.runs().size(), 1u);
    EXPECT_EQ(chosen.environment, fake->environment);
    // Its sleep is the worker's: a set flag ends it at once, without the
    // fake's sleep ever being asked.
    flag.set();
    // With the flag already set, a 30 s sleep returns without any step, so the fake's sleep list
    // stays empty.
    chosen.sleep(30.0);
    EXPECT_TRUE(fake.sleeps().empty());
}

TEST(SetupWorkerContext, DevicePromptIsForwarded) {
    SetupChannel channel = make_setup_channel();
    // The URL, code and number travel as one DevicePrompt message, which try_receive finds at
    // once.
    forward_device_prompt(channel.sender, "https://q.example/device", "QV01-0001", 899);
    auto received = channel.receiver.try_receive();
    ASSERT_EQ(received.status, SetupReceiveStatus::Message);
    EXPECT_EQ(*received.message, (SetupWorkerMessage{SetupWorkerMessage::DevicePrompt{
                                     "https://q.example/device", "QV01-0001", 899}}));
}

}  // namespace
}  // namespace quorvanel
