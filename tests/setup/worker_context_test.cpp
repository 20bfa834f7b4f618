#include "setup/worker_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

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
    SystemContext base = testing::copy_of_context(*fake);
    base.output_writer = std::make_unique<StringWriter>();
    return make_check_worker_context(std::move(base), folder, flag);
}

TEST(SetupRequests, EveryRequestIsCappedAtFifteenSeconds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {
        {60.0, 15.0}, {nan, 15.0}, {infinity, 15.0}, {15.0, 15.0}, {10.0, 10.0}, {0.5, 0.5},
    };
    for (const auto& [asked, sent] : cases) {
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
        flag.set();
        return ApiResponse{200, test_json(R"({"user": "me"})")};
    });
    auto under_way = context.send_request(context, "GET", "https://q.example", std::nullopt, "/api/v1/me",
                                          std::nullopt, 5.0);
    ASSERT_FALSE(under_way);
    EXPECT_EQ(under_way.error().message, "Cancelled");
    ASSERT_EQ(fake.requests().size(), 1u);

    // Once set, nothing more is sent.
    auto refused = context.send_request(context, "POST", "https://q.example", std::nullopt, "/api/v1/captures",
                                        test_json("{}"), 5.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cancelled");
    auto refused_too = context.send_request_with_options(context, "GET", "https://q.example", std::nullopt,
                                                         "/api/v1/setup", std::nullopt, HttpRequestOptions{{}, 3.0});
    ASSERT_FALSE(refused_too);
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Through the real transport: a cancel while the stand-in holds back its
// answer, and a request after it that never leaves.
TEST(SetupRequests, StandinSlowAnswerCancelled) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    fake->send_request_with_options = api_request;
    testing::StandinAnswer slow = testing::StandinAnswer::json(200, test_json(R"({"user": "me"})"));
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
    auto answer = context.send_request(context, "GET", standin.url(), std::string("tok"), "/api/v1/me", std::nullopt,
                                       60.0);
    canceller.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Cancelled");

    auto refused = context.send_request(context, "GET", standin.url(), std::string("tok"), "/api/v1/me",
                                        std::nullopt, 60.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(standin.requests().size(), 1u);
}

TEST(SetupSleep, EndsSoonAfterTheFlag) {
    const CancelFlag flag = CancelFlag::create();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        flag.set();
    });
    const auto started = SteadyClock::now();
    cancellable_sleep(flag, 10.0);
    const auto slept = SteadyClock::now() - started;
    canceller.join();
    // Loose: only shows that the 10 s were not slept out.
    EXPECT_LT(slept, std::chrono::seconds(8));

    // A set flag, a negative time or one that is not a number: no wait.
    const auto again = SteadyClock::now();
    cancellable_sleep(flag, 1e9);
    const CancelFlag fresh = CancelFlag::create();
    cancellable_sleep(fresh, -3.0);
    cancellable_sleep(fresh, std::nan(""));
    EXPECT_LT(SteadyClock::now() - again, std::chrono::seconds(8));
}

TEST(SetupWorkerContext, ChangesOnlyItsOwnFields) {
    FakeContext fake;
    fake->working_folder = fake.root() + "/process";
    fake.set_run_output("ran");
    const CancelFlag flag = CancelFlag::create();

    SystemContext chosen = worker_context_over(fake, "C:\\Projects\\my-project\\", flag);
    EXPECT_EQ(chosen.working_folder, "C:/Projects/my-project");
    SystemContext kept = worker_context_over(fake, "", flag);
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
    chosen.sleep(30.0);
    EXPECT_TRUE(fake.sleeps().empty());
}

TEST(SetupWorkerContext, DevicePromptIsForwarded) {
    SetupChannel channel = make_setup_channel();
    forward_device_prompt(channel.sender, "https://q.example/device", "QV01-0001", 899);
    auto received = channel.receiver.try_receive();
    ASSERT_EQ(received.status, SetupReceiveStatus::Message);
    EXPECT_EQ(*received.message, (SetupWorkerMessage{SetupWorkerMessage::DevicePrompt{
                                     "https://q.example/device", "QV01-0001", 899}}));
}

}  // namespace
}  // namespace quorvanel
