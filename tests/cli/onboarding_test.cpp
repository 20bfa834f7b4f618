/*
 * Tests the init command through the report it prints: a header, numbered steps for signing in,
 * this repository, the agents on this machine and the watcher, then a verdict and a closing line.
 * InitMachine ties a FakeContext to FakeService, which answers HTTP requests by token and path,
 * and to ClaudeProgram, which answers the agent CLI's mcp subcommands; most tests compare every
 * printed line and question against lists built from the shared constants. Questions take answers
 * from fake.answers in order, and per-token routing queues give each repeated check a new
 * repository state. Guarded tests use real child processes, a pseudo-terminal, and the built
 * client against a running Standin service.
 */
#include "cli/onboarding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/discovery.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "cli/cli.hpp"
#include "service/origins.hpp"
#include "service/sign_in.hpp"
#include "support/cli_outcome.hpp"
#include "support/fake_context.hpp"
#include "support/helper_programs.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/json_text.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_streams.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

constexpr const char* kOrigin = "https://service.test";
constexpr const char* kRemote = "https://github.com/acme/app.git";
// The agent CLI's text for a missing entry; ClaudeProgram returns it by default, on standard error
// with exit 1, so an unconfigured entry is where every test starts.
constexpr const char* kMcpNotConfigured = "No MCP server found with name: quorvanel";

// ---- A service and a machine behind the fake context ---------------------------

// What the service knows: accounts by token, the routing of the one
// repository by token (a queue: each routing request takes the next state
// while more than one is left), and the token a device sign-in hands out.
struct FakeService {
    // Token to the answer of the account check; a token missing here gets 401 on every path except
    // the two device sign-in ones.
    std::map<std::string, JsonValue> accounts;
    // Tokens that get 401 even when an account is known for them.
    std::set<std::string> revoked;
    // Tokens whose requests fail as a transport error before any path is looked at.
    std::set<std::string> unreachable;
    // Tokens whose account check answers 500; routing for them is unaffected.
    std::set<std::string> failing;
    // Token to a queue of routing states: listed, off, error, or anything else for not listed.
    std::map<std::string, std::deque<std::string>> routes;
    // Handed out by the device token request, which also registers approved_account under it, so
    // the new sign-in works for every later request.
    std::string approved_token = "new-token";
    JsonValue approved_account = test_json(
        R"({"user": {"email": "new@example.com"}, "workspace": {"slug": "other", "name": "Other"},)"
        R"( "device": {"name": "laptop", "id": "d-2"}})");

    // Checks run in a fixed order: unreachable first, then the two device sign-in paths (answered
    // whatever the token, since a device sign-in has none), then the 401 for revoked or unknown
    // tokens, then the account check and the routing.
    ApiResult answer(const testing::RecordedRequest& request) {
        const std::string token = request.token.value_or("");
        if (unreachable.count(token)) return client_error("Could not reach " + request.origin + ": connection refused");
        if (request.path == "/api/v1/device/code") {
            return ApiResponse{201, test_json(R"({"device_code": "dc", "user_code": "WXYZ-1234", "expires_in": 900,)"
                                              R"( "interval": 1, "verification_uri": "https://service.test/device"})")};
        }
        if (request.path == "/api/v1/device/token") {
            JsonValue answer = approved_account;
            json_object_insert(answer.as_object(), "token", JsonValue(approved_token));
            // insert_or_assign replaces any earlier account for the token, so approving twice
            // still leaves one entry.
            accounts.insert_or_assign(approved_token, approved_account);
            return ApiResponse{200, answer};
        }
        if (revoked.count(token) || !accounts.count(token)) {
            return ApiResponse{401, test_json(R"({"message": "This device is not signed in. Run: quorvanel init"})")};
        }
        if (request.path == "/api/v1/me") {
            if (failing.count(token)) return ApiResponse{500, test_json(R"({"message": "Internal error"})")};
            return ApiResponse{200, accounts.at(token)};
        }
        if (request.path.starts_with("/api/v1/repository?")) {
            // operator[] makes an empty queue for a token without routes, which reads as not
            // listed.
            std::deque<std::string>& states = routes[token];
            std::string state = states.empty() ? "not_listed" : states.front();
            // The last state is never popped, so it repeats: the queue not_listed, off, listed
            // answers not_listed, off, listed, listed and so on.
            if (states.size() > 1) states.pop_front();
            if (state == "listed") {
                return ApiResponse{200, test_json(R"({"repository": "github.com/acme/app", "listed": true,)"
                                                  R"( "captured": true, "project": "App"})")};
            }
            if (state == "off") {
                return ApiResponse{200, test_json(R"({"repository": "github.com/acme/app", "listed": true,)"
                                                  R"( "captured": false, "project": "App"})")};
            }
            // An error route answers 500, which ends the init run (see FailuresThatEndTheRun).
            if (state == "error") return ApiResponse{500, test_json(R"({"message": "Internal error"})")};
            return ApiResponse{200, test_json(R"({"repository": "github.com/acme/app", "listed": false,)"
                                              R"( "captured": false, "project": null})")};
        }
        // Any other path gets 404.
        return ApiResponse{404, test_json("{}")};
    }
};

// Builds an account answer; with projects, a not-listed repository also gets the other-workspace
// hint and its question, as the first two report cases show.
JsonValue account(const std::string& email, const std::string& workspace, bool projects) {
    return test_json(R"({"user": {"email": ")" + email + R"("}, "workspace": {"name": ")" + workspace +
                     R"("}, "device": {"name": "box"}, "projects": )" + (projects ? R"([{"name": "App"}])" : "[]") +
                     "}");
}

// How `claude mcp ...` answers.
struct ClaudeProgram {
    // The output of `mcp get quorvanel`, with its exit code.
    std::string get_output = kMcpNotConfigured;
    // Exit 0 puts get_output on standard output; any other code puts it on standard error, as the
    // run handler below does.
    int get_exit = 1;
    // Exit codes of mcp add and mcp login; a failed add means login is never run (see TheMcpPart).
    int add_exit = 0;
    int login_exit = 0;
};

// The machine a test arranges before one init run; fake, service and claude may be changed freely
// until init is called.
struct InitMachine {
    FakeContext fake;
    FakeService service;
    ClaudeProgram claude;

    // The handlers capture this, so an InitMachine must stay where it was built; every test
    // constructs it in place and never copies it.
    InitMachine() {
        // The same scheduler on both builds, and no scheduler program run.
        env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", fake.root() + "/systemd");
        env_set(*fake, "QUORVANEL_NO_LAUNCHCTL", "1");
        // Inside a repository by default; tests that are not about step 2 switch it off.
        in_repository(true);
        fake.set_request_handler([this](const testing::RecordedRequest& request) { return service.answer(request); });
        fake.set_run_handler([this](const testing::RecordedRun& run) -> testing::RunResult {
            // argv[0] is dropped so the matching ignores the path the program was found at.
            const std::vector<std::string> rest(run.argv.begin() + 1, run.argv.end());
            if (rest == std::vector<std::string>{"mcp", "get", "quorvanel"}) {
                return claude.get_exit == 0 ? ProcessOutput{claude.get_output, "", 0}
                                            : ProcessOutput{"", claude.get_output, claude.get_exit};
            }
            // Any mcp add matches whatever its arguments; the exact command is checked through
            // claude_runs().
            if (rest.size() > 1 && rest[0] == "mcp" && rest[1] == "add") return ProcessOutput{"", "", claude.add_exit};
            if (rest == std::vector<std::string>{"mcp", "login", "quorvanel"}) {
                return ProcessOutput{"", "", claude.login_exit};
            }
            // Any other command fails as not found, which would show up as an unexpected line or
            // run.
            return unexpected(ProcessError::not_found());
        });
    }

    void in_repository(bool inside) {
        // Every folder gets the same remote when inside; returning std::nullopt makes init report
        // the folder as not a git repository.
        fake->remote_url_override = [inside](std::string_view) -> std::optional<std::string> {
            if (!inside) return std::nullopt;
            return std::string(kRemote);
        };
    }
    // Claude Code's folder, and its program when `program`.
    void with_claude_code(bool program = true) {
        // Made as the client makes it: under wine a folder that
        // std::filesystem creates carries modes the owner checks refuse.
        ASSERT_TRUE(open_private_dir(fake.home() + "/.claude", DirCreation::CreateMissing, DirRule::Plain));
        // The program is registered by name; with program false only the folder exists, which init
        // reports as sessions without a program.
        if (program) fake.programs["claude"] = "/opt/claude/bin/claude";
    }
    // The one saved sign-in, workspace "acme" of the service, and its account.
    void signed_in(bool projects = false) {
        // test_sign_in takes origin, token, workspace slug and name; the account answer has a
        // project only when projects is true.
        save({testing::test_sign_in(kOrigin, "tok-a", "acme", "Acme")});
        service.accounts["tok-a"] = account("a@example.com", "Acme", projects);
    }
    void save(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
    }
    std::string settings_path() const { return fake.home() + "/.claude/settings.json"; }

    // init is always put first; the default arguments fix the origin and skip the watcher, so most
    // reports end with the skipped watcher block.
    testing::CliOutcome init(std::vector<std::string> arguments = {"--url", kOrigin, "--no-watcher"}) {
        arguments.insert(arguments.begin(), "init");
        return testing::run_cli_in(fake, arguments);
    }

    // The argument vectors of the runs after the program (the program itself
    // left out).
    std::vector<std::string> claude_runs() const {
        // Collects the runs of every program the fake context saw, each joined with single spaces,
        // not only the agent CLI's.
        std::vector<std::string> runs;
        for (const auto& run : fake.runs()) {
            std::vector<std::string> rest(run.argv.begin() + 1, run.argv.end());
            runs.push_back(py_join(" ", rest));
        }
        return runs;
    }
    // Paths only, in request order; used to show that no /api/v1/device/ request was made.
    std::vector<std::string> request_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : fake.requests()) paths.push_back(request.path);
        return paths;
    }
};

std::vector<std::string> lines_of(const std::string& text) { return py_splitlines(text); }

// ---- Lines the reports share --------------------------------------------------

const std::vector<std::string> kHookLines = {
    "       Stop              after each turn: captures the new turns right away, in the background",
    "       UserPromptSubmit  \u201c#handle\u201d in a prompt: loads the task's context and links the session to it",
    "       PostToolUse       reading (or first editing) a file: adds the decisions anchored to it, and others' open "
    "pull requests on it, if any",
    "       SessionStart      gives the agent your notes, refreshes the list of anchored files in the background",
};
// The ready row's text after the agent name; a backup of the user's settings adds a suffix to it.
const std::string kClaudeReady = "hooks in ~/.claude/settings.json \u00b7 extracts with claude -p";
// Expected unchanged on every build these tests run on, so it does not follow the host.
const std::string kCodexLine = "   \u00b7 Codex        not supported by this Windows release (Claude Code is supported)";
const std::string kCursorLine = "   \u00b7 Cursor       not installed";
const std::string kHooksNote =
    "   Hooks do nothing in repositories no project lists, and never block or slow down the agent.";
// Printed while the MCP entry is missing and its question is not answered yes; the second line
// names the server's /mcp endpoint.
const std::vector<std::string> kMcpLater = {
    "       MCP not configured: run quorvanel init",
    "       MCP later: claude mcp add --scope user --transport http quorvanel https://service.test/mcp",
    "       Authorize: claude mcp login quorvanel",
};
// The not-listed section: the create link carries the repository percent-encoded in its query, and
// the last line is shared with the listed section.
const std::vector<std::string> kNotListedSection = {
    "   git remote  acme/app",
    "   \u00b7 not captured yet: no project lists github.com/acme/app.",
    "     Create a project with it (filled in): https://service.test/workspaces/acme/projects/new?"
    "repository=github.com%2Facme%2Fapp",
    "     or add it to a project's Repositories: https://service.test/workspaces/acme/settings/projects",
    "   Sessions in other repositories are not captured until their repository is listed in a project.",
};
const std::vector<std::string> kListedSection = {
    "   git remote  acme/app",
    "   \u2713 captured: listed in the Repositories of project \u201cApp\u201d",
    "   Sessions in other repositories are not captured until their repository is listed in a project.",
};
// The watcher block under --no-watcher, with a blank line on each side; the updates line is
// printed either way.
const std::vector<std::string> kWatcherSkipped = {
    "",
    "4. Watcher  (systemd user timer, every minute)",
    "   - skipped (--no-watcher)",
    "   Updates     none: quorvanel was not installed by install.ps1",
    "",
};
const std::string kNotListedVerdict = "Not capturing here yet: no project lists this repository.";
const std::string kCaptureOffVerdict = "Not capturing here: automatic capture is off or paused for you.";
const std::string kListItLine =
    "List it and enable capture, or resume it for yourself. Capture starts with new turns after activation or "
    "resumption; quorvanel status says when.";
// The verdict when an agent is ready and capture is on here or the folder is not a repository.
const std::string kInstalledVerdict =
    "Installed. Finish a turn with a settled choice, then verify capture and an MCP context read in each agent.";
// The verdict when no agent is ready: none installed, or sessions without a program.
const std::string kNoAgentVerdict[] = {
    "Not capturing yet: no agent on this machine whose sessions Quorvanel can capture.",
    "Install Claude Code and sign in to it, then run quorvanel init again.",
};
const std::string kClosing = "Check anytime: quorvanel status   \u00b7   undo: quorvanel uninstall";
// Questions are recorded as asked, ending in a space with no line break; fake.questions() lists
// them in order.
const std::string kListingQuestion = "   Listed it? Check again [y/N] ";
const std::string kCaptureQuestion = "   Enabled or resumed capture? Check again [y/N] ";
const std::string kOtherWorkspaceQuestion =
    "   Is it listed in another workspace of yours? Sign in to that workspace now? [y/N] ";
const std::string kMcpQuestion =
    "       Connect Claude Code to Quorvanel's MCP tools? Your browser opens for authorization. [y/N] ";

// The line for a saved sign-in that still works; a sign-in made during the run prints approved as
// instead.
std::string signed_in_line(const std::string& email, const std::string& workspace, const std::string& device) {
    return "   \u2713 already signed in as " + email + ", workspace \u201c" + workspace + "\u201d, device \u201c" +
           device + "\u201d";
}

// The whole output: the parts joined in order.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The header and step 1's heading; the origin is a parameter for the Standin service's address and
// for the empty origin of a refused URL.
std::vector<std::string> heading(const std::string& origin = kOrigin) {
    return {"Quorvanel \u00b7 " + origin, "", "1. Sign in from your browser"};
}
const std::vector<std::string> kRepositoryHeading = {"", "2. This repository"};
const std::vector<std::string> kAgentsHeading = {"", "3. Agents on this machine"};

// The ready row followed by the four hook lines, five lines in all; TheMcpPart counts on that.
std::vector<std::string> claude_ready_row(const std::string& suffix = "") {
    std::vector<std::string> lines{"   \u2713 Claude Code  " + kClaudeReady + suffix};
    lines.insert(lines.end(), kHookLines.begin(), kHookLines.end());
    return lines;
}

// ---- The whole report ------------------------------------------------------------

TEST(Init, ReportsOfUnattendedRuns) {
    // Each case arranges a machine, runs init with no answers scripted, and expects every output
    // line and every question in order; unanswered questions take the path their N default shows.
    struct Case {
        std::string name;
        std::function<void(InitMachine&)> arrange;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
        std::vector<std::string> questions;
    };
    const SignIn acme = testing::test_sign_in(kOrigin, "tok-a", "acme", "Acme");
    const std::vector<std::string> default_arguments{"--url", kOrigin, "--no-watcher"};
    // The program's file name differs per platform, so the expected text asks discovery_platform
    // for it.
    const std::string no_program_text = "sessions found, no native " + discovery_platform::program_file_name("claude") +
                                        " on PATH or in ~/.local/bin: install the Claude Code CLI for extraction";
    const std::vector<Case> cases = {
        {"not listed, the first workspace has projects",
         [&](InitMachine& m) {
             // A project in the workspace adds the other-workspace hint line and its question
             // after the listing question.
             m.signed_in(true);
             m.with_claude_code();
         },
         default_arguments,
         join({heading(),
               {signed_in_line("a@example.com", "Acme", "box")},
               kRepositoryHeading,
               kNotListedSection,
               {"   If another workspace lists it, sign in to that one too: quorvanel login"},
               kAgentsHeading,
               claude_ready_row(),
               kMcpLater,
               {kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kNotListedVerdict, kListItLine, kClosing}}),
         {kListingQuestion, kOtherWorkspaceQuestion, kMcpQuestion}},
        {"not listed, no projects: no question about another workspace",
         [&](InitMachine& m) {
             m.signed_in();
             m.with_claude_code();
         },
         default_arguments,
         join({heading(),
               {signed_in_line("a@example.com", "Acme", "box")},
               kRepositoryHeading,
               kNotListedSection,
               kAgentsHeading,
               claude_ready_row(),
               kMcpLater,
               {kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kNotListedVerdict, kListItLine, kClosing}}),
         {kListingQuestion, kMcpQuestion}},
        {"listed by two workspaces: asked once, no question about another workspace without projects",
         [&](InitMachine& m) {
             // Two working sign-ins that both list the repository: a conflict line, one listing
             // question, and no agent since the agent's folder is absent.
             m.save({acme, testing::test_sign_in(kOrigin, "tok-b", "beta", "Beta")});
             m.service.accounts["tok-a"] = account("a@example.com", "Acme", false);
             m.service.accounts["tok-b"] = account("b@example.com", "Beta", true);
             m.service.routes["tok-a"] = {"listed"};
             m.service.routes["tok-b"] = {"listed"};
         },
         default_arguments,
         join({heading(),
               {signed_in_line("a@example.com", "Acme", "box"), signed_in_line("b@example.com", "Beta", "box")},
               kRepositoryHeading,
               {"   git remote  acme/app",
                "   \u00b7 not captured: workspaces \u201cAcme\u201d and \u201cBeta\u201d both list acme/app; a "
                "repository is captured by one workspace only. Remove it from all but one.",
                kNotListedSection.back()},
               kAgentsHeading,
               {"   \u00b7 Claude Code  not installed", kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kNoAgentVerdict[0], kNoAgentVerdict[1], kClosing}}),
         {kListingQuestion}},
        {"two saved sign-ins, one revoked, outside any repository",
         [&](InitMachine& m) {
             // A revoked sign-in for this origin, a working one, and one for another origin that
             // the report never mentions; the revoked one prints a line, yet the token check below
             // shows no device sign-in starts.
             m.save({testing::test_sign_in(kOrigin, "tok-old", "old", "Old"), acme,
                     testing::test_sign_in("https://elsewhere.test", "tok-x", "x", "X")});
             m.service.revoked.insert("tok-old");
             m.service.accounts["tok-a"] = account("a@example.com", "Acme", true);
             // Outside a repository step 2 is one line and asks nothing, so only the MCP question
             // remains.
             m.in_repository(false);
             m.with_claude_code();
         },
         default_arguments,
         join({heading(),
               {"   The saved sign-in for workspace \u201cold\u201d no longer works (revoked or expired); signing in "
                "again.",
                signed_in_line("a@example.com", "Acme", "box")},
               kRepositoryHeading,
               {"   \u00b7 <folder> is not a git repository: nothing here is captured."},
               kAgentsHeading,
               claude_ready_row(),
               kMcpLater,
               {kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kInstalledVerdict, kClosing}}),
         {kMcpQuestion}},
        {"--no-hooks: the row is skipped and the MCP part still runs",
         [&](InitMachine& m) {
             // Listed, with --no-hooks: the agent row says the hooks were skipped, and the MCP
             // lines still follow it.
             m.signed_in();
             m.service.routes["tok-a"] = {"listed"};
             m.with_claude_code();
         },
         {"--url", kOrigin, "--no-watcher", "--no-hooks"},
         join({heading(),
               {signed_in_line("a@example.com", "Acme", "box")},
               kRepositoryHeading,
               kListedSection,
               kAgentsHeading,
               {"   - Claude Code  hooks skipped (--no-hooks)"},
               kMcpLater,
               {kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               // The first-use evidence: the setup answer is missing here.
               {kInstalledVerdict, "<evidence>", kClosing}}),
         {kMcpQuestion}},
        {"Claude Code's sessions without its program",
         [&](InitMachine& m) {
             // The agent's folder without its program: the row explains, no MCP step runs, and no
             // agent counts as ready.
             m.signed_in();
             m.in_repository(false);
             m.with_claude_code(false);
         },
         default_arguments,
         join({heading(),
               {signed_in_line("a@example.com", "Acme", "box")},
               kRepositoryHeading,
               {"   \u00b7 <folder> is not a git repository: nothing here is captured."},
               kAgentsHeading,
               {"   \u00b7 Claude Code  " + no_program_text, kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kNoAgentVerdict[0], kNoAgentVerdict[1], kClosing}}),
         {}},
        {"a sign-in without the names the answer lacks",
         [&](InitMachine& m) {
             // A sign-in without workspace names and an account whose email is a number and
             // workspace null: they print as 5 and None, and the device name as None too.
             m.save({testing::test_sign_in(kOrigin, "tok-a")});
             m.service.accounts["tok-a"] = test_json(R"({"user": {"email": 5}, "workspace": null})");
             m.in_repository(false);
         },
         default_arguments,
         join({heading(),
               {"   \u2713 already signed in as 5, workspace \u201cNone\u201d, device \u201cNone\u201d"},
               kRepositoryHeading,
               {"   \u00b7 <folder> is not a git repository: nothing here is captured."},
               kAgentsHeading,
               {"   \u00b7 Claude Code  not installed", kCodexLine, kCursorLine, kHooksNote},
               kWatcherSkipped,
               {kNoAgentVerdict[0], kNoAgentVerdict[1], kClosing}}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per case, so routes, answers and files never carry over.
        InitMachine m;
        c.arrange(m);
        const testing::CliOutcome outcome = m.init(c.arguments);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.code, 0);
        std::vector<std::string> expected = c.expected;
        std::vector<std::string> got = lines_of(outcome.out);
        for (std::string& line : expected) {
            // The <folder> marker becomes the fake root; 8 is the length of the marker.
            if (const auto at = line.find("<folder>"); at != std::string::npos) line.replace(at, 8, m.fake.root());
        }
        // The evidence section is the first-use report's own business; here
        // only its place counts.
        for (std::size_t i = 0; i < expected.size() && i < got.size(); ++i) {
            if (expected[i] == "<evidence>") expected[i] = got[i];
        }
        EXPECT_EQ(got, expected) << outcome.out;
        EXPECT_EQ(m.fake.questions(), c.questions);
        // No sign-in was started: every request had a token.
        for (const auto& request : m.fake.requests()) EXPECT_TRUE(request.token.has_value()) << request.path;
        // Every successful run writes the installation record.
        const JsonObject state = read_json_object_file(m.fake.state_path("client.json"));
        const JsonValue* at = json_object_get(state, "installed_at");
        const JsonValue* epoch = json_object_get(state, "installed_at_epoch");
        ASSERT_TRUE(at && at->is_string());
        // installed_at is text of exactly 20 characters.
        EXPECT_EQ(at->as_string().size(), 20u) << at->as_string();
        ASSERT_TRUE(epoch && epoch->is_float());
        // The epoch is stored as a float above 1.6e9, which rules out a zero or missing time.
        EXPECT_GT(epoch->as_float(), 1.6e9);
    }
}

TEST(Init, HooksAreWrittenOnceAndASecondRunChangesNothing) {
    InitMachine m;
    m.signed_in();
    m.service.routes["tok-a"] = {"listed"};
    m.with_claude_code();

    // The first run writes the hooks; its ready row has no backup suffix because no settings file
    // existed.
    const testing::CliOutcome first = m.init();
    ASSERT_EQ(first.code, 0) << first.err;
    const std::vector<std::string> first_lines = lines_of(first.out);
    EXPECT_NE(std::find(first_lines.begin(), first_lines.end(), "   \u2713 Claude Code  " + kClaudeReady),
              first_lines.end())
        << first.out;
    auto installed = inspect_claude_hooks(*m.fake);
    ASSERT_TRUE(installed);
    // Four hooks, one per event in the report's hook lines.
    EXPECT_EQ(installed->size(), 4u);
    auto settings = read_file_safely(m.settings_path());
    ASSERT_TRUE(settings);
    const JsonObject state = read_json_object_file(m.fake.state_path("client.json"));

    const testing::CliOutcome second = m.init();
    ASSERT_EQ(second.code, 0) << second.err;
    // The whole second report matches the first exactly.
    EXPECT_EQ(second.out, first.out);
    auto again = read_file_safely(m.settings_path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *settings);
    // No backup copy either: the file was not rewritten.
    std::size_t files = 0;
    // u8path and u8string keep non-ASCII home paths intact; any file with the backup marker in its
    // name counts.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(m.fake.home() + "/.claude"))) {
        if (entry.path().filename().u8string().find(u8"quorvanel-backup") != std::u8string::npos) ++files;
    }
    EXPECT_EQ(files, 0u);
    // The installation record is unchanged, so its time is kept across runs.
    EXPECT_TRUE(json_values_equal(JsonValue(read_json_object_file(m.fake.state_path("client.json"))), JsonValue(state)));
    // The working sign-in served both runs: no device sign-in was asked for.
    for (const auto& path : m.request_paths()) EXPECT_FALSE(path.starts_with("/api/v1/device/")) << path;
}

TEST(Init, SettingsOfTheUserAreKeptWithABackupNamedOnTheRow) {
    InitMachine m;
    m.signed_in();
    m.in_repository(false);
    m.with_claude_code();
    // The user's own settings, present before init runs.
    ASSERT_TRUE(write_file_atomic(m.settings_path(), "{\"model\": \"opus\"}\n"));

    const testing::CliOutcome outcome = m.init();
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    const std::vector<std::string> got = lines_of(outcome.out);
    const auto found = std::find_if(got.begin(), got.end(),
                                    [](const std::string& line) { return line.starts_with("   \u2713 Claude Code"); });
    ASSERT_NE(found, got.end()) << outcome.out;
    const std::string row = *found;
    // The row gains a backup note naming the copy of the old settings, a name that ends in .tmp;
    // the middle of the name is not checked.
    const std::string start = "   \u2713 Claude Code  " + kClaudeReady + " (backup ~/.claude/settings.json.quorvanel-backup-";
    EXPECT_TRUE(row.starts_with(start) && row.ends_with(".tmp)")) << row;
    auto settings = read_file_safely(m.settings_path());
    ASSERT_TRUE(settings);
    // The user's key is still there in the rewritten settings.
    EXPECT_NE(settings->find("\"model\": \"opus\""), std::string::npos);
}

TEST(Init, FailuresThatEndTheRun) {
    // Each case ends the run early: its exit code, its exact error text when err is not empty, and
    // the last lines printed before the stop.
    struct Case {
        std::string name;
        std::function<void(InitMachine&)> arrange;
        std::vector<std::string> last_lines;
        std::string err;
        int code;
    };
    const std::vector<Case> cases = {
        {"a saved sign-in's check cannot reach the service: no browser sign-in",
         [](InitMachine& m) {
             // The first sign-in cannot be reached: the run ends after the heading with code 2 and
             // never falls back to a browser sign-in.
             m.save({testing::test_sign_in(kOrigin, "tok-a", "acme", "Acme"),
                     testing::test_sign_in(kOrigin, "tok-b", "beta", "Beta")});
             m.service.unreachable.insert("tok-a");
             m.service.accounts["tok-b"] = account("b@example.com", "Beta", false);
         },
         heading(),
         "quorvanel: Could not reach https://service.test: connection refused\n",
         2},
        {"a saved sign-in's check answered 500",
         [](InitMachine& m) {
             m.signed_in();
             // A 500 from the account check also ends the run right after the heading.
             m.service.failing.insert("tok-a");
         },
         heading(),
         "quorvanel: Quorvanel answered HTTP 500.\n",
         2},
        {"settings that are not JSON end init at the hook install",
         [](InitMachine& m) {
             m.signed_in();
             m.in_repository(false);
             m.with_claude_code();
             // Settings that are not JSON: the run stops at step 3 with only its heading printed.
             ASSERT_TRUE(write_file_atomic(m.settings_path(), "{not json"));
         },
         kAgentsHeading,
         "quorvanel: The settings are not valid JSON; fix them before running quorvanel init.\n",
         2},
        {"the routing fails",
         [](InitMachine& m) {
             m.signed_in();
             // The routing answers 500: the run stops after the git remote line; the error text is
             // only required to be non-empty.
             m.service.routes["tok-a"] = {"error"};
         },
         {"2. This repository", "   git remote  acme/app"},
         "",
         2},
        {"the installation record cannot be written: an unexpected error",
         [](InitMachine& m) {
             m.signed_in();
             m.in_repository(false);
             // A file where the state folder should be.
             ASSERT_TRUE(write_file_atomic(m.fake.state_dir(), "x"));
         },
         {"4. Watcher  (systemd user timer, every minute)", "   - skipped (--no-watcher)"},
         "quorvanel: unexpected error: Could not safely lock local state.\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        c.arrange(m);
        const testing::CliOutcome outcome = m.init();
        EXPECT_EQ(outcome.code, c.code);
        if (!c.err.empty()) {
            EXPECT_EQ(outcome.err, c.err);
        }
        // Every failure prints an error, even when its text is not pinned.
        EXPECT_FALSE(outcome.err.empty());
        const std::vector<std::string> got = lines_of(outcome.out);
        ASSERT_GE(got.size(), c.last_lines.size()) << outcome.out;
        // Only the tail is compared: last_lines must be the final lines of the output.
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), got.end()),
                  c.last_lines)
            << outcome.out;
        for (const auto& path : m.request_paths()) EXPECT_FALSE(path.starts_with("/api/v1/device/")) << path;
        // A failed run leaves no installation record.
        EXPECT_FALSE(is_file(m.fake.state_path("client.json")));
    }
}

TEST(Init, TheEnvironmentPairNeverCountsAsASavedSignIn) {
    InitMachine m;
    // Only an environment URL and token, no saved sign-in; the environment's account is listed.
    env_set(*m.fake, "QUORVANEL_URL", kOrigin);
    env_set(*m.fake, "QUORVANEL_TOKEN", "env-token");
    m.service.accounts["env-token"] = account("ci@example.com", "CI", false);
    m.service.routes["env-token"] = {"listed"};

    // No --url: the environment's server is init's.
    const testing::CliOutcome outcome = m.init({"--no-browser", "--no-watcher"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    const std::vector<std::string> got = lines_of(outcome.out);
    ASSERT_GE(got.size(), 8u) << outcome.out;
    // The heading shows the environment's server, since no --url was given; the pair is still not
    // taken as a sign-in, so a device sign-in runs first.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), heading());
    // The sign-in's own lines (the code to enter, then who approved it).
    const auto approved = std::find(
        got.begin(), got.end(), "   \u2713 approved as new@example.com, workspace \u201cOther\u201d, device \u201claptop\u201d");
    ASSERT_NE(approved, got.end()) << outcome.out;
    // Right after the heading comes the code to enter at the device address.
    EXPECT_EQ(got[3], "   Open  https://service.test/device   and enter   WXYZ-1234");
    // After the approved line: a blank line, the step 2 heading and the three listed lines, five
    // lines in all.
    ASSERT_GE(got.end() - approved, 6);
    EXPECT_EQ(std::vector<std::string>(approved + 1, approved + 6), join({kRepositoryHeading, kListedSection}));
    EXPECT_TRUE(m.fake.opened_addresses().empty());

    // The sign-in ran without a token; the repository was routed with the
    // environment's token again, and the pair is still in force.
    const auto& requests = m.fake.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].path, "/api/v1/device/code");
    // The sign-in's first request carries no token.
    EXPECT_FALSE(requests[0].token.has_value());
    bool routed = false;
    for (const auto& request : requests) {
        if (request.path.starts_with("/api/v1/repository?")) {
            // Routing used the environment token, whose route is listed, not the new token, whose
            // route would read not listed.
            EXPECT_EQ(request.token, std::optional<std::string>("env-token"));
            routed = true;
        }
    }
    EXPECT_TRUE(routed);
    // The environment pair is left as it was.
    EXPECT_EQ(env_var(*m.fake, "QUORVANEL_TOKEN"), std::optional<std::string>("env-token"));
    EXPECT_EQ(env_var(*m.fake, "QUORVANEL_URL"), std::optional<std::string>(kOrigin));
    // The new sign-in was saved.
    env_remove(*m.fake, "QUORVANEL_TOKEN");
    // With the token removed first, the single entry counted here is the new sign-in from the
    // saved file.
    const SignInStore saved = load_sign_ins(*m.fake);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].token, "new-token");
}

TEST(Init, TheServerItTalksTo) {
    struct Case {
        std::string name;
        std::optional<std::string> env_url;
        std::optional<std::string> config;
        std::vector<std::string> arguments;
        std::string origin;
    };
    // Precedence: --url, then a non-empty QUORVANEL_URL, then the configured url, then the public
    // origin; an empty QUORVANEL_URL counts as unset, and a refused --url gives the empty origin.
    const std::vector<Case> cases = {
        {"--url wins", "https://env.test", R"({"url": "https://config.test"})", {"--url", "https://Given.Test/"},
         "https://given.test"},
        {"then QUORVANEL_URL", "https://env.test", R"({"url": "https://config.test"})", {}, "https://env.test"},
        {"an empty QUORVANEL_URL: the configured one", "", R"({"url": "https://config.test"})", {},
         "https://config.test"},
        {"an empty QUORVANEL_URL and no configured one: the service's own", "", R"({"url": 5})", {},
         std::string(public_app_origin())},
        {"a refused URL: the empty origin", std::nullopt, std::nullopt, {"--url", "http://plain.test"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.fake.set_request_handler(nullptr);  // every request fails: only the heading counts
        if (c.env_url) env_set(*m.fake, "QUORVANEL_URL", *c.env_url);
        if (c.config) {
            ASSERT_TRUE(write_file_atomic(m.fake.config_path(), *c.config));
        }
        std::vector<std::string> arguments = c.arguments;
        // --no-browser is added to every case so nothing is opened when a sign-in starts.
        arguments.push_back("--no-browser");
        const testing::CliOutcome outcome = m.init(arguments);
        EXPECT_EQ(outcome.code, 2);
        // Only the heading is printed before the first failed request ends the run with code 2.
        EXPECT_EQ(lines_of(outcome.out), heading(c.origin));
        // For the empty origin the first request is not checked.
        if (!c.origin.empty()) {
            ASSERT_FALSE(m.fake.requests().empty());
            EXPECT_EQ(m.fake.requests()[0].origin, c.origin);
        }
    }
}

// ---- Step 2's questions ----------------------------------------------------------

TEST(Init, TheQuestionLoopChecksAgainUntilCaptureIsOn) {
    InitMachine m;
    m.signed_in();
    // Three checks: not listed, then capture off, then listed; each yes answer triggers one more
    // check.
    m.service.routes["tok-a"] = {"not_listed", "off", "listed"};
    // Two yes answers, taken by the listing question and then the capture question.
    m.fake.answers = {true, true};

    const testing::CliOutcome outcome = m.init();
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    const std::vector<std::string> got = lines_of(outcome.out);
    // The repository section is printed again after each check, and step 3 follows once capture is
    // on.
    const std::vector<std::string> expected_repository = join({
        kRepositoryHeading,
        kNotListedSection,
        {"   git remote  acme/app",
         "   \u00b7 capture off or paused: listed in the Repositories of project \u201cApp\u201d",
         "     Enable capture in the project's settings, or resume it for yourself: "
         "https://service.test/workspaces/acme",
         "   Sessions in other repositories are not captured until their repository is listed in a project."},
        kListedSection,
        kAgentsHeading,
    });
    // got.begin() + 4 skips the three heading lines and the signed-in line.
    ASSERT_GE(got.size(), 4 + expected_repository.size()) << outcome.out;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.begin() + 4 + static_cast<std::ptrdiff_t>(
                                                                                 expected_repository.size())),
              expected_repository)
        << outcome.out;
    // No MCP question: without the agent's folder no agent is ready, as the verdict says.
    EXPECT_EQ(m.fake.questions(), (std::vector<std::string>{kListingQuestion, kCaptureQuestion}));
    EXPECT_NE(outcome.out.find(kNoAgentVerdict[0]), std::string::npos);
}

TEST(Init, NoToTheCaptureQuestionLeavesCaptureOff) {
    InitMachine m;
    m.signed_in(true);
    // Capture off, in a workspace that has a project.
    m.service.routes["tok-a"] = {"off"};
    m.with_claude_code();
    // The agent reports a connected entry whose URL carries the workspace query.
    m.claude.get_output = "quorvanel:\n  Status: \u2713 Connected\n  URL: https://service.test/mcp?workspace=acme\n";
    m.claude.get_exit = 0;

    const testing::CliOutcome outcome = m.init();
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    // With no answers the capture question gets no; there is no listing or MCP question, since the
    // repository is listed and the entry already connected.
    EXPECT_EQ(m.fake.questions(), std::vector<std::string>{kCaptureQuestion});
    const std::vector<std::string> got = lines_of(outcome.out);
    // The entry made for the listing workspace counts as this server's.
    EXPECT_NE(std::find(got.begin(), got.end(),
                        "       MCP agent connection check passed; verify a context read below"),
              got.end())
        << outcome.out;
    EXPECT_NE(std::find(got.begin(), got.end(), kCaptureOffVerdict), got.end()) << outcome.out;
}

TEST(Init, SigningInToTheWorkspaceThatListsTheRepository) {
    struct Case {
        std::string name;
        std::string other_route;
        std::string verdict;
    };
    // The new sign-in's workspace answers routing with each state in turn, and the verdict follows
    // that answer.
    const std::vector<Case> cases = {
        {"listed with capture on", "listed", kInstalledVerdict},
        {"listed with capture off", "off", kCaptureOffVerdict},
        {"still not listed", "not_listed", kNotListedVerdict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.signed_in(true);
        // Routes are keyed by the new token, which exists only after the device sign-in.
        m.service.routes["new-token"] = {c.other_route};
        m.with_claude_code();
        // No to the listing question, yes to signing in to another workspace,
        // no to the MCP question.
        m.fake.answers = {false, true, false};

        const testing::CliOutcome outcome = m.init({"--url", kOrigin, "--no-watcher", "--no-browser"});
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(m.fake.questions(),
                  (std::vector<std::string>{kListingQuestion, kOtherWorkspaceQuestion, kMcpQuestion}));
        const std::vector<std::string> got = lines_of(outcome.out);
        EXPECT_NE(std::find(got.begin(), got.end(),
                            "   \u2713 approved as new@example.com, workspace \u201cOther\u201d, device "
                            "\u201claptop\u201d"),
                  got.end())
            << outcome.out;
        EXPECT_NE(std::find(got.begin(), got.end(), c.verdict), got.end()) << outcome.out;
        // Both the original and the new sign-in end up saved.
        EXPECT_EQ(load_sign_ins(*m.fake).size(), 2u);
    }
}

// ---- The MCP part ------------------------------------------------------------------

TEST(Init, TheMcpPart) {
    struct Case {
        std::string name;
        std::string get_output;
        int get_exit;
        int add_exit;
        int login_exit;
        bool yes;
        std::vector<std::string> lines;
        std::vector<std::string> runs;
    };
    // The add command init runs, naming the server's /mcp endpoint.
    const std::string add = "mcp add --scope user --transport http quorvanel https://service.test/mcp";
    // get answers with exit 0 and a status that needs authentication.
    const std::string auth_needed = "quorvanel:\n  Status: ! Needs authentication\n  URL: https://service.test/mcp\n";
    // Each case gives the get answer, the add and login exit codes and the single answer, and
    // expects the MCP lines and the exact run list: a failed add skips login, an entry needing
    // authentication skips add, and an entry for another endpoint runs nothing past get.
    const std::vector<Case> cases = {
        {"not configured, yes: added and authorized", kMcpNotConfigured, 1, 0, 0, true,
         {"       MCP not configured: run quorvanel init",
          "       MCP configured; finish the first context read in the agent, then run quorvanel status."},
         {"mcp get quorvanel", add, "mcp login quorvanel"}},
        {"not configured, yes: the login fails and the entry stays", kMcpNotConfigured, 1, 0, 1, true,
         {"       MCP not configured: run quorvanel init",
          "       MCP setup incomplete; check claude mcp get quorvanel and finish claude mcp login quorvanel."},
         {"mcp get quorvanel", add, "mcp login quorvanel"}},
        {"not configured, yes: no login after a failed add", kMcpNotConfigured, 1, 1, 0, true,
         {"       MCP not configured: run quorvanel init",
          "       MCP setup incomplete; check claude mcp get quorvanel and finish claude mcp login quorvanel."},
         {"mcp get quorvanel", add}},
        {"not configured, no", kMcpNotConfigured, 1, 0, 0, false, kMcpLater, {"mcp get quorvanel"}},
        {"authorization required, yes: authorized", auth_needed, 0, 0, 0, true,
         {"       MCP authorization required; run claude mcp login quorvanel",
          "       Authorization completed; verify a context read in the agent, then run quorvanel status."},
         {"mcp get quorvanel", "mcp login quorvanel"}},
        {"authorization required, yes: the login fails", auth_needed, 0, 0, 1, true,
         {"       MCP authorization required; run claude mcp login quorvanel",
          "       Authorization pending: claude mcp login quorvanel"},
         {"mcp get quorvanel", "mcp login quorvanel"}},
        {"authorization required, no", auth_needed, 0, 0, 0, false,
         {"       MCP authorization required; run claude mcp login quorvanel"},
         {"mcp get quorvanel"}},
        {"another endpoint: the state line alone",
         "quorvanel:\n  Status: \u2713 Connected\n  URL: https://elsewhere.test/mcp\n", 0, 0, 0, true,
         {"       MCP endpoint differs from this repository's Quorvanel server; review the agent's MCP configuration; "
          "check claude mcp get quorvanel in this repository"},
         {"mcp get quorvanel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.signed_in();
        // Outside a repository, so the one scripted answer goes to the MCP question.
        m.in_repository(false);
        m.with_claude_code();
        // ClaudeProgram is filled in member order: get output, get exit, add exit, login exit.
        m.claude = {c.get_output, c.get_exit, c.add_exit, c.login_exit};
        m.fake.answers = {c.yes};

        const testing::CliOutcome outcome = m.init();
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        const std::vector<std::string> got = lines_of(outcome.out);
        // The MCP lines follow the four hook lines of the Claude Code row.
        const auto row = std::find(got.begin(), got.end(), "   \u2713 Claude Code  " + kClaudeReady);
        ASSERT_NE(row, got.end()) << outcome.out;
        // Five lines past the row: the row itself and its four hook lines.
        const auto first = row + 5;
        ASSERT_GE(got.end() - first, static_cast<std::ptrdiff_t>(c.lines.size() + 1)) << outcome.out;
        EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(c.lines.size())), c.lines);
        // The MCP lines end right before the next agent's line.
        EXPECT_EQ(*(first + static_cast<std::ptrdiff_t>(c.lines.size())), kCodexLine);
        EXPECT_EQ(m.claude_runs(), c.runs);
        // Every run used the program path registered by with_claude_code.
        for (const auto& run : m.fake.runs()) EXPECT_EQ(run.argv.at(0), "/opt/claude/bin/claude");
    }
}

#if defined(QV_TEST_HELPER)

// The same with the test-helper program as Claude Code's program (found
// through QUORVANEL_CLAUDE): real child processes, their argument vectors
// recorded by the program itself.
TEST(Init, TheMcpPartWithTheProgramItself) {
    struct Case {
        std::string name;
        int add_exit;
        int login_exit;
        std::string last_line;
        std::vector<std::vector<std::string>> runs;
    };
    const std::vector<std::string> get{"mcp", "get", "quorvanel"};
    const std::vector<std::string> add{"mcp", "add", "--scope", "user", "--transport", "http", "quorvanel",
                                       "https://service.test/mcp"};
    const std::vector<std::string> login{"mcp", "login", "quorvanel"};
    const std::string incomplete =
        "       MCP setup incomplete; check claude mcp get quorvanel and finish claude mcp login quorvanel.";
    const std::vector<Case> cases = {
        {"added and authorized", 0, 0,
         "       MCP configured; finish the first context read in the agent, then run quorvanel status.",
         {get, add, login}},
        {"added, the login fails", 0, 1, incomplete, {get, add, login}},
        {"the add fails", 1, 0, incomplete, {get, add}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.signed_in();
        m.in_repository(false);
        // Only the folder is made; the program is found through QUORVANEL_CLAUDE instead.
        m.with_claude_code(false);
        const std::string program = testing::install_helper_program(m.fake.root() + "/bin", "claude");
        const std::string runs = m.fake.root() + "/runs.txt";
        const std::string record = "  record " + test_helper::quote_token(runs) + "\n";
        // get fails with the missing-entry text; add and login exit with the case's codes; all
        // three record their arguments, and any other command exits 3 without a record.
        testing::write_test_file(m.fake.root() + "/scenario.txt",
                                 "case claude mcp get quorvanel\n" + record +
                                     "  stderr \"No MCP server found with name: quorvanel\\n\"\n  exit 1\n"
                                     "case claude mcp add *\n" + record + "  exit " + std::to_string(c.add_exit) +
                                     "\ncase claude mcp login quorvanel\n" + record + "  exit " +
                                     std::to_string(c.login_exit) + "\ncase *\n  exit 3\n");
        env_set(*m.fake, "QV_HELPER_SCENARIO", m.fake.root() + "/scenario.txt");
        env_set(*m.fake, "QUORVANEL_CLAUDE", program);
        // The program path maps to itself so the lookup finds it as given.
        m.fake.programs[program] = program;
        // system_run takes the place of the fake's run handler, so real child processes are
        // started.
        m.fake->run_captured = system_run;
        m.fake.answers = {true};

        const testing::CliOutcome outcome = m.init();
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        const std::vector<std::string> got = lines_of(outcome.out);
        const auto state_line = std::find(got.begin(), got.end(), "       MCP not configured: run quorvanel init");
        ASSERT_NE(state_line, got.end()) << outcome.out;
        ASSERT_NE(state_line + 1, got.end());
        EXPECT_EQ(*(state_line + 1), c.last_line);
        std::vector<std::vector<std::string>> recorded;
        // argv[0] is dropped; the remaining arguments must match the case in order.
        for (const auto& run : test_helper::parse_records(testing::read_test_file(runs))) {
            recorded.emplace_back(run.argv.begin() + 1, run.argv.end());
        }
        EXPECT_EQ(recorded, c.runs);
    }
}

// The test helper as Claude Code's program and as systemctl: no child of init
// gets the service token, which the snapshot holds (a sign-in through the
// environment) and so does the process environment the scheduler's tool is
// given.
TEST(Init, NoChildSeesTheServiceToken) {
    InitMachine m;
    m.in_repository(false);
    m.with_claude_code(false);
    // The only sign-in is the environment pair, so its token is in the environment init runs with.
    m.service.accounts["tok-env"] = account("a@example.com", "Acme", false);
    env_set(*m.fake, "QUORVANEL_URL", kOrigin);
    env_set(*m.fake, "QUORVANEL_TOKEN", "tok-env");
    // Removing QUORVANEL_NO_LAUNCHCTL and leaving out --no-watcher lets step 4 run its scheduler
    // program as a child too.
    env_remove(*m.fake, "QUORVANEL_NO_LAUNCHCTL");
    const testing::RecordedSetupPrograms programs(m.fake.root(), "tok-env", "{}");
    env_set(*m.fake, "QV_HELPER_SCENARIO", programs.scenario());
    env_set(*m.fake, "QUORVANEL_CLAUDE", programs.claude());
    m.fake.programs[programs.claude()] = programs.claude();
    m.fake->run_captured = system_run;
    m.fake.answers = {true};

    const testing::CliOutcome outcome = m.init({"--url", kOrigin});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    std::set<std::string> commands;
    for (const auto& run : programs.runs()) {
        ASSERT_GE(run.argv.size(), 3u);
        // Runs are keyed by their first two arguments.
        commands.insert(run.argv[1] + " " + run.argv[2]);
        // The name is matched in any letter case, since Windows treats environment names without
        // regard to case.
        EXPECT_FALSE(run.has_env_any_case("QUORVANEL_TOKEN")) << py_join(" ", run.argv);
    }
    for (const char* command : {"mcp get", "mcp add", "mcp login", "--user daemon-reload"}) {
        // Each expected command ran exactly once.
        EXPECT_EQ(commands.count(command), 1u) << command << " in " << outcome.out;
    }
}

#endif

// ---- Step 4 and the installation record ------------------------------------------------

TEST(Init, TheWatcherIsInstalledOrItsFailureReported) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked" : "installed");
        InitMachine m;
        m.signed_in();
        m.in_repository(false);
        // A file where the units' folder should be.
        if (blocked) {
            ASSERT_TRUE(write_file_atomic(m.fake.root() + "/systemd", "x"));
        }

        const testing::CliOutcome outcome = m.init({"--url", kOrigin});
        // Exit 0 either way: a failed watcher install is reported, not fatal.
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        const std::vector<std::string> got = lines_of(outcome.out);
        const auto heading_line = std::find(got.begin(), got.end(), "4. Watcher  (systemd user timer, every minute)");
        ASSERT_NE(heading_line, got.end()) << outcome.out;
        // The line right after the step 4 heading carries the result.
        const std::string result = *(heading_line + 1);
        if (blocked) {
            // A warning mark followed by some reason text.
            EXPECT_TRUE(result.starts_with("   ! ")) << result;
            EXPECT_GT(result.size(), 6u);
        } else {
            EXPECT_EQ(result,
                      "   \u2713 installed  safety net: captures any new turns a hook missed (crash, closed window). "
                      "No idle wait.");
            // The timer unit lands in the redirected systemd folder.
            EXPECT_TRUE(path_exists(m.fake.root() + "/systemd/quorvanel-watcher.timer"));
        }
        EXPECT_EQ(*(heading_line + 2), "   Updates     none: quorvanel was not installed by install.ps1");
        // The installation record is written either way.
        EXPECT_TRUE(path_exists(m.fake.state_path("client.json")));
    }
}

TEST(Init, TheInstallationTimeIsKeptAndDamagedStateReplaced) {
    struct Case {
        std::string name;
        std::optional<std::string> before;
        std::optional<std::string> kept_text;
        std::optional<double> kept_epoch;
        bool other_kept;
    };
    // Valid parts of an earlier record are kept along with its other keys; an array or an
    // unparsable file is replaced by a new record holding only the two time fields.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt, std::nullopt, false},
        {"the text without the epoch", R"({"installed_at": "2020-01-02T03:04:05Z", "watched_at": "x"})",
         "2020-01-02T03:04:05Z", std::nullopt, true},
        {"the epoch without the text", R"({"installed_at_epoch": 12.5, "watched_at": "x"})", std::nullopt, 12.5, true},
        {"an array", R"(["installed_at"])", std::nullopt, std::nullopt, false},
        {"not JSON", "{\"installed_at\": ", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.signed_in();
        m.in_repository(false);
        if (c.before) {
            ASSERT_TRUE(write_file_atomic(m.fake.state_path("client.json"), *c.before));
        }
        const testing::CliOutcome outcome = m.init();
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        auto value = read_json_file(m.fake.state_path("client.json"));
        ASSERT_TRUE(value && value->is_object());
        const JsonObject& state = value->as_object();
        const JsonValue* at = json_object_get(state, "installed_at");
        const JsonValue* epoch = json_object_get(state, "installed_at_epoch");
        ASSERT_TRUE(at && at->is_string());
        ASSERT_TRUE(epoch && (epoch->is_float() || epoch->is_int()));
        if (c.kept_text) {
            EXPECT_EQ(at->as_string(), *c.kept_text);
        } else {
            EXPECT_TRUE(at->as_string().starts_with("20") && at->as_string().ends_with("Z")) << at->as_string();
        }
        if (c.kept_epoch) {
            EXPECT_EQ(epoch->as_float(), *c.kept_epoch);
        } else {
            EXPECT_GT(epoch->as_float(), 1.6e9);
        }
        // Three keys when the earlier watched_at is kept, otherwise just the two time fields.
        EXPECT_EQ(state.size(), c.other_kept ? 3u : 2u);
    }
}


// ---- In a terminal -------------------------------------------------------------------

// The questions asked for real: the answers are typed ahead into a
// pseudo-terminal and each question reads one line of them.
TEST(Init, QuestionsAnsweredInAPseudoTerminalPosixOnly) {
    struct Case {
        std::string name;
        std::string typed;
        std::map<std::string, std::deque<std::string>> routes;
        std::vector<std::string> in_order;
        std::vector<std::string> runs;
        std::string verdict;
    };
    const std::string add = "mcp add --scope user --transport http quorvanel https://service.test/mcp";
    // The answers are typed ahead, one line per question; yes and Y both count as yes.
    const std::vector<Case> cases = {
        {"listed, then capture on, then the MCP connection",
         "yes\nY\nyes\n",
         {{"tok-a", {"not_listed", "off", "listed"}}},
         {kListingQuestion + "   git remote  acme/app\n",
          kCaptureQuestion + "   git remote  acme/app\n   \u2713 captured",
          kMcpQuestion + "       MCP configured; finish the first context read in the agent, then run quorvanel "
                         "status.\n"},
         {"mcp get quorvanel", add, "mcp login quorvanel"},
         kInstalledVerdict},
        {"signed in to the workspace that lists it",
         "no\nyes\nno\n",
         {{"new-token", {"listed"}}},
         {kListingQuestion + kOtherWorkspaceQuestion + "   Open  https://service.test/device",
          "   \u2713 approved as new@example.com", kMcpQuestion + "       MCP later: "},
         {"mcp get quorvanel"},
         kInstalledVerdict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitMachine m;
        m.signed_in(true);
        m.service.routes = c.routes;
        m.with_claude_code();
        // system_prompt takes the place of the fake's scripted answers, so each question reads a
        // real line from the terminal.
        m.fake->prompt = system_prompt;
        testing::CliOutcome outcome;
        {
            testing::TerminalStreams streams(true, true);
            // GTEST_SKIP returns here without running init when no pseudo-terminal is available.
            if (!streams.ready()) GTEST_SKIP() << "no pseudo-terminal on this platform";
            streams.type(c.typed);
            outcome = m.init({"--url", kOrigin, "--no-watcher", "--no-browser"});
        }
        ASSERT_EQ(outcome.code, 0) << outcome.err;
        std::size_t from = 0;
        // Each fragment is searched from where the previous match ended, so the fragments must
        // appear in this order.
        for (const std::string& part : c.in_order) {
            const std::size_t at = outcome.out.find(part, from);
            ASSERT_NE(at, std::string::npos) << part << "\n---\n" << outcome.out;
            from = at + part.size();
        }
        // The verdict must stand on a line of its own.
        EXPECT_NE(outcome.out.find("\n" + c.verdict + "\n"), std::string::npos) << outcome.out;
        EXPECT_EQ(m.claude_runs(), c.runs);
    }
}

// ---- The program itself ------------------------------------------------------------------

#if defined(QV_CLIENT_EXE)

// The built client against the stand-in service, with every folder it
// touches in a scratch folder, run from a folder outside any repository with
// nothing to answer its questions.
class InitEndToEnd : public ::testing::Test {
protected:
    // Skips unless the Standin service is found from the environment; reset clears its state
    // before each test.
    void SetUp() override {
        auto found = testing::Standin::from_environment();
        if (!found) GTEST_SKIP() << "the stand-in service is not running: run the tests through scripts/with-standin";
        standin.emplace(*found);
        ASSERT_TRUE(standin->reset());
        // A plain folder, never made a repository, is the working folder of each run.
        folder = dir.file("plain");
        std::filesystem::create_directories(std::filesystem::u8path(folder));
        std::filesystem::create_directories(std::filesystem::u8path(dir.file("home")));
    }

    ProcessOutput init(const EnvironmentMap& extra = {}) {
        // The inherited machine environment with its homes under the temporary folder, then the
        // agent's config folder and the systemd folder moved into it as well.
        EnvironmentMap env = testing::inherited_machine_environment(dir.path());
        env_map_set(env, "CLAUDE_CONFIG_DIR", dir.file("home/.claude"));
        env_map_set(env, "QUORVANEL_SYSTEMD_USER_DIR", dir.file("systemd"));
        for (const auto& [name, value] : extra) env_map_set(env, name, value);
        // Empty input, so no question gets an answer.
        auto run = system_run({QV_CLIENT_EXE, "init", "--url", standin->url(), "--no-watcher"}, "", env, folder,
                              std::chrono::seconds(120));  // only catches a hang
        EXPECT_TRUE(run.has_value());
        // A failed start is a test failure and yields an empty ProcessOutput.
        return run ? *run : ProcessOutput{};
    }

    // Registers the account with the service, then saves a sign-in for it in the config file init
    // reads.
    void save_sign_in(const std::string& token) {
        ASSERT_TRUE(testing::standin_control(
            *standin, "account",
            testing::parse_json_text(R"({"token": ")" + token + R"(", "user": {"email": "dev@example.com"},
                "workspace": {"name": "Acme", "slug": "acme"}, "device": {"name": "build box"}})")));
        ASSERT_TRUE(testing::save_test_sign_ins(dir.file("config/config.json"),
                                                {testing::test_sign_in(standin->url(), token, "acme", "Acme")}));
    }

    testing::TempDir dir;
    std::optional<testing::Standin> standin;
    std::string folder;
};

TEST_F(InitEndToEnd, ASavedSignInOutsideAnyRepository) {
    save_sign_in("init-e2e-token");

    const ProcessOutput first = init();
    EXPECT_EQ(first.exit_code, 0) << first.standard_error;
    EXPECT_EQ(first.standard_error, "");
    std::vector<std::string> got = lines_of(first.standard_output);
    // The whole report is 21 lines; the updates line names the program's own path, so it is
    // checked by its two ends and then replaced.
    ASSERT_EQ(got.size(), 21u) << first.standard_output;
    // The program's own path is the installer's business, not this test's.
    EXPECT_TRUE(got[16].starts_with("   Updates     none: ") && got[16].ends_with(" was not installed by install.ps1"))
        << got[16];
    got[16] = "<updates>";
    const std::vector<std::string> expected = join({
        heading(standin->url()),
        {signed_in_line("dev@example.com", "Acme", "build box")},
        kRepositoryHeading,
        {"   \u00b7 " + folder + " is not a git repository: nothing here is captured."},
        kAgentsHeading,
        {"   \u00b7 Claude Code  not installed", kCodexLine, kCursorLine, kHooksNote},
        {"", "4. Watcher  (systemd user timer, every minute)", "   - skipped (--no-watcher)", "<updates>", ""},
        {kNoAgentVerdict[0], kNoAgentVerdict[1], kClosing},
    });
    EXPECT_EQ(got, expected) << first.standard_output;

    auto state = read_json_file(dir.file("state/client.json"));
    ASSERT_TRUE(state && state->is_object());
    const JsonValue* at = json_object_get(state->as_object(), "installed_at");
    const JsonValue* epoch = json_object_get(state->as_object(), "installed_at_epoch");
    ASSERT_TRUE(at && at->is_string() && epoch && epoch->is_float());

    const ProcessOutput second = init();
    EXPECT_EQ(second.exit_code, 0) << second.standard_error;
    auto again = read_json_file(dir.file("state/client.json"));
    ASSERT_TRUE(again);
    // A second run leaves the record unchanged.
    EXPECT_TRUE(json_values_equal(*again, *state));
    // Only the account checks reached the service: no sign-in was started.
    for (const auto& request : standin->requests()) {
        // Every request in both runs was an account check.
        EXPECT_EQ(request.path, "/api/v1/me") << request.method << " " << request.path;
    }
}

#if defined(QV_TEST_HELPER)

// Claude Code with its program (the test helper, through QUORVANEL_CLAUDE):
// the hooks are written once, in the form this platform's Claude Code runs,
// and a second run leaves the file as it is.
TEST_F(InitEndToEnd, ClaudeCodeHooksAreInstalledOnce) {
    save_sign_in("init-e2e-claude");
    // Made as the client makes it: under wine a folder that std::filesystem
    // creates carries modes the owner checks refuse.
    ASSERT_TRUE(open_private_dir(dir.file("home/.claude"), DirCreation::CreateMissing, DirRule::Plain));
    const std::string program = testing::install_helper_program(dir.file("bin"), "claude");
    // get reports the missing entry; any other command exits 3.
    testing::write_test_file(dir.file("scenario.txt"),
                             "case claude mcp get quorvanel\n  stderr \"No MCP server found with name: quorvanel\\n\"\n"
                             "  exit 1\ncase *\n  exit 3\n");
    const EnvironmentMap extra{{"QUORVANEL_CLAUDE", program}, {"QV_HELPER_SCENARIO", dir.file("scenario.txt")}};

    const ProcessOutput first = init(extra);
    EXPECT_EQ(first.exit_code, 0) << first.standard_error;
    const std::vector<std::string> got = lines_of(first.standard_output);
    std::vector<std::string> agents = join({kAgentsHeading, claude_ready_row(), kMcpLater});
    // The MCP later line names the Standin service's endpoint instead of the test origin.
    agents[agents.size() - 2] =
        "       MCP later: claude mcp add --scope user --transport http quorvanel " + standin->url() + "/mcp";
    const auto at = std::find(got.begin(), got.end(), "3. Agents on this machine");
    ASSERT_NE(at, got.end()) << first.standard_output;
    ASSERT_GE(got.end() - at, static_cast<std::ptrdiff_t>(agents.size()));
    // Starting one line before the heading takes in the blank line that opens step 3.
    EXPECT_EQ(std::vector<std::string>(at - 1, at - 1 + static_cast<std::ptrdiff_t>(agents.size())), agents);
    EXPECT_NE(std::find(got.begin(), got.end(), kInstalledVerdict), got.end()) << first.standard_output;

    const std::string settings_path = dir.file("home/.claude/settings.json");
    const std::string settings = testing::read_test_file(settings_path);
    auto parsed = json_loads(settings);
    ASSERT_TRUE(parsed && parsed->is_object()) << settings;
    const JsonValue* hooks = json_object_get(parsed->as_object(), "hooks");
    ASSERT_TRUE(hooks && hooks->is_object()) << settings;
    // Each hook event in the table has entries whose command text contains its hook subcommand.
    for (const auto& row : claude_hook_table) {
        const JsonValue* entries = json_object_get(hooks->as_object(), row.event);
        ASSERT_NE(entries, nullptr) << row.event;
        const std::string text = json_dumps_compact(*entries);
        EXPECT_NE(text.find(" hook claude-code " + std::string(row.sub_command)), std::string::npos) << text;
    }

    const ProcessOutput second = init(extra);
    EXPECT_EQ(second.exit_code, 0) << second.standard_error;
    // The second run prints the same report and leaves the settings file exactly as it was.
    EXPECT_EQ(second.standard_output, first.standard_output);
    EXPECT_EQ(testing::read_test_file(settings_path), settings);
}

#endif

#endif

}  // namespace
}  // namespace quorvanel
