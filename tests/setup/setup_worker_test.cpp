/*
 * Tests the setup worker by running run_setup_worker against a FakeContext whose request and run
 * handlers answer by path, token and argv. Each test collects the worker's channel messages and
 * checks the finished result, which is either a SetupReport of titled rows or a single SetupStep
 * naming where the action stopped. WorkerHarness holds the settings a test changes before calling
 * run, and states and rows_of turn a result into lines that can be compared. The tests cover the
 * Check report and its sign-in, project and MCP rows, cancellation at each slow step, and the
 * SignIn, EnableCapture and ConnectMcp actions. They also cover setup_repository_context, and a
 * guard that turns thrown faults into exactly one finished message and puts the thread's settings
 * back.
 */
#include "setup/setup_worker.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/system.hpp"
#include "service/request.hpp"
#include "support/context_copy.hpp"
#include "support/fake_context.hpp"
#include "support/helper_programs.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRequest;
using testing::RecordedRun;
using testing::RunResult;
using testing::test_json;

// Program path given by claude_program_override; claude_runs keeps only runs whose argv[0] equals
// it, so expected argv vectors start with it.
constexpr const char* kClaude = "/opt/claude/claude";
constexpr const char* kRoutePath = "/api/v1/repository?remote=github.com%2Facme%2Fwidgets";
// Default routing answer: listed with capture on and project "Widgets", which
// setup_repository_context is expected to return as route.project.
constexpr const char* kListed =
    R"({"repository": "github.com/acme/widgets", "listed": true, "captured": true, "project": "Widgets"})";
// Listed, but with capture off: the project row becomes Blocked, and EnableCapture stops at
// Repository.
constexpr const char* kListedOff =
    R"({"repository": "github.com/acme/widgets", "listed": true, "captured": false, "project": "Widgets"})";
// Not listed in the workspace asked; the project row is Blocked unless another sign-in lists it.
constexpr const char* kNotListed = R"({"repository": "github.com/acme/widgets", "listed": false, "captured": false})";

// Builds the path from a u8string so the characters are read as UTF-8, whatever the narrow
// encoding of the locale is.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Fakes the text printed by `mcp get`; McpAdvice changes only the URL and Status lines to choose
// each piece of advice.
std::string mcp_answer(const std::string& url, const std::string& status) {
    return "quorvanel:\n  Scope: User config\n  Type: http\n  URL: " + url + "\n  Status: " + status + "\n";
}

// A check worker over a fake: the repository acme/widgets in every folder,
// Claude Code signed in, the watcher as systemd unit files in the fake's
// folder, the service answering per path and token, and hooks that let a
// test act (set the flag, fail, throw) at any request or run.
struct WorkerHarness {
    FakeContext fake;
    // Shared with the worker; hooks set it in the middle of a step to simulate a cancel.
    CancelFlag flag = CancelFlag::create();
    // Given back for every folder asked about; reset() simulates a folder that has no Git remote.
    std::optional<std::string> remote = "https://github.com/acme/widgets.git";
    // Each folder the worker asked for a remote, in order, so tests can check which folder was
    // used, or that none was used.
    std::vector<std::string> remote_folders;
    std::map<std::string, ApiResult> me_answers;     // by token; default 200
    std::map<std::string, ApiResult> route_answers;  // by token; default listed
    // Printed for any run whose argv[1] is "auth"; {"loggedIn": false} makes the Claude Code row
    // Blocked and makes EnableCapture stop at Agent.
    std::string auth_status = R"({"loggedIn": true, "authMethod": "claude.ai"})";
    // Default `mcp get` text: our workspace URL with a connected status, so the MCP row is Ready.
    std::string mcp_get = mcp_answer("https://q.example/mcp?workspace=acme", "\xE2\x9C\x93 Connected");
    // A nonzero value makes `mcp add` fail; ConnectMcp then stops at Mcp before any login.
    int mcp_add_exit = 0;
    int mcp_login_exit = 0;
    // A nonzero value makes each systemctl run fail, so EnableCapture stops at Watcher.
    int systemctl_exit = 0;
    // Both hooks run before the handler answers, so setting the flag or throwing inside them
    // happens while that step is under way.
    std::function<void(const RecordedRun&)> on_run;
    std::function<void(const RecordedRequest&)> on_request;
    std::vector<SetupWorkerMessage> messages;

    // The handlers capture this, so a harness must stay where it was built; every test declares it
    // as a local and never copies it.
    WorkerHarness() {
        fake->claude_program_override = [] { return std::optional<std::string>(kClaude); };
        // Records each folder before answering, so cancel tests can prove that no folder was
        // looked at.
        fake->remote_url_override = [this](std::string_view folder) {
            remote_folders.emplace_back(folder);
            return remote;
        };
        // Points the unit folder into the fake's root, where EnableCapture's timer check expects
        // quorvanel-watcher.timer to be written.
        env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", fake.root() + "/systemd");
        // Answers /api/v1/me and the routing path per token from the maps, or with the default.
        // Every other path, including the setup evidence and the device code, gets 404.
        fake.set_request_handler([this](const RecordedRequest& request) -> ApiResult {
            if (on_request) on_request(request);
            // A request without a token becomes the empty key, which no test puts in the maps, so
            // it gets the defaults.
            const std::string token = request.token.value_or("");
            if (request.path == "/api/v1/me") {
                auto found = me_answers.find(token);
                return found != me_answers.end() ? found->second : ApiResponse{200, test_json("{}")};
            }
            if (request.path == kRoutePath) {
                auto found = route_answers.find(token);
                return found != route_answers.end() ? found->second : ApiResponse{200, test_json(kListed)};
            }
            return ApiResponse{404, test_json("{}")};
        });
        // argv[0] is the program and argv[1] and argv[2] the subcommand, so `claude mcp get
        // quorvanel` matches on "mcp" and "get".
        fake.set_run_handler([this](const RecordedRun& run) -> RunResult {
            if (on_run) on_run(run);
            const auto& a = run.argv;
            auto output = [](std::string text, int exit_code) -> RunResult {
                return ProcessOutput{std::move(text), {}, exit_code};
            };
            if (a.size() >= 3 && a[1] == "auth") return output(auth_status, 0);
            if (a.size() >= 3 && a[1] == "mcp" && a[2] == "get") {
                // Claude Code reports a missing entry with a failing exit.
                return output(mcp_get, mcp_get.rfind("No MCP server", 0) == 0 ? 1 : 0);
            }
            if (a.size() >= 3 && a[1] == "mcp" && a[2] == "add") return output("", mcp_add_exit);
            if (a.size() >= 3 && a[1] == "mcp" && a[2] == "login") return output("", mcp_login_exit);
            // systemctl is matched on the program itself, whatever its arguments are.
            if (!a.empty() && a[0] == "systemctl") return output("", systemctl_exit);
            // Any other command fails as not found, so a run the test did not plan for shows up in
            // the result.
            return unexpected(ProcessError::not_found());
        });
        // One sign-in, t1 for workspace acme; tests that need two call sign_in again with their
        // own list.
        sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme")});
    }

    void sign_in(const std::vector<SignIn>& sign_ins) {
        // EXPECT rather than ASSERT: a failed save is reported and the test still goes on, with
        // whatever sign-ins are on disk.
        EXPECT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
    }

    // A fresh context over the fake's operations, as a factory gives one.
    SystemContext build() { return testing::copy_of_context(*fake); }

    // Runs the worker on this thread and gives its finished result; every
    // message is kept in `messages`.
    std::variant<SetupReport, SetupStep> run(SetupAction action, std::optional<std::string> folder = std::nullopt,
                                             std::string_view origin = "https://q.example") {
        // By default the chosen folder is an empty one in the fake's folder.
        if (!folder) {
            // Created so that the folder exists; it holds no Git data, since the remote comes from
            // remote_url_override.
            folder = fake.root() + "/repo";
            std::filesystem::create_directories(fs_path(*folder));
        }
        // The worker runs on this thread, so every message is already queued when it returns;
        // try_receive drains the queue until it no longer reports Message.
        SetupChannel channel = make_setup_channel();
        run_setup_worker([this] { return build(); }, *folder, flag, action, channel.sender, origin);
        // Cleared so that a second run on the same harness keeps only its own messages.
        messages.clear();
        for (auto got = channel.receiver.try_receive(); got.status == SetupReceiveStatus::Message;
             got = channel.receiver.try_receive()) {
            messages.push_back(std::move(*got.message));
        }
        // Exactly one CheckFinished is required, and it must be the last message.
        int finished = 0;
        for (const auto& message : messages) {
            if (std::holds_alternative<SetupWorkerMessage::CheckFinished>(message.value)) ++finished;
        }
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(std::holds_alternative<SetupWorkerMessage::CheckFinished>(messages.back().value));
        // If the last message is not CheckFinished, the EXPECT above reports it and std::get then
        // throws bad_variant_access.
        return std::get<SetupWorkerMessage::CheckFinished>(messages.back().value).result;
    }

    std::vector<std::string> progress_texts() const {
        std::vector<std::string> texts;
        for (const auto& message : messages) {
            if (auto* p = std::get_if<SetupWorkerMessage::Progress>(&message.value)) texts.push_back(p->text);
        }
        return texts;
    }

    // Keeps the claude runs in call order and drops systemctl and anything else.
    std::vector<std::vector<std::string>> claude_runs() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& run : fake.runs()) {
            if (!run.argv.empty() && run.argv[0] == kClaude) runs.push_back(run.argv);
        }
        return runs;
    }
};

// "Title: State" for each row.
std::vector<std::string> states(const std::variant<SetupReport, SetupStep>& result) {
    std::vector<std::string> lines;
    if (const auto* rows = std::get_if<SetupReport>(&result)) {
        for (const auto& row : *rows) lines.push_back(std::string(row.title) + ": " + std::string(setup_step_state_word(row.state)));
    } else {
        // A step result becomes a single "step <name>" line, so size checks fail readably and
        // rows_of can show the name.
        lines.push_back("step " + std::string(setup_step_debug_name(std::get<SetupStep>(result))));
    }
    return lines;
}

// For a step result, the EXPECT prints the step name and a static empty report is returned, so a
// later size ASSERT stops the test instead of indexing into nothing.
const SetupReport& rows_of(const std::variant<SetupReport, SetupStep>& result) {
    static const SetupReport none;
    const auto* rows = std::get_if<SetupReport>(&result);
    EXPECT_NE(rows, nullptr) << states(result).front();
    return rows != nullptr ? *rows : none;
}

// Wraps a step in the result variant so EXPECT_EQ can compare a whole run result against it.
std::variant<SetupReport, SetupStep> step(SetupStep s) { return s; }

TEST(SetupReport, CompleteReportOfAListedRepository) {
    WorkerHarness h;
    // A backslash folder; the fake sees "C:/work/widgets", so separators are turned into forward
    // slashes before use.
    auto result = h.run(SetupAction::Check, "C:\\work\\widgets");
    // Check writes nothing, so Installation, Hooks and Background task stay Pending, while the
    // read-only checks are Ready.
    EXPECT_EQ(states(result), (std::vector<std::string>{
                                  "Installation: Pending", "Repository: Ready", "Claude Code: Ready", "Hooks: Pending",
                                  "Background task: Pending", "Quorvanel sign-in: Ready", "Project capture: Ready",
                                  "MCP connection: Ready", "Decision capture: Unknown", "Context read: Unknown"}));
    const SetupReport& rows = rows_of(result);
    // Ten rows when every check gets through: the six setup rows and four project rows.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].advice,
              "Use Install for me to place Quorvanel in LocalAppData and add it to Start. Hooks use that permanent copy.");
    EXPECT_EQ(rows[6].advice, "This repository is bound and capture is enabled for you. New turns can be captured.");
    EXPECT_EQ(rows[8].advice,
              "Historical evidence for this device and project. Finish a turn with a settled choice and its reasons in "
              "a fresh local Code session, then check again.");
    EXPECT_EQ(h.progress_texts(), (std::vector<std::string>{"Checking configuration and first-use evidence..."}));
    // The chosen folder is where everything looks.
    for (const auto& folder : h.remote_folders) EXPECT_EQ(folder, "C:/work/widgets");
    ASSERT_FALSE(h.fake.runs().empty());
    EXPECT_EQ(h.fake.runs().back().working_folder, "C:/work/widgets");
    // Routing asks the service afresh, and the evidence goes to the chosen
    // sign-in; no request waits longer than 15 s.
    std::vector<std::string> paths;
    for (const auto& request : h.fake.requests()) {
        paths.push_back(request.path);
        // The bound is in seconds, so no request may wait more than 15.
        EXPECT_LE(request.options.timeout, 15.0) << request.path;
    }
    // Three requests, in order: sign-in check, routing, then evidence for the routed repository.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/v1/me", kRoutePath,
                                               "/api/v1/setup?remote=github.com%2Facme%2Fwidgets"}));
    // The evidence goes with the token of the sign-in that routed, t1 here.
    EXPECT_EQ(h.fake.requests().back().token, std::optional<std::string>("t1"));
    // index 0 is SetupReport; six requests in all means the second run asked all three again and
    // nothing was cached between runs.
    ASSERT_TRUE(h.run(SetupAction::Check, "C:\\work\\widgets").index() == 0);
    EXPECT_EQ(h.fake.requests().size(), 6u);
}

TEST(SetupReport, EndsEarly) {
    {
        // Not a repository: the project row asks for one (7 rows).
        WorkerHarness h;
        // Without a remote, routing cannot be asked, so the report ends at the seventh row,
        // Project access.
        h.remote.reset();
        auto result = h.run(SetupAction::Check);
        EXPECT_EQ(states(result), (std::vector<std::string>{
                                      "Installation: Pending", "Repository: Blocked", "Claude Code: Ready",
                                      "Hooks: Pending", "Background task: Pending", "Quorvanel sign-in: Ready",
                                      "Project access: Pending"}));
        EXPECT_EQ(rows_of(result).back().advice,
                  "Choose a local Git repository with a remote, then check again to verify its project.");
        EXPECT_EQ(rows_of(result)[1].advice,
                  "Choose the local repository used by Claude Desktop Code. A Git remote is required.");
    }
    {
        // No sign-in saved: 6 rows, nothing asked of the service.
        WorkerHarness h;
        // With no config file there is no saved sign-in; the report ends at the sign-in row,
        // before any request.
        std::filesystem::remove(fs_path(h.fake.config_path()));
        h.auth_status = R"({"loggedIn": false})";
        auto result = h.run(SetupAction::Check);
        EXPECT_EQ(states(result), (std::vector<std::string>{
                                      "Installation: Pending", "Repository: Ready", "Claude Code: Blocked",
                                      "Hooks: Pending", "Background task: Pending", "Quorvanel sign-in: Pending"}));
        EXPECT_EQ(rows_of(result).back().advice,
                  "Use Sign in. Complete account login and device approval in your browser; no token needs to be "
                  "copied.");
        EXPECT_TRUE(h.fake.requests().empty());
    }
}

TEST(SetupReport, SignInRow) {
    // Two sign-ins; t1 is routed as not listed, so the ten-row cases reach the end only through
    // t2's default listed answer.
    struct Case {
        const char* what;
        std::vector<std::optional<ApiResult>> answers;  // per sign-in t1, t2; none: 200
        std::string state;
        std::size_t rows;
    };
    // 401 counts as a refusal; when every sign-in is refused the row is Pending.
    const ApiResult refused = ApiResponse{401, test_json(R"({"message": "revoked"})")};
    const ApiResult unreachable = unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach q"});
    // 403 is not counted as a refusal: one 401 with one 403 gives Unknown, as an unreachable
    // service does.
    const ApiResult forbidden = ApiResponse{403, test_json("{}")};
    const std::vector<Case> cases = {
        {"one refused, one unreachable", {refused, unreachable}, "Unknown", 6},
        {"one refused, one forbidden", {refused, forbidden}, "Unknown", 6},
        {"both refused", {refused, refused}, "Pending", 6},
        {"one refused, one answering", {refused, std::nullopt}, "Ready", 10},
        {"one unreachable, one answering", {unreachable, std::nullopt}, "Ready", 10},
    };
    for (const Case& c : cases) {
        WorkerHarness h;
        h.sign_in({testing::test_sign_in("https://q.example", "t1", "one", "One"),
                   testing::test_sign_in("https://q.example", "t2", "acme", "Acme")});
        if (c.answers[0]) h.me_answers.insert_or_assign("t1", *c.answers[0]);
        if (c.answers[1]) h.me_answers.insert_or_assign("t2", *c.answers[1]);
        // t1's routing answers not listed, so with t2 answering, the project comes from t2's
        // default listed route.
        h.route_answers.insert_or_assign("t1", ApiResponse{200, test_json(kNotListed)});
        auto result = h.run(SetupAction::Check);
        const SetupReport& rows = rows_of(result);
        ASSERT_EQ(rows.size(), c.rows) << c.what;
        EXPECT_EQ(rows[5].title, "Quorvanel sign-in") << c.what;
        EXPECT_EQ(setup_step_state_word(rows[5].state), c.state) << c.what;
        // Every saved sign-in is asked, in order.
        EXPECT_EQ(h.fake.requests().at(0).token, std::optional<std::string>("t1")) << c.what;
        EXPECT_EQ(h.fake.requests().at(1).token, std::optional<std::string>("t2")) << c.what;
    }
}

TEST(SetupReport, ProjectRow) {
    // The seventh row's line and advice for each routing outcome across the two sign-ins t1 and
    // t2.
    struct Case {
        const char* what;
        std::map<std::string, ApiResult> routes;
        std::string last;  // the seventh row
        std::string advice;
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"listed with capture off", {{"t1", ApiResponse{200, test_json(kListedOff)}}}, "Project capture: Blocked",
         "Capture is off or paused. A workspace owner can enable it; resume your own paused capture from the project "
         "when intended.",
         10},
        {"listed by several", {{"t1", ApiResponse{200, test_json(kListed)}}, {"t2", ApiResponse{200, test_json(kListed)}}},
         "Project access: Blocked",
         "Several workspaces list this repository. Resolve the conflict in Quorvanel before capturing.", 7},
        {"not listed", {{"t1", ApiResponse{200, test_json(kNotListed)}}, {"t2", ApiResponse{200, test_json(kNotListed)}}},
         "Project access: Blocked",
         "Add the repository to a project in your workspace, or sign in to the workspace that owns it. A workspace "
         "owner controls project capture.",
         7},
        {"every routing refused", {{"t1", ApiResponse{401, test_json("{}")}}, {"t2", ApiResponse{401, test_json("{}")}}},
         "Project access: Pending",
         "This project's device sign-in is no longer valid. Use Sign in and approve its workspace, then check again.", 7},
        {"routing failing", {{"t1", ApiResponse{500, test_json("{}")}}}, "Project access: Unknown",
         "Project access could not be checked. Retry when the server is reachable. If access is denied, ask a "
         "workspace owner to review your permissions. Saved sign-ins are retained.",
         7},
    };
    for (const Case& c : cases) {
        WorkerHarness h;
        h.sign_in({testing::test_sign_in("https://q.example", "t1", "acme", "Acme"),
                   testing::test_sign_in("https://q.example", "t2", "two", "Two")});
        h.route_answers = c.routes;
        if (!h.route_answers.count("t2")) h.route_answers.insert_or_assign("t2", ApiResponse{200, test_json(kNotListed)});
        auto result = h.run(SetupAction::Check);
        const auto lines = states(result);
        ASSERT_EQ(lines.size(), c.rows) << c.what;
        EXPECT_EQ(lines[6], c.last) << c.what;
        EXPECT_EQ(rows_of(result)[6].advice, c.advice) << c.what;
    }
}

TEST(SetupReport, McpAdvice) {
    const std::string approval = "Approve or enable Quorvanel in Claude's /mcp panel, then check again.";
    const std::string elsewhere =
        "An existing Quorvanel server points elsewhere. Review it in Claude's /mcp panel; setup will not overwrite it.";
    const std::string connect =
        "Use Connect MCP, approve access in the browser, then start a fresh Code session. If needed, authenticate "
        "Quorvanel from Claude's /mcp panel.";
    const std::string ours = "https://q.example/mcp?workspace=acme";
    // Each case keeps the MCP row Pending. Our URL with status pending approval or disabled asks
    // for approval; a different URL gets the elsewhere advice; needs authentication, unknown, or
    // text with no URL line gets the connect advice.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {mcp_answer(ours, "pending approval"), approval},
        {mcp_answer(ours, "disabled"), approval},
        {mcp_answer("https://elsewhere.example/mcp", "connected"), elsewhere},
        {mcp_answer(ours, "needs authentication"), connect},
        {mcp_answer(ours, "unknown"), connect},
        {"no entry", connect},
    };
    for (const auto& [answer, advice] : cases) {
        WorkerHarness h;
        h.mcp_get = answer;
        auto result = h.run(SetupAction::Check);
        const SetupReport& rows = rows_of(result);
        ASSERT_EQ(rows.size(), 10u) << answer;
        EXPECT_EQ(rows[7].state, SetupStepState::Pending) << answer;
        EXPECT_EQ(rows[7].advice, advice) << answer;
    }
}

// The flag set while each slow step is under way: the worker stops at the
// next cancel test with Cancelled and the rows made so far are dropped.
TEST(SetupReport, CancelAtEachStep) {
    struct Case {
        const char* what;
        std::function<bool(const RecordedRun*, const RecordedRequest*)> at;
        // The hook runs before the fake records the answer, so the request that set the flag is
        // counted: routing gives 2, the MCP check also 2, and evidence 3.
        std::size_t requests_after;  // how many requests were made in all
    };
    const std::vector<Case> cases = {
        {"the auth status run", [](const RecordedRun* r, const RecordedRequest*) { return r && r->argv[1] == "auth"; }, 0},
        {"the sign-in check", [](const RecordedRun*, const RecordedRequest* q) { return q && q->path == "/api/v1/me"; }, 1},
        {"the routing", [](const RecordedRun*, const RecordedRequest* q) { return q && q->path == kRoutePath; }, 2},
        {"the MCP check", [](const RecordedRun* r, const RecordedRequest*) { return r && r->argv[1] == "mcp"; }, 2},
        {"the evidence", [](const RecordedRun*, const RecordedRequest* q) {
             // Prefix match, since the evidence path carries a remote query.
             return q && q->path.rfind("/api/v1/setup", 0) == 0;
         }, 3},
    };
    for (const Case& c : cases) {
        WorkerHarness h;
        // One predicate serves both hooks; the argument of the other kind is null, so each case
        // fires only on its own kind of call.
        h.on_run = [&](const RecordedRun& run) {
            if (c.at(&run, nullptr)) h.flag.set();
        };
        h.on_request = [&](const RecordedRequest& request) {
            if (c.at(nullptr, &request)) h.flag.set();
        };
        EXPECT_EQ(h.run(SetupAction::Check), step(SetupStep::Cancelled)) << c.what;
        EXPECT_EQ(h.fake.requests().size(), c.requests_after) << c.what;
    }
    // Already set when the worker starts: nothing is looked at.
    WorkerHarness h;
    // Set before the worker starts, so it must stop before it runs anything or asks for a remote.
    h.flag.set();
    EXPECT_EQ(h.run(SetupAction::Check), step(SetupStep::Cancelled));
    EXPECT_TRUE(h.fake.runs().empty());
    EXPECT_TRUE(h.remote_folders.empty());
}

TEST(SetupActions, SignInFailsOrIsCancelled) {
    {
        WorkerHarness h;
        // An empty folder string skips the default folder; SignIn does not use one.
        auto result = h.run(SetupAction::SignIn, std::string());
        // The device code request gets the fake's 404, so the action ends at the SignIn step.
        EXPECT_EQ(result, step(SetupStep::SignIn));
        ASSERT_FALSE(h.fake.requests().empty());
        EXPECT_EQ(h.fake.requests()[0].path, "/api/v1/device/code");
        // The origin given to run reaches the device code request unchanged.
        EXPECT_EQ(h.fake.requests()[0].origin, "https://q.example");
        EXPECT_EQ(h.progress_texts(),
                  (std::vector<std::string>{
                      "Approve this device in your browser. Choose the workspace that owns this project."}));
    }
    {
        // Cancelled while the code is asked for: Cancelled, not SignIn.
        WorkerHarness h;
        // Sets the flag on the first request, the code request, so the result is Cancelled rather
        // than the SignIn failure the 404 would give.
        h.on_request = [&](const RecordedRequest&) { h.flag.set(); };
        EXPECT_EQ(h.run(SetupAction::SignIn, std::string()), step(SetupStep::Cancelled));
    }
}

TEST(SetupActions, EnableCapture) {
    // The hooks are written to settings.json under the fake's home; the task is the timer unit
    // under the systemd folder set in the harness.
    const auto settings = [](WorkerHarness& h) { return h.fake.home() + "/.claude/settings.json"; };
    const auto timer = [](WorkerHarness& h) { return h.fake.root() + "/systemd/quorvanel-watcher.timer"; };
    {
        // Capture off: neither hooks nor task are touched.
        WorkerHarness h;
        // Capture off stops the action at Repository, before any file is written.
        h.route_answers.insert_or_assign("t1", ApiResponse{200, test_json(kListedOff)});
        EXPECT_EQ(h.run(SetupAction::EnableCapture), step(SetupStep::Repository));
        EXPECT_FALSE(std::filesystem::exists(fs_path(settings(h))));
        EXPECT_FALSE(std::filesystem::exists(fs_path(timer(h))));
    }
    {
        // Claude Code not signed in.
        WorkerHarness h;
        h.auth_status = R"({"loggedIn": false})";
        EXPECT_EQ(h.run(SetupAction::EnableCapture), step(SetupStep::Agent));
        EXPECT_FALSE(std::filesystem::exists(fs_path(settings(h))));
    }
    {
        // The settings cannot be written: a folder stands where they go.
        WorkerHarness h;
        // A directory at the settings path makes writing fail; no timer is found afterwards, so
        // the task comes after the hooks.
        std::filesystem::create_directories(fs_path(settings(h)));
        EXPECT_EQ(h.run(SetupAction::EnableCapture), step(SetupStep::Hooks));
        EXPECT_FALSE(std::filesystem::exists(fs_path(timer(h))));
    }
    {
        // The scheduler refuses the task: the hooks stay written.
        WorkerHarness h;
        // Only systemctl fails; the settings exist, so hooks written earlier are not rolled back.
        h.systemctl_exit = 1;
        EXPECT_EQ(h.run(SetupAction::EnableCapture), step(SetupStep::Watcher));
        EXPECT_TRUE(std::filesystem::exists(fs_path(settings(h))));
        EXPECT_EQ(h.progress_texts(),
                  (std::vector<std::string>{"Checking the selected repository and Claude before enabling local capture...",
                                            "Installing this user's background task..."}));
    }
    {
        // Everything in place: the report shows it.
        WorkerHarness h;
        // With all in place, the action ends with the full ten-row report, showing both rows
        // Ready.
        auto result = h.run(SetupAction::EnableCapture);
        const auto lines = states(result);
        ASSERT_EQ(lines.size(), 10u);
        EXPECT_EQ(lines[3], "Hooks: Ready");
        EXPECT_EQ(lines[4], "Background task: Ready");
        // Cancelled between the hooks and the task: the task is not installed.
        WorkerHarness c;
        c.on_run = [&](const RecordedRun& run) {
            if (run.argv[1] == "auth") c.flag.set();
        };
        EXPECT_EQ(c.run(SetupAction::EnableCapture), step(SetupStep::Cancelled));
        EXPECT_FALSE(std::filesystem::exists(fs_path(timer(c))));
    }
}

TEST(SetupActions, ConnectMcp) {
    const std::vector<std::string> get = {kClaude, "mcp", "get", "quorvanel"};
    const std::vector<std::string> add = {kClaude,  "mcp",       "add", "--scope", "user", "--transport",
                                          "http",   "quorvanel", "https://q.example/mcp?workspace=acme"};
    const std::vector<std::string> login = {kClaude, "mcp", "login", "quorvanel"};
    {
        // Connected: after the status query nothing is added or logged in.
        WorkerHarness h;
        auto result = h.run(SetupAction::ConnectMcp);
        EXPECT_EQ(states(result).size(), 10u);
        // Connected: only the first get runs, then the closing report runs auth status and get
        // again.
        EXPECT_EQ(h.claude_runs(), (std::vector<std::vector<std::string>>{get, {kClaude, "auth", "status"}, get}));
    }
    {
        // An entry that points elsewhere is left alone.
        WorkerHarness h;
        h.mcp_get = mcp_answer("https://elsewhere.example/mcp", "connected");
        EXPECT_EQ(h.run(SetupAction::ConnectMcp), step(SetupStep::Mcp));
        // Only the get runs; the action stops at Mcp with no report.
        EXPECT_EQ(h.claude_runs(), (std::vector<std::vector<std::string>>{get}));
    }
    {
        // Not configured: added with the workspace, then logged in with its
        // children kept alive (and keep_children put back afterwards).
        WorkerHarness h;
        h.mcp_get = "No MCP server found with name: quorvanel";
        set_keep_children(false);
        auto result = h.run(SetupAction::ConnectMcp);
        EXPECT_EQ(states(result).size(), 10u);
        const auto runs = h.claude_runs();
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(runs[1], add);
        EXPECT_EQ(runs[2], login);
        for (const auto& run : h.fake.runs()) {
            // Only the login run keeps its children; the get, add, auth and systemctl runs do not.
            EXPECT_EQ(run.keep_children, run.argv == login) << run.argv[1];
            if (run.argv == add) {
                // The add may take 15 seconds; the login gets 120 for the browser step.
                EXPECT_EQ(run.timeout, std::chrono::seconds(15));
            }
            if (run.argv == login) {
                EXPECT_EQ(run.timeout, std::chrono::seconds(120));
            }
        }
        EXPECT_FALSE(keep_children());
        EXPECT_EQ(h.progress_texts().front(),
                  "Connecting Claude to Quorvanel. Complete authorization in the browser when it opens...");
    }
    {
        // Needs authentication: straight to the login; a failing login is Mcp.
        WorkerHarness h;
        h.mcp_get = mcp_answer("https://q.example/mcp", "needs authentication");
        // The login is run at once, without an add; its exit 1 ends the action at Mcp.
        h.mcp_login_exit = 1;
        EXPECT_EQ(h.run(SetupAction::ConnectMcp), step(SetupStep::Mcp));
        EXPECT_EQ(h.claude_runs(), (std::vector<std::vector<std::string>>{get, login}));
        // A failing add stops before the login.
        WorkerHarness a;
        a.mcp_get = "No MCP server found with name: quorvanel";
        // Exit 2 on the add ends the action at Mcp with get and add as the only runs.
        a.mcp_add_exit = 2;
        EXPECT_EQ(a.run(SetupAction::ConnectMcp), step(SetupStep::Mcp));
        EXPECT_EQ(a.claude_runs(), (std::vector<std::vector<std::string>>{get, add}));
    }
    {
        // Cancelled during the login: Cancelled although the login succeeded.
        WorkerHarness h;
        h.mcp_get = mcp_answer("https://q.example/mcp", "needs authentication");
        h.on_run = [&](const RecordedRun& run) {
            // The login itself succeeds, yet the flag set during it makes the result Cancelled.
            if (run.argv == login) h.flag.set();
        };
        EXPECT_EQ(h.run(SetupAction::ConnectMcp), step(SetupStep::Cancelled));
    }
    {
        // No Claude Code program: Agent; a repository not listed: Repository.
        WorkerHarness h;
        // No program is found, so the action stops at Agent.
        h.fake->claude_program_override = [] { return std::optional<std::string>(); };
        EXPECT_EQ(h.run(SetupAction::ConnectMcp), step(SetupStep::Agent));
        WorkerHarness r;
        r.route_answers.insert_or_assign("t1", ApiResponse{200, test_json(kNotListed)});
        EXPECT_EQ(r.run(SetupAction::ConnectMcp), step(SetupStep::Repository));
        // A not-listed repository stops the action at Repository before the claude program is run
        // at all.
        EXPECT_TRUE(r.claude_runs().empty());
    }
}

#ifdef QV_TEST_HELPER

// The test helper as Claude Code's program and as systemctl: no child of the
// worker gets the service token, which the snapshot holds (a sign-in through
// the environment) and so does the process environment the scheduler's tool
// is given.
TEST(SetupActions, NoChildOfTheWorkerSeesTheServiceToken) {
    WorkerHarness h;
    // Helper programs that record each run's argv and environment under the fake's root, with t1
    // and the harness auth status as their scenario.
    const testing::RecordedSetupPrograms programs(h.fake.root(), "t1", h.auth_status);
    const std::string claude = programs.claude();
    h.fake->claude_program_override = [claude] { return std::optional<std::string>(claude); };
    // Real process runs, so the helpers see the actual environment given to children.
    h.fake->run_captured = system_run;
    env_set(*h.fake, "QV_HELPER_SCENARIO", programs.scenario());
    env_set(*h.fake, "QUORVANEL_URL", "https://q.example");
    // The token is also in the environment passed to the fake, and no helper run may carry it.
    env_set(*h.fake, "QUORVANEL_TOKEN", "t1");

    EXPECT_EQ(states(h.run(SetupAction::ConnectMcp)).size(), 10u);
    EXPECT_EQ(states(h.run(SetupAction::EnableCapture)).size(), 10u);
    std::set<std::string> commands;
    for (const auto& run : programs.runs()) {
        ASSERT_GE(run.argv.size(), 3u);
        commands.insert(run.argv[1] + " " + run.argv[2]);
        // Checked with any casing of the name, so a lower-case copy would also fail.
        EXPECT_FALSE(run.has_env_any_case("QUORVANEL_TOKEN")) << run.argv[1] << " " << run.argv[2];
    }
    // A set counts each command once at most, so this checks that each of the five was run;
    // "--user daemon-reload" is the systemctl run.
    for (const char* command : {"mcp get", "mcp add", "mcp login", "auth status", "--user daemon-reload"}) {
        EXPECT_EQ(commands.count(command), 1u) << command;
    }
}

#endif

TEST(SetupRepositoryContext, StepsOfTheRouting) {
    struct Case {
        const char* what;
        bool remote;
        std::optional<ApiResult> route;
        bool capture_required;
        std::optional<SetupStep> stop;
    };
    // 401 stops at SignIn; 5xx or a transport error stops at Network; not listed stops at
    // Repository; capture off stops only when capture is required.
    const std::vector<Case> cases = {
        {"no remote", false, std::nullopt, false, SetupStep::Repository},
        {"refused", true, ApiResponse{401, test_json("{}")}, false, SetupStep::SignIn},
        {"server error", true, ApiResponse{502, test_json("{}")}, false, SetupStep::Network},
        {"unreachable", true, unexpected(CommandError{CommandErrorKind::TimedOut, "timed out"}), false, SetupStep::Network},
        {"not listed", true, ApiResponse{200, test_json(kNotListed)}, false, SetupStep::Repository},
        {"capture off, required", true, ApiResponse{200, test_json(kListedOff)}, true, SetupStep::Repository},
        {"capture off, not required", true, ApiResponse{200, test_json(kListedOff)}, false, std::nullopt},
        {"listed", true, std::nullopt, true, std::nullopt},
    };
    for (const Case& c : cases) {
        WorkerHarness h;
        if (!c.remote) h.remote.reset();
        if (c.route) h.route_answers.insert_or_assign("t1", *c.route);
        // Called directly on a built context, outside the worker, so no messages or flag are
        // involved.
        SystemContext context = h.build();
        auto found = setup_repository_context(context, c.capture_required);
        if (c.stop) {
            ASSERT_FALSE(found) << c.what;
            EXPECT_EQ(found.error(), *c.stop) << c.what;
        } else {
            ASSERT_TRUE(found) << c.what;
            EXPECT_EQ(found->sign_in.token, "t1");
            EXPECT_EQ(found->route.project, std::optional<std::string>("Widgets"));
        }
    }
}

TEST(SetupWorkerGuard, AFaultStillEndsWithOneFinishedMessage) {
    const CancelFlag outer = CancelFlag::create();
    auto previous = swap_cancel_flag(outer);
    set_keep_children(false);
    {
        WorkerHarness h;
        h.on_run = [](const RecordedRun& run) {
            // A throw from the run operation is caught and reported as Network, still with a
            // single CheckFinished.
            if (run.argv.size() > 1 && run.argv[1] == "auth") throw std::runtime_error("the run operation broke");
        };
        EXPECT_EQ(h.run(SetupAction::Check), step(SetupStep::Network));
    }
    {
        // Thrown during the login, while keep_children is set.
        WorkerHarness h;
        h.mcp_get = mcp_answer("https://q.example/mcp", "needs authentication");
        h.on_run = [](const RecordedRun& run) {
            if (run.argv.size() > 2 && run.argv[2] == "login") throw std::runtime_error("the login broke");
        };
        EXPECT_EQ(h.run(SetupAction::ConnectMcp), step(SetupStep::Network));
    }
    {
        // The context cannot even be built.
        SetupChannel channel = make_setup_channel();
        // A throwing context builder with an empty folder still gives exactly one message, then
        // the channel is Empty.
        run_setup_worker([]() -> SystemContext { throw std::runtime_error("no context"); }, "", CancelFlag::create(),
                         SetupAction::Check, channel.sender, "https://q.example");
        auto got = channel.receiver.try_receive();
        ASSERT_EQ(got.status, SetupReceiveStatus::Message);
        EXPECT_EQ(std::get<SetupWorkerMessage::CheckFinished>(got.message->value).result, step(SetupStep::Network));
        EXPECT_EQ(channel.receiver.try_receive().status, SetupReceiveStatus::Empty);
    }
    // The thread's own settings are as they were.
    auto after = thread_cancel_flag();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->same_as(outer));
    EXPECT_FALSE(keep_children());
    set_cancel_flag(previous);
}

// The device flow through the real transport against the stand-in, moved
// along by its control requests: the worker runs on its own thread, the test
// plays the window and approves the code it is shown. The folder box was
// empty, so the report looks at the process's working folder.
TEST(SetupActions, StandinSignInThenReport) {
    QV_REQUIRE_STANDIN(standin);
    WorkerHarness h;
    std::filesystem::remove(fs_path(h.fake.config_path()));
    h.fake->send_request_with_options = api_request;
    // The folder name has a space, and with an empty folder box it is the only folder the worker
    // may ask about.
    h.fake->working_folder = h.fake.root() + "/process folder";

    SetupChannel channel = make_setup_channel();
    // The sender is moved into the thread, so the receiver reports Disconnected once the worker is
    // done and the loop stops.
    std::thread worker([&h, &standin, sender = std::move(channel.sender)] {
        run_setup_worker([&h] { return h.build(); }, "", h.flag, SetupAction::SignIn, sender, standin.url());
    });
    std::optional<std::variant<SetupReport, SetupStep>> result;
    bool prompted = false;
    // A generous bound that only guards against a hang.
    for (int i = 0; i < 6000 && !result; ++i) {
        auto got = channel.receiver.try_receive();
        if (got.status == SetupReceiveStatus::Disconnected) break;
        if (got.status == SetupReceiveStatus::Empty) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (auto* prompt = std::get_if<SetupWorkerMessage::DevicePrompt>(&got.message->value)) {
            prompted = true;
            EXPECT_EQ(prompt->expires_in, 900);
            EXPECT_EQ(prompt->verification_url.rfind("http://", 0), 0u);
            JsonObject body;
            json_object_insert(body, "user_code", json_string(prompt->user_code));
            json_object_insert(body, "action", json_string("approve"));
            ASSERT_TRUE(testing::standin_control(standin, "device", JsonValue(std::move(body))));
        } else if (auto* finished = std::get_if<SetupWorkerMessage::CheckFinished>(&got.message->value)) {
            result = finished->result;
        }
    }
    // With no result, the flag makes the worker stop so that join does not hang.
    if (!result) h.flag.set();
    worker.join();
    ASSERT_TRUE(prompted);
    ASSERT_TRUE(result);
    const auto lines = states(*result);
    ASSERT_GE(lines.size(), 6u) << lines.front();
    EXPECT_EQ(lines[5], "Quorvanel sign-in: Ready");
    // One address was opened, for the browser approval.
    EXPECT_EQ(h.fake.opened_addresses().size(), 1u);
    ASSERT_FALSE(h.remote_folders.empty());
    for (const auto& folder : h.remote_folders) EXPECT_EQ(folder, h.fake.root() + "/process folder");
}

}  // namespace
}  // namespace quorvanel
