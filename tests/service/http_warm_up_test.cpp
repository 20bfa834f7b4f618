#include "service/http_warm_up.hpp"

#include <gtest/gtest.h>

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
    preparation.release();
    EXPECT_TRUE(preparation.wait_finished());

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
