// The digest run under a service lease: leases per sign-in, their checks,
// the decision numbers a digest may keep, the post, the outcomes and their
// events, the check mark in client.json and the machine-wide lock.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/client_state.hpp"
#include "base/crypto.hpp"
#include "base/locks.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"
#include "handoffs/digest_fixture.hpp"
#include "handoffs/digest_run.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::DigestMachine;
using testing::kLeasePath;
using testing::kPostPath;
using testing::kValidatePath;
using testing::lease_object;
using testing::test_json;
using testing::digest_sign_in;

// Both optional arguments stay empty, as in every run here. On an error the message is reported
// and an empty result is returned, so the test goes on and records further failures instead of
// stopping.
DigestRunResult run_ok(DigestMachine& m, const std::vector<SignIn>& sign_ins) {
    auto run = run_digest(m.context(), sign_ins, std::nullopt, std::nullopt);
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    return run ? *run : DigestRunResult{};
}

// Reduces a run to its outcome kinds in order, so a whole sequence can be compared in one
// EXPECT_EQ.
std::vector<DigestOutcomeKind> kinds(const DigestRunResult& run) {
    std::vector<DigestOutcomeKind> found;
    for (const DigestOutcome& outcome : run.outcomes) found.push_back(outcome.kind);
    return found;
}

// Renders a request body as compact JSON; "(none)" makes a missing body show plainly in a failed
// comparison.
std::string body_text(const testing::RecordedRequest& request) {
    return request.body ? json_dumps_compact(*request.body) : std::string("(none)");
}

// The digest object of the one post made.
JsonObject posted_digest(DigestMachine& m) {
    // The size check reports an extra or missing post; the empty object returned when there is
    // none makes later member lookups in the caller find nothing rather than read a missing body.
    auto posts = m.requests_to(kPostPath);
    EXPECT_EQ(posts.size(), 1u);
    if (posts.empty() || !posts[0].body) return {};
    return json_object_get(posts[0].body->as_object(), "digest")->as_object();
}

// A run asks for at most five leases per sign-in. Here ta and tc have no lease queued, so their
// single lease request ends as NothingDue, while tb has six waiting.
TEST(DigestRun, LeasesPerSignInUpToFive) {
    DigestMachine m;
    // Six leases, L1 to L6, are queued for tb: one more than a run may take.
    for (int i = 1; i <= 6; ++i) m.lease("tb", lease_object("L" + std::to_string(i)));
    const std::vector<SignIn> sign_ins = {digest_sign_in("ta", "acme", "Acme Inc"), digest_sign_in("tb", "beta"),
                                          digest_sign_in("tc")};
    DigestRunResult run = run_ok(m, sign_ins);

    using K = DigestOutcomeKind;
    // One outcome for ta, five Recorded for tb, one for tc. The cap stops tb before a sixth lease
    // request, so no NothingDue closes its turn.
    EXPECT_EQ(kinds(run), (std::vector<K>{K::NothingDue, K::Recorded, K::Recorded, K::Recorded, K::Recorded,
                                          K::Recorded, K::NothingDue}));
    EXPECT_EQ(m.requests_to(kLeasePath, "ta").size(), 1u);
    EXPECT_EQ(m.requests_to(kLeasePath, "tb").size(), 5u);  // no sixth lease in one run
    EXPECT_EQ(m.requests_to(kLeasePath, "tc").size(), 1u);
    // The label is the workspace's display name when given ("Acme Inc"), else its slug ("beta"),
    // else the origin for a sign-in without a workspace (tc, at index 6).
    EXPECT_EQ(run.outcomes[0].label, "Acme Inc");
    EXPECT_EQ(run.outcomes[1].label, "beta");
    EXPECT_EQ(run.outcomes[6].label, "https://q.example");

    // outcomes[1] is tb's first lease. Its project comes from the lease, as the rejected outcomes
    // in ValidateAnswers show; the counts and url come from the post answer.
    const DigestOutcome& first = run.outcomes[1];
    EXPECT_EQ(first.project, "Shop");
    EXPECT_EQ(first.version, 1);
    EXPECT_EQ(first.topics, 1);
    EXPECT_EQ(first.decisions, 2);
    EXPECT_EQ(first.unsure, 0);
    EXPECT_EQ(first.url, "https://q.example/d/1");

    // Every request: POST with the sign-in's token and a minute to answer;
    // each lease is validated before the model runs and posted after it.
    for (const auto& request : m.fake().requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.origin, "https://q.example");
        EXPECT_EQ(request.options.timeout, 60.0);
    }
    // The lease request carries an empty object; only the sign-in's token tells the service whom
    // to lease for.
    EXPECT_EQ(body_text(m.requests_to(kLeasePath).front()), "{}");
    // Five validations, five posts and five model runs, one of each per Recorded outcome; the
    // NothingDue answers reach none of them.
    EXPECT_EQ(m.requests_to(kValidatePath).size(), 5u);
    EXPECT_EQ(m.requests_to(kPostPath).size(), 5u);
    EXPECT_EQ(m.fake().runs().size(), 5u);
    // No sign-in was skipped for a 401, and the machine-wide lock was free.
    EXPECT_EQ(run.signed_out, 0u);
    EXPECT_FALSE(run.lock_busy);
}

TEST(DigestRun, LeasesThisClientCannotRead) {
    struct Case {
        const char* name;
        std::string body;
    };
    // These cases show the rules a lease must meet. format_version must be 1 at the top level, and
    // a copy inside the lease does not count. input_contract must be 1, and 1.0 does not pass.
    // lease_id must be a non-empty text.
    const Case cases[] = {
        {"format version 2", R"({"format_version": 2, "digest": {"lease_id": "L", "input_contract": 1, "project": "Shop"}})"},
        {"input contract 2", R"({"format_version": 1, "digest": {"lease_id": "L", "input_contract": 2, "project": "Shop"}})"},
        {"input contract 1.0", R"({"format_version": 1, "digest": {"lease_id": "L", "input_contract": 1.0, "project": "Shop"}})"},
        {"no lease id", R"({"format_version": 1, "digest": {"input_contract": 1, "project": "Shop"}})"},
        {"an empty lease id", R"({"format_version": 1, "digest": {"lease_id": "", "input_contract": 1, "project": "Shop"}})"},
        {"a lease id that is no text", R"({"format_version": 1, "digest": {"lease_id": 5, "input_contract": 1, "project": "Shop"}})"},
        {"format version only inside the lease",
         R"({"digest": {"format_version": 1, "lease_id": "L", "input_contract": 1, "project": "Shop"}})"},
    };
    for (const Case& c : cases) {
        // A fresh machine per case, so request counts and runs never carry over from one case to
        // the next.
        DigestMachine m;
        m.queue(kLeasePath, "ta", 200, test_json(c.body));
        DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme")});
        ASSERT_EQ(run.outcomes.size(), 1u) << c.name;
        const DigestOutcome& outcome = run.outcomes[0];
        EXPECT_EQ(outcome.kind, DigestOutcomeKind::Failed) << c.name;
        EXPECT_EQ(outcome.code, "input_contract") << c.name;
        EXPECT_EQ(outcome.message, "Update Quorvanel before preparing another digest.") << c.name;
        // The project is not taken from a lease that cannot be read, even when it names one.
        EXPECT_EQ(outcome.project, "") << c.name;
        EXPECT_TRUE(m.requests_to(kValidatePath).empty()) << c.name;
        EXPECT_TRUE(m.fake().runs().empty()) << c.name;
        // A failed lease ends the sign-in's turn.
        EXPECT_EQ(m.requests_to(kLeasePath).size(), 1u) << c.name;
    }

    // Both markers may also be true.
    DigestMachine m;
    // true is accepted for both markers, as true counts as 1, while the float 1.0 was refused
    // above. The next lease request then finds nothing due.
    JsonValue lease = lease_object();
    json_object_insert(lease.as_object(), "input_contract", JsonValue(true));
    m.queue(kLeasePath, "ta", 200, test_json(R"({"format_version": true, "digest": )" + json_dumps_compact(lease) + "}"));
    EXPECT_EQ(kinds(run_ok(m, {digest_sign_in("ta")})),
              (std::vector<DigestOutcomeKind>{DigestOutcomeKind::Recorded, DigestOutcomeKind::NothingDue}));
}

TEST(DigestRun, ValidateAnswers) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        bool valid;
    };
    // A lease passes only on status 200 with an object body whose "valid" is true or 1.0 (not the
    // text "true") and whose input_contract is 1 or true. Any other answer rejects it; 409 is
    // rejected despite a passing body.
    const Case cases[] = {
        {"not valid", 200, R"({"valid": false, "input_contract": 1})", false},
        {"valid without a contract", 200, R"({"valid": true})", false},
        {"valid under another contract", 200, R"({"valid": true, "input_contract": 2})", false},
        {"valid as a text", 200, R"({"valid": "true", "input_contract": 1})", false},
        {"conflict", 409, R"({"valid": true, "input_contract": 1})", false},
        {"not an object", 200, R"([true])", false},
        {"valid as 1.0", 200, R"({"valid": 1.0, "input_contract": true})", true},
    };
    for (const Case& c : cases) {
        DigestMachine m;
        m.lease("ta");
        m.queue(kValidatePath, "ta", c.status, test_json(c.body));
        DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme")});
        ASSERT_FALSE(run.outcomes.empty()) << c.name;
        const DigestOutcome& outcome = run.outcomes[0];
        if (c.valid) {
            EXPECT_EQ(outcome.kind, DigestOutcomeKind::Recorded) << c.name;
            continue;
        }
        // A rejection ends the sign-in's turn: no next lease, no model run, no post. Unlike an
        // unreadable lease, the lease's project is kept on the outcome.
        EXPECT_EQ(run.outcomes.size(), 1u) << c.name;
        EXPECT_EQ(outcome.kind, DigestOutcomeKind::Rejected) << c.name;
        EXPECT_EQ(outcome.project, "Shop") << c.name;
        EXPECT_EQ(outcome.message, "The digest input is no longer available. Request a new lease.") << c.name;
        EXPECT_TRUE(m.fake().runs().empty()) << c.name;
        EXPECT_TRUE(m.requests_to(kPostPath).empty()) << c.name;
    }
}

TEST(DigestRun, WhatIsSentToTheServiceAndTheModel) {
    DigestMachine m;
    JsonValue lease = lease_object();
    // An object project_id shows that the value is passed on unchanged wherever it is sent, not
    // read as a number.
    json_object_insert(lease.as_object(), "project_id", test_json(R"({"id": 7, "slug": "shop"})"));
    m.lease("ta", lease);
    // The model leaves members out and adds one of its own.
    m.write_digest(R"({"status": {"done": [], "in_progress": [], "next": []}, "extra": 1, )"
                   R"("topics": [{"title": "T", "decisions": [2]}], "areas": [{"number": 1, "area": "technical"}]})");
    DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme")});
    ASSERT_EQ(run.outcomes.size(), 2u);

    // Validation is sent just project_id and lease_id, in that order.
    EXPECT_EQ(body_text(m.requests_to(kValidatePath).at(0)),
              R"({"project_id": {"id": 7, "slug": "shop"}, "lease_id": "L1"})");
    // The input: the lease without its own bookkeeping; the project stays.
    ASSERT_EQ(m.fake().runs().size(), 1u);
    // The model input drops lease_id, input_contract and project_id but keeps project, today and
    // decisions as the lease gave them.
    EXPECT_EQ(m.fake().runs()[0].input,
              R"({"project": "Shop", "today": "2026-12-14", "decisions": [{"n": 1}, {"n": 2}]})");
    // The post holds project_id and lease_id, then the run's figures, then status, topics, tasks,
    // tensions, areas, identifiers and revisits in that order. Lists the model left out are posted
    // as [], and its own "extra" member is dropped.
    EXPECT_EQ(body_text(m.requests_to(kPostPath).at(0)),
              R"({"digest": {"project_id": {"id": 7, "slug": "shop"}, "lease_id": "L1", "model": "claude-sonnet-4-5", )"
              R"("prompt_version": "digest-v7", "duration_ms": 2100, "cost_usd": 0.03, "input_tokens": 15, )"
              R"("output_tokens": 42, "status": {"done": [], "in_progress": [], "next": []}, )"
              R"("topics": [{"title": "T", "decisions": [2]}], "tasks": [], "tensions": [], )"
              R"("areas": [{"number": 1, "area": "technical"}], "identifiers": [], "revisits": []}})");
}

TEST(DigestRun, RunFiguresMissingArePostedAsNull) {
    DigestMachine m;
    JsonValue lease = lease_object();
    json_object_remove(lease.as_object(), "project_id");
    m.lease("ta", lease);
    // This run output carries only structured_output: no model, duration, cost or token figures.
    m.fake().set_run_output(R"({"is_error": false, "structured_output": {"status": {}, "topics": []}})");
    run_ok(m, {digest_sign_in("ta")});
    const JsonObject digest = posted_digest(m);
    // Each absent figure, and the project_id removed from the lease, is posted as an explicit
    // null, not left out.
    for (const char* member : {"project_id", "model", "cost_usd", "input_tokens", "output_tokens"}) {
        ASSERT_NE(json_object_get(digest, member), nullptr) << member;
        EXPECT_TRUE(json_object_get(digest, member)->is_null()) << member;
    }
    // The measured time stands in for a duration the run did not report.
    ASSERT_NE(json_object_get(digest, "duration_ms"), nullptr);
    // duration_ms is an integer measured by the client.
    EXPECT_TRUE(json_object_get(digest, "duration_ms")->is_int());
}

TEST(DigestRun, PostedTopicsKeepOnlyNumbersOfTheInput) {
    struct Case {
        const char* name;
        std::string input_decisions;  // JSON member text, or empty for none
        std::string topics;
        std::string expected;
    };
    // Trace of case one: the input numbers are {1, 2, 3}, since "4" and "x" are skipped. A keeps 1
    // and 2, and drops 99, "3" and 2.0. B's 2 is already taken by A, so B empties and goes. D's
    // true counts as 1, also taken, so D keeps [3]. C, "junk", E, F and G have nothing valid left.
    const Case cases[] = {
        {"unknown numbers go, an emptied topic goes, a repeat stays with the first topic",
         R"("decisions": [{"n": 1}, {"n": 2}, {"n": 3}, {"n": "4"}, "x"])",
         R"([{"title": "A", "decisions": [1, 99, 2, "3", 2.0]}, {"title": "B", "decisions": [2]},)"
         R"( {"title": "C", "decisions": []}, "junk", {"title": "D", "decisions": [3, true, 1]}, {"title": "E"},)"
         R"( {"title": "F", "decisions": "1"}, {"title": "G", "decisions": [4]}])",
         R"([{"title": "A", "decisions": [1, 2]}, {"title": "D", "decisions": [3]}])"},
        {"true and false count as 1 and 0 on both sides", R"("decisions": [{"n": true}, {"n": 0}])",
         R"([{"title": "A", "decisions": [1, false]}, {"title": "B", "decisions": [true, 0]}])",
         R"([{"title": "A", "decisions": [1, false]}])"},
        {"an input without decisions empties every topic", "",
         R"([{"title": "A", "decisions": [1]}, {"title": "B", "decisions": [2]}])", "[]"},
        {"decisions that are no list", R"("decisions": {"n": 1})", R"([{"title": "A", "decisions": [1]}])", "[]"},
    };
    for (const Case& c : cases) {
        DigestMachine m;
        // The lease is built by hand so that the decisions member can be missing or of the wrong
        // type.
        std::string lease = R"({"lease_id": "L1", "input_contract": 1, "project_id": 7, "project": "Shop")";
        // With no decisions member the set of allowed numbers is empty, and every topic empties; a
        // decisions object is treated the same way.
        if (!c.input_decisions.empty()) lease += ", " + c.input_decisions;
        m.lease("ta", test_json(lease + "}"));
        m.write_digest(R"({"status": {}, "topics": )" + c.topics + "}");
        run_ok(m, {digest_sign_in("ta")});
        const JsonObject digest = posted_digest(m);
        ASSERT_NE(json_object_get(digest, "topics"), nullptr) << c.name;
        EXPECT_EQ(json_dumps_compact(*json_object_get(digest, "topics")), json_dumps_compact(test_json(c.expected)))
            << c.name;
    }
}

TEST(DigestReferences, CollectItemNumbers) {
    struct Case {
        std::string items;
        std::vector<std::int64_t> expected;
    };
    // "n" is read from object items in input order, and repeats stay. Integers are kept, and true
    // and false count as 1 and 0. Floats, texts, null, other keys, non-objects and a number too
    // large for int64 are skipped; -2 is kept.
    const Case cases[] = {
        {R"([{"n": 3}, {"n": 1}, {"n": 3}])", {3, 1, 3}},
        {R"([{"n": true}, {"n": false}, {"n": 2.0}, {"n": "5"}, {"n": null}, {"m": 4}, 6, [7]])", {1, 0}},
        {R"([{"n": 99999999999999999999}, {"n": -2}])", {-2}},
        {"[]", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collect_item_numbers(test_json(c.items).as_array()), c.expected) << c.items;
    }
}

TEST(DigestReferences, OnlyTopicsAreChecked) {
    struct Case {
        std::string digest;
        std::string expected;
    };
    // With only 1 allowed: a non-object digest and a topics member that is no list are left
    // untouched. The first topic's [9] empties and the topic goes, views and all. Views' numbers,
    // tensions and revisits are never checked.
    const Case cases[] = {
        {R"([1, 2])", R"([1, 2])"},
        {R"({"topics": {"decisions": [9]}, "tensions": [{"numbers": [9]}]})",
         R"({"topics": {"decisions": [9]}, "tensions": [{"numbers": [9]}]})"},
        {R"({"topics": [{"decisions": [9], "views": [{"numbers": [9]}]}, {"decisions": [1], "views": [{"numbers": [9]}]}], )"
         R"("revisits": [{"decision": 9}]})",
         R"({"topics": [{"decisions": [1], "views": [{"numbers": [9]}]}], "revisits": [{"decision": 9}]})"},
    };
    for (const Case& c : cases) {
        JsonValue digest = test_json(c.digest);
        // check_digest_references edits the digest in place; the test compares the edited value.
        check_digest_references(digest, {1});
        EXPECT_EQ(json_dumps_compact(digest), json_dumps_compact(test_json(c.expected))) << c.digest;
    }
}

TEST(DigestRun, PostAnswers) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        DigestOutcomeKind kind;
        std::int64_t version, topics, decisions, unsure;
        std::string url;
        std::string message;
    };
    using K = DigestOutcomeKind;
    // Only status 201 records; 200 is a rejection. Figures are read like an int() conversion: "3"
    // gives 3, 2.9 gives 2, true gives 1, and null or missing gives 0. A url that is no text
    // becomes empty. A refusal shows the service's message, or one naming the HTTP status when
    // that is empty.
    const Case cases[] = {
        {"recorded without figures", 201, "{}", K::Recorded, 0, 0, 0, 0, "", ""},
        {"recorded with a digest that is no object", 201, R"({"digest": [3]})", K::Recorded, 0, 0, 0, 0, "", ""},
        {"figures read as Python's int()", 201,
         R"({"digest": {"version": "3", "topics": 2.9, "decisions": true, "unsure": null, "url": ""}})", K::Recorded, 3, 2,
         1, 0, "", ""},
        {"a url that is no text", 201, R"({"digest": {"version": 4, "url": 5}})", K::Recorded, 4, 0, 0, 0, "", ""},
        {"refused with the service's words", 422, R"({"message": "The digest cites no decision."})", K::Rejected, 0, 0,
         0, 0, "", "The digest cites no decision."},
        {"refused without words", 500, R"({"message": ""})", K::Rejected, 0, 0, 0, 0, "", "Quorvanel answered HTTP 500."},
        {"200 is not 201", 200, R"({"digest": {"version": 4}})", K::Rejected, 0, 0, 0, 0, "", "Quorvanel answered HTTP 200."},
    };
    for (const Case& c : cases) {
        DigestMachine m;
        m.lease("ta");
        m.queue(kPostPath, "ta", c.status, test_json(c.body));
        DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme")});
        ASSERT_FALSE(run.outcomes.empty()) << c.name;
        const DigestOutcome& outcome = run.outcomes[0];
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.project, "Shop") << c.name;
        EXPECT_EQ(outcome.version, c.version) << c.name;
        EXPECT_EQ(outcome.topics, c.topics) << c.name;
        EXPECT_EQ(outcome.decisions, c.decisions) << c.name;
        EXPECT_EQ(outcome.unsure, c.unsure) << c.name;
        EXPECT_EQ(outcome.url, c.url) << c.name;
        EXPECT_EQ(outcome.message, c.message) << c.name;
        // Only a recorded digest asks for the next lease.
        EXPECT_EQ(run.outcomes.size(), c.kind == K::Recorded ? 2u : 1u) << c.name;
    }
}

TEST(DigestRun, SignInsTheServiceDoesNotKnowAreSkipped) {
    const std::vector<std::string> steps = {kLeasePath, kValidatePath, kPostPath, "transport"};
    // A 401 at any of the three steps, or a NotSignedIn transport error on the lease, skips the
    // sign-in: it gets no outcome, signed_out counts it, and the run moves on to tb.
    for (const std::string& step : steps) {
        DigestMachine m;
        // A lease for ta is queued only when the 401 comes at validation or the post; the lease
        // and transport cases fail before any lease is served.
        if (step != kLeasePath && step != "transport") m.lease("ta");
        if (step == "transport") {
            m.queue(kLeasePath, "ta",
                    unexpected(CommandError{CommandErrorKind::NotSignedIn, "This device is not signed in."}));
        } else {
            m.queue(step, "ta", 401, test_json(R"({"message": "Token revoked."})"));
        }
        // tb's one lease gives Recorded, and its next request finds nothing due.
        m.lease("tb");
        DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme"), digest_sign_in("tb", "beta")});
        using K = DigestOutcomeKind;
        ASSERT_EQ(kinds(run), (std::vector<K>{K::Recorded, K::NothingDue})) << step;
        EXPECT_EQ(run.outcomes[0].label, "beta") << step;
        EXPECT_EQ(run.signed_out, 1u) << step;
        // No event for the skipped sign-in.
        EXPECT_EQ(m.digest_events().size(), 2u) << step;
    }
}

// Unlike the Failed and Rejected outcomes, these errors abort the whole run and become its error.
// A lease answer of 500 ends the run, while a post answer of 500 is only a rejection.
TEST(DigestRun, ServiceAndTransportErrorsEndTheRun) {
    struct Case {
        const char* name;
        const char* path;
        ApiResult answer;
        CommandError expected;
    };
    // Transport errors at every step come back exactly as the transport gave them.
    const CommandError unreachable{CommandErrorKind::ClientError, "Could not reach q.example: connection refused"};
    const Case cases[] = {
        {"a lease answer of 500", kLeasePath, ApiResponse{500, test_json(R"({"message": "Boom."})")},
         {CommandErrorKind::ClientError, "Quorvanel answered HTTP 500 to the digest lease."}},
        {"a lease without input", kLeasePath, ApiResponse{200, test_json(R"({"format_version": 1})")},
         {CommandErrorKind::ClientError, "Quorvanel's digest lease had no input."}},
        {"a lease whose input is no object", kLeasePath, ApiResponse{200, test_json(R"({"digest": "x"})")},
         {CommandErrorKind::ClientError, "Quorvanel's digest lease had no input."}},
        {"a lease answer that is no object", kLeasePath, ApiResponse{200, test_json(R"([])")},
         {CommandErrorKind::ClientError, "Quorvanel's digest lease had no input."}},
        {"the lease unreachable", kLeasePath, unexpected(unreachable), unreachable},
        {"validation unreachable", kValidatePath, unexpected(unreachable), unreachable},
        {"the post timed out", kPostPath,
         unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach q.example: timed out"}),
         {CommandErrorKind::TimedOut, "Could not reach q.example: timed out"}},
        {"an answer that is no JSON", kPostPath,
         unexpected(CommandError{CommandErrorKind::Error, "Quorvanel answered HTTP 201 with invalid JSON: x"}),
         {CommandErrorKind::Error, "Quorvanel answered HTTP 201 with invalid JSON: x"}},
    };
    for (const Case& c : cases) {
        DigestMachine m;
        // The first sign-in is served before the second one fails.
        m.lease("ta");
        // tb needs a served lease only when it is to fail at validation or the post.
        if (std::string_view(c.path) != kLeasePath) m.lease("tb");
        // The failure is queued for tb, so ta's whole turn finishes first.
        m.queue(c.path, "tb", c.answer);
        auto run = run_digest(m.context(), {digest_sign_in("ta", "acme"), digest_sign_in("tb", "beta")}, std::nullopt,
                              std::nullopt);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error(), c.expected) << c.name;
        // What was done stays logged.
        EXPECT_EQ(m.digest_events().size(), 2u) << c.name;
        // ta's recorded event comes first; the second event is its nothing_due.
        EXPECT_EQ(m.digest_events().at(0), "safe-v1 digest status=recorded version=1 topics=1 unsure=0") << c.name;
        EXPECT_EQ(m.requests_to(kPostPath, "ta").size(), 1u) << c.name;
    }
}

TEST(DigestRun, ModelFailuresAreOutcomesAndTheRunGoesOn) {
    DigestMachine m;
    m.lease("ta");
    m.lease("tb");
    // Every model run times out. Each failure ends only that sign-in's turn: two sign-ins give two
    // outcomes, and tb is still tried.
    m.fake().set_run_handler(
        [](const testing::RecordedRun&) -> testing::RunResult { return unexpected(ProcessError::timed_out()); });
    DigestRunResult run = run_ok(m, {digest_sign_in("ta", "acme"), digest_sign_in("tb", "beta")});
    ASSERT_EQ(run.outcomes.size(), 2u);
    for (const DigestOutcome& outcome : run.outcomes) {
        EXPECT_EQ(outcome.kind, DigestOutcomeKind::Failed);
        EXPECT_EQ(outcome.project, "Shop");
        EXPECT_EQ(outcome.code, "timeout");
        EXPECT_EQ(outcome.message, "claude -p took longer than 600 s.");
    }
    EXPECT_TRUE(m.requests_to(kPostPath).empty());
    // A model failure logs its code as error=timeout, whereas the input_contract failure below
    // logs none.
    EXPECT_EQ(m.digest_events(), (std::vector<std::string>(2, "safe-v1 digest status=failed error=timeout")));
}

TEST(DigestRun, OneEventPerOutcome) {
    DigestMachine m;
    // ta's lease is recorded and its next request finds nothing due, giving the first two events.
    m.lease("ta");                                                       // recorded, then nothing due
    m.lease("tb");                                                       // rejected by validation
    m.queue(kValidatePath, "tb", 409, test_json("{}"));
    // format_version 2 makes tc's lease unreadable: Failed with code input_contract.
    m.queue(kLeasePath, "tc", 200, test_json(R"({"format_version": 2, "digest": {}})"));  // failed
    run_ok(m, {digest_sign_in("ta", "acme"), digest_sign_in("tb", "beta"), digest_sign_in("tc", "gamma")});
    // "input_contract" is no word the log knows.
    EXPECT_EQ(m.digest_events(), (std::vector<std::string>{
                                     "safe-v1 digest status=recorded version=1 topics=1 unsure=0",
                                     "safe-v1 digest status=nothing_due",
                                     "safe-v1 digest status=rejected",
                                     "safe-v1 digest status=failed",
                                 }));
    // The workspace and project are identifying texts: the log keeps their
    // digests only.
    const std::vector<std::string> named = m.digest_events(true);
    ASSERT_EQ(named.size(), 4u);
    // The workspace slug is logged as the first 16 hex characters of its SHA-256; the slug itself
    // must never appear.
    EXPECT_NE(named[0].find(" workspace=" + sha256_hex("acme").substr(0, 16)), std::string::npos)
        << named[0];
    EXPECT_NE(named[0].find(" project="), std::string::npos) << named[0];
    EXPECT_EQ(named[0].find("acme"), std::string::npos) << named[0];
}

TEST(DigestRun, MarksTheCheckInClientJsonBeforeAnyRequest) {
    DigestMachine m;
    // client.json already holds members the digest run does not own, which must survive its
    // rewrite.
    ASSERT_TRUE(write_file_atomic(m.fake().state_path("client.json"),
                                  R"({"codex_paused": true, "codex_paused_until": 5.5, "codex_paused_reason": "quota", "n": [1]})")
                    .has_value());
    // A lease answer of 500 makes the run fail, to show the mark is written even so.
    m.queue(kLeasePath, "ta", 500, test_json("{}"));
    const double before = epoch_seconds_now();
    auto run = run_digest(m.context(), {digest_sign_in("ta")}, std::nullopt, std::nullopt);
    const double after = epoch_seconds_now();
    EXPECT_FALSE(run);  // the service failed; the check still counts

    auto state = read_json_file(m.fake().state_path("client.json"));
    ASSERT_TRUE(state && state->is_object());
    const JsonObject& object = state->as_object();
    // Every member kept as it was, in its place; the mark comes last.
    JsonObject kept = object;
    json_object_remove(kept, "digest_checked_epoch");
    EXPECT_EQ(json_dumps_compact(JsonValue(kept)),
              R"({"codex_paused": true, "codex_paused_until": 5.5, "codex_paused_reason": "quota", "n": [1]})");
    ASSERT_EQ(object.size(), 5u);
    // The new key is appended after the existing four; its value is float epoch seconds within the
    // bounds taken around the run.
    EXPECT_EQ(object.entry_at(4).key, "digest_checked_epoch");
    const JsonValue& checked = object.entry_at(4).value;
    ASSERT_TRUE(checked.is_float());
    EXPECT_GE(checked.as_float(), before);
    EXPECT_LE(checked.as_float(), after);
    // The pause is still read as before.
    EXPECT_TRUE(codex_pause_state_at(m.context(), 1.0).has_value());

    // A second run keeps its own earlier mark's place.
    run_ok(m, {digest_sign_in("ta")});
    auto again = read_json_file(m.fake().state_path("client.json"));
    ASSERT_TRUE(again && again->is_object());
    EXPECT_EQ(again->as_object().entry_at(4).key, "digest_checked_epoch");
    EXPECT_EQ(again->as_object().size(), 5u);
}

TEST(DigestRun, DamagedClientJsonIsStartedAfresh) {
    DigestMachine m;
    // Truncated JSON in client.json does not fail the run; the file is replaced by an object
    // holding only the mark.
    ASSERT_TRUE(write_file_atomic(m.fake().state_path("client.json"), "{\"codex_paused\": tr").has_value());
    run_ok(m, {digest_sign_in("ta")});
    auto state = read_json_file(m.fake().state_path("client.json"));
    ASSERT_TRUE(state && state->is_object());
    ASSERT_EQ(state->as_object().size(), 1u);
    EXPECT_EQ(state->as_object().entry_at(0).key, "digest_checked_epoch");
}

TEST(DigestRun, ASecondRunWhileOneHoldsTheLockDoesNothing) {
    DigestMachine m;
    m.lease("ta");
    // The outer result is the lock call's success; the inner optional holds the lock only if Try
    // got it.
    auto held = state_lock(m.context(), "digest", LockMode::Try);
    ASSERT_TRUE(held && held->has_value());

    // The run sees the lock held and returns lock_busy at once. It has no outcomes, sends no
    // requests and does not create client.json, so the lock is taken before the mark is written.
    DigestRunResult run = run_ok(m, {digest_sign_in("ta")});
    EXPECT_TRUE(run.lock_busy);
    EXPECT_TRUE(run.outcomes.empty());
    EXPECT_TRUE(m.fake().requests().empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m.fake().state_path("client.json"))));

    // Once the lock is free the run goes ahead.
    held->reset();
    DigestRunResult later = run_ok(m, {digest_sign_in("ta")});
    EXPECT_FALSE(later.lock_busy);
    // Recorded, then NothingDue.
    EXPECT_EQ(later.outcomes.size(), 2u);
}

}  // namespace
}  // namespace quorvanel
