#include "hooks/prompt_automation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/git.hpp"
#include "hooks/context_marks.hpp"
#include "hooks/session_fixture.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::make_sign_in;
using testing::parse_json;
using testing::scope_json;
using testing::SessionHarness;

using Refs = std::vector<std::string>;
// Prefix of the pull-request URLs in the cases; only this exact lowercase scheme and host is read
// as a URL.
const std::string P = "https://github.com/";

// Each case lists the refs expected, in order. A pull URL keeps only owner/repo/pull/number and
// drops wrapping brackets, a trailing dot, a query or a fragment, while an extra path part, an
// issue, a number with letters or a missing repo gives nothing. "owner/repo#N" needs both names
// and an all-digit number, and keys need an uppercase ASCII start, then a hyphen and digits.
// Duplicates collapse and at most three refs are kept, so "PROJ-1 PROJ-1 PROJ-2 PROJ-3 PROJ-4"
// yields PROJ-1 to PROJ-3.
TEST(FindPromptReferences, ReferenceForms) {
    struct Case {
        std::string prompt;
        Refs refs;
    };
    // In the long case, 251 letters before "#123" pass and 252 do not, so the length limit falls
    // between the two; of the three keys wrapped in multi-byte marks, the third is rejected.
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
    // The prompt is streamed after a failure so the failing case can be told apart inside the
    // loop.
    for (const Case& c : cases) EXPECT_EQ(find_prompt_references(c.prompt), c.refs) << c.prompt;
}

// Pins the exact key for one sign-in, agent, session and repository, so any change in how the key
// is derived fails here.
TEST(PromptAutomationMarkKey, Golden) {
    EXPECT_EQ(prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "claude_code", "s1", "github.com/acme/widget"),
              "references-v2:f82266fdc58a5955afda869ff25520b465051309cdaf651db672082ebfdb9d81");
}

// A context whose repository is github.com/acme/widget on branch "main",
// routed to the one saved sign-in, and a service that answers the context
// request from a queue.
struct AutomationHarness : SessionHarness {
    // "listed" and "not_listed" set both the listed and captured flags of the routing reply,
    // "error" makes routing fail, and any other value acts like "not_listed".
    std::string routing = "listed";
    // Replies to every request that is not routing, used in order.
    std::vector<ApiResult> context_answers;
    // Index of the next reply in context_answers; a request past the end gets a ClientError "no
    // answer", so an unplanned request shows up as a failure.
    std::size_t context_requests = 0;

    AutomationHarness() {
        save_sign_ins({make_sign_in("https://q.example", "t1")});
        // The mixed-case ".git" URL checks that the repository still reaches the service as
        // "github.com/acme/widget".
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
            // This covers every non-routing path, not only "/context".
            if (context_requests >= context_answers.size()) return unexpected(CommandError{CommandErrorKind::ClientError, "no answer"});
            return context_answers[context_requests++];
        });
    }

    // Matches by substring, so any path containing "/context" counts.
    std::vector<testing::RecordedRequest> sent_context_requests() const {
        std::vector<testing::RecordedRequest> found;
        for (const auto& request : fake.requests()) {
            if (request.path.find("/context") != std::string::npos) found.push_back(request);
        }
        return found;
    }

    // Parses the event text and runs it with the harness's own context and clock.
    Expected<std::optional<PromptAutomation>, CommandError> run(const std::string& event_json, SessionContextStart& start) {
        return run_prompt_automation(context(), parse_json(event_json), start, clock);
    }
};

// A ready composition whose markdown is the context and automation components joined by a blank
// line; the instruction text is spliced in verbatim, so it must already be valid JSON.
std::string composed_answer(const std::string& instruction) {
    return R"({"markdown": "Recorded decisions.\n\nAutomation.", "composition_version": 1, "status": "ready", "composition_scope": )" +
           scope_json() +
           R"(, "components": [{"kind": "context", "markdown": "Recorded decisions."}, {"kind": "automation", "markdown": "Automation.", "identity": "a1"}])" +
           R"(, "instruction": )" + instruction + "}";
}

// Instruction JSON for the prompt_automation profile in the delivered state, tied to one epoch and
// carrying one receipt.
std::string delivered(const std::string& epoch, const std::string& receipt) {
    return R"({"version": 1, "status": "delivered", "profile": "prompt_automation", "epoch": ")" + epoch + R"(", "scope": )" +
           scope_json() + R"(, "receipt": ")" + receipt + R"("})";
}

TEST(RunPromptAutomation, GoldenRequestAndTheReceiptOfTheNextOne) {
    AutomationHarness h;
    // A 200 reply with a null body still yields an automation, with empty markdown, as checked
    // below.
    h.context_answers.push_back(ApiResponse{200, JsonValue(nullptr)});
    // NewEpochOnStart::No still leaves one record, and its epoch is the one sent as context_epoch.
    SessionContextStart start = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto result = h.run(R"({"session_id": "s 1/x", "cwd": "/work/repo", "prompt": "Fix PROJ-12 and acme/widget#3 now"})", start);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->has_value());
    ASSERT_EQ(start.records.size(), 1u);
    const std::string epoch = start.records[0].epoch;

    const auto sent = h.sent_context_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The space and the slash of "s 1/x" are percent-encoded as %20 and %2F, while the mark key
    // below uses the raw id.
    EXPECT_EQ(sent[0].path, "/api/v1/sessions/s%201%2Fx/context");
    EXPECT_EQ(sent[0].origin, "https://q.example");
    // Field order is part of the expected text: refs, detail, agent, repository, branch,
    // instruction_version, context_epoch; the refs keep prompt order.
    EXPECT_EQ(json_dumps_compact(*sent[0].body),
              R"({"refs": ["PROJ-12", "acme/widget#3"], "detail": "references", "agent": "claude_code", "repository": "github.com/acme/widget", "branch": "main", "instruction_version": 1, "context_epoch": ")" +
                  epoch + R"("})");
    // Each context request carries a 2-second timeout.
    EXPECT_DOUBLE_EQ(sent[0].options.timeout, 2.0);
    EXPECT_EQ((*result)->mark_key,
              prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "claude_code", "s 1/x", "github.com/acme/widget"));
    EXPECT_EQ((*result)->composed.markdown, "");

    // A delivered instruction is stored; the next prompt of the session
    // sends its receipt back, even when the prompt names nothing.
    h.context_answers.push_back(ApiResponse{200, parse_json(composed_answer(delivered(epoch, "receipt-1")))});
    // A new start for each hook run reads the same stored record, so all three bodies carry the
    // first run's epoch.
    SessionContextStart second = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    // This request goes out before any receipt is recorded, so its body has no
    // instruction_receipt.
    auto delivered_result = h.run(R"({"session_id": "s 1/x", "cwd": "/work/repo", "prompt": "and again"})", second);
    ASSERT_TRUE(delivered_result && delivered_result->has_value());
    ASSERT_TRUE((*delivered_result)->composed.instruction);
    // Saving receipt-1 here is what makes the next request carry it; receipt-2 from the third
    // reply is never saved.
    record_instruction_receipt((*delivered_result)->composed, h.context(), h.clock);

    h.context_answers.push_back(ApiResponse{200, parse_json(composed_answer(delivered(epoch, "receipt-2")))});
    SessionContextStart third = start_session_context(h.context(), std::string("s 1/x"), std::nullopt, NewEpochOnStart::No, h.clock);
    // An empty prompt still sends a request, with an empty refs list.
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

// Every case must end with no value and with no context request at all; the fields default to a
// listed repository, a saved sign-in and a remote.
TEST(RunPromptAutomation, NothingToAskGivesNone) {
    struct Case {
        const char* name;
        std::string event;
        std::string routing = "listed";
        bool signed_in = true;
        bool remote = true;
    };
    // The fourth case has a prompt with a reference but no session_id, and that alone gives none.
    const std::vector<Case> cases = {
        {"no sign-in", R"({"session_id": "s1", "cwd": "/w", "prompt": "PROJ-1"})", "listed", false},
        {"no repository identity", R"({"session_id": "s1", "cwd": "/w"})", "listed", true, false},
        {"a repository no sign-in lists", R"({"session_id": "s1", "cwd": "/w"})", "not_listed"},
        {"no session id", R"({"cwd": "/w", "prompt": "PROJ-1"})"},
    };
    for (const Case& c : cases) {
        AutomationHarness h;
        h.routing = c.routing;
        // Deleting the config file leaves no saved sign-in.
        if (!c.signed_in) std::filesystem::remove(h.fake.config_path());
        // With the override cleared, the run finds no repository identity for "/w".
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
        // The body's "busy" is not used; this 503 reply maps to the fixed Error text checked
        // below.
        h.context_answers.push_back(ApiResponse{503, parse_json(R"({"message": "busy"})")});
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::Error, "Automatic context unavailable."}));
    }
    {
        AutomationHarness h;
        // A transport failure's message comes back unchanged.
        h.context_answers.push_back(unexpected(CommandError{CommandErrorKind::TimedOut, "Could not reach https://q.example: timed out"}));
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Could not reach https://q.example: timed out");
    }
    {
        AutomationHarness h;
        // A routing failure comes back as the error itself, with its kind and message unchanged.
        h.routing = "error";
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::Error, "Routing broke."}));
    }
}

// The codex_agent flag changes the agent word in three places: the request body, the mark key and
// the session record key.
TEST(RunPromptAutomation, CodexSessionsUseTheirOwnAgentWord) {
    AutomationHarness h;
    h.context().codex_agent = true;
    // An empty object reply is enough to give a value here.
    h.context_answers.push_back(ApiResponse{200, JsonValue(JsonObject{})});
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto result = h.run(R"({"session_id": "s1", "cwd": "/w"})", start);
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.sent_context_requests().at(0).body->as_object(), "agent")), "\"codex\"");
    EXPECT_EQ((*result)->mark_key,
              prompt_automation_mark_key(make_sign_in("https://q.example", "t1"), "codex", "s1", "github.com/acme/widget"));
    EXPECT_EQ(start.records.at(0).key, session_context_key(make_sign_in("https://q.example", "t1"), "codex", "s1"));
}

// ---- Against the stand-in service, over the real transport -------------------------------------

#ifdef _WIN32
constexpr bool kWindows = true;
#else
// Under _WIN32 the flag is true, and set_up then uses the overrides instead of git.
constexpr bool kWindows = false;
#endif

constexpr const char* kRemote = "github.com/acme/widget";

// A signed-in machine whose working folder belongs to github.com/acme/widget:
// a real Git repository on Linux; under wine, where there is no git, the
// context's remote and branch overrides stand in for it.
struct StandinHarness : SessionHarness {
    const testing::Standin& standin;
    std::string token;
    std::string folder;

    StandinHarness(const testing::Standin& service, std::string name) : standin(service), token(std::move(name)) {
        context().send_request = api_send_request;
        context().send_request_with_options = api_request;
        // The repository folder is created here under the fake root, and set_up fills it.
        folder = fake.root() + "/repo";
        std::filesystem::create_directories(folder);
    }

    // Its ASSERTs only leave set_up itself, so callers must check HasFatalFailure afterwards.
    void set_up() {
        JsonObject route = json_object_from_entries({{"token", json_string(token)}, {"remote", json_string(kRemote)},
                                                     {"state", json_string("listed")}, {"project", json_string("widget")}});
        ASSERT_TRUE(testing::standin_control(standin, "repository", JsonValue(std::move(route))));
        // Seeds one decision, which later shows as D-1 in the notes.
        ASSERT_TRUE(testing::standin_control(
            standin, "decisions",
            parse_json(std::string(R"({"remote": ")") + kRemote + R"(", "decisions": [{"title": "Which store for the cache?", "choice": "SQLite"}]})")));
        // notes_request builds its sign-in with the same "ws" argument, so the two match.
        save_sign_ins({make_sign_in(standin.url(), token, "ws")});
        // Falls back to the overrides when git is missing as well as under _WIN32; the override
        // branch is "feature/cache", the same as the real repository's.
        if (kWindows || !run_git(folder, {"--version"})) {
            context().remote_url_override = [](std::string_view) -> std::optional<std::string> {
                return "https://github.com/Acme/Widget.git";
            };
            context().branch_override = [](const std::optional<std::string>&) -> std::optional<std::string> {
                return "feature/cache";
            };
            return;
        }
        // The commit sets name and email inline, so it does not depend on the machine's Git
        // settings; a failing step reports its first argument.
        for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
                 {"init", "-q"},
                 {"remote", "add", "origin", "https://github.com/Acme/Widget.git"},
                 {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "commit", "-q", "--allow-empty", "-m", "start"},
                 {"checkout", "-q", "-b", "feature/cache"}}) {
            ASSERT_TRUE(run_git(folder, arguments)) << arguments.front();
        }
    }

    // Built through the JSON library so the folder path is escaped properly.
    std::string event(const std::string& prompt) const {
        return json_dumps_compact(JsonValue(json_object_from_entries(
            {{"session_id", json_string("s1")}, {"cwd", json_string(folder)}, {"prompt", json_string(prompt)}})));
    }

    // Assembles a notes request by hand so tests can pass it straight to fetch_composed_context.
    ComposedContextRequest notes_request(SessionContextStart& start) {
        ComposedContextRequest request;
        request.sign_in = make_sign_in(standin.url(), token, "ws");
        request.path = "/api/v1/notes?" + encode_query({{"remote", std::string(kRemote)}, {"session_id", std::string("s1")},
                                                        {"agent", std::string("claude_code")}});
        // The profile comes from the session start, which is how the epoch header matches start's
        // epoch.
        request.profile = lookup_session_profile(start, context(), request.sign_in, session_notes_profile, clock);
        // The time budget counts from this monotonic time; moving it back shortens what is left,
        // as the hold case does.
        request.start = clock.monotonic();
        request.method = "GET";
        request.kind = ComposedContextKind::Notes;
        return request;
    }

    std::vector<testing::StandinRequest> requests_to(const std::string& part) const {
        std::vector<testing::StandinRequest> found;
        for (auto& request : standin.requests()) {
            if (request.path.find(part) != std::string::npos) found.push_back(request);
        }
        return found;
    }
};

TEST(ComposedContextWithStandin, SessionNotesThenAutomaticContextThenUnchanged) {
    // Supplies the standin used below.
    QV_REQUIRE_STANDIN(standin);
    StandinHarness h(standin, "context-owner");
    h.set_up();
    // A failed ASSERT in set_up returns only from set_up, so the test stops here.
    if (::testing::Test::HasFatalFailure()) return;

    // Session start: a new epoch, then the notes with the instruction headers.
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::string("startup"), NewEpochOnStart::Yes, h.clock);
    ASSERT_EQ(start.records.size(), 1u);
    const std::string epoch = start.records[0].epoch;
    // No receipt is saved yet, so SendReceipt::Yes still sends no receipt header.
    auto notes = fetch_composed_context(h.context(), h.notes_request(start), SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_TRUE(notes) << notes.error().message;
    ASSERT_TRUE(notes->has_value());
    const ComposedContext& session_notes = **notes;
    ASSERT_TRUE(session_notes.composition);
    EXPECT_NE(session_notes.composition->context_markdown.find("D-1 Which store for the cache? \xE2\x80\x94 SQLite"), std::string::npos)
        << session_notes.composition->context_markdown;
    EXPECT_EQ(session_notes.notes, 1);
    ASSERT_TRUE(session_notes.instruction);
    EXPECT_EQ(session_notes.instruction->status, InstructionStatus::Delivered);
    // This notes receipt is not sent with the first context request below, whose body has no
    // instruction_receipt.
    record_instruction_receipt(session_notes, h.context(), h.clock);
    const auto notes_sent = h.requests_to("/api/v1/notes");
    ASSERT_EQ(notes_sent.size(), 1u);
    // The slashes of the remote are encoded as %2F in the query.
    EXPECT_EQ(notes_sent[0].path, "/api/v1/notes?remote=github.com%2Facme%2Fwidget&session_id=s1&agent=claude_code");
    EXPECT_EQ(notes_sent[0].header("Quorvanel-Composition-Version"), std::optional<std::string>("2"));
    EXPECT_EQ(notes_sent[0].header("Quorvanel-Instruction-Version"), std::optional<std::string>("1"));
    EXPECT_EQ(notes_sent[0].header("Quorvanel-Context-Epoch"), std::optional<std::string>(epoch));
    EXPECT_EQ(notes_sent[0].header("Quorvanel-Instruction-Receipt"), std::nullopt);

    // The first prompt: automatic context, delivered and marked.
    auto first = run_prompt_automation(h.context(), parse_json(h.event("Keep the cache per PROJ-7")), start, h.clock);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value());
    const ComposedContext& delivered = (*first)->composed;
    ASSERT_TRUE(delivered.composition);
    ASSERT_TRUE(delivered.instruction);
    EXPECT_EQ(delivered.instruction->status, InstructionStatus::Delivered);
    EXPECT_EQ(delivered.consultation, "Call context_for for github.com/acme/widget before answering about the project.");
    EXPECT_NE(delivered.composition->context_markdown.find("References: PROJ-7"), std::string::npos);
    // The first check finds nothing marked; the mark is recorded before the receipt.
    auto check = context_already_delivered(h.context(), delivered, (*first)->mark_key, ContextMarkMode::Composition, h.clock);
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->already_delivered);
    record_context_delivery(*check, h.context(), ForceMark::No, h.clock);
    record_instruction_receipt(delivered, h.context(), h.clock);

    // The same prompt again, in a later hook run: the receipt goes back,
    // the service answers "unchanged" and the mark says "already delivered".
    SessionContextStart later = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto second = run_prompt_automation(h.context(), parse_json(h.event("Keep the cache per PROJ-7")), later, h.clock);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_TRUE(second->has_value());
    const ComposedContext& unchanged = (*second)->composed;
    ASSERT_TRUE(unchanged.instruction);
    // The service answers Unchanged with an empty automation part, and the mark recorded above now
    // reports delivered.
    EXPECT_EQ(unchanged.instruction->status, InstructionStatus::Unchanged);
    EXPECT_EQ(unchanged.composition->automation_markdown, "");
    auto again = context_already_delivered(h.context(), unchanged, (*second)->mark_key, ContextMarkMode::Composition, h.clock);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->already_delivered);

    const auto context_sent = h.requests_to("/context");
    ASSERT_EQ(context_sent.size(), 2u);
    EXPECT_EQ(context_sent[0].path, "/api/v1/sessions/s1/context");
    auto first_body = json_loads(context_sent[0].body);
    auto second_body = json_loads(context_sent[1].body);
    ASSERT_TRUE(first_body && second_body);
    const std::string branch = "feature/cache";
    EXPECT_EQ(json_dumps_compact(*first_body),
              R"({"refs": ["PROJ-7"], "detail": "references", "agent": "claude_code", "repository": "github.com/acme/widget", "branch": ")" +
                  branch + R"(", "instruction_version": 1, "context_epoch": ")" + epoch + R"("})");
    // The second body returns the receipt of the first delivery.
    EXPECT_EQ(json_dumps_compact(*json_object_get(second_body->as_object(), "instruction_receipt")),
              "\"" + *delivered.instruction->receipt + "\"");
}

TEST(ComposedContextWithStandin, EachBrokenCheckIsRefusedOnce) {
    QV_REQUIRE_STANDIN(standin);
    StandinHarness h(standin, "context-breaks");
    h.set_up();
    if (::testing::Test::HasFatalFailure()) return;
    auto break_next = [&](const std::string& endpoint, const std::string& what, double seconds = 0) {
        JsonObject body = json_object_from_entries({{"endpoint", json_string(endpoint)}, {"break", json_string(what)},
                                                    {"seconds", JsonValue(seconds)}});
        ASSERT_TRUE(testing::standin_control(standin, "composition", JsonValue(std::move(body))));
    };

    // Each broken check keeps a value and non-empty markdown but drops the composition and the
    // instruction; the same start serves the whole run that follows.
    for (const char* what : {"member_count", "markdown", "status"}) {
        break_next("context", what);
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto broken = run_prompt_automation(h.context(), parse_json(h.event("")), start, h.clock);
        ASSERT_TRUE(broken && broken->has_value()) << what;
        EXPECT_FALSE((*broken)->composed.composition) << what;
        EXPECT_FALSE((*broken)->composed.instruction) << what;
        EXPECT_FALSE((*broken)->composed.markdown.empty()) << what;
        // Only once: the next answer passes every check.
        auto whole = run_prompt_automation(h.context(), parse_json(h.event("")), start, h.clock);
        ASSERT_TRUE(whole && whole->has_value()) << what;
        EXPECT_TRUE((*whole)->composed.composition) << what;
        EXPECT_TRUE((*whole)->composed.instruction) << what;
    }
    // A broken notes reply also loses its composition.
    break_next("notes", "member_count");
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto notes = fetch_composed_context(h.context(), h.notes_request(start), SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_TRUE(notes && notes->has_value());
    EXPECT_FALSE((*notes)->composition);

    // An answer that asks for a repeat is asked again without the receipt.
    SessionContextStart held = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto delivered = run_prompt_automation(h.context(), parse_json(h.event("")), held, h.clock);
    ASSERT_TRUE(delivered && delivered->has_value() && (*delivered)->composed.instruction);
    record_instruction_receipt((*delivered)->composed, h.context(), h.clock);
    break_next("context", "repeat");
    SessionContextStart next = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto repeat = run_prompt_automation(h.context(), parse_json(h.event("")), next, h.clock);
    ASSERT_TRUE(repeat && repeat->has_value());
    // A repeat answer is flagged as repeat and carries no instruction; fetch_hook_composition then
    // sends exactly one more context request.
    EXPECT_TRUE((*repeat)->composed.repeat);
    EXPECT_FALSE((*repeat)->composed.instruction);
    const std::size_t before = h.requests_to("/context").size();
    ComposedContext fresh = fetch_hook_composition(h.context(), (*repeat)->composed, h.clock);
    const auto sent = h.requests_to("/context");
    ASSERT_EQ(sent.size(), before + 1);
    auto repeated_body = json_loads(sent.back().body);
    ASSERT_TRUE(repeated_body);
    // The repeated request leaves out the receipt but keeps the epoch.
    EXPECT_EQ(json_object_get(repeated_body->as_object(), "instruction_receipt"), nullptr);
    EXPECT_NE(json_object_get(repeated_body->as_object(), "context_epoch"), nullptr);
    ASSERT_TRUE(fresh.instruction);
    EXPECT_EQ(fresh.instruction->status, InstructionStatus::Delivered);

    // An answer held past what is left of the budget: the request layer's
    // time-out error, and nothing else is tried.
    break_next("context", "hold", 1.0);
    // Reuses the request of the delivered run, with its sign-in, path and profile.
    ComposedContextRequest late = (*delivered)->composed.request;
    late.start = h.clock.monotonic() - std::chrono::milliseconds(1800);
    auto held_answer = fetch_composed_context(h.context(), late, SendReceipt::Yes, UseTimeoutOverride::Yes, h.clock);
    ASSERT_FALSE(held_answer);
    // Only the "timed out" part of the message is checked.
    EXPECT_NE(held_answer.error().message.find("timed out"), std::string::npos) << held_answer.error().message;
}

}  // namespace
}  // namespace quorvanel
