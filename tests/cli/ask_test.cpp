/*
 * Tests the ask command against a FakeContext. AskFixture saves one sign-in, answers the
 * repository routing request, reports Codex's MCP entry and plays a Codex JSON event stream, so
 * each test changes one piece and checks the outcome string, the recorded runs and requests, and
 * the printed output. The order the tests pin down is: the nesting guard, then the question, then
 * routing across the saved sign-ins, then the MCP check, then the Codex run, whose answer is
 * printed only when its stream shows a completed context read. The HelperCodex tests swap in the
 * real runner and program search, with a helper installed as codex on PATH, so arguments, prompt
 * and environment are seen from the child's side.
 */
#include "cli/ask.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_run.hpp"
#include "agents/discovery.hpp"
#include "base/pyjson.hpp"
#include "base/system.hpp"
#include "cli/ask_events.hpp"
#include "cli/cli.hpp"
#include "support/fake_context.hpp"
#include "support/helper_programs.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;
using test_helper::quote_token;

// Origin of the saved sign-in and of the MCP URL the fixture reports; the MCP cases show that a
// URL on another host is refused.
constexpr const char* kOrigin = "https://qv.example.com";
// Remote reported for every folder; the routing request carries it as github.com/acme/payments,
// lower-cased and out of the SSH form, as the expected request path shows.
constexpr const char* kRemote = "git@github.com:Acme/Payments.git";
constexpr const char* kWorkspace = "acme";
constexpr const char* kProject = "Payments";
// Text of the agent message in the default stream; on success it is printed followed by one
// newline (kPrinted).
constexpr const char* kAnswerText = "We keep the SQLite cache (D-12).";

// Renders text as a compact JSON string literal, quotes and escapes included, for splicing into
// hand-built JSON.
std::string quoted(const std::string& text) { return json_dumps_compact(JsonValue(text)); }

// Parses JSON for fake responses; a parse failure records a test failure showing the text and
// yields a default JsonValue so the test can go on.
JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : JsonValue();
}

// What the service answers for the repository under one sign-in.
JsonValue repository_answer(bool listed, const std::optional<std::string>& project) {
    JsonObject answer;
    json_object_insert(answer, "repository", JsonValue("acme/payments"));
    json_object_insert(answer, "listed", JsonValue(listed));
    // listed and captured always take the same value here; the tests only vary whether the
    // repository is listed.
    json_object_insert(answer, "captured", JsonValue(listed));
    // A missing project becomes JSON null; the routing cases show that both null and an empty name
    // give ask_no_project_text.
    json_object_insert(answer, "project", project ? JsonValue(*project) : JsonValue());
    return JsonValue(std::move(answer));
}

// Builds the JSON printed by `codex mcp get quorvanel --json`: the entry's enabled flag and a
// streamable HTTP transport at url.
std::string codex_mcp_answer(const std::string& url, bool enabled = true) {
    return R"({"name":"quorvanel","enabled":)" + std::string(enabled ? "true" : "false") +
           R"(,"transport":{"type":"streamable_http","url":)" + quoted(url) + "}}";
}

// A stream in which Codex reads the project and then answers.
std::string answer_stream(const std::string& workspace, const std::string& project, const std::string& answer) {
    // The text returned by the context_for read names the workspace, the project and one decision;
    // the tests pass the routed workspace and project here, such as beta for the second sign-in.
    const std::string context = "# " + project + " (project)\nQuorvanel context v4 \xC2\xB7 workspace " + workspace +
                                " \xC2\xB7 project " + project +
                                " \xC2\xB7 1 active decisions\n\n## Decisions\n### D-12 Keep the SQLite cache\n"
                                "Version: 2\nChoice: Keep the SQLite cache.\nProject: " +
                                project + "\n";
    // Events of a completed turn in order: thread.started, turn.started, a completed context_for
    // call on the quorvanel server with the workspace argument, the agent message, then
    // turn.completed. A stream that stops after thread.started gives ask_turn_not_completed_text.
    return R"({"type":"thread.started","thread_id":"th_1"})"
           "\n"
           R"({"type":"turn.started"})"
           "\n"
           R"({"type":"item.completed","item":{"id":"r1","type":"mcp_tool_call","server":"quorvanel",)"
           R"("tool":"context_for","status":"completed","arguments":{"workspace":)" +
           quoted(workspace) + R"(},"result":{"content":[{"type":"text","text":)" + quoted(context) +
           "}]}}}\n" + R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":)" +
           quoted(answer) + "}}\n" + R"({"type":"turn.completed"})" + "\n";
}

// A context in which `ask` gets as far as the test lets it: one sign-in of the
// workspace "acme", a repository the service lists under "Payments", Codex's
// MCP entry pointing at the server, and a Codex run that reads and answers.
struct AskFixture {
    // Records every run and request the command makes, and holds the environment, input and output
    // it sees.
    FakeContext fake;
    // Path of the codex binary, set in the constructor and handed to the command through
    // QUORVANEL_CODEX.
    std::string codex;
    // Saved to the config file on each ask call, so a test may edit the sign-ins after
    // construction.
    std::vector<SignIn> sign_ins;
    // Routing answer per sign-in; by default every sign-in sees the repository listed under
    // Payments.
    std::function<JsonValue(const SignIn&)> route = [](const SignIn&) { return repository_answer(true, kProject); };
    // What the MCP check prints; by default an enabled entry at the origin's /mcp.
    std::string mcp_answer = codex_mcp_answer(std::string(kOrigin) + "/mcp");
    // What the Codex run gives; the stream of a read and an answer by default.
    RunResult codex_result = ProcessOutput{answer_stream(kWorkspace, kProject, kAnswerText), "", 0};

    // Both handlers capture this, so an AskFixture has to stay where it was built for as long as
    // the command runs.
    AskFixture() {
        codex = fake.root() + "/bin/codex";
        SignIn sign_in;
        sign_in.url = kOrigin;
        sign_in.token = "qv_secret";
        sign_in.workspace = kWorkspace;
        sign_ins = {sign_in};
        // Every remote lookup, whatever the folder, gives kRemote.
        fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return kRemote; };
        // Names the codex path directly; the MCP cases show that without this variable no Codex is
        // found at all.
        env_set(*fake, "QUORVANEL_CODEX", codex);
        env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/apps");
        // Only the repository lookup is expected, and any other path is a client error. The token
        // picks the sign-in, reloaded from the saved config, and an unknown token gets 401.
        fake.set_request_handler([this](const testing::RecordedRequest& request) -> ApiResult {
            if (!request.path.starts_with("/api/v1/repository?")) return client_error("unexpected " + request.path);
            for (const SignIn& s : load_sign_ins(*fake)) {
                if (s.token == request.token) return ApiResponse{200, route(s)};
            }
            return ApiResponse{401, parse(R"({"error": "unknown token"})")};
        });
        // A run whose second argument is mcp is the MCP check; any other run is the question run
        // and gets codex_result.
        fake.set_run_handler([this](const RecordedRun& run) -> RunResult {
            if (run.argv.size() > 1 && run.argv[1] == "mcp") return ProcessOutput{mcp_answer, "", 0};
            return codex_result;
        });
    }

    // Saves the sign-ins first, so setup edits made after construction take effect, then runs the
    // command with the question as its only positional; nullopt leaves the question to standard
    // input.
    CommandResult ask(std::optional<std::string> question) {
        EXPECT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
        ParsedArgs args;
        args.command = "ask";
        if (question) args.positionals.push_back(*question);
        return run_ask_command(*fake, args);
    }

    // The Codex run of the question (the MCP check is the other run).
    const RecordedRun* codex_run() const {
        // Returns the first run that is not the MCP check, or nullptr when the command stopped
        // before running Codex; runs with one argument or fewer are passed over.
        for (const RecordedRun& run : fake.runs()) {
            if (run.argv.size() > 1 && run.argv[1] != "mcp") return &run;
        }
        return nullptr;
    }
};

// "ok <code>", or the error's message.
std::string outcome(const CommandResult& result) {
    // One string for success and refusal alike, so a single EXPECT_EQ compares either.
    return result ? "ok " + std::to_string(*result) : result.error().message;
}

const std::string kPrinted = std::string(kAnswerText) + "\n";

TEST(AskCommand, PrintsTheVerifiedAnswerOfTheCodexRun) {
    AskFixture f;
    ASSERT_EQ(outcome(f.ask(std::string("  Do we keep the cache?  "))), "ok 0");
    EXPECT_EQ(f.fake.output(), kPrinted);

    // Exactly two runs, the MCP check first and then the question run, both in the working folder.
    ASSERT_EQ(f.fake.runs().size(), 2u);
    const RecordedRun& mcp = f.fake.runs()[0];
    EXPECT_EQ(mcp.argv, (std::vector<std::string>{f.codex, "mcp", "get", "quorvanel", "--json"}));
    EXPECT_EQ(mcp.working_folder, f.fake->working_folder);

    const RecordedRun& run = f.fake.runs()[1];
    // The expected command line runs exec in ephemeral JSON mode in a read-only sandbox, with
    // memories off and only the five listed tools enabled on the quorvanel server. The trailing -
    // matches the prompt being passed as the run's input.
    const std::vector<std::string> arguments = {
        f.codex,   "-a", "never", "exec", "--ephemeral", "--json", "--sandbox", "read-only", "-c",
        "features.memories=false", "-c",
        "mcp_servers.quorvanel.enabled_tools=[\"context_for\",\"search\",\"decision_history\",\"list_notes\","
        "\"list_tasks\"]",
        "-"};
    EXPECT_EQ(run.argv, arguments);
    EXPECT_EQ(run.working_folder, f.fake->working_folder);
    // 300 seconds, the five-minute limit named in the time-out refusal text.
    EXPECT_EQ(run.timeout, std::chrono::seconds(300));
    // The question goes in untrimmed.
    EXPECT_EQ(run.input,
              "Answer this project question using Quorvanel context. The repository's authenticated scope is "
              "{\"workspace\": \"acme\", \"project\": \"Payments\"}. Complete context_for in that workspace before "
              "answering. Read relevant current decisions in full, not just references: use relevant paths or a "
              "task, or first read the project and then its relevant decision ids. If the project has no decisions, "
              "read its project context and explain that gap. Do not change files or records, send messages, or "
              "start other agent sessions. Produce one final answer grounded in the returned context.\n\n"
              "Question:\n  Do we keep the cache?  ");

    // The routing answer was asked for, not taken from the cache.
    ASSERT_EQ(f.fake.requests().size(), 1u);
    // The host, owner and repository are lower-cased and the slashes percent-encoded as %2F.
    EXPECT_EQ(f.fake.requests()[0].path, "/api/v1/repository?remote=github.com%2Facme%2Fpayments");
    // A second ask makes a second request, so a routing answer is not reused between runs.
    EXPECT_EQ(outcome(f.ask(std::string("again"))), "ok 0");
    EXPECT_EQ(f.fake.requests().size(), 2u);
}

TEST(AskCommand, ScopeInThePromptIsJsonWithNonAsciiKept) {
    AskFixture f;
    const std::string project = "Pay \"ments\" \xC3\xBC";
    // Captures project by reference, which outlives the fixture since both are locals of this
    // test.
    f.route = [&](const SignIn&) { return repository_answer(true, project); };
    f.codex_result = ProcessOutput{answer_stream(kWorkspace, project, kAnswerText), "", 0};
    ASSERT_EQ(outcome(f.ask(std::string("q"))), "ok 0");
    ASSERT_NE(f.codex_run(), nullptr);
    EXPECT_NE(f.codex_run()->input.find(
                  "scope is {\"workspace\": \"acme\", \"project\": \"Pay \\\"ments\\\" \xC3\xBC\"}. Complete"),
              std::string::npos)
        << f.codex_run()->input;
}

// Any nonempty QUORVANEL_ASK_ACTIVE, even 0, refuses before the question is read, any request is
// made or any program is run; the second block shows an empty value counts as unset.
TEST(AskCommand, NestingGuard) {
    {
        AskFixture f;
        env_set(*f.fake, "QUORVANEL_ASK_ACTIVE", "0");
        f.fake.set_input("a question on stdin");
        EXPECT_EQ(outcome(f.ask(std::nullopt)), std::string(ask_nested_text));
        EXPECT_TRUE(f.fake.requests().empty());
        EXPECT_TRUE(f.fake.runs().empty());
        // Nothing was read from standard input either.
        char byte = 0;
        // The one-byte read still succeeds, showing the question bytes were left on standard
        // input.
        EXPECT_EQ(f.fake->input_reader->read(&byte, 1).value_or(0), 1u);
    }
    {
        AskFixture f;
        env_set(*f.fake, "QUORVANEL_ASK_ACTIVE", "");
        EXPECT_EQ(outcome(f.ask(std::string("q"))), "ok 0");
    }
}

// A reader whose every read fails, which leads to the unreadable-question refusal rather than an
// empty question.
class FailingReader : public InputReader {
public:
    Expected<std::size_t, std::string> read(char*, std::size_t) override { return unexpected(std::string("EIO")); }
};

TEST(AskCommand, QuestionSizeBlanknessAndEncoding) {
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        std::string input;
        // The question Codex gets, or the refusal.
        std::string expected;
    };
    // Empty, blank and oversize questions share one refusal text; invalid UTF-8 has its own.
    const std::string size_text(ask_question_size_text);
    const std::string utf8_text(ask_question_not_utf8_text);
    // 65,536 bytes (64 KiB) is the largest question accepted, from either source.
    const std::string limit(65536, 'q');
    // A three-byte character that starts at byte 65,536 is cut by the read limit.
    const std::string cut_character = std::string(65535, 'q') + "\xE2\x82\xAC" + "tail";
    // Ending right at the limit is 65,533 + 3 = 65,536 bytes, which is accepted; one more q makes
    // 65,537, which is refused for size. An argument, even an empty one, is used in place of
    // stdin, and blankness covers Unicode spaces. The accepted question keeps its line breaks.
    const std::vector<Case> cases = {
        {"65,536 bytes as the argument", limit, "", limit},
        {"65,537 bytes as the argument", limit + "q", "", size_text},
        {"65,536 bytes on stdin", std::nullopt, limit, limit},
        {"65,537 bytes on stdin", std::nullopt, limit + "q", size_text},
        {"much more on stdin", std::nullopt, std::string(300000, 'q'), size_text},
        {"the read limit cutting a character", std::nullopt, cut_character, utf8_text},
        {"a character ending right at the limit", std::nullopt, std::string(65533, 'q') + "\xE2\x82\xAC",
         std::string(65533, 'q') + "\xE2\x82\xAC"},
        {"a character ending one byte past the limit", std::nullopt, std::string(65534, 'q') + "\xE2\x82\xAC",
         size_text},
        {"bytes that are not UTF-8", std::nullopt, "why \xFF?", utf8_text},
        {"empty stdin", std::nullopt, "", size_text},
        {"blank stdin", std::nullopt, " \t\r\n\n", size_text},
        {"an empty argument", std::string(), "ignored", size_text},
        {"a blank argument of Unicode spaces", std::string("\xE2\x80\x83 \xC2\xA0\n"), "", size_text},
        {"the argument wins over stdin", std::string("from the argument"), "from stdin", "from the argument"},
        {"a question with its line breaks", std::nullopt, "\nWhy?\n", "\nWhy?\n"},
    };
    // A recorded question run means the question was accepted, so the prompt's tail must equal the
    // expected question byte for byte. Without a run, the refusal must come before any request and
    // with no output.
    for (const Case& c : cases) {
        AskFixture f;
        f.fake.set_input(c.input);
        const std::string result = outcome(f.ask(c.argument));
        const RecordedRun* run = f.codex_run();
        if (run != nullptr) {
            EXPECT_EQ(result, "ok 0") << c.name;
            // The header is 12 bytes (two newlines, Question:, one newline), hence the substr
            // offset.
            const std::size_t at = run->input.find("\n\nQuestion:\n");
            ASSERT_NE(at, std::string::npos) << c.name;
            EXPECT_EQ(run->input.substr(at + 12), c.expected) << c.name;
        } else {
            EXPECT_EQ(result, c.expected) << c.name;
            EXPECT_TRUE(f.fake.requests().empty()) << c.name;
            EXPECT_EQ(f.fake.output(), "") << c.name;
        }
    }

    AskFixture f;
    // Replaces standard input with a reader that always fails.
    f.fake->input_reader = std::make_unique<FailingReader>();
    EXPECT_EQ(outcome(f.ask(std::nullopt)), std::string(ask_unreadable_question_text));
}

TEST(AskCommand, RepositoryAndBinding) {
    // A second sign-in on the same origin for workspace beta, with the remaining fields empty.
    const SignIn other{"https://qv.example.com", "qv_other", std::string("beta"), std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        std::function<void(AskFixture&)> setup;
        std::string expected;
    };
    // The cases cover one failure per step: no remote, not listed, listed by more than one
    // workspace, a sign-in without a usable workspace slug, and no usable project. One case
    // succeeds because exactly one of two sign-ins lists the repository.
    const std::vector<Case> cases = {
        {"no remote",
         [](AskFixture& f) { f.fake->remote_url_override = [](std::string_view) { return std::optional<std::string>(); }; },
         std::string(ask_no_repository_text)},
        {"not listed by the only sign-in",
         [](AskFixture& f) { f.route = [](const SignIn&) { return repository_answer(false, std::nullopt); }; },
         std::string(ask_not_connected_text)},
        {"listed by two workspaces",
         [&](AskFixture& f) { f.sign_ins.push_back(other); },
         std::string(ask_several_workspaces_text)},
        {"listed by one of two workspaces",
         [&](AskFixture& f) {
             // Only the beta sign-in lists the repository, so beta is the scope and the stream has
             // to read beta too.
             f.sign_ins.push_back(other);
             f.route = [](const SignIn& s) { return repository_answer(s.token == "qv_other", kProject); };
             f.codex_result = ProcessOutput{answer_stream("beta", kProject, kAnswerText), "", 0};
         },
         "ok 0"},
        {"a sign-in without a workspace slug",
         [](AskFixture& f) {
             // With no saved sign-ins, URL and token come from the environment, giving a sign-in
             // without a workspace slug, which ask refuses.
             f.sign_ins.clear();
             env_set(*f.fake, "QUORVANEL_URL", kOrigin);
             env_set(*f.fake, "QUORVANEL_TOKEN", "qv_secret");
         },
         std::string(ask_no_workspace_text)},
        {"an empty workspace slug", [](AskFixture& f) { f.sign_ins[0].workspace = ""; },
         std::string(ask_no_workspace_text)},
        {"no project in the answer",
         [](AskFixture& f) { f.route = [](const SignIn&) { return repository_answer(true, std::nullopt); }; },
         std::string(ask_no_project_text)},
        {"an empty project name",
         [](AskFixture& f) { f.route = [](const SignIn&) { return repository_answer(true, std::string()); }; },
         std::string(ask_no_project_text)},
    };
    // Each refusal here comes before any program run, the MCP check included, and prints nothing.
    for (const Case& c : cases) {
        AskFixture f;
        c.setup(f);
        EXPECT_EQ(outcome(f.ask(std::string("q"))), c.expected) << c.name;
        if (c.expected != "ok 0") {
            EXPECT_TRUE(f.fake.runs().empty()) << c.name;
            EXPECT_EQ(f.fake.output(), "") << c.name;
        }
    }
}

// Errors from loading sign-ins keep their own kind, NotSignedIn here, instead of being turned into
// client errors.
TEST(AskCommand, SignInErrorsPassThroughWithTheirKind) {
    AskFixture f;
    f.sign_ins.clear();
    const CommandResult result = f.ask(std::string("q"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CommandErrorKind::NotSignedIn);
    EXPECT_EQ(result.error().message, std::string(not_signed_in_init_text));

    // Our own refusals are client errors.
    AskFixture g;
    // A repository no sign-in lists is refused by ask itself, with ClientError.
    g.route = [](const SignIn&) { return repository_answer(false, std::nullopt); };
    const CommandResult refused = g.ask(std::string("q"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CommandErrorKind::ClientError);
}

TEST(AskCommand, CodexMcpEntryIsCheckedBeforeCodexIsLookedFor) {
    struct Case {
        const char* name;
        std::function<void(AskFixture&)> setup;
        std::string expected;
    };
    const std::string mcp_text(ask_mcp_not_configured_text);
    // A workspace query on the endpoint is accepted only when it names the routed workspace.
    // Another workspace or host, a disabled or missing entry, or unparsable output all give the
    // same text, and no question run follows.
    const std::vector<Case> cases = {
        {"the workspace's endpoint",
         [](AskFixture& f) { f.mcp_answer = codex_mcp_answer(std::string(kOrigin) + "/mcp?workspace=acme"); }, "ok 0"},
        {"disabled", [](AskFixture& f) { f.mcp_answer = codex_mcp_answer(std::string(kOrigin) + "/mcp", false); },
         mcp_text},
        {"another server", [](AskFixture& f) { f.mcp_answer = codex_mcp_answer("https://other.example/mcp"); },
         mcp_text},
        {"another workspace",
         [](AskFixture& f) { f.mcp_answer = codex_mcp_answer(std::string(kOrigin) + "/mcp?workspace=beta"); },
         mcp_text},
        {"no entry",
         [](AskFixture& f) {
             // Replaces the whole run handler, so the MCP check exits 1 with the error on stderr.
             f.fake.set_run_handler([](const RecordedRun&) -> RunResult {
                 return ProcessOutput{"", "Error: No MCP server named 'quorvanel' found.\n", 1};
             });
         },
         mcp_text},
        {"an unreadable answer", [](AskFixture& f) { f.mcp_answer = "quorvanel: enabled"; }, mcp_text},
        // Without Codex the MCP state cannot be checked, and that is what is said.
        {"no Codex at all", [](AskFixture& f) { env_remove(*f.fake, "QUORVANEL_CODEX"); }, mcp_text},
    };
    for (const Case& c : cases) {
        AskFixture f;
        c.setup(f);
        EXPECT_EQ(outcome(f.ask(std::string("q"))), c.expected) << c.name;
        if (c.expected != "ok 0") {
            EXPECT_EQ(f.codex_run(), nullptr) << c.name;
            EXPECT_EQ(f.fake.output(), "") << c.name;
        }
    }

    // Codex gone between the MCP check and the run.
    AskFixture f;
    // With the variable gone, the command has to find codex through which.
    env_remove(*f.fake, "QUORVANEL_CODEX");
    int lookups = 0;
    // The first search for codex succeeds and every later one fails. The command searches once for
    // the MCP check and again before the question run, so it gives the not-found text instead of
    // running.
    f.fake->which = [&](SystemContext&, std::string_view name) -> std::optional<std::string> {
        if (name != "codex" || ++lookups > 1) return std::nullopt;
        return f.codex;
    };
    EXPECT_EQ(outcome(f.ask(std::string("q"))), std::string(ask_codex_not_found_text));
    EXPECT_EQ(f.codex_run(), nullptr);
}

TEST(AskCommand, RunFailuresAndExitCodesWithholdTheAnswer) {
    struct Case {
        const char* name;
        RunResult result;
        std::string expected;
    };
    const std::string answer = answer_stream(kWorkspace, kProject, kAnswerText);
    // Each process error has its own withheld text. A nonzero exit withholds even a good stream,
    // and a negative status is shown as it is. A stream with an answer but no context read gives
    // ask_no_full_read_text.
    const std::vector<Case> cases = {
        {"not found", unexpected(ProcessError::not_found()), "Codex could not be started. The response was withheld."},
        {"time-out", unexpected(ProcessError::timed_out()),
         "Codex exceeded the five-minute limit. The response was withheld."},
        {"output limit", unexpected(ProcessError::output_limit_exceeded()),
         "Codex exceeded the output limit. The response was withheld."},
        {"other failure", unexpected(ProcessError::failed("pipe broke")),
         "Codex execution failed. The response was withheld."},
        {"exit 1 with a good stream", ProcessOutput{answer, "", 1},
         "Codex exited with status 1. The response was withheld."},
        {"exit -1", ProcessOutput{answer, "", -1}, "Codex exited with status -1. The response was withheld."},
        {"a refused stream", ProcessOutput{"{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n", "", 0},
         std::string(ask_turn_not_completed_text)},
        {"an answer without a read",
         ProcessOutput{R"({"type":"thread.started","thread_id":"t"})" "\n" R"({"type":"turn.started"})" "\n"
                       R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Yes."}})" "\n"
                       R"({"type":"turn.completed"})" "\n",
                       "", 0},
         std::string(ask_no_full_read_text)},
        // Codex's bytes are read as UTF-8 with bad sequences replaced, so a
        // stray byte in the answer neither breaks the stream nor shows raw.
        {"a bad byte in the answer", ProcessOutput{answer_stream(kWorkspace, kProject, "ok \xFF"), "", 0}, "ok 0"},
    };
    // Each case replaces only the question run's result; the MCP check still passes.
    for (const Case& c : cases) {
        AskFixture f;
        f.codex_result = c.result;
        EXPECT_EQ(outcome(f.ask(std::string("q"))), c.expected) << c.name;
        if (c.expected == "ok 0") {
            // Only the bad-byte case succeeds, and its stray byte is printed as the three-byte
            // replacement sequence expected here.
            EXPECT_EQ(f.fake.output(), "ok \xEF\xBF\xBD\n") << c.name;
        } else {
            EXPECT_EQ(f.fake.output(), "") << c.name;
        }
    }
}

TEST(AskCodexEnvironment, WhatCodexGetsOfTheSnapshot) {
    FakeContext fake;
    const std::string codex = fake.root() + "/bin/codex";
    // Uses the platform's separator so the PATH checks hold on each platform.
    const char separator = path_list_separator();
    // The snapshot mixes entries to keep and to drop. CODEX_HOME is kept while other CODEX_ names
    // go, a lower-case name only resembling the prefix is kept, and the folders given under the
    // key Path show up in the PATH result.
    fake->environment = {
        {"HOME", fake.home()},
        {"CODEX_HOME", fake.root() + "/codex-home"},
        {"CODEX_SANDBOX", "seatbelt"},
        {"CODEX_api_key", "x"},
        {"codex_home_lower", "kept: the prefix is matched exactly"},
        {"CLAUDECODE", "1"},
        {"CLAUDE_CODE_ENTRYPOINT", "cli"},
        {"MCP_TIMEOUT", "5"},
        {"QUORVANEL_EXTRACTING", "1"},
        {"QUORVANEL_ASK_ACTIVE", ""},
        {"QUORVANEL_TOKEN", "qv_secret"},
        {"QUORVANEL_URL", kOrigin},
        {"Path", fake.root() + "/tools" + separator + fake.root() + "/more"},
        {"LANG", "C.UTF-8"},
    };
    const EnvironmentMap environment = ask_codex_environment(*fake, codex);
    auto value = [&](const char* name) { return env_map_get(environment, name); };
    EXPECT_EQ(value("HOME"), fake.home());
    EXPECT_EQ(value("CODEX_HOME"), fake.root() + "/codex-home");
    EXPECT_EQ(value("codex_home_lower"), "kept: the prefix is matched exactly");
    EXPECT_EQ(value("LANG"), "C.UTF-8");
    EXPECT_EQ(value("QUORVANEL_URL"), std::string(kOrigin));
    // Each of these must be absent from what Codex gets; QUORVANEL_URL, HOME, LANG and CODEX_HOME
    // were checked as kept above.
    for (const char* dropped : {"CODEX_SANDBOX", "CODEX_api_key", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "MCP_TIMEOUT",
                                "QUORVANEL_EXTRACTING"}) {
        EXPECT_EQ(value(dropped), std::nullopt) << dropped;
    }
    // The guard is set to 1 though the snapshot had it empty.
    EXPECT_EQ(value("QUORVANEL_ASK_ACTIVE"), "1");
    int ask_active = 0;
    // Counting entries catches a duplicate guard that a single lookup would hide.
    for (const auto& entry : environment) ask_active += entry.first == "QUORVANEL_ASK_ACTIVE";
    EXPECT_EQ(ask_active, 1);
    // Codex's own folder first, then the current PATH, in the platform's form.
    EXPECT_EQ(value("PATH"),
              join_path_list({fake.root() + "/bin", fake.root() + "/tools", fake.root() + "/more"}, separator));

    // Without a PATH the platform's usual folders follow Codex's own.
    fake->environment = {{"HOME", fake.home()}};
    // A snapshot with only HOME, to reach the default folder list.
    const EnvironmentMap bare = ask_codex_environment(*fake, codex);
    std::vector<std::string> expected = {fake.root() + "/bin"};
    // The expected PATH is Codex's folder followed by each folder of the platform's default list,
    // joined with the same separator.
    for (auto& folder : split_path_list(codex_run_platform::default_path_list(*fake), separator)) {
        expected.push_back(folder);
    }
    EXPECT_EQ(env_map_get(bare, "PATH"), join_path_list(expected, separator));
}

TEST(AskFailureText, EachRunError) {
    // The same texts the command returns for these run errors; other failures share the
    // execution-failed text.
    EXPECT_EQ(ask_failure_text(ProcessError::not_found()), "Codex could not be started. The response was withheld.");
    EXPECT_EQ(ask_failure_text(ProcessError::failed("Cancelled")),
              "Codex execution failed. The response was withheld.");
}

// ---- Through the command line, with the test helper as Codex --------------------

// The real runner and program search, the helper installed as `codex` on PATH.
struct HelperCodex {
    // The fixture still provides sign-ins, the routing handler and the remote; only the program
    // search and the runner are swapped.
    AskFixture f;
    std::string bin;
    std::string scenario;
    std::string record;
    std::string input_file;
    std::string stream_file;

    HelperCodex() {
        // The real program search and process runner replace the fixture's handlers, so the helper
        // is started as a real process.
        f.fake->which = system_which;
        f.fake->run_captured = system_run;
        bin = f.fake.root() + "/bin";
        testing::install_helper_program(bin, "codex");
        // With QUORVANEL_CODEX gone, codex has to be found on PATH, which holds only bin.
        env_remove(*f.fake, "QUORVANEL_CODEX");
        env_set(*f.fake, "PATH", bin);
        // These variables are set so the recorded child environment shows which are passed and
        // which are dropped.
        env_set(*f.fake, "CODEX_HOME", f.fake.root() + "/codex-home");
        env_set(*f.fake, "CODEX_SANDBOX_NETWORK_DISABLED", "1");
        env_set(*f.fake, "CLAUDECODE", "1");
        env_set(*f.fake, "QUORVANEL_EXTRACTING", "1");
        scenario = f.fake.root() + "/scenario.txt";
        record = f.fake.root() + "/record.txt";
        input_file = f.fake.root() + "/prompt.txt";
        stream_file = f.fake.root() + "/stream.jsonl";
        // The helper reads its script from the file this variable names.
        env_set(*f.fake, "QV_HELPER_SCENARIO", scenario);
    }

    // Writes the helper's two cases: the exact mcp get command prints mcp_json, and any `-a never
    // exec` run saves its standard input to input_file, prints the stream file and exits with
    // exit_code. Both cases append to the same record file, so the exec run is the second record.
    void script(const std::string& mcp_json, const std::string& stream, int exit_code) {
        testing::write_test_file(stream_file, stream);
        testing::write_test_file(
            scenario, "case codex mcp get quorvanel --json\n  record " + quote_token(record) + "\n  stdout " +
                          quote_token(mcp_json) + "\ncase codex -a never exec *\n  record " + quote_token(record) +
                          "\n  input-to-file " + quote_token(input_file) + "\n  stdout-file " +
                          quote_token(stream_file) + "\n  exit " + std::to_string(exit_code) + "\n");
    }

    // Saves the sign-ins, then goes through run_cli with its argument parsing and error printing;
    // errors collects what goes to standard error.
    int run_cli_ask(const std::vector<std::string>& arguments, StringWriter& errors) {
        EXPECT_TRUE(testing::save_test_sign_ins(f.fake.config_path(), f.sign_ins));
        return run_cli(*f.fake, arguments, errors);
    }
};

TEST(AskCommand, HelperAsCodexSeesTheArgumentsPromptAndEnvironment) {
    HelperCodex h;
    h.script(codex_mcp_answer(std::string(kOrigin) + "/mcp"), answer_stream(kWorkspace, kProject, kAnswerText), 0);
    StringWriter errors;
    EXPECT_EQ(h.run_cli_ask({"ask", "Do we keep the cache?"}, errors), 0);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(h.f.fake.output(), kPrinted);

    const auto records = test_helper::parse_records(testing::read_test_file(h.record));
    ASSERT_EQ(records.size(), 2u);
    const auto& run = records[1];
    // 13 is the program path plus the twelve arguments compared below.
    ASSERT_EQ(run.argv.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(run.argv.begin() + 1, run.argv.end()),
              (std::vector<std::string>{"-a", "never", "exec", "--ephemeral", "--json", "--sandbox", "read-only", "-c",
                                        "features.memories=false", "-c",
                                        "mcp_servers.quorvanel.enabled_tools=[\"context_for\",\"search\","
                                        "\"decision_history\",\"list_notes\",\"list_tasks\"]",
                                        "-"}));
    // CODEX_HOME passes, the sandbox and extraction variables and CLAUDECODE are dropped, the
    // guard arrives as 1, and the helper's own scenario variable still passes. env_value gives the
    // whole NAME=value entry.
    EXPECT_NE(run.env_value("CODEX_HOME"), nullptr);
    EXPECT_EQ(run.env_value("CODEX_SANDBOX_NETWORK_DISABLED"), nullptr);
    EXPECT_EQ(run.env_value("CLAUDECODE"), nullptr);
    EXPECT_EQ(run.env_value("QUORVANEL_EXTRACTING"), nullptr);
    ASSERT_NE(run.env_value("QUORVANEL_ASK_ACTIVE"), nullptr);
    EXPECT_EQ(*run.env_value("QUORVANEL_ASK_ACTIVE"), "QUORVANEL_ASK_ACTIVE=1");
    EXPECT_NE(run.env_value("QV_HELPER_SCENARIO"), nullptr);
    const std::string prompt = testing::read_test_file(h.input_file);
    // The prompt file ends with the question exactly as passed.
    EXPECT_TRUE(prompt.ends_with("\n\nQuestion:\nDo we keep the cache?")) << prompt;
}

TEST(AskCommand, HelperAsCodexExitStatusAndRefusalsOnStandardError) {
    struct Case {
        const char* name;
        std::string mcp;
        std::string stream;
        int exit_code;
        std::string err;
    };
    const std::string endpoint = std::string(kOrigin) + "/mcp";
    const std::string answer = answer_stream(kWorkspace, kProject, kAnswerText);
    // Each failure, whether a nonzero exit, a disabled MCP entry or a stream without a read, makes
    // run_cli return 2 with the message after a quorvanel: prefix on standard error and nothing on
    // standard output.
    const std::vector<Case> cases = {
        {"exit 1", codex_mcp_answer(endpoint), answer, 1,
         "quorvanel: Codex exited with status 1. The response was withheld.\n"},
        {"MCP disabled", codex_mcp_answer(endpoint, false), answer, 0,
         "quorvanel: " + std::string(ask_mcp_not_configured_text) + "\n"},
        {"a stream without a read", codex_mcp_answer(endpoint),
         R"({"type":"thread.started","thread_id":"t"})" "\n" R"({"type":"turn.started"})" "\n"
         R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Yes."}})" "\n"
         R"({"type":"turn.completed"})" "\n",
         0, "quorvanel: " + std::string(ask_no_full_read_text) + "\n"},
    };
    for (const Case& c : cases) {
        HelperCodex h;
        h.script(c.mcp, c.stream, c.exit_code);
        StringWriter errors;
        EXPECT_EQ(h.run_cli_ask({"ask", "q"}, errors), 2) << c.name;
        EXPECT_EQ(errors.text(), c.err) << c.name;
        EXPECT_EQ(h.f.fake.output(), "") << c.name;
    }
}

TEST(AskCommand, CommandLineRefusals) {
    struct Case {
        const char* name;
        std::function<void(FakeContext&)> setup;
        std::vector<std::string> arguments;
        std::string err;
    };
    // Refusals through the command line with a bare FakeContext, with no fixture, sign-ins or
    // handlers, each exiting 2 with its text on standard error.
    const std::vector<Case> cases = {
        {"a guarded question", [](FakeContext& fake) { env_set(*fake, "QUORVANEL_ASK_ACTIVE", "1"); },
         {"ask", "q"}, "quorvanel: A guarded question cannot start another guarded question.\n"},
        {"a blank question on stdin", [](FakeContext& fake) { fake.set_input(" \n"); }, {"ask"},
         "quorvanel: Pass a nonempty question of at most 64 KiB, as one argument or on stdin.\n"},
        // The fake's folder is no Git repository.
        {"a folder without a remote", [](FakeContext&) {}, {"ask", "q"},
         "quorvanel: Run quorvanel ask from a repository connected to Quorvanel.\n"},
    };
    for (const Case& c : cases) {
        // A fresh context per case, so a guard or input from one case cannot reach the next.
        FakeContext fake;
        c.setup(fake);
        StringWriter errors;
        EXPECT_EQ(run_cli(*fake, c.arguments, errors), 2) << c.name;
        EXPECT_EQ(errors.text(), c.err) << c.name;
        EXPECT_EQ(fake.output(), "") << c.name;
    }
}

}  // namespace
}  // namespace quorvanel
