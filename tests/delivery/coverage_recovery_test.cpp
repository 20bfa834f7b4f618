/*
 * Checks recover_capture_coverage, which works on an acknowledged outbox entry that has no
 * delivery contract. It asks the service which turns of the session it already holds. When the
 * answer reaches the turn before the entry's range, that turn is stored as covered_through. The
 * fixture signs in twice for one scope, sets the cursor to turn 3 and builds entries for turns 6
 * to 9, so turns 4 and 5 are the gap. The value is written to the outbox file and to the caller's
 * entry, and complete_acknowledged_capture returns true only in the cases where it was set.
 */
#include "delivery/coverage_recovery.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "delivery/capture_cursor.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/local_completion.hpp"
#include "service/sign_in.hpp"
#include "support/capture_records.hpp"
#include "support/fake_context.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::capture_member;
using testing::FakeContext;
using testing::RecordedRequest;
using testing::test_json;

class CoverageRecoveryTest : public ::testing::Test {
protected:
    FakeContext fake;
    SignIn sign_in;
    std::string scope;

    // Both sign-ins share workspace and e-mail but differ in server and token; the first saved
    // one, token t-1, is the one the tests expect to be asked.
    void SetUp() override {
        for (const char* token : {"t-1", "t-2"}) {
            // Two sign-ins of one scope (workspace and e-mail), one per server.
            ASSERT_TRUE(save_sign_in(fake.context(),
                                     test_json(std::string(R"({"url": ")") +
                                               (std::string(token) == "t-1" ? "https://app.example" : "https://b.example") +
                                               R"(", "token": ")" + token +
                                               R"(", "workspace": "acme", "email": "dev@acme.example"})")
                                         .as_object())
                            .has_value());
        }
        sign_in = load_sign_ins(fake.context()).at(0);
        scope = sign_in_scope_key(sign_in);
        ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", 3).has_value());
    }

    // An acknowledged entry for turns 6-9 without the delivery contract.
    CaptureOutboxEntry acknowledged(bool delivery_contract = false) {
        // The optional delivery_contract member in the capture is what makes recovery unneeded.
        JsonValue payload = testing::recorded_capture("session-1", 6, 9);
        if (delivery_contract) json_object_insert(capture_member(payload), "delivery_contract", JsonValue(1));
        auto key = enqueue_capture(fake.context(), sign_in, payload,
                                   json_object_from_entries({{"scope", JsonValue(scope)}, {"path", JsonValue("p")}}));
        EXPECT_TRUE(key.has_value()) << key.error().message;
        // The entry is read back and given an ack that matches its payload, because an entry
        // without an ack gets no request.
        CaptureOutboxEntry entry = **read_outbox_entry(fake.context(), *key);
        entry.ack = testing::matching_ack(entry.payload);
        EXPECT_TRUE(write_outbox_entry(fake.context(), entry).has_value());
        return entry;
    }

    // Returns (gone) when the outbox file is missing or unreadable, and (none) when the entry has
    // no covered_through.
    std::string stored_covered(const CaptureOutboxEntry& entry) {
        auto stored = read_outbox_entry(fake.context(), entry.key);
        if (!stored || !*stored) return "(gone)";
        const JsonValue* covered = json_object_get((*stored)->local.as_object(), "covered_through");
        return covered != nullptr ? json_dumps_compact(*covered) : "(none)";
    }
};

// Whenever something is stored it is 5, the turn before the range, so a through of 20 still gives
// 5, while 4 leaves turn 5 uncovered and stores nothing. A contract other than 1, a through that
// is not an integer, another session or agent, or no coverage all store nothing.
TEST_F(CoverageRecoveryTest, StoresTheTurnBeforeTheRangeWhenTheServiceCoversIt) {
    struct Case {
        const char* answer;
        const char* covered;
    };
    const Case cases[] = {
        {R"({"session_id": "session-1", "agent": "claude_code", "coverage": {"contract": 1, "through": 5}})", "5"},
        // Never the service's `through` itself.
        {R"({"session_id": "session-1", "agent": "claude_code", "coverage": {"contract": 1, "through": 20}})", "5"},
        {R"({"session_id": "session-1", "agent": "claude_code", "coverage": {"contract": 1, "through": 4}})", "(none)"},
        {R"({"session_id": "session-1", "agent": "claude_code", "coverage": {"contract": 2, "through": 5}})", "(none)"},
        {R"({"session_id": "session-1", "agent": "claude_code", "coverage": {"contract": 1, "through": 5.0}})", "(none)"},
        {R"({"session_id": "session-2", "agent": "claude_code", "coverage": {"contract": 1, "through": 5}})", "(none)"},
        {R"({"agent": "claude_code", "coverage": {"contract": 1, "through": 5}})", "(none)"},
        {R"({"session_id": "session-1", "agent": "codex", "coverage": {"contract": 1, "through": 5}})", "(none)"},
        {R"({"session_id": "session-1", "agent": "claude_code"})", "(none)"},
        {R"([1])", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case starts from an empty outbox and the cursor at 3, so the entry built next is
        // fresh.
        std::filesystem::remove_all(fake.state_path("capture_outbox"));
        ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", 3).has_value());
        CaptureOutboxEntry entry = acknowledged();
        fake.add_response(200, test_json(c.answer));
        // Exactly one GET goes out per recovery, naming the session in the path and the agent in
        // the query, with a 2-second timeout.
        const std::size_t before = fake.requests().size();
        ASSERT_TRUE(recover_capture_coverage(fake.context(), entry).has_value());
        ASSERT_EQ(fake.requests().size(), before + 1);
        const RecordedRequest& request = fake.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.origin, "https://app.example");
        EXPECT_EQ(request.token, "t-1");
        EXPECT_EQ(request.path, "/api/v1/sessions/session-1?agent=claude_code");
        EXPECT_EQ(request.options.timeout, 2.0);
        EXPECT_EQ(stored_covered(entry), c.covered);
        // The caller's entry is the stored one, so completion follows.
        const JsonValue* covered = json_object_get(entry.local.as_object(), "covered_through");
        EXPECT_EQ(covered != nullptr ? json_dumps_compact(*covered) : "(none)", c.covered);
        EXPECT_EQ(*complete_acknowledged_capture(fake.context(), entry), std::string(c.covered) == "5");
    }
}

// No request is made when the entry carries the delivery contract, when it has no ack, or when the
// cursor at 5 already meets a range starting at 6.
TEST_F(CoverageRecoveryTest, NoRequestWhenNothingIsToRecover) {
    CaptureOutboxEntry contract = acknowledged(true);
    ASSERT_TRUE(recover_capture_coverage(fake.context(), contract).has_value());

    std::filesystem::remove_all(fake.state_path("capture_outbox"));
    CaptureOutboxEntry entry = acknowledged();
    // Resetting the ack on the copy leaves the stored entry and entry itself acknowledged.
    CaptureOutboxEntry unacknowledged = entry;
    unacknowledged.ack.reset();
    ASSERT_TRUE(recover_capture_coverage(fake.context(), unacknowledged).has_value());
    ASSERT_TRUE(write_capture_cursor(fake.context(), scope, "claude_code", "session-1", 5).has_value());
    ASSERT_TRUE(recover_capture_coverage(fake.context(), entry).has_value());
    // None of the three calls reached the service, and the entry kept no coverage.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(stored_covered(entry), "(none)");
}

// A 500 answer is not retried with the second sign-in, is not returned as an error, and stores
// nothing.
TEST_F(CoverageRecoveryTest, OnlyTheFirstSignInOfTheScopeIsAskedAndFailuresAreSilent) {
    CaptureOutboxEntry entry = acknowledged();
    fake.add_response(500, test_json(R"({"message": "down"})"));
    ASSERT_TRUE(recover_capture_coverage(fake.context(), entry).has_value());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].token, "t-1");
    EXPECT_EQ(stored_covered(entry), "(none)");
    // A transport failure is no error either.
    ASSERT_TRUE(recover_capture_coverage(fake.context(), entry).has_value());
    EXPECT_EQ(stored_covered(entry), "(none)");
}

// The handler deletes the entry's file while the request runs. The coverage write then finds
// nothing and fails with outbox_unreadable_error instead of creating the file again.
TEST_F(CoverageRecoveryTest, AnEntryRemovedMeanwhileIsNotWrittenAgain) {
    CaptureOutboxEntry entry = acknowledged();
    fake.set_request_handler([&](const RecordedRequest&) -> ApiResult {
        std::filesystem::remove(fake.state_path("capture_outbox/" + entry.key + ".json"));
        return ApiResponse{200, test_json(R"({"session_id": "session-1", "agent": "claude_code",)"
                                          R"( "coverage": {"contract": 1, "through": 5}})")};
    });
    auto recovered = recover_capture_coverage(fake.context(), entry);
    ASSERT_FALSE(recovered.has_value());
    EXPECT_EQ(recovered.error(), outbox_unreadable_error());
    EXPECT_EQ(stored_covered(entry), "(gone)");

    // A changed acknowledgement is not the same capture either.
    CaptureOutboxEntry again = acknowledged();
    CaptureOutboxEntry stale = again;
    // The copy's ack now says 7 recorded while the stored ack does not, so
    // apply_recovered_coverage refuses with the outbox error and the stored entry keeps no
    // coverage.
    json_object_insert(json_object_get_mut(stale.ack->as_object(), "capture")->as_object(), "recorded", JsonValue(7));
    auto refused = apply_recovered_coverage(fake.context(), stale, 5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), outbox_unreadable_error());
    EXPECT_EQ(stored_covered(again), "(none)");
}

}  // namespace
}  // namespace quorvanel
