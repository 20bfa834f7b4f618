/*
 * Tests for the first-use evidence check, which asks the server's setup endpoint about a
 * repository and turns the answer into a capture state and a context-read state.
 * fetch_first_use_evidence applies strict checks and returns a FirstUseEvidence pair, with both
 * states Unknown on every failure shown here. report_first_use_evidence sends its own request,
 * applies more lenient scope checks and writes readable lines to the context's output. Most tests
 * queue canned answers on a FakeContext, one per request, because each of the two calls sends
 * separately. Helpers build a sign-in, a route and an answer that all agree, so each case can
 * change a single field.
 */
#include "cli/first_use_evidence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// Printed by the report when the route's repository text cannot form a request, so nothing is
// sent.
constexpr const char* kUnbound =
    "First-use evidence: unverified scope; check this repository's binding with quorvanel status.\n";
// Printed by the report when the answer fails its lenient checks; the scope test reads any other
// output as acceptance.
constexpr const char* kUnverified =
    "First-use evidence: unverified scope or unsupported response; check the repository's workspace and project "
    "with quorvanel status.\n";
// First line of every report whose answer passed the checks, whether or not any agent rows follow.
constexpr const char* kHeading =
    "First-use evidence for this device and project (MCP reads are from your own connections):\n";
// What fetch_first_use_evidence returns for every rejected route, failed request or refused answer
// in these tests.
const FirstUseEvidence kUnknown{SetupStepState::Unknown, SetupStepState::Unknown};

// Device id and email are set so that they match the setup_scope in answer_text(); the scope cases
// change one side to break that match.
SignIn full_sign_in(std::string url = "https://q.example", std::string token = "tok") {
    SignIn sign_in = testing::test_sign_in(std::move(url), std::move(token), "acme");
    sign_in.device_id = "dev-1";
    sign_in.email = "ana@example.com";
    return sign_in;
}

// A sign-in given through QUORVANEL_URL and QUORVANEL_TOKEN.
SignIn bare_sign_in() { return testing::test_sign_in("https://q.example", "tok"); }

// Both capture flags are set so the route looks like a fully set-up repository; callers override
// only the repository or the project.
RepositoryRoute route(std::optional<std::string> repository = "github.com/acme/widgets",
                      std::optional<std::string> project = "Widgets") {
    RepositoryRoute r;
    r.repository = std::move(repository);
    r.project = std::move(project);
    r.captured = true;
    r.capture_enabled = true;
    return r;
}

// The answer that fits full_sign_in() and route(), with `agents` as given.
std::string answer_text(const std::string& agents = "{}") {
    // The answer is assembled as text so callers can splice in any agents value, including ones of
    // the wrong JSON kind.
    return R"({"setup_contract": 1,
               "setup_scope": {"contract": 1, "device_id": "dev-1", "account": "ana@example.com"},
               "workspace": {"slug": "acme"}, "project": {"name": "Widgets"},
               "repository": "github.com/acme/widgets", "agents": )" +
           agents + "}";
}

// Claude Code counts as present when its configuration folder exists.
void install_claude_code(FakeContext& fake) { std::filesystem::create_directories(fake.home() + "/.claude"); }

// Each text has a query, a fragment, an ssh-style or scheme prefix, or is empty or absent; none of
// them may reach the server.
TEST(FirstUseEvidence, RepositoryTextsThatAreNoRequest) {
    const std::vector<std::optional<std::string>> texts = {
        std::nullopt, "",  "github.com/acme/widgets?x=1", "github.com/acme/widgets#main", "git@github.com/acme/widgets",
        "https://github.com/acme/widgets",
    };
    for (const auto& text : texts) {
        FakeContext fake;
        // A fresh FakeContext per text keeps output and recorded requests from leaking between
        // cases.
        EXPECT_EQ(fetch_first_use_evidence(*fake, full_sign_in(), route(text)), kUnknown);
        report_first_use_evidence(*fake, full_sign_in(), route(text));
        EXPECT_EQ(fake.output(), kUnbound) << text.value_or("(none)");
        EXPECT_TRUE(fake.requests().empty()) << text.value_or("(none)");
    }
}

TEST(FirstUseEvidence, RequestPathTokenAndTimeOuts) {
    FakeContext fake;
    // Two answers are queued because fetch and report each send their own request.
    fake.add_response(200, test_json(answer_text()));
    fake.add_response(200, test_json(answer_text()));
    // A capital letter, a slash and a space show how the remote is encoded in the query.
    const RepositoryRoute spaced = route("Acme/my widgets");
    fetch_first_use_evidence(*fake, full_sign_in(), spaced);
    report_first_use_evidence(*fake, full_sign_in(), spaced);
    ASSERT_EQ(fake.requests().size(), 2u);
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.origin, "https://q.example");
        EXPECT_EQ(request.token, std::optional<std::string>("tok"));
        // Form encoding as shown: the slash becomes %2F, the space becomes a plus and the capital
        // letter is kept.
        EXPECT_EQ(request.path, "/api/v1/setup?remote=Acme%2Fmy+widgets");
        EXPECT_FALSE(request.body);
    }
    // The fetch waits up to 10 seconds and the report only 3, so the two calls differ in time
    // budget, not in the request sent.
    EXPECT_EQ(fake.requests()[0].options.timeout, 10.0);
    EXPECT_EQ(fake.requests()[1].options.timeout, 3.0);
}

// Maps each HTTP status, or a transport failure, to the report's line, while the fetch returns
// Unknown in every case.
TEST(FirstUseEvidence, AnswerStatusesToLines) {
    struct Case {
        const char* what;
        std::optional<std::uint16_t> status;  // none: no answer arrived
        std::string line;
    };
    const std::string unreachable =
        "First-use evidence: unavailable; check your connection, then run quorvanel status again. Pending capture "
        "results remain on this device.\n";
    const std::string unauthorized =
        "First-use evidence: unavailable; this device is not authorized. Run quorvanel login for the intended "
        "workspace, then quorvanel status.\n";
    const std::string unsupported =
        "First-use evidence: unavailable; unsupported response. Check the client and server versions with quorvanel "
        "status.\n";
    const std::string server_down =
        "First-use evidence: unavailable; the server is unavailable. Keep pending work and run quorvanel status "
        "again later.\n";
    // 401 and 403 share the authorization line, 500 to 599 share the server line, and any other
    // status, including 402 and 2xx or 3xx codes other than 200, counts as an unsupported
    // response.
    const std::vector<Case> cases = {
        {"401", 401, unauthorized},
        {"403", 403, unauthorized},
        {"404", 404,
         "First-use evidence: unavailable; this server does not support setup verification. Check the server "
         "version, then run quorvanel status.\n"},
        {"429", 429,
         "First-use evidence: unavailable; request limit reached. Keep pending work and try again later with "
         "quorvanel status.\n"},
        {"500", 500, server_down},
        {"599", 599, server_down},
        {"402 is no authorization problem", 402, unsupported},
        {"204", 204, unsupported},
        {"302", 302, unsupported},
        {"600", 600, unsupported},
        {"transport error", std::nullopt, unreachable},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        // A new result is built for each queued slot, since each call consumes one.
        const auto answer = [&]() -> ApiResult {
            if (!c.status) return unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach q: refused"});
            return ApiResponse{*c.status, test_json(answer_text())};
        };
        fake.add_result(answer());
        fake.add_result(answer());
        EXPECT_EQ(fetch_first_use_evidence(*fake, full_sign_in(), route()), kUnknown) << c.what;
        report_first_use_evidence(*fake, full_sign_in(), route());
        EXPECT_EQ(fake.output(), c.line) << c.what;
    }

    // With the hook's deadline already past, nothing is sent.
    FakeContext fake;
    // The thread deadline is set one second in the past, so the request layer gives up before
    // sending and the report treats it like an unreachable server.
    set_thread_deadline(SteadyClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(fetch_first_use_evidence(*fake, full_sign_in(), route()), kUnknown);
    report_first_use_evidence(*fake, full_sign_in(), route());
    // Cleared right after use so that later tests on this thread run without a deadline.
    set_thread_deadline(std::nullopt);
    EXPECT_EQ(fake.output(), unreachable);
    EXPECT_TRUE(fake.requests().empty());
}

// Strict is what fetch accepts and lenient is what report accepts; each row records the verdict of
// both for one altered answer or sign-in.
TEST(FirstUseEvidence, StrictAndLenientScopeChecks) {
    struct Case {
        const char* what;
        std::string body;
        SignIn sign_in;
        RepositoryRoute route;
        bool strict_accepts;
        bool lenient_accepts;
    };
    const std::string rest = R"("workspace": {"slug": "acme"}, "project": {"name": "Widgets"},
                                "repository": "github.com/acme/widgets")";
    const std::string scope = R"("setup_scope": {"contract": 1, "device_id": "dev-1", "account": "ana@example.com"})";
    // The rules shown: setup_contract must be the integer 1 or true, never 1.0 or a string; device
    // and account must match exactly, case included; an environment sign-in skips the scope match
    // and the workspace slug, but not an empty device id; project names and repository texts are
    // compared exactly, so a trailing space fails.
    const std::vector<Case> cases = {
        {"the full answer", answer_text(), full_sign_in(), route(), true, true},
        {"setup_contract true", R"({"setup_contract": true, )" + scope + ", " + rest + "}", full_sign_in(), route(),
         true, true},
        {"setup_contract 1.0", R"({"setup_contract": 1.0, )" + scope + ", " + rest + "}", full_sign_in(), route(),
         false, false},
        {"setup_contract \"1\"", R"({"setup_contract": "1", )" + scope + ", " + rest + "}", full_sign_in(), route(),
         false, false},
        {"no setup_contract", "{" + scope + ", " + rest + "}", full_sign_in(), route(), false, false},
        {"scope contract 1.0",
         R"({"setup_contract": 1, "setup_scope": {"contract": 1.0, "device_id": "dev-1", "account": "ana@example.com"}, )" +
             rest + "}",
         full_sign_in(), route(), false, false},
        {"a body that is no object", "[1]", full_sign_in(), route(), false, false},
        {"another device", R"({"setup_contract": 1, "setup_scope": {"contract": 1, "device_id": "dev-2", "account": "ana@example.com"}, )" + rest + "}",
         full_sign_in(), route(), false, false},
        {"the account in another case", R"({"setup_contract": 1, "setup_scope": {"contract": 1, "device_id": "dev-1", "account": "Ana@example.com"}, )" + rest + "}",
         full_sign_in(), route(), false, false},
        {"no scope, a full sign-in", R"({"setup_contract": 1, )" + rest + "}", full_sign_in(), route(), false, false},
        {"no scope, an environment sign-in", R"({"setup_contract": 1, "project": {"name": "Widgets"},
                                                 "repository": "github.com/acme/widgets"})",
         bare_sign_in(), route(), false, true},
        {"any device and account for an environment sign-in",
         R"({"setup_contract": 1, "setup_scope": {"contract": 1, "device_id": "x", "account": "y"},
             "project": {"name": "Widgets"}, "repository": "github.com/acme/widgets"})",
         bare_sign_in(), route(), false, true},
        {"an empty device for an environment sign-in",
         R"({"setup_contract": 1, "setup_scope": {"contract": 1, "device_id": "", "account": "y"},
             "project": {"name": "Widgets"}, "repository": "github.com/acme/widgets"})",
         bare_sign_in(), route(), false, false},
        {"scope of the wrong kind", R"({"setup_contract": 1, "setup_scope": [1], )" + rest + "}", bare_sign_in(),
         route(), false, false},
        {"another workspace", R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "other"},
             "project": {"name": "Widgets"}, "repository": "github.com/acme/widgets"})",
         full_sign_in(), route(), false, false},
        {"workspace of the wrong kind", R"({"setup_contract": 1, )" + scope + R"(, "workspace": "acme",
             "project": {"name": "Widgets"}, "repository": "github.com/acme/widgets"})",
         full_sign_in(), route(), false, false},
        {"another project", R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "acme"},
             "project": {"name": "widgets"}, "repository": "github.com/acme/widgets"})",
         full_sign_in(), route(), false, false},
        {"no project on either side",
         R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "acme"}, "repository": "github.com/acme/widgets"})",
         full_sign_in(), route("github.com/acme/widgets", std::nullopt), false, true},
        {"a project without a string name, none routed",
         R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "acme"}, "project": {"name": 7},
             "repository": "github.com/acme/widgets"})",
         full_sign_in(), route("github.com/acme/widgets", std::nullopt), false, true},
        {"a named project, none routed", answer_text(), full_sign_in(), route("github.com/acme/widgets", std::nullopt),
         false, false},
        {"another repository", R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "acme"},
             "project": {"name": "Widgets"}, "repository": "github.com/acme/widgets "})",
         full_sign_in(), route(), false, false},
        {"no repository", R"({"setup_contract": 1, )" + scope + R"(, "workspace": {"slug": "acme"},
             "project": {"name": "Widgets"}})",
         full_sign_in(), route(), false, false},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        fake.add_response(200, test_json(c.body));
        fake.add_response(200, test_json(c.body));
        // Strict verdict: any answer that is not kUnknown counts as accepted.
        const FirstUseEvidence strict = fetch_first_use_evidence(*fake, c.sign_in, c.route);
        EXPECT_EQ(strict != kUnknown, c.strict_accepts) << c.what;
        report_first_use_evidence(*fake, c.sign_in, c.route);
        // Lenient verdict: output other than kUnverified, such as the heading, means the report
        // accepted the scope.
        EXPECT_EQ(fake.output() != kUnverified, c.lenient_accepts) << c.what << "\n" << fake.output();
    }
}

// The cases show the timestamp rule: 20 to 35 bytes, a capital T at index 10, and no spaces,
// lowercase letters or non-ASCII bytes anywhere.
TEST(FirstUseEvidence, EvidenceTimestamps) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Byte counts for the edge cases: the shortest form with Z is 20 bytes, and nine fraction
    // digits plus a six-byte offset reach the 35-byte limit.
    const std::vector<Case> cases = {
        {"2025-01-02T03:04:05Z", true},
        {"2025-01-02T03:04:05.123456+00:00", true},
        {"2025-01-02T03:04:05.123456789+00:00", true},    // 35 bytes
        {"2025-01-02T03:04:05.1234567891+00:00", false},  // 36 bytes
        {"2025-01-02T03:04:5Z", false},                   // 19 bytes
        {"2025-01-02 03:04:05Z", false},
        {"2025-01-02t03:04:05Z", false},
        {"2025-01-02T03:04:05z", false},
        {"2025-01-02T03:04:05\xC2\xB7Z", false},
        {"99999999999999999999", false},
        {"----------T---------", true},  // nothing else of the date is examined
    };
    // Checked directly, without a request, since the rule is a pure function of the text.
    for (const Case& c : cases) EXPECT_EQ(is_evidence_timestamp(c.text), c.valid) << c.text;
}

// An evidence object counts as Ready only with status exactly "verified" and a valid "at";
// anything else, including values of the wrong kind, yields Pending rather than Unknown.
TEST(FirstUseEvidence, RowsFromTheEvidenceObjects) {
    struct Case {
        const char* what;
        std::string agents;
        FirstUseEvidence rows;
    };
    const std::vector<Case> cases = {
        {"both verified",
         R"({"claude_code": {"first_capture": {"status": "verified", "at": "2025-01-02T03:04:05Z"},
                             "first_read": {"status": "verified", "at": "2025-01-03T03:04:05.5+01:00"}}})",
         {SetupStepState::Ready, SetupStepState::Ready}},
        {"a space at index 10",
         R"({"claude_code": {"first_capture": {"status": "verified", "at": "2025-01-02 03:04:05Z"},
                             "first_read": {"status": "verified", "at": "2025-01-02T03:04:05Z"}}})",
         {SetupStepState::Pending, SetupStepState::Ready}},
        {"another status word",
         R"({"claude_code": {"first_capture": {"status": "Verified", "at": "2025-01-02T03:04:05Z"},
                             "first_read": {"status": "pending"}}})",
         {SetupStepState::Pending, SetupStepState::Pending}},
        {"evidence of the wrong kind",
         R"({"claude_code": {"first_capture": "verified", "first_read": [{"status": "verified"}]}})",
         {SetupStepState::Pending, SetupStepState::Pending}},
        {"claude_code of the wrong kind", R"({"claude_code": true})",
         {SetupStepState::Pending, SetupStepState::Pending}},
        {"agents of the wrong kind", R"("claude_code")", {SetupStepState::Pending, SetupStepState::Pending}},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        // Only one answer is queued because only fetch is called here.
        fake.add_response(200, test_json(answer_text(c.agents)));
        EXPECT_EQ(fetch_first_use_evidence(*fake, full_sign_in(), route()), c.rows) << c.what;
    }
    EXPECT_EQ(setup_step_state_word(SetupStepState::Ready), "Ready");
    EXPECT_EQ(setup_step_state_word(SetupStepState::Unknown), "Unknown");
    // Pins Blocked to 2 so that the numeric order of the enum stays fixed.
    EXPECT_EQ(static_cast<int>(SetupStepState::Blocked), 2);
}

TEST(FirstUseEvidence, ReportOfVerifiedEvidence) {
    FakeContext fake;
    // Without the configuration folder the report omits every Claude Code row.
    install_claude_code(fake);
    fake.add_response(200, test_json(answer_text(
                               R"({"claude_code": {"first_capture": {"status": "verified", "at": "2025-01-02T03:04:05Z"},
                                   "first_read": {"status": "verified", "at": "2025-01-03T04:05:06.25+02:00"},
                                   "next_step": "ready"}})")));
    report_first_use_evidence(*fake, full_sign_in(), route());
    // Verified rows repeat the "at" text as received, offset included, and the next_step value
    // "ready" selects the receipts text.
    EXPECT_EQ(fake.output(),
              std::string(kHeading) +
                  "  Claude Code \xC2\xB7 Decision capture: last verified at 2025-01-02T03:04:05Z\n"
                  "  Claude Code \xC2\xB7 MCP context read: last verified at 2025-01-03T04:05:06.25+02:00\n"
                  "  Claude Code \xC2\xB7 Next: server receipts verified; use the local checks above to confirm this "
                  "profile's current configuration and authorization\n"
                  "  In each agent: call context_for with project: \"Widgets\", workspace: \"acme\", areas: "
                  "[business, product, technical, unset]; read the captured D-number in full.\n");
}

TEST(FirstUseEvidence, CaptureStateNoticesAndPendingRows) {
    struct Case {
        std::string capture_state;
        std::string notice;
        std::string capture_row;
    };
    // The capture row reads differently when capture is off or paused, while the context-read row
    // and the fallback next step stay the same.
    const std::string normal = "pending: finish a turn with a settled choice and its reasons here";
    const std::string off = "pending: capture is off or paused; saved history is retained";
    // Only the exact strings "paused" and "disabled" produce a notice; other casings and null fall
    // back to the normal pending text.
    const std::vector<Case> cases = {
        {R"("paused")",
         "Capture is paused for you: resume it from the project only when you want new turns captured. Excluded "
         "turns stay excluded.\n",
         off},
        {R"("disabled")",
         "Project capture is off: a workspace owner can enable it. Capture starts with new turns after activation.\n",
         off},
        {R"("enabled")", "", normal},
        {R"("Paused")", "", normal},
        {"null", "", normal},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        install_claude_code(fake);
        std::string body = answer_text(R"({"claude_code": {"first_capture": {"status": "pending"}}})");
        // body.size() - 1 is the position of the outer closing brace, so capture_state becomes one
        // more top-level field.
        body.insert(body.size() - 1, R"(, "capture_state": )" + c.capture_state);
        // The notice is expected before the heading, so it is written ahead of the agent rows.
        fake.add_response(200, test_json(body));
        report_first_use_evidence(*fake, full_sign_in(), route());
        EXPECT_EQ(fake.output(),
                  c.notice + kHeading + "  Claude Code \xC2\xB7 Decision capture: " + c.capture_row +
                      "\n  Claude Code \xC2\xB7 MCP context read: pending: authorize MCP and ask this agent to read "
                      "the project's Quorvanel context\n"
                      "  Claude Code \xC2\xB7 Next: check the local setup and complete the pending capture or context "
                      "read\n"
                      "  In each agent: call context_for with project: \"Widgets\", workspace: \"acme\", areas: "
                      "[business, product, technical, unset]; read the captured D-number in full.\n")
            << c.capture_state;
    }
}

TEST(FirstUseEvidence, NextStepTexts) {
    struct Case {
        std::string next_step;
        std::string text;
    };
    // Used for an unrecognized word, a different casing and a value that is not a string.
    const std::string fallback = "check the local setup and complete the pending capture or context read";
    const std::vector<Case> cases = {
        {R"("check_hooks")",
         "run quorvanel status in this repository and follow its hook or trust instruction; leave deliberately "
         "disabled hooks disabled until you choose to enable them"},
        {R"("read_context")", "start a fresh session in this agent and read the captured decision in full"},
        {R"("authorize_mcp")",
         "run claude mcp login quorvanel and authorize the intended workspace, then read its context"},
        {R"("resume_capture")", "resume your capture from the project when you want new turns captured"},
        {R"("enable_capture")", "ask a workspace owner to enable capture for this project"},
        {R"("capture_decision")", "finish a turn with a settled choice and its reasons in this repository"},
        {R"("READY")", fallback},
        {"1", fallback},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        install_claude_code(fake);
        fake.add_response(200, test_json(answer_text(R"({"claude_code": {"next_step": )" + c.next_step + "}}")));
        report_first_use_evidence(*fake, full_sign_in(), route());
        // Only the Next row is checked, by substring, because the other rows do not depend on
        // next_step.
        EXPECT_NE(fake.output().find("  Claude Code \xC2\xB7 Next: " + c.text + "\n"), std::string::npos)
            << c.next_step << "\n" << fake.output();
    }
}

TEST(FirstUseEvidence, WithoutClaudeCodeTheHeadingAndTheCallLine) {
    // A project name with a quote and non-ASCII letters is written as a JSON
    // string with the letters kept.
    const std::string project = "Caf\xC3\xA9 \"Beta\"";
    const std::string body = R"({"setup_contract": 1, "project": {"name": "Caf\u00e9 \"Beta\""},
                                 "workspace": {"slug": "\u00e9quipe"}, "repository": "github.com/acme/widgets"})";
    FakeContext fake;
    fake.add_response(200, test_json(body));
    report_first_use_evidence(*fake, bare_sign_in(), route("github.com/acme/widgets", project));
    // The call line quotes the project again as a JSON string: the inner quotes are escaped and
    // the non-ASCII bytes are kept as they are; the slug comes from the answer.
    EXPECT_EQ(fake.output(),
              std::string(kHeading) +
                  "  In each agent: call context_for with project: \"Caf\xC3\xA9 \\\"Beta\\\"\", workspace: "
                  "\"\xC3\xA9quipe\", areas: [business, product, technical, unset]; read the captured D-number in "
                  "full.\n");

    // No project routed, or no string slug in the answer: no call line.
    FakeContext unnamed;
    // The answer names no project and none is routed, which the lenient check accepts, but no call
    // line is written.
    unnamed.add_response(200, test_json(R"({"setup_contract": 1, "workspace": {"slug": "acme"},
                                            "repository": "github.com/acme/widgets"})"));
    report_first_use_evidence(*unnamed, bare_sign_in(), route("github.com/acme/widgets", std::nullopt));
    EXPECT_EQ(unnamed.output(), kHeading);
    FakeContext no_slug;
    // A numeric slug is enough to drop the call line while the heading is still written.
    no_slug.add_response(200, test_json(R"({"setup_contract": 1, "workspace": {"slug": 5}, "project": {"name": "W"},
                                            "repository": "github.com/acme/widgets"})"));
    report_first_use_evidence(*no_slug, bare_sign_in(), route("github.com/acme/widgets", "W"));
    EXPECT_EQ(no_slug.output(), kHeading);
}

// Through the real request layer against the stand-in's setup endpoint.
TEST(FirstUseEvidenceWithStandin, AnswersAndStatuses) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    // The real request functions replace the fake's transport, so this test covers URL building
    // and headers as they are actually sent.
    fake->send_request = api_send_request;
    fake->send_request_with_options = api_request;
    install_claude_code(fake);
    // The sign-in points at the test server's URL and uses the token that the setup answer below
    // is registered for.
    const SignIn sign_in = full_sign_in(standin.url(), "setup-token");
    // Registers the answer the setup endpoint gives for this token and remote; first_read is left
    // out on purpose.
    ASSERT_TRUE(testing::standin_control(
        standin, "setup",
        test_json(R"({"token": "setup-token", "remote": "github.com/acme/widgets", "body": )" +
                  answer_text(R"({"claude_code": {"first_capture": {"status": "verified", "at": "2025-01-02T03:04:05Z"},
                                  "next_step": "read_context"}})") +
                  "}")));
    // The absent first_read object yields Pending next to the verified capture.
    EXPECT_EQ(fetch_first_use_evidence(*fake, sign_in, route()),
              (FirstUseEvidence{SetupStepState::Ready, SetupStepState::Pending}));
    report_first_use_evidence(*fake, sign_in, route());
    EXPECT_NE(fake.output().find("Decision capture: last verified at 2025-01-02T03:04:05Z\n"), std::string::npos)
        << fake.output();
    EXPECT_NE(fake.output().find("Next: start a fresh session"), std::string::npos) << fake.output();
    const auto sent = standin.requests();
    // One request from fetch and one from report, read back from the server's own log.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/v1/setup?remote=github.com%2Facme%2Fwidgets");
    // The token travels as a bearer credential in the Authorization header.
    EXPECT_EQ(sent[0].header("Authorization"), std::optional<std::string>("Bearer setup-token"));

    // Scripted statuses, and an unknown token.
    for (int status : {401, 403, 404, 429, 502, 402, 204}) {
        // Each scripted status replaces the endpoint's answer, and every status here must leave
        // fetch at Unknown.
        ASSERT_TRUE(standin.script("/api/v1/setup", {testing::StandinAnswer::json(status, test_json("{}"))}));
        EXPECT_EQ(fetch_first_use_evidence(*fake, sign_in, route()), kUnknown) << status;
    }
    SignIn unknown = sign_in;
    unknown.token = "nobody";
    // Cleared so that only the report for the unknown token is compared.
    fake.clear_output();
    report_first_use_evidence(*fake, unknown, route());
    // A token the server does not know leads to the unauthorized line, the same one used for 401
    // and 403.
    EXPECT_EQ(fake.output(),
              "First-use evidence: unavailable; this device is not authorized. Run quorvanel login for the intended "
              "workspace, then quorvanel status.\n");
}

}  // namespace
}  // namespace quorvanel
