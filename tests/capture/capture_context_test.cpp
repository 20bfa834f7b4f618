#include "capture/capture_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "capture/content_rules.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::StandinAnswer;

constexpr const char* kToken = "context-token";

JsonValue parse(std::string_view text) { return testing::test_json(text); }

// A decision content with exactly seven fields. The revision rules reject a content with six or
// with eight fields, so tests change this object's values but not its set of keys.
JsonObject valid_content(std::string question = "Which store?") {
    JsonObject content = parse(R"({"question": "", "choice": "Postgres",
        "criteria": [{"name": "cost", "weight": "low"}], "rejected_options": [],
        "assumptions": null, "revisit_if": "", "outcome": null})")
                             .as_object();
    json_object_insert(content, "question", JsonValue(std::move(question)));
    return content;
}

// One revision snapshot: a decision number, its version and the content object.
JsonValue snapshot(std::int64_t number, std::int64_t version, JsonObject content) {
    return JsonValue(json_object_from_entries(
        {{"number", JsonValue(number)}, {"version", JsonValue(version)}, {"content", JsonValue(std::move(content))}}));
}

// A complete valid answer of the context request.
JsonObject valid_recorded() {
    // The decision question has a double space, which parsing collapses to one ("Which store?").
    // omitted_numbers repeats 3, which parsing dedupes to [3, 5]. Progress carries an "extra"
    // field that comes through unchanged.
    JsonObject body = parse(R"({
        "progress": {"summary": "Set up the store.", "next_steps": "", "open_questions": "", "first_turn": 1,
                     "last_turn": 4, "extra": "kept"},
        "decisions": [{"number": 2, "question": "Which  store?", "choice": "Postgres"}],
        "revision_contract": 1,
        "revision_snapshots": [],
        "revision_coverage": {"limit": 25, "omitted_numbers": [3, 3, 5], "scope_limited": false},
        "candidate_contract": 1,
        "delivery_target": {"contract": 1, "project_id": "p-1", "device_id": "d-1", "task_id": null}
    })")
                          .as_object();
    // The single snapshot is number 2, which is not one of the omitted numbers 3 and 5. A snapshot
    // whose number is also omitted makes the answer invalid.
    JsonArray snapshots;
    snapshots.push_back(snapshot(2, 4, valid_content()));
    json_object_insert(body, "revision_snapshots", JsonValue(std::move(snapshots)));
    return body;
}

// Assumes the key is present and holds an object; the result is dereferenced without a check.
JsonObject& object_member(JsonObject& body, std::string_view key) {
    return json_object_get_mut(body, key)->as_object();
}

// A content whose compact JSON text is exactly `bytes` bytes long, made
// with two-byte letters where it can be so that bytes, not characters, count.
JsonObject content_of_size(std::uint64_t bytes) {
    // The smallest size a content can have is that of valid_content with the one-letter question
    // "q"; asking for less records a failure and returns a default content.
    const std::uint64_t base = json_compact_size(JsonValue(valid_content("q")));
    if (bytes < base) {
        ADD_FAILURE() << "a content takes at least " << base << " bytes";
        return valid_content();
    }
    std::uint64_t missing = bytes - base;
    std::string question = "q";
    // Each two-byte letter adds two bytes of compact JSON, and a lone 'x' covers an odd remainder.
    // For example, base + 5 bytes gives two two-byte letters and one 'x'.
    for (; missing >= 2; missing -= 2) question += "\xC3\xA9";
    if (missing == 1) question += "x";
    JsonObject content = valid_content(question);
    // Confirms the sum: if the encoder escaped the two-byte letters, the size would differ and
    // this check would fail.
    EXPECT_EQ(json_compact_size(JsonValue(content)), bytes);
    return content;
}

// ---- Against the stand-in service, over the real transport ---------------------------------------

class SavedContextWithStandin : public ::testing::Test {
protected:
    void SetUp() override {
        found_ = testing::Standin::from_environment();
        if (!found_) GTEST_SKIP() << "the stand-in service is not running (QV_STANDIN_URL unset)";
        ASSERT_TRUE(found_->reset());
        ASSERT_TRUE(testing::standin_control(standin(), "account",
                                             JsonValue(json_object_from_entries({{"token", JsonValue(kToken)}})))
                        .has_value());
        fake_->send_request = api_send_request;
        fake_->send_request_with_options = api_request;
        transcript_.agent = "claude_code";
        transcript_.session_id = "session-1";
        // The target's task and the repository both end up as query parameters of the context
        // request.
        target_.target = json_object_from_entries({{"task", JsonValue("abc-12")}});
        target_.repository = "github.com/acme/web";
    }

    const testing::Standin& standin() const { return *found_; }

    // Makes the stand-in answer the context request with this body.
    void answer_recorded(const JsonValue& body) {
        // Scripts the body under the account's token and this session id, so only requests for
        // this session get it.
        const JsonValue control(json_object_from_entries({{"token", JsonValue(kToken)},
                                                          {"session", JsonValue(transcript_.session_id)},
                                                          {"recorded", body}}));
        ASSERT_TRUE(testing::standin_control(standin(), "session", control).has_value());
    }

    // The branch defaults to "main"; passing nullopt leaves the branch out of the request.
    Expected<SavedCaptureContext, std::string> fetch(std::optional<std::string> branch = "main") {
        return fetch_saved_capture_context(*fake_, standin().url(), std::string(kToken), transcript_, target_,
                                           branch);
    }

    std::optional<testing::Standin> found_;
    FakeContext fake_;
    Transcript transcript_;
    CaptureTarget target_;
};

TEST_F(SavedContextWithStandin, ValidAnswerIsParsedWhole) {
    answer_recorded(JsonValue(valid_recorded()));
    auto saved = fetch();
    ASSERT_TRUE(saved.has_value()) << saved.error();

    ASSERT_EQ(saved->decisions.size(), 1u);
    // The double space in the recorded question is collapsed to one.
    EXPECT_EQ(saved->decisions[0], (RecordedDecision{2, "Which store?", "Postgres"}));
    ASSERT_EQ(saved->revisions.snapshots.size(), 1u);
    EXPECT_EQ(saved->revisions.snapshots[0].number, 2);
    EXPECT_EQ(saved->revisions.snapshots[0].version, 4);
    EXPECT_EQ(json_dumps_compact(JsonValue(saved->revisions.snapshots[0].content)),
              json_dumps_compact(JsonValue(valid_content())));
    // The repeated 3 appears once in the parsed list.
    EXPECT_EQ(saved->revisions.omitted_numbers, (std::vector<std::int64_t>{3, 5}));
    // Not bounded, because scope_limited is false and has_more is absent.
    EXPECT_FALSE(saved->revisions.bounded);
    EXPECT_EQ(json_dumps_compact(JsonValue(saved->delivery_target)),
              R"({"contract": 1, "project_id": "p-1", "device_id": "d-1", "task_id": null})");
    ASSERT_TRUE(saved->progress.has_value());
    // Progress is kept as the whole object, extra field included.
    EXPECT_EQ(json_dumps_compact(JsonValue(*saved->progress)),
              R"({"summary": "Set up the store.", "next_steps": "", "open_questions": "", "first_turn": 1, )"
              R"("last_turn": 4, "extra": "kept"})");

    const auto requests = standin().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The query lists agent, repository, branch, then the target's task. The slashes in the
    // repository are percent-encoded.
    EXPECT_EQ(requests[0].path,
              "/api/v1/sessions/session-1/recorded?agent=claude_code&repository=github.com%2Facme%2Fweb"
              "&branch=main&task=abc-12");
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer context-token"));
}

TEST_F(SavedContextWithStandin, UnscriptedAnswerIsAnEmptyValidContext) {
    transcript_.agent = "codex";
    transcript_.session_id = "a b/c";
    target_ = CaptureTarget{json_object_from_entries({{"project", JsonValue("Web app")}}), "", std::nullopt};
    auto saved = fetch(std::nullopt);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(saved->decisions.empty());
    EXPECT_TRUE(saved->revisions.snapshots.empty());
    EXPECT_FALSE(saved->progress.has_value());
    const auto requests = standin().requests();
    ASSERT_EQ(requests.size(), 1u);
    // In the path, the session id's space and slash are percent-encoded; in the query, the space
    // in "Web app" becomes '+'. Neither repository nor branch appears.
    EXPECT_EQ(requests[0].path, "/api/v1/sessions/a%20b%2Fc/recorded?agent=codex&project=Web+app");
}

// Every code word, each from the first failing check: the answer starts
// broken in every place, and each step mends the check that failed before.
TEST_F(SavedContextWithStandin, CodeWordsInTheOrderOfTheChecks) {
    // This valid answer is used both as the start of the broken copy and as the source of the
    // delivery target restored at the last step.
    JsonObject body = valid_recorded();
    // Progress is removed entirely, which gives the first code. It is kept here so a later step
    // can put it back.
    JsonValue progress = *json_object_remove(body, "progress");
    JsonObject broken = body;
    // Every later check is broken at once: revision contract 2, a float limit, a boolean candidate
    // contract and no delivery target. Each error seen therefore shows which check runs first.
    json_object_insert(broken, "revision_contract", JsonValue(2));
    json_object_insert(object_member(broken, "revision_coverage"), "limit", JsonValue(25.0));
    json_object_insert(broken, "candidate_contract", JsonValue(true));
    json_object_remove(broken, "delivery_target");

    struct Step {
        const char* code;
        std::function<void(JsonObject&)> mend;
    };
    const Step steps[] = {
        {"server_update_required", [&](JsonObject& b) { json_object_insert(b, "progress", JsonValue("none")); }},
        {"invalid_saved_progress", [&](JsonObject& b) { json_object_insert(b, "progress", progress); }},
        {"revision_server_update_required", [](JsonObject& b) { json_object_insert(b, "revision_contract", JsonValue(1)); }},
        {"invalid_revision_context",
         [](JsonObject& b) { json_object_insert(object_member(b, "revision_coverage"), "limit", JsonValue(25)); }},
        {"candidate_server_update_required", [](JsonObject& b) { json_object_insert(b, "candidate_contract", JsonValue(1)); }},
        {"delivery_server_update_required",
         [&](JsonObject& b) { json_object_insert(b, "delivery_target", *json_object_get(body, "delivery_target")); }},
    };
    // Each round sends the still-broken body, expects the code of the first failing check, then
    // mends only that field.
    for (const Step& step : steps) {
        answer_recorded(JsonValue(broken));
        auto saved = fetch();
        ASSERT_FALSE(saved.has_value()) << step.code;
        EXPECT_EQ(saved.error(), step.code);
        step.mend(broken);
    }
    // With all six fields mended, the answer is accepted.
    answer_recorded(JsonValue(broken));
    EXPECT_TRUE(fetch().has_value());
}

TEST_F(SavedContextWithStandin, StatusesAndTransportFailures) {
    const std::string path = "/api/v1/sessions/session-1/recorded";
    struct Case {
        int status;
        const char* code;
    };
    // 401 and 403 both mean not signed in. Every other status shown, including the 2xx status 201,
    // gives saved_progress_unavailable, even with a valid body.
    const Case cases[] = {
        {401, "not_signed_in"}, {403, "not_signed_in"}, {500, "saved_progress_unavailable"},
        {201, "saved_progress_unavailable"}, {404, "saved_progress_unavailable"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(standin().script(path, {StandinAnswer::json(c.status, JsonValue(valid_recorded()))}));
        auto saved = fetch();
        ASSERT_FALSE(saved.has_value()) << c.status;
        EXPECT_EQ(saved.error(), c.code) << c.status;
    }
    // A 200 body that is valid JSON but not an object fails the first check, like a missing
    // progress.
    ASSERT_TRUE(standin().script(path, {StandinAnswer::json(200, parse("[1]"))}));
    EXPECT_EQ(fetch().error(), "server_update_required");
    // A body that cannot be parsed also fails; only the failure is checked, not its code.
    ASSERT_TRUE(standin().script(path, {StandinAnswer::text(200, "not json", "application/json")}));
    EXPECT_FALSE(fetch().has_value());

    // An unknown token is refused by the service itself.
    auto refused = fetch_saved_capture_context(*fake_, standin().url(), std::string("unknown-token"), transcript_,
                                               target_, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "not_signed_in");
}

TEST(FetchSavedCaptureContext, NoTimeLeftOrNoAnswerIsUnavailable) {
    FakeContext fake;
    Transcript transcript;
    transcript.agent = "claude_code";
    transcript.session_id = "s";
    const CaptureTarget target;

    // A deadline already in the past makes the fetch fail before sending anything.
    set_thread_deadline(SteadyClock::now() - std::chrono::seconds(1));
    auto late = fetch_saved_capture_context(*fake, "https://example.test", std::string("t"), transcript, target,
                                            std::nullopt);
    // The thread deadline is cleared right away so it cannot affect the next fetch or other tests
    // on this thread.
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "saved_progress_unavailable");
    EXPECT_TRUE(fake.requests().empty()) << "nothing is sent without time left";

    // No response is queued, so the one request sent gets no answer, and that is reported as
    // saved_progress_unavailable.
    auto unreachable = fetch_saved_capture_context(*fake, "https://example.test", std::string("t"), transcript,
                                                   target, std::nullopt);
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(unreachable.error(), "saved_progress_unavailable");
    ASSERT_EQ(fake.requests().size(), 1u);
    // The context request allows 15 seconds, is a GET without a body, and has only the agent in
    // its query when the target is empty.
    EXPECT_EQ(fake.requests()[0].options.timeout, 15.0);
    EXPECT_EQ(fake.requests()[0].path, "/api/v1/sessions/s/recorded?agent=claude_code");
    EXPECT_FALSE(fake.requests()[0].body.has_value());
}

// ---- The checks of one answer -------------------------------------------------------------------

Expected<SavedCaptureContext, std::string> fetch_answer(const JsonValue& body) {
    // Runs one answer through the full fetch with a FakeContext, with no target and no branch, so
    // only the body's checks decide the result.
    FakeContext fake;
    fake.add_response(200, body);
    Transcript transcript;
    transcript.agent = "claude_code";
    transcript.session_id = "s";
    return fetch_saved_capture_context(*fake, "https://example.test", std::string("t"), transcript, CaptureTarget{},
                                       std::nullopt);
}

TEST(FetchSavedCaptureContext, ProgressAndDeliveryTargetRules) {
    using Mutation = std::function<void(JsonObject&)>;
    // Wraps a change so it is applied to the progress object inside the answer; the next helper
    // does the same for delivery_target.
    auto progress = [](std::function<void(JsonObject&)> change) -> Mutation {
        return [change](JsonObject& body) { change(object_member(body, "progress")); };
    };
    auto target = [](std::function<void(JsonObject&)> change) -> Mutation {
        return [change](JsonObject& body) { change(object_member(body, "delivery_target")); };
    };
    struct Case {
        const char* name;
        Mutation mutate;
        const char* code;  // nullptr: accepted
    };
    // Progress may be null, but when it is an object each field must be present and not null. The
    // summary must not be blank and may run to 4,000 characters. first_turn must be a positive
    // integer no greater than last_turn (4). task_id is null or a non-empty string. project_id may
    // run to 120 bytes. 61 two-byte letters make 122 bytes, so that device_id is rejected.
    const Case cases[] = {
        {"progress null", [](JsonObject& b) { json_object_insert(b, "progress", JsonValue()); }, nullptr},
        {"progress a list", [](JsonObject& b) { json_object_insert(b, "progress", JsonValue(JsonArray{})); },
         "invalid_saved_progress"},
        {"no next_steps", progress([](JsonObject& p) { json_object_remove(p, "next_steps"); }), "invalid_saved_progress"},
        {"next_steps null", progress([](JsonObject& p) { json_object_insert(p, "next_steps", JsonValue()); }),
         "invalid_saved_progress"},
        {"blank summary", progress([](JsonObject& p) { json_object_insert(p, "summary", JsonValue(" \n")); }),
         "invalid_saved_progress"},
        {"summary of 4000", progress([](JsonObject& p) { json_object_insert(p, "summary", JsonValue(std::string(4000, 's'))); }),
         nullptr},
        {"summary of 4001", progress([](JsonObject& p) { json_object_insert(p, "summary", JsonValue(std::string(4001, 's'))); }),
         "invalid_saved_progress"},
        {"last before first", progress([](JsonObject& p) { json_object_insert(p, "first_turn", JsonValue(5)); }),
         "invalid_saved_progress"},
        {"first 0", progress([](JsonObject& p) { json_object_insert(p, "first_turn", JsonValue(0)); }), "invalid_saved_progress"},
        {"first missing", progress([](JsonObject& p) { json_object_remove(p, "first_turn"); }), "invalid_saved_progress"},
        {"first 1.0", progress([](JsonObject& p) { json_object_insert(p, "first_turn", JsonValue(1.0)); }),
         "invalid_saved_progress"},
        {"first true", progress([](JsonObject& p) { json_object_insert(p, "first_turn", JsonValue(true)); }), nullptr},
        {"first and last true",
         progress([](JsonObject& p) {
             json_object_insert(p, "first_turn", JsonValue(true));
             json_object_insert(p, "last_turn", JsonValue(true));
         }),
         nullptr},
        {"task_id missing", target([](JsonObject& t) { json_object_remove(t, "task_id"); }), "delivery_server_update_required"},
        {"task_id text", target([](JsonObject& t) { json_object_insert(t, "task_id", JsonValue("t-1")); }), nullptr},
        {"task_id empty", target([](JsonObject& t) { json_object_insert(t, "task_id", JsonValue("")); }),
         "delivery_server_update_required"},
        {"task_id number", target([](JsonObject& t) { json_object_insert(t, "task_id", JsonValue(7)); }),
         "delivery_server_update_required"},
        {"project_id of 120 bytes",
         target([](JsonObject& t) { json_object_insert(t, "project_id", JsonValue(std::string(120, 'p'))); }), nullptr},
        {"project_id of 121 bytes",
         target([](JsonObject& t) { json_object_insert(t, "project_id", JsonValue(std::string(121, 'p'))); }),
         "delivery_server_update_required"},
        {"device_id of 61 two-byte letters",
         target([](JsonObject& t) {
             std::string id;
             for (int i = 0; i < 61; ++i) id += "\xC3\xA9";
             json_object_insert(t, "device_id", JsonValue(id));
         }),
         "delivery_server_update_required"},
        {"device_id empty", target([](JsonObject& t) { json_object_insert(t, "device_id", JsonValue("")); }),
         "delivery_server_update_required"},
        {"device_id missing", target([](JsonObject& t) { json_object_remove(t, "device_id"); }),
         "delivery_server_update_required"},
        {"contract 1.0", target([](JsonObject& t) { json_object_insert(t, "contract", JsonValue(1.0)); }),
         "delivery_server_update_required"},
        {"target a list", [](JsonObject& b) { json_object_insert(b, "delivery_target", JsonValue(JsonArray{})); },
         "delivery_server_update_required"},
        {"candidate 2", [](JsonObject& b) { json_object_insert(b, "candidate_contract", JsonValue(2)); },
         "candidate_server_update_required"},
        {"candidate missing", [](JsonObject& b) { json_object_remove(b, "candidate_contract"); },
         "candidate_server_update_required"},
    };
    // Each case starts from a fresh valid answer, so exactly one change is under test.
    for (const Case& c : cases) {
        JsonObject body = valid_recorded();
        c.mutate(body);
        auto saved = fetch_answer(JsonValue(body));
        if (c.code) {
            ASSERT_FALSE(saved.has_value()) << c.name;
            EXPECT_EQ(saved.error(), c.code) << c.name;
        } else {
            // On failure the message names the case and the unexpected error code.
            EXPECT_TRUE(saved.has_value()) << c.name << ": " << (saved ? "" : saved.error());
        }
    }

    // A null progress is accepted and leaves progress empty rather than present.
    JsonObject without_progress = valid_recorded();
    json_object_insert(without_progress, "progress", JsonValue());
    auto saved = fetch_answer(JsonValue(without_progress));
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->progress.has_value());
}

// ---- Revision contract --------------------------------------------------------------------------

Expected<RevisionContract, std::string> parse_with(const std::function<void(JsonObject&)>& mutate) {
    // Checks the revision part alone, without a fetch, starting from the full valid answer.
    JsonObject body = valid_recorded();
    mutate(body);
    return parse_revision_contract(JsonValue(body));
}

// Assumes revision_coverage is present; coverage_missing removes it only through its own mutation.
JsonObject& coverage_of(JsonObject& body) { return object_member(body, "revision_coverage"); }

void set_snapshots(JsonObject& body, JsonArray snapshots) {
    json_object_insert(body, "revision_snapshots", JsonValue(std::move(snapshots)));
}

// Expected rules: contract exactly 1, at most 25 snapshots, limit the integer 25, and omitted
// numbers positive integers. has_more and scope_limited, when present, must be booleans. Snapshot
// numbers are positive, unique and not omitted; versions are integers; content has exactly seven
// fields, non-empty criteria and a non-null question.
TEST(ParseRevisionContract, AnswerRules) {
    using Mutation = std::function<void(JsonObject&)>;
    // Numbers start at 101 so no snapshot collides with the omitted numbers 3 and 5.
    auto many = [](int count) -> Mutation {
        return [count](JsonObject& b) {
            JsonArray snapshots;
            for (int i = 1; i <= count; ++i) snapshots.push_back(snapshot(100 + i, 1, valid_content()));
            set_snapshots(b, std::move(snapshots));
        };
    };
    auto first_snapshot = [](std::function<void(JsonObject&)> change) -> Mutation {
        return [change](JsonObject& b) {
            // Assumes at least one snapshot is present, which valid_recorded provides.
            change(json_object_get_mut(b, "revision_snapshots")->as_array()[0].as_object());
        };
    };
    auto content = [](std::function<void(JsonObject&)> change) -> Mutation {
        return [change](JsonObject& b) {
            JsonObject& snap = json_object_get_mut(b, "revision_snapshots")->as_array()[0].as_object();
            change(json_object_get_mut(snap, "content")->as_object());
        };
    };
    struct Case {
        const char* name;
        Mutation mutate;
        const char* code;
    };
    // Most revision defects share this one code; only contract problems give
    // revision_server_update_required.
    const char* invalid = "invalid_revision_context";
    const Case cases[] = {
        {"valid", [](JsonObject&) {}, nullptr},
        {"contract 2", [](JsonObject& b) { json_object_insert(b, "revision_contract", JsonValue(2)); },
         "revision_server_update_required"},
        {"contract true", [](JsonObject& b) { json_object_insert(b, "revision_contract", JsonValue(true)); },
         "revision_server_update_required"},
        {"contract missing", [](JsonObject& b) { json_object_remove(b, "revision_contract"); },
         "revision_server_update_required"},
        {"25 snapshots", many(25), nullptr},
        {"26 snapshots", many(26), invalid},
        {"snapshots an object", [](JsonObject& b) { json_object_insert(b, "revision_snapshots", JsonValue(JsonObject())); },
         invalid},
        {"coverage missing", [](JsonObject& b) { json_object_remove(b, "revision_coverage"); }, invalid},
        {"limit 25.0", [](JsonObject& b) { json_object_insert(coverage_of(b), "limit", JsonValue(25.0)); }, invalid},
        {"limit 24", [](JsonObject& b) { json_object_insert(coverage_of(b), "limit", JsonValue(24)); }, invalid},
        {"omitted missing", [](JsonObject& b) { json_object_remove(coverage_of(b), "omitted_numbers"); }, invalid},
        {"omitted [0]", [](JsonObject& b) { json_object_insert(coverage_of(b), "omitted_numbers", parse("[0]")); }, invalid},
        {"omitted [\"3\"]", [](JsonObject& b) { json_object_insert(coverage_of(b), "omitted_numbers", parse(R"(["3"])")); },
         invalid},
        {"has_more 1", [](JsonObject& b) { json_object_insert(coverage_of(b), "has_more", JsonValue(1)); }, invalid},
        {"scope_limited null", [](JsonObject& b) { json_object_insert(coverage_of(b), "scope_limited", JsonValue()); },
         invalid},
        {"snapshot number also omitted", first_snapshot([](JsonObject& s) { json_object_insert(s, "number", JsonValue(5)); }),
         invalid},
        {"two snapshots of one number",
         [](JsonObject& b) {
             set_snapshots(b, JsonArray{snapshot(7, 1, valid_content()), snapshot(7, 2, valid_content())});
         },
         invalid},
        {"number 0", first_snapshot([](JsonObject& s) { json_object_insert(s, "number", JsonValue(0)); }), invalid},
        {"version \"1\"", first_snapshot([](JsonObject& s) { json_object_insert(s, "version", JsonValue("1")); }), invalid},
        {"content missing", first_snapshot([](JsonObject& s) { json_object_remove(s, "content"); }), invalid},
        {"snapshot a list", [](JsonObject& b) { set_snapshots(b, JsonArray{parse("[1, 1]")}); }, invalid},
        {"six fields", content([](JsonObject& c) { json_object_remove(c, "outcome"); }), invalid},
        {"eighth field", content([](JsonObject& c) { json_object_insert(c, "title", JsonValue("t")); }), invalid},
        {"eighth field instead of one",
         content([](JsonObject& c) {
             json_object_remove(c, "outcome");
             json_object_insert(c, "title", JsonValue("t"));
         }),
         invalid},
        {"criteria empty", content([](JsonObject& c) { json_object_insert(c, "criteria", JsonValue(JsonArray{})); }), invalid},
        {"question null", content([](JsonObject& c) { json_object_insert(c, "question", JsonValue()); }), invalid},
        {"lenient option without reason",
         content([](JsonObject& c) { json_object_insert(c, "rejected_options", parse(R"([{"option": "sqlite"}])")); }),
         nullptr},
    };
    for (const Case& c : cases) {
        auto contract = parse_with(c.mutate);
        if (c.code) {
            ASSERT_FALSE(contract.has_value()) << c.name;
            EXPECT_EQ(contract.error(), c.code) << c.name;
        } else {
            EXPECT_TRUE(contract.has_value()) << c.name << ": " << (contract ? "" : contract.error());
        }
    }
    // An answer that is not an object fails the contract check first.
    EXPECT_EQ(parse_revision_contract(parse("[]")).error(), "revision_server_update_required");
}

TEST(ParseRevisionContract, OmittedNumbersAndBoundedFlags) {
    auto contract = parse_with([](JsonObject& b) {
        // Duplicates are dropped and first appearances kept in order: [9, 3, 9, 4, 3] becomes [9,
        // 3, 4].
        json_object_insert(coverage_of(b), "omitted_numbers", parse("[9, 3, 9, 4, 3]"));
    });
    ASSERT_TRUE(contract.has_value());
    EXPECT_EQ(contract->omitted_numbers, (std::vector<std::int64_t>{9, 3, 4}));

    struct Case {
        const char* scope_limited;  // nullptr: absent
        const char* has_more;
        bool bounded;
    };
    // bounded is true when either flag is true; an absent flag counts as false.
    const Case cases[] = {
        {nullptr, nullptr, false}, {nullptr, "true", true}, {"true", nullptr, true},
        {"false", "false", false}, {"true", "false", true},
    };
    for (const Case& c : cases) {
        auto flagged = parse_with([&](JsonObject& b) {
            JsonObject& coverage = coverage_of(b);
            // scope_limited is removed first so each case controls it fully, including leaving it
            // out.
            json_object_remove(coverage, "scope_limited");
            if (c.scope_limited) json_object_insert(coverage, "scope_limited", parse(c.scope_limited));
            if (c.has_more) json_object_insert(coverage, "has_more", parse(c.has_more));
        });
        ASSERT_TRUE(flagged.has_value());
        EXPECT_EQ(flagged->bounded, c.bounded) << (c.scope_limited ? c.scope_limited : "-") << " "
                                               << (c.has_more ? c.has_more : "-");
    }
}

TEST(ParseRevisionContract, SnapshotByteLimits) {
    // Snapshot numbers start at 10, away from the omitted numbers 3 and 5, and each content gets
    // the exact byte size asked for.
    auto with_sizes = [](std::vector<std::uint64_t> sizes) {
        return parse_with([&](JsonObject& b) {
            JsonArray snapshots;
            std::int64_t number = 10;
            for (std::uint64_t size : sizes) snapshots.push_back(snapshot(number++, 1, content_of_size(size)));
            set_snapshots(b, std::move(snapshots));
        });
    };
    // 16,000 bytes is the largest size one snapshot content may have.
    EXPECT_TRUE(with_sizes({16000}).has_value());
    auto over = with_sizes({16001});
    ASSERT_FALSE(over.has_value());
    // Built from two-byte letters, 16,001 bytes is fewer characters than that but is still
    // rejected, so the limit is in bytes.
    EXPECT_EQ(over.error(), "invalid_revision_context") << "bytes count, not characters";
    auto four = with_sizes({16000, 16000, 16000, 16000});
    ASSERT_TRUE(four.has_value()) << "a total of exactly 64,000 bytes";
    EXPECT_EQ(four->snapshots.size(), 4u);
    // Adding 200 bytes to the 64,000 total makes the answer invalid, even though each snapshot is
    // under its own limit.
    EXPECT_FALSE(with_sizes({16000, 16000, 16000, 16000, 200}).has_value());
}

// ---- Recorded decisions -------------------------------------------------------------------------

TEST(CollectRecordedDecisions, LenientReading) {
    JsonArray items;
    // Thirty valid decisions, numbered 1 to 30.
    for (int i = 1; i <= 30; ++i) {
        items.push_back(JsonValue(json_object_from_entries({{"number", JsonValue(i)},
                                                            {"question", JsonValue("Q" + std::to_string(i))},
                                                            {"choice", JsonValue("C")}})));
    }
    const auto thirty = collect_recorded_decisions(JsonValue(json_object_from_entries({{"decisions", JsonValue(items)}})));
    // Only the first 25, in answer order, are kept.
    ASSERT_EQ(thirty.size(), 25u);
    EXPECT_EQ(thirty.front().number, 1);
    EXPECT_EQ(thirty.back().number, 25);

    const std::string long_question(250, 'q');
    // Entries are read leniently. The first number 2 keeps its question with whitespace collapsed
    // and trimmed, and the repeat of 2 is dropped. The first 7 is skipped for its empty question
    // and blank choice, so the later 7 is kept with its non-string choice read as "". Numbers that
    // are not positive integers, a missing number and a non-object entry are all skipped. The
    // 250-character question is cut to 200 characters plus a space and a suffix.
    const auto read = collect_recorded_decisions(parse(R"({"decisions": [
        {"number": 2, "question": "  Which\n\tstore? ", "choice": "Postgres"},
        {"number": 2, "question": "again", "choice": "again"},
        {"number": 7, "question": "", "choice": "  "},
        {"number": 7, "question": "later", "choice": 3},
        {"number": 0, "question": "zero", "choice": "c"},
        {"number": -1, "question": "negative", "choice": "c"},
        {"number": "3", "question": "text", "choice": "c"},
        {"number": 3.0, "question": "float", "choice": "c"},
        {"number": true, "question": "bool", "choice": "c"},
        {"question": "no number", "choice": "c"},
        "D-4",
        {"number": 4, "question": ")" + long_question + R"(", "choice": null}
    ]})"));
    const std::vector<RecordedDecision> expected = {
        {2, "Which store?", "Postgres"},
        {7, "later", ""},
        {4, std::string(200, 'q') + " \xE2\x80\xA6", ""},
    };
    EXPECT_EQ(read, expected);

    // A decisions value that is not an array, a missing field, or a body that is not an object all
    // give an empty list rather than an error.
    for (const char* body : {R"({"decisions": {"number": 1}})", R"({})", "[]", "null"}) {
        EXPECT_TRUE(collect_recorded_decisions(parse(body)).empty()) << body;
    }
}

// ---- Capture settings ---------------------------------------------------------------------------

TEST(FetchCaptureSettingsWithStandin, AnswersPathsAndStatuses) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    fake->send_request = api_send_request;
    fake->send_request_with_options = api_request;
    const std::string token = "settings-token";
    // The settings carry fields the client does not use, and a float inside "other", to show the
    // body is returned without being examined.
    const JsonValue settings = parse(R"({"target": {"captured": false, "capture_after": "2024-01-01T00:00:00Z",
        "task": 12, "linked_by": "ana"}, "coverage": {"contract": 1, "through": 7}, "other": [1.5]})");
    ASSERT_TRUE(testing::standin_control(standin, "session",
                                         JsonValue(json_object_from_entries({{"token", JsonValue(token)},
                                                                             {"session", JsonValue("s/1 x")},
                                                                             {"settings", settings}})))
                    .has_value());

    // The session id and branch both contain a slash and a space, to check how the path and the
    // query encode them.
    auto scripted = fetch_capture_settings(*fake, standin.url(), token, "claude_code", "s/1 x",
                                           std::string("github.com/acme/web"), std::string("feature/a b"));
    ASSERT_TRUE(scripted.has_value()) << scripted.error().message;
    EXPECT_EQ(json_dumps_compact(*scripted), json_dumps_compact(settings)) << "the body comes back unexamined";

    auto unscripted = fetch_capture_settings(*fake, standin.url(), token, "codex", "other", std::nullopt, std::nullopt);
    ASSERT_TRUE(unscripted.has_value());
    EXPECT_EQ(json_dumps_compact(*unscripted),
              R"({"target": {"captured": true, "capture_after": null}, "last_captured_turn": 0})");

    auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);
    // In the path the space is %20; in the query the branch's space is '+'. Both slashes are %2F.
    EXPECT_EQ(requests[0].path,
              "/api/v1/sessions/s%2F1%20x?agent=claude_code&repository=github.com%2Facme%2Fweb&branch=feature%2Fa+b");
    EXPECT_EQ(requests[1].path, "/api/v1/sessions/other?agent=codex");

    // An unknown token gives NotSignedIn with the sign-in hint as its message.
    auto unknown = fetch_capture_settings(*fake, standin.url(), std::string("nobody"), "codex", "s", std::nullopt,
                                          std::nullopt);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), (CommandError{CommandErrorKind::NotSignedIn,
                                             "This device is not signed in. Run: quorvanel init"}));

    // Each of these statuses becomes a ClientError whose message includes the number, including
    // 204 even though it is a success status.
    for (int status : {204, 500, 404}) {
        ASSERT_TRUE(standin.script("/api/v1/sessions/s", {StandinAnswer::json(status, settings)}));
        auto failed = fetch_capture_settings(*fake, standin.url(), token, "codex", "s", std::nullopt, std::nullopt);
        ASSERT_FALSE(failed.has_value()) << status;
        EXPECT_EQ(failed.error(),
                  (CommandError{CommandErrorKind::ClientError, "Quorvanel could not read capture settings (HTTP " +
                                                                   std::to_string(status) + "); nothing was extracted."}));
    }
}

TEST(FetchCaptureSettings, TimeOutAndTransportErrorsComeBackUnchanged) {
    FakeContext fake;
    // A deadline already passed gives TimedOut and sends nothing.
    set_thread_deadline(SteadyClock::now() - std::chrono::seconds(1));
    auto late = fetch_capture_settings(*fake, "https://example.test", std::string("t"), "codex", "s", std::nullopt,
                                       std::nullopt);
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, CommandErrorKind::TimedOut);
    EXPECT_TRUE(fake.requests().empty());

    // A transport failure comes back as the same error, kind and message unchanged.
    fake.add_result(client_error("Could not reach https://example.test: refused"));
    auto failed = fetch_capture_settings(*fake, "https://example.test", std::string("t"), "codex", "s", std::nullopt,
                                         std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (CommandError{CommandErrorKind::ClientError, "Could not reach https://example.test: refused"}));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].method, "GET");
    // Settings requests are GETs allowed 20 seconds, compared with 15 for the context request.
    EXPECT_EQ(fake.requests()[0].options.timeout, 20.0);
}

}  // namespace
}  // namespace quorvanel
