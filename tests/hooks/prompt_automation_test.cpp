#include "hooks/prompt_automation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hooks/context_marks.hpp"
#include "hooks/session_fixture.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::make_sign_in;
using testing::parse_json;
using testing::scope_json;
using testing::SessionHarness;

using Refs = std::vector<std::string>;
const std::string P = "https://github.com/";

TEST(FindPromptReferences, ReferenceForms) {
    struct Case {
        std::string prompt;
        Refs refs;
    };
    const std::vector<Case> cases = {
        {"(" + P + "o/r/pull/12).", {P + "o/r/pull/12"}},
        {P + "o/r/pull/12/?tab=files", {P + "o/r/pull/12"}},
        {P + "o/r/pull/12#discussion_r1", {P + "o/r/pull/12"}},
        {P + "o/r/pull/12/files " + P + "o/r/issues/5 " + P + "o/r/pull/12a " + P + "o/pull/12", {}},
        // Another letter case is no URL; it has neither "#" nor a key form.
        {"HTTPS://GITHUB.COM/o/r/pull/12", {}},
        {"See acme/widget#42, then", {"acme/widget#42"}},
        {"#42 widget# widget#4x http://host/x#5 b#1x", {}},
        {"team.repo_x/sub-mod#7", {"team.repo_x/sub-mod#7"}},
        {"PROJ-123 AB_1-9", {"PROJ-123", "AB_1-9"}},
        {"proj-123 -1 PROJ- PROJ-1-2 1AB-2 PR\xC3\x89-1", {}},
        {"\xC2\xBFPROJ-7?! \xC2\xA1PROJ-8! \xC2\xABPROJ-9\xC2\xBB", {"PROJ-7", "PROJ-8"}},
        {"`PROJ-1` [PROJ-2] {'PROJ-3'}", {"PROJ-1", "PROJ-2", "PROJ-3"}},
        {"PROJ-1 PROJ-1 PROJ-2 PROJ-3 PROJ-4", {"PROJ-1", "PROJ-2", "PROJ-3"}},
        {"PROJ-1\xE3\x80\x80PROJ-2\tPROJ-3", {"PROJ-1", "PROJ-2", "PROJ-3"}},
        {std::string(251, 'a') + "#123 " + std::string(252, 'b') + "#123", {std::string(251, 'a') + "#123"}},
        {"", {}},
        {"()[]{}", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(find_prompt_references(c.prompt), c.refs) << c.prompt;
}

TEST(PromptAutomationMarkKey, Golden) {
    EXPECT_EQ(prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "claude_code", "s1", "github.com/acme/widget"),
              "references-v2:f82266fdc58a5955afda869ff25520b465051309cdaf651db672082ebfdb9d81");
}

// A context whose repository is github.com/acme/widget on branch "main",
// routed to the one saved sign-in, and a service that answers the context
// request from a queue.
struct AutomationHarness : SessionHarness {
    std::string routing = "listed";
    std::vector<ApiResult> context_answers;
    std::size_t context_requests = 0;

    AutomationHarness() {
        save_sign_ins({make_sign_in("https://q.example", "t1")});
        context().remote_url_override = [](std::string_view) -> std::optional<std::string> {
            return "https://github.com/Acme/Widget.git";
        };
        context().branch_override = [](const std::optional<std::string>&) -> std::optional<std::string> { return "main"; };
        fake.set_request_handler([this](const testing::RecordedRequest& request) -> ApiResult {
            if (request.path.starts_with("/api/v1/repository?")) {
                if (routing == "error") return unexpected(CommandError{CommandErrorKind::Error, "Routing broke."});
                const bool listed = routing == "listed";
                return ApiResponse{200, parse_json(std::string(R"({"repository": "acme/widget", "listed": )") +
                                                   (listed ? "true" : "false") + R"(, "captured": )" + (listed ? "true" : "false") +
                                                   R"(, "project": "p"})")};
            }
            if (context_requests >= context_answers.size()) return unexpected(CommandError{CommandErrorKind::ClientError, "no answer"});
            return context_answers[context_requests++];
        });
    }

    std::vector<testing::RecordedRequest> sent_context_requests() const {
        std::vector<testing::RecordedRequest> found;
        for (const auto& request : fake.requests()) {
            if (request.path.find("/context") != std::string::npos) found.push_back(request);
        }
        return found;
    }

    Expected<std::optional<PromptAutomation>, CommandError> run(const std::string& event_json, SessionContextStart& start) {
        return run_prompt_automation(context(), parse_json(event_json), start, clock);
    }
};

std::string composed_answer(const std::string& instruction) {
    return R"({"markdown": "Recorded decisions.\n\nAutomation.", "composition_version": 1, "status": "ready", "composition_scope": )" +
           scope_json() +
           R"(, "components": [{"kind": "context", "markdown": "Recorded decisions."}, {"kind": "automation", "markdown": "Automation.", "identity": "a1"}])" +
           R"(, "instruction": )" + instruction + "}";
}

std::string delivered(const std::string& epoch, const std::string& receipt) {
    return R"({"version": 1, "status": "delivered", "profile": "prompt_automation", "epoch": ")" + epoch + R"(", "scope": )" +
           scope_json() + R"(, "receipt": ")" + receipt + R"("})";
}

TEST(RunPromptAutomation, GoldenRequestAndTheReceiptOfTheNextOne) {
    AutomationHarness h;
    h.context_answers.push_back(ApiResponse{200, JsonValue(nullptr)});
    SessionContextStart start = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto result = h.run(R"({"session_id": "s 1/x", "cwd": "/work/repo", "prompt": "Fix PROJ-12 and acme/widget#3 now"})", start);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->has_value());
    ASSERT_EQ(start.records.size(), 1u);
    const std::string epoch = start.records[0].epoch;

    const auto sent = h.sent_context_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/sessions/s%201%2Fx/context");
    EXPECT_EQ(sent[0].origin, "https://q.example");
    EXPECT_EQ(json_dumps_compact(*sent[0].body),
              R"({"refs": ["PROJ-12", "acme/widget#3"], "detail": "references", "agent": "claude_code", "repository": "github.com/acme/widget", "branch": "main", "instruction_version": 1, "context_epoch": ")" +
                  epoch + R"("})");
    EXPECT_DOUBLE_EQ(sent[0].options.timeout, 2.0);
    EXPECT_EQ((*result)->mark_key,
              prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "claude_code", "s 1/x", "github.com/acme/widget"));
    EXPECT_EQ((*result)->composed.markdown, "");

    // A delivered instruction is stored; the next prompt of the session
    // sends its receipt back, even when the prompt names nothing.
    h.context_answers.push_back(ApiResponse{200, parse_json(composed_answer(delivered(epoch, "receipt-1")))});
    SessionContextStart second = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto delivered_result = h.run(R"({"session_id": "s 1/x", "cwd": "/work/repo", "prompt": "and again"})", second);
    ASSERT_TRUE(delivered_result && delivered_result->has_value());
    ASSERT_TRUE((*delivered_result)->composed.instruction);
    record_instruction_receipt((*delivered_result)->composed, h.context(), h.clock);

    h.context_answers.push_back(ApiResponse{200, parse_json(composed_answer(delivered(epoch, "receipt-2")))});
    SessionContextStart third = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    ASSERT_TRUE(h.run(R"({"session_id": "s 1/x", "cwd": "/work/repo", "prompt": ""})", third));
    const auto all = h.sent_context_requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(json_dumps_compact(*all[1].body),
              R"({"refs": [], "detail": "references", "agent": "claude_code", "repository": "github.com/acme/widget", "branch": "main", "instruction_version": 1, "context_epoch": ")" +
                  epoch + R"("})");
    EXPECT_EQ(json_dumps_compact(*all[2].body),
              R"({"refs": [], "detail": "references", "agent": "claude_code", "repository": "github.com/acme/widget", "branch": "main", "instruction_version": 1, "context_epoch": ")" +
                  epoch + R"(", "instruction_receipt": "receipt-1"})");
}

TEST(RunPromptAutomation, NothingToAskGivesNone) {
    struct Case {
        const char* name;
        std::string event;
        std::string routing = "listed";
        bool signed_in = true;
        bool remote = true;
    };
    const std::vector<Case> cases = {
        {"no sign-in", R"({"session_id": "s1", "cwd": "/w", "prompt": "PROJ-1"})", "listed", false},
        {"no repository identity", R"({"session_id": "s1", "cwd": "/w"})", "listed", true, false},
        {"a repository no sign-in lists", R"({"session_id": "s1", "cwd": "/w"})", "not_listed"},
        {"no session id", R"({"cwd": "/w", "prompt": "PROJ-1"})"},
    };
    for (const Case& c : cases) {
        AutomationHarness h;
        h.routing = c.routing;
        if (!c.signed_in) std::filesystem::remove(h.fake.config_path());
        if (!c.remote) h.context().remote_url_override = nullptr;
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(c.event, start);
        ASSERT_TRUE(result) << c.name;
        EXPECT_FALSE(result->has_value()) << c.name;
        EXPECT_TRUE(h.sent_context_requests().empty()) << c.name;
    }
}

TEST(RunPromptAutomation, FailuresComeBackAsErrors) {
    {
        // No usable answer is an error of its own, unlike "nothing to ask".
        AutomationHarness h;
        h.context_answers.push_back(ApiResponse{503, parse_json(R"({"message": "busy"})")});
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::Error, "Automatic context unavailable."}));
    }
    {
        AutomationHarness h;
        h.context_answers.push_back(unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach https://q.example: timed out"}));
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Could not reach https://q.example: timed out");
    }
    {
        AutomationHarness h;
        h.routing = "error";
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::Error, "Routing broke."}));
    }
}

TEST(RunPromptAutomation, CodexSessionsUseTheirOwnAgentWord) {
    AutomationHarness h;
    h.context().codex_agent = true;
    h.context_answers.push_back(ApiResponse{200, JsonValue(JsonObject{})});
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.sent_context_requests().at(0).body->as_object(), "agent")), "\"codex\"");
    EXPECT_EQ((*result)->mark_key,
              prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "codex", "s1", "github.com/acme/widget"));
    EXPECT_EQ(start.records.at(0).key, session_context_key(make_sign_in("https://q.example", "t1"), "codex", "s1"));
}

}  // namespace
}  // namespace quorvanel
