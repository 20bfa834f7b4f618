#include "service/http_warm_up.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <thread>

#include "base/crypto.hpp"
#include "support/blocked_preparation.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using testing::BlockedPreparation;
using testing::FakeContext;

ApiResult send(SystemContext& context) {
    return context.send_request(context, "GET", "https://q.example", std::string("t1"), "/api/v1/me", std::nullopt, 5.0);
}

ApiResult send_with_options(SystemContext& context) {
    return send_with_options(context, "GET", "https://q.example", std::string("t1"), "/api/v1/me", std::nullopt,
                             HttpRequestOptions{{}, 5.0});
}

// Once a preparation left running ends, it no longer counts as running (a
// generous bound that only catches a hang: the count drops just after the
// preparation returns).
bool wait_until_nothing_left_running() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (http_warm_up_left_running()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A request operation whose copy fails, as when memory runs out while the
// warm-up wraps it.
struct UncopyableSend {
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    UncopyableSend() = default;
    UncopyableSend(UncopyableSend&&) = default;
    UncopyableSend(const UncopyableSend&) { throw std::bad_alloc(); }

    ApiResult operator()(SystemContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                         std::string_view, const std::optional<JsonValue>&, double) const {
        ++*calls;
        return ApiResponse{200, JsonValue(JsonObject())};
    }
};

// A warm-up that cannot be set up whole is not set up at all: no thread is
// left to end the program when the constructor gives up, the requests go
// straight to the context's own operation, and the preparation is left to
// the first request.
TEST(HttpClientWarmUp, ASetUpThatFailsLeavesNoThreadAndTheContextAsItWas) {
    SystemContext context;
    UncopyableSend operation;
    const std::shared_ptr<int> calls = operation.calls;
    context.send_request = std::move(operation);
    int preparations = 0;
    context.prepare_http = [&preparations] { ++preparations; };
    testing::ScopedThreadDeadline deadline(SteadyClock::now() + std::chrono::seconds(60));
    {
        HttpClientWarmUp warm_up(context, true);
        EXPECT_TRUE(send(context).has_value());
    }
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(preparations, 0);
    EXPECT_FALSE(http_warm_up_left_running());
}

// A library still loading at the deadline holds up neither the requests,
// which fail as requests that timed out, nor the end of the scope; once the
// scope is gone requests go out as before.
TEST(HttpClientWarmUp, NothingWaitsForThePreparationPastTheDeadline) {
    FakeContext fake;
    BlockedPreparation preparation;
    fake->prepare_http = preparation.operation();
    testing::ScopedThreadDeadline deadline(SteadyClock::now());
    {
        HttpClientWarmUp warm_up(*fake, true);
        for (auto* request : {&send, &send_with_options}) {
            const ApiResult answer = request(*fake);
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind, CommandErrorKind::TimedOut);
            EXPECT_EQ(answer.error().message, "Could not reach https://q.example: timed out");
        }
        EXPECT_TRUE(fake.requests().empty());
    }
    EXPECT_FALSE(preparation.finished()) << "the scope waited for the preparation past the deadline";
    EXPECT_TRUE(http_warm_up_left_running()) << "the program would end normally beside the preparation";
    preparation.release();
    EXPECT_TRUE(preparation.wait_finished());
    EXPECT_TRUE(wait_until_nothing_left_running()) << "the preparation ended, but still counts as running";

    fake.add_response(200, JsonValue(JsonObject()));
    EXPECT_TRUE(send(*fake).has_value());
    EXPECT_EQ(fake.requests().size(), 1u);
}

constexpr const char* kCryptoChild = "QV_WARM_UP_CRYPTO_CHILD";

// Runs in a process of its own, where nothing has set libgcrypt up yet.
TEST(HttpClientWarmUpChild, CryptoIsSetUpBeforeThePreparationRuns) {
    if (!testing::get_process_env(kCryptoChild)) GTEST_SKIP() << "runs only as a child of HttpClientWarmUp";
    ASSERT_FALSE(crypto_initialized()) << "this process set libgcrypt up before the test could";
    SystemContext context;
    std::optional<bool> seen;
    context.prepare_http = [&seen] { seen = crypto_initialized(); };
    { HttpClientWarmUp warm_up(context, true); }
    EXPECT_EQ(seen, true);
}

// libcurl's SSH library may set libgcrypt up from the preparation's thread;
// it must find that done already.
TEST(HttpClientWarmUp, CryptoIsSetUpBeforeThePreparationRuns) {
    testing::ChildTest child("HttpClientWarmUpChild.CryptoIsSetUpBeforeThePreparationRuns", kCryptoChild, "1");
    const auto result = child.finish();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->exit_code, 0) << result->standard_output;
    EXPECT_NE(result->standard_output.find("[  PASSED  ] 1 test"), std::string::npos) << result->standard_output;
}

}  // namespace
}  // namespace quorvanel
