/*
 * Tests the status command from end to end against a fake service and local files, and also tests
 * several of its text helpers on their own. StatusHarness answers requests by path: account and
 * routing lookups by token, the anchor index with one fixed answer, session lookups from a queue
 * in request order, and setup calls with 500. The command prints its report one line at a time and
 * stops at the first step that fails, keeping what it already printed and returning that step's
 * error, so the tests compare the whole output, one line at a known index, or the last line. A
 * fixed clock keeps every age in the text stable.
 */
#include "cli/status_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/claude_transcript.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRequest;
using testing::test_json;

// Fixed clock passed to the command; ages in the expected text count back from it, so kNow - 7200
// reads as "2 h ago".
constexpr double kNow = 1'800'000'000.0;
// Session id used both as the transcript's file name and in every turn.
const std::string kSession = "5e55104a-0000-4000-8000-000000000012";

// Writes a text file, creating its folders.
void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_dirname(path)));
    testing::write_test_file(path, text);
}

void write_state(FakeContext& fake, std::string_view name, const std::string& json) {
    // Writes through the client's own atomic JSON writer into the state folder, as the client
    // itself would.
    ASSERT_TRUE(write_json_file_atomic(state_file_path(*fake, name), test_json(json)));
}

// A Claude Code session of `turns` prompts, every one on branch "main".
std::string session_text(const std::string& cwd, int turns) {
    std::string text;
    for (int turn = 1; turn <= turns; ++turn) {
        // One JSON line per turn, numbered from 1, all with the same cwd and branch; status sends
        // that branch with the repository when it looks the session up.
        text += R"({"type": "user", "sessionId": ")" + kSession + R"(", "cwd": ")" + cwd +
                R"(", "gitBranch": "main", "uuid": "u-)" + std::to_string(turn) +
                R"(", "timestamp": "2026-01-05T10:00:00Z", "message": {"role": "user", "content": "Prompt )" +
                std::to_string(turn) + R"(: keep the ledger append-only"}})" + "\n";
    }
    return text;
}

// The whole command against a fake service: answers by path, a repository
// folder whose remote is acme/widgets, Claude Code with its program.
struct StatusHarness {
    FakeContext fake;
    std::string folder;
    std::map<std::string, ApiResult> me;       // by token
    std::map<std::string, ApiResult> routing;  // by token
    // Two decisions in the index, counted by status as edit-time candidates.
    ApiResult anchors = ApiResponse{200, test_json(R"({"project": "Widgets", "decisions": [{"id": 1}, {"id": 2}]})")};
    std::vector<ApiResult> sessions;           // in order of the requests
    // Index of the next queued session answer; once the queue runs out, each answer is 200 with an
    // empty object.
    std::size_t session_requests = 0;

    StatusHarness() {
        folder = fake.root() + "/work/widgets";
        fake->remote_url_override = [](std::string_view) -> std::optional<std::string> {
            return "https://github.com/acme/widgets.git";
        };
        fake.set_request_handler([this](const RecordedRequest& request) -> ApiResult {
            // A request without a token is looked up as the empty token, which no table holds, so
            // it gets 404.
            const std::string token = request.token.value_or("");
            auto pick = [&](std::map<std::string, ApiResult>& table) -> ApiResult {
                auto found = table.find(token);
                if (found == table.end()) return ApiResponse{404, test_json("{}")};
                return found->second;
            };
            if (request.path == "/api/v1/me") return pick(me);
            // rfind from position 0 matches only a prefix, so each branch routes a path family by
            // its start.
            if (request.path.rfind("/api/v1/repository/anchors?", 0) == 0) return anchors;
            if (request.path.rfind("/api/v1/repository?", 0) == 0) return pick(routing);
            if (request.path.rfind("/api/v1/sessions/", 0) == 0) {
                if (session_requests < sessions.size()) return sessions[session_requests++];
                return ApiResponse{200, test_json("{}")};
            }
            // Setup calls always answer 500; the listed report then shows first-use evidence as
            // unavailable.
            if (request.path.rfind("/api/v1/setup", 0) == 0) return ApiResponse{500, test_json("{}")};
            return ApiResponse{404, test_json("{}")};
        });
    }

    void sign_in(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
    }
    void answer_me(const std::string& token, const std::string& body) {
        me.insert_or_assign(token, ApiResponse{200, test_json(body)});
    }
    void list_repository(const std::string& token) {
        routing.insert_or_assign(token, ApiResponse{200, test_json(R"({"repository": "github.com/acme/widgets",
            "listed": true, "captured": true, "project": "Widgets"})")});
    }
    void claude_code_with_program() {
        // Made as the client makes it: under wine a folder that
        // std::filesystem creates carries modes the owner checks refuse.
        ASSERT_TRUE(open_private_dir(home_dir(*fake) + "/.claude", DirCreation::CreateMissing, DirRule::Plain));
        // Tests that skip this helper see the agent as not installed.
        fake->claude_program_override = []() -> std::optional<std::string> { return "/opt/claude/bin/claude"; };
    }
    void install_hooks() {
        // Installs the client's own hooks into the user settings; HooksText calls this case "all
        // four".
        auto installed = install_claude_hooks(*fake, claude_hook_command(*fake));
        ASSERT_TRUE(installed) << installed.error().message;
    }
    void write_session(int turns) {
        // The transcript goes where the agent keeps the sessions of this folder, under the
        // folder's encoded name.
        write_file(claude_projects_dir(*fake) + "/" + encode_claude_project_folder(folder) + "/" + kSession + ".jsonl",
                   session_text(folder, turns));
    }

    CommandResult run(std::optional<std::string> session = std::nullopt) {
        ParsedArgs args;
        args.command = "status";
        args.options["--cwd"] = folder;
        if (session) args.options["--session"] = *session;
        // Always reports on the harness folder with the fixed clock; a session id narrows the
        // session view to that session.
        return run_status_command(*fake, args, [] { return kNow; });
    }
    // Splits the output at each newline; any text after the last newline is dropped.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string current;
        for (char c : fake.output()) {
            if (c == '\n') {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(c);
            }
        }
        return out;
    }
};

// Stands for the client line, which names the program path of the run.
std::string client_line_marker() { return "<client line>"; }

// Client line for a program that install.ps1 did not install; it contains the fake's program path,
// so it is built rather than written out.
std::string client_line(FakeContext& fake) {
    return "Quorvanel client " + std::string(client_version) + " \xC2\xB7 not installed by install.ps1 (" +
           display_path(*fake, fake->program_path) + "): never replaced";
}

const std::string kMeAcme = R"({"user": {"email": "dev@example.com"}, "workspace": {"name": "Acme"},
                                 "device": {"name": "laptop"}})";

// A listed repository with a little of everything in the state folder.
void seed_listed(StatusHarness& h) {
    h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme")});
    h.answer_me("t1", kMeAcme);
    h.list_repository("t1");
    h.claude_code_with_program();
    h.install_hooks();
    h.write_session(12);
    // The transcript has 12 turns and the first session answer says 15 were captured, which reads
    // as captured through #15 with 0 new; the second answer supplies the link target #42.
    h.sessions = {ApiResponse{200, test_json(R"({"last_captured_turn": 15})")},
                  ApiResponse{200, test_json(R"({"target": {"task": 42, "linked_by": "branch_name"}})")}};
}

TEST(StatusCommand, ListedRepositoryGivesEveryStepInOrder) {
    StatusHarness h;
    seed_listed(h);
    // Update check two minutes before the clock.
    write_state(h.fake, "update.json", R"({"checked_at": )" + std::to_string(kNow - 120) + "}");
    write_state(h.fake, "client.json", R"({"watched_at": "2026-12-15T00:10:00Z"})");
    // One handoff entry, reported as 1 pending.
    write_state(h.fake, "handoffs.json", R"({"a": {"captured_turn": 4, "handoff_turn": 2}})");

    auto result = h.run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, 0);
    const std::string dot = " \xC2\xB7 ";
    // Lines come in a fixed order: handoff delivery, client, one line per sign-in, the repository
    // block, then the agent lines, the watcher, edit-time warnings and the latest session with its
    // counts and link target.
    const std::string expected =
        "Handoff delivery: 1 pending with unverified original identity; no account was guessed.\n" +
        client_line(h.fake) + "\n" +
        "Quorvanel: https://q.example" + dot + "dev@example.com" + dot + "workspace \xE2\x80\x9C" "Acme\xE2\x80\x9D" +
        dot + "device \xE2\x80\x9Claptop\xE2\x80\x9D\n"
        "   git remote  acme/widgets\n"
        "   \xE2\x9C\x93 captured: listed in the Repositories of project \xE2\x80\x9CWidgets\xE2\x80\x9D\n"
        "   Sessions in other repositories are not captured until their repository is listed in a project.\n"
        "Claude Code: hooks Stop, UserPromptSubmit, PostToolUse, SessionStart\n"
        "Codex: not supported by this Windows release (Claude Code is supported)\n"
        "Claude Code: MCP not checked: the agent CLI is missing, unavailable or returned an unsupported response; "
        "check claude mcp get quorvanel in this repository\n"
        "First-use evidence: unavailable; the server is unavailable. Keep pending work and run quorvanel status "
        "again later.\n"
        "Cursor: not installed\n"
        "Watcher: not installed, last run 2026-12-15T00:10:00Z\n"
        "Edit-time warnings: 2 workspace decision candidates checked for files in \xE2\x80\x9CWidgets\xE2\x80\x9D "
        "(check a file: quorvanel anchors check PATH)\n"
        "Latest session here: \xE2\x80\x9C" + kSession + "\xE2\x80\x9D (Claude Code)\n"
        "  turns 12" + dot + "captured through #15" + dot + "0 new\n"
        "  next block goes to #42 (linked by branch name)\n";
    EXPECT_EQ(h.fake.output(), expected);

    // The session is asked first on its own, then with the repository and
    // the branch of its last turn.
    std::vector<std::string> session_paths;
    for (const auto& request : h.fake.requests()) {
        if (request.path.rfind("/api/v1/sessions/", 0) == 0) session_paths.push_back(request.path);
    }
    ASSERT_EQ(session_paths.size(), 2u);
    EXPECT_EQ(session_paths[0].find("repository="), std::string::npos) << session_paths[0];
    EXPECT_NE(session_paths[1].find("repository=github.com%2Facme%2Fwidgets"), std::string::npos) << session_paths[1];
    EXPECT_NE(session_paths[1].find("branch=main"), std::string::npos) << session_paths[1];
}

TEST(StatusCommand, NoSignInEndsAfterTheDeliveryAndUpdateLines) {
    StatusHarness h;
    write_state(h.fake, "capture_context_issues.json", "[1, 2]");  // damaged: counts as empty
    write_state(h.fake, "handoffs.json", R"({"a": {"captured_turn": 3, "handoff_turn": 1}})");
    auto result = h.run();
    // Without a sign-in the command fails with NotSignedIn after the first two lines and sends no
    // request.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CommandErrorKind::NotSignedIn);
    EXPECT_EQ(result.error().message, sign_in_missing_message(*h.fake));
    EXPECT_EQ(h.fake.output(), "Handoff delivery: 1 pending with unverified original identity; no account was guessed.\n" +
                                   client_line(h.fake) + "\n");
    EXPECT_TRUE(h.fake.requests().empty());
}

// Each early end keeps what was printed and hands the operation's error on.
TEST(StatusCommand, EarlyEndsKeepTheirLinesAndErrors) {
    // Error body whose message is passed on when the only sign-in is revoked.
    const std::string revoked = R"({"message": "Token revoked."})";
    struct Case {
        std::string name;
        std::function<void(StatusHarness&)> setup;
        CommandErrorKind kind;
        std::string message;
        std::string last_line;  // the last line printed before the end
    };
    // With one revoked sign-in the service's message is returned and no sign-in line is printed;
    // when several are all revoked, each gets a signed-out line and the generic message follows.
    // In the 500 case the last line is acme's, so the failing sign-in prints nothing. In the last
    // case the first answer {} gives captured through #0 with 12 new before the second lookup
    // fails.
    const std::vector<Case> cases = {
        {"one revoked sign-in",
         [&](StatusHarness& h) {
             h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme")});
             h.me.insert_or_assign("t1", ApiResponse{401, test_json(revoked)});
         },
         CommandErrorKind::NotSignedIn, "Token revoked.", client_line_marker()},
        {"only sign-ins revoked",
         [&](StatusHarness& h) {
             h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme"),
                        testing::test_sign_in("https://q.example", "t2", "beta")});
             h.me.insert_or_assign("t1", ApiResponse{401, test_json(revoked)});
             h.me.insert_or_assign("t2", ApiResponse{401, test_json(revoked)});
         },
         CommandErrorKind::NotSignedIn, "This device is not signed in. Run: quorvanel init",
         "Quorvanel: https://q.example \xC2\xB7 workspace \xE2\x80\x9C" "beta\xE2\x80\x9D: signed out (revoked or "
         "expired); run quorvanel login to sign in again"},
        {"me answers 500",
         [&](StatusHarness& h) {
             h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme"),
                        testing::test_sign_in("https://q.example", "t2", "beta")});
             h.answer_me("t1", kMeAcme);
             h.me.insert_or_assign("t2", ApiResponse{500, test_json("{}")});
         },
         CommandErrorKind::ClientError, "", "device \xE2\x80\x9Claptop\xE2\x80\x9D"},
        {"routing error",
         [&](StatusHarness& h) {
             h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme")});
             h.answer_me("t1", kMeAcme);
             h.routing.insert_or_assign("t1", ApiResponse{500, test_json("{}")});
         },
         CommandErrorKind::ClientError, "", "   git remote  acme/widgets"},
        {"invalid hook settings",
         [&](StatusHarness& h) {
             seed_listed(h);
             write_file(home_dir(*h.fake) + "/.claude/settings.json", "{not json");
         },
         CommandErrorKind::ClientError, "",
         "   Sessions in other repositories are not captured until their repository is listed in a project."},
        {"anchor index error",
         [&](StatusHarness& h) {
             seed_listed(h);
             h.anchors = ApiResponse{503, test_json("{}")};
         },
         CommandErrorKind::ClientError, "Quorvanel answered HTTP 503 for the anchor index.", "Watcher: not installed"},
        {"latest session error",
         [&](StatusHarness& h) {
             seed_listed(h);
             h.sessions = {ApiResponse{200, test_json("{}")}, ApiResponse{500, test_json("{}")}};
         },
         CommandErrorKind::ClientError, "", "  turns 12 \xC2\xB7 captured through #0 \xC2\xB7 12 new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusHarness h;
        c.setup(h);
        auto result = h.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        // An empty expected message leaves the text unchecked.
        if (!c.message.empty()) {
            EXPECT_EQ(result.error().message, c.message);
        }
        std::vector<std::string> lines = h.lines();
        ASSERT_FALSE(lines.empty());
        // The marker switches to a whole-line comparison, because the client line embeds the
        // program path.
        if (c.last_line == client_line_marker()) {
            EXPECT_EQ(lines.back(), client_line(h.fake));
        } else {
            EXPECT_NE(lines.back().find(c.last_line), std::string::npos) << lines.back();
        }
    }
}

TEST(StatusCommand, RevokedSignInAmongSeveralIsALineAndTheReportGoesOn) {
    StatusHarness h;
    h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme"),
               testing::test_sign_in("https://other.example", "t2")});
    // A null user shows as None, and a null device falls back to the token name ci.
    h.answer_me("t1", R"({"user": null, "workspace": {"name": "Acme"}, "device": null, "token": {"name": "ci"}})");
    h.me.insert_or_assign("t2", ApiResponse{401, test_json("{}")});
    // Without a remote the block is a single line and routing is never asked.
    h.fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto result = h.run();
    ASSERT_TRUE(result) << result.error().message;
    const std::vector<std::string> lines = h.lines();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[1], "Quorvanel: https://q.example \xC2\xB7 None \xC2\xB7 workspace \xE2\x80\x9C" "Acme\xE2\x80\x9D "
                        "\xC2\xB7 device \xE2\x80\x9C" "ci\xE2\x80\x9D");
    // The second sign-in has neither slug nor name, so its workspace label is the service URL.
    EXPECT_EQ(lines[2], "Quorvanel: https://other.example \xC2\xB7 workspace \xE2\x80\x9Chttps://other.example"
                        "\xE2\x80\x9D: signed out (revoked or expired); run quorvanel login to sign in again");
    EXPECT_EQ(lines[3], "   \xC2\xB7 " + h.folder + " is not a git repository: nothing here is captured.");
    EXPECT_EQ(lines[4], "Claude Code: not installed");
    EXPECT_EQ(lines[5], "Codex: not supported by this Windows release (Claude Code is supported)");
    EXPECT_EQ(lines[6], "Cursor: not installed");
    EXPECT_EQ(lines[7], "Watcher: not installed");
    // Not listed: no MCP, evidence or edit-time lines, and the session view
    // stops at its turn count (here: no session at all).
    ASSERT_EQ(lines.size(), 9u);
    // Checked as a prefix, because the folder named after "looked in" depends on the fake's home.
    EXPECT_EQ(lines[8].rfind("No Claude Code sessions for " + h.folder + " (looked in ", 0), 0u) << lines[8];
}

TEST(StatusCommand, SessionThatIsNotOnThisMachineIsALine) {
    StatusHarness h;
    seed_listed(h);
    // An id with no transcript on this machine ends the report with one line and still succeeds.
    auto result = h.run(std::string("missing-session"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(h.lines().back(), "No Claude Code session missing-session on this machine.");
}

TEST(StatusCommand, HooksText) {
    struct Case {
        std::string name;
        // User settings.json; empty: the client's own hooks installed; "drop":
        // installed, then UserPromptSubmit and PostToolUse taken out again.
        std::string settings;
        std::string project_settings;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"all four", "", "", "Stop, UserPromptSubmit, PostToolUse, SessionStart"},
        {"two missing", "drop", "",
         "Stop, SessionStart \xC2\xB7 this version also needs UserPromptSubmit, PostToolUse: run quorvanel init"},
        {"none", "{}", "", "not installed (run quorvanel init)"},
        {"disabled in the project", "", R"({"disableAllHooks": true})",
         "disabled by disableAllHooks; enable them in the agent's settings when you want automatic capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusHarness h;
        h.sign_in({testing::test_sign_in("https://q.example", "t1")});
        h.answer_me("t1", kMeAcme);
        h.fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        h.claude_code_with_program();
        // Both "" and "drop" start from the installed hooks.
        if (c.settings.empty() || c.settings == "drop") {
            h.install_hooks();
        }
        if (c.settings == "drop") {
            const std::string path = home_dir(*h.fake) + "/.claude/settings.json";
            JsonValue settings = test_json(testing::read_test_file(path));
            // Takes two events out of the installed hooks and writes the file back, so the report
            // lists what remains and what is missing.
            JsonObject& hooks = json_object_get_mut(settings.as_object(), "hooks")->as_object();
            ASSERT_TRUE(json_object_remove(hooks, "UserPromptSubmit"));
            ASSERT_TRUE(json_object_remove(hooks, "PostToolUse"));
            write_file(path, json_dumps_compact(settings));
        } else if (!c.settings.empty()) {
            write_file(home_dir(*h.fake) + "/.claude/settings.json", c.settings);
        }
        // Project settings sit in the repository's own .claude folder; here disableAllHooks
        // overrides hooks that are installed for the user.
        if (!c.project_settings.empty()) write_file(h.folder + "/.claude/settings.json", c.project_settings);
        auto result = h.run();
        ASSERT_TRUE(result) << result.error().message;
        const std::vector<std::string> lines = h.lines();
        ASSERT_GE(lines.size(), 4u);
        // Without a remote the output runs client line, sign-in line, not-a-git-repository line,
        // so the hooks line is at index 3.
        EXPECT_EQ(lines[3], "Claude Code: hooks " + c.expected);
    }
}

TEST(StatusCommand, RelativeAgeText) {
    // Under 60 s is "just now", 3599 s is 59 min and 172799 s is 47 h, because minutes and hours
    // are cut down rather than rounded; from 172800 s the text is in days. Negative and NaN ages
    // read as just now, and 1e300 still gives a finite day count.
    const std::vector<std::pair<double, std::string>> cases = {
        {59, "just now"},       {60, "1 min ago"},       {3599, "59 min ago"},     {3600, "1 h ago"},
        {172799, "47 h ago"},   {172800, "2 days ago"},  {-5, "just now"},         {0.0 / 0.0, "just now"},
        {1e300, "106751991167300 days ago"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(relative_age_text(seconds), text) << seconds;
}

TEST(StatusCommand, DeviceDisplayName) {
    // device.name comes first, a null or nameless device falls back to token.name, and a number is
    // printed as its digits. With neither name, or when device or the whole answer is not an
    // object, the text is None.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"device": {"name": "laptop"}, "token": {"name": "ci"}})", "laptop"},
        {R"({"device": null, "token": {"name": "ci"}})", "ci"},
        {R"({"device": {}, "token": {"name": "ci"}})", "ci"},
        {R"({"device": {"id": 3}})", "None"},
        {R"({"device": "laptop"})", "None"},
        {R"({"device": {"name": 7}})", "7"},
        {R"({})", "None"},
        {R"([1])", "None"},
    };
    for (const auto& [me, name] : cases) EXPECT_EQ(device_display_name(test_json(me)), name) << me;
}

TEST(StatusCommand, WatcherLineWithAndWithoutLastRun) {
    // A non-empty string or a non-zero number shows as the last run; an empty string, 0 or a file
    // that is not an object adds nothing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"watched_at": "2026-12-15T00:10:00Z"})", "Watcher: not installed, last run 2026-12-15T00:10:00Z"},
        {R"({"watched_at": ""})", "Watcher: not installed"},
        {R"({"watched_at": 0})", "Watcher: not installed"},
        {R"({"watched_at": 5})", "Watcher: not installed, last run 5"},
        {R"(["watched_at"])", "Watcher: not installed"},
    };
    for (const auto& [client, line] : cases) {
        SCOPED_TRACE(client);
        StatusHarness h;
        h.sign_in({testing::test_sign_in("https://q.example", "t1")});
        h.answer_me("t1", kMeAcme);
        h.fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        write_state(h.fake, "client.json", client);
        ASSERT_TRUE(h.run());
        const std::vector<std::string> lines = h.lines();
        // The lines run client, sign-in, not a git repository, agent, three more agent and support
        // lines, so the watcher line is at index 6.
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[6], line);
    }
}

TEST(StatusCommand, UpdateLines) {
    FakeContext fake;
    UpdateSettings installed;
    installed.current_version = "0.14.1";
    // The installed build sits under the user's AppData install folder; other copies it but
    // changes the method and moves the path outside that folder.
    installed.program_path = fake.home() + "/AppData/Local/Quorvanel/bin/quorvanel.exe";
    installed.install_method = InstallMethod::installed;
    // One default key is enough for the build to count as trusting a release key; the no_key
    // settings clear the list.
    installed.public_keys = {ReleasePublicKey{}};
    UpdateSettings other = installed;
    other.install_method = InstallMethod::other;
    other.program_path = fake.root() + "/bin/quorvanel";
    // A build without release keys, installed or not.
    UpdateSettings no_key = installed;
    no_key.public_keys.clear();
    UpdateSettings other_no_key = other;
    other_no_key.public_keys.clear();
    const std::string updates_off = "updates off: this build trusts no release key, so it cannot update itself";

    const std::string dot = " \xC2\xB7 ";
    const std::string head = "Quorvanel client 0.14.1";
    const std::string by_hand = "quorvanel update (or rerun install.ps1 after closing Quorvanel processes)";
    // Builds a manifest member with a version, a release time and optional extra members.
    auto manifest = [](const std::string& version, const std::string& extra = "") {
        return R"("manifest": {"version": ")" + version + R"(", "released_at": "2026-12-01T00:00:00Z")" + extra + "}";
    };
    // Checked two hours before the clock.
    const std::string checked = R"("checked_at": )" + std::to_string(kNow - 7200);
    struct Case {
        std::string name;
        const UpdateSettings* settings;
        bool automatic_off;
        std::string state;
        std::vector<std::string> lines;
    };
    // A checked_at that is not a number counts from 0: 1,800,000,000 s / 86,400 s ≈ 20833 days.
    // hook_set 3 adds its line only when the manifest is newer than the current version. The
    // advice under a minimum version depends on the install method, the automatic setting and
    // whether any release key is trusted.
    const std::vector<Case> cases = {
        {"first check", &installed, false, "{}", {head + dot + "updates automatic (first check within a minute)"}},
        {"latest", &installed, false, "{" + manifest("0.14.1") + ", " + checked + "}",
         {head + dot + "latest" + dot + "updates automatic (last check 2 h ago)"}},
        {"checked_at of another type still counts as checked", &installed, false, R"({"checked_at": "soon"})",
         {head + dot + "updates automatic (last check 20833 days ago)"}},
        {"available", &installed, false, "{" + manifest("0.15.0") + ", " + checked + "}",
         {head + dot + "0.15.0 available" + dot + "updates automatic (last check 2 h ago)"}},
        {"skipped", &installed, false, "{" + manifest("0.15.0") + R"(, "skipped": ["0.15.0"], )" + checked + "}",
         {head + dot + "0.15.0 skipped (rolled back here)" + dot + "updates automatic (last check 2 h ago)"}},
        {"another install method", &other, false, "{" + manifest("0.15.0") + "}",
         {head + dot + "0.15.0 available" + dot + "not installed by install.ps1 (" +
          display_path(*fake, other.program_path) + "): never replaced"}},
        {"automatic updates off", &installed, true, "{}",
         {head + dot + "automatic updates off (auto_update: false in the config): quorvanel update"}},
        {"below the minimum, watcher", &installed, false, R"({"min_supported_hint": "0.15.0"})",
         {head + dot + "updates automatic (first check within a minute)",
          "  0.14.1 is below the minimum supported version 0.15.0: the watcher updates it within minutes"}},
        {"below the minimum, automatic updates off", &installed, true, R"({"min_supported_hint": "0.15.0"})",
         {head + dot + "automatic updates off (auto_update: false in the config): quorvanel update",
          "  0.14.1 is below the minimum supported version 0.15.0: update now: quorvanel update"}},
        {"below the manifest's minimum, other install", &other, false,
         "{" + manifest("0.16.0", R"(, "min_supported": "0.15.0")") + "}",
         {head + dot + "0.16.0 available" + dot + "not installed by install.ps1 (" +
              display_path(*fake, other.program_path) + "): never replaced",
          "  0.14.1 is below the minimum supported version 0.15.0: install the latest: " + by_hand}},
        {"no release key", &no_key, false, "{" + checked + "}", {head + dot + updates_off}},
        {"no release key, automatic updates off, not installed", &other_no_key, true, "{" + manifest("0.15.0") + "}",
         {head + dot + "0.15.0 available" + dot + updates_off}},
        {"no release key, below the minimum", &no_key, false, R"({"min_supported_hint": "0.15.0"})",
         {head + dot + updates_off,
          "  0.14.1 is below the minimum supported version 0.15.0: install the latest release build"}},
        {"hook set 3", &installed, false, "{" + manifest("0.15.0", R"(, "hook_set": 3)") + "}",
         {head + dot + "0.15.0 available" + dot + "updates automatic (first check within a minute)",
          "  0.15.0 needs a new hook event: after it is installed, run quorvanel init"}},
        {"hook set 3 but not newer", &installed, false, "{" + manifest("0.14.1", R"(, "hook_set": 3)") + "}",
         {head + dot + "latest" + dot + "updates automatic (first check within a minute)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns the lines instead of printing them, with the clock and the automatic-off flag
        // passed in.
        EXPECT_EQ(update_status_lines(*fake, *c.settings, test_json(c.state).as_object(), c.automatic_off, kNow),
                  c.lines);
    }

    // Every result word, reported with its age.
    const std::string results_head = head + dot + "updates automatic (first check within a minute)";
    // Most result words name result_version, or "unknown" when it is missing; an unrecognised word
    // is printed as it is.
    const std::vector<std::pair<std::string, std::string>> results = {
        {R"("result": "ok", "result_version": "0.14.1")", "0.14.1 installed"},
        {R"("result": "update_checksum", "result_version": "0.15.0")", "0.15.0 failed (checksum): not installed"},
        {R"("result": "update_smoke_test")", "unknown failed (did not start): not installed"},
        {R"("result": "update_rolled_back", "result_version": "0.15.0")",
         "0.15.0 rolled back; skipped until a newer release"},
        {R"("result": "update_not_writable", "result_version": "0.15.0")",
         "0.15.0 failed (" + display_path(*fake, path_dirname(installed.program_path)) +
             " is not writable): update by hand: " + by_hand},
        {R"("result": "update_bad_signature", "result_version": "0.15.0")",
         "failed (bad signature): nothing installed"},
        {R"("result": "something_new")", "something_new"},
    };
    for (const auto& [members, text] : results) {
        SCOPED_TRACE(members);
        // Results dated 300 s before the clock read as "5 min ago".
        const std::string state = "{" + members + R"(, "result_at_epoch": )" + std::to_string(kNow - 300) + "}";
        EXPECT_EQ(update_status_lines(*fake, installed, test_json(state).as_object(), false, kNow),
                  (std::vector<std::string>{results_head, "  Last update: " + text + dot + "5 min ago"}));
    }
    // A result that is not a string gives no line.
    EXPECT_EQ(update_status_lines(*fake, installed, test_json(R"({"result": 1})").as_object(), false, kNow).size(), 1u);
}

}  // namespace
}  // namespace quorvanel
