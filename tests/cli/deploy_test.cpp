/*
 * Tests the deploy command, which records what went live. It resolves a ref to a commit with git,
 * finds the one workspace whose service lists the repository, posts the repository, environment,
 * commit, branch, recent commit ids and tool to /api/v1/deploys, and prints a confirmation line.
 * Most tests run it through DeployHarness: FakeGit puts a scripted helper program first on PATH as
 * git, FakeContext answers the routing and deploy requests, and run_deploy_command is called with
 * ParsedArgs built by hand. Further tests cover refusals made before any request, routing and
 * transport failures, the per-thread deadline, a real 502-commit repository on Linux, and the full
 * command line against the standin service.
 */
#include "cli/deploy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/git.hpp"
#include "base/process.hpp"
#include "cli/cli.hpp"
#include "service/request.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;
using test_helper::quote_token;

#ifdef _WIN32
// The helper copy needs the .exe suffix on Windows to run as git, and PATH entries are joined with
// ';' there and ':' elsewhere.
constexpr bool kWindows = true;
constexpr const char* kExe = ".exe";
constexpr char kPathSeparator = ';';
#else
constexpr bool kWindows = false;
constexpr const char* kExe = "";
constexpr char kPathSeparator = ':';
#endif

// The exact routing path the deploy asks for, with the remote's slashes percent-encoded. The
// request handlers compare it as a whole string, so any change in the query's form stops matching.
constexpr const char* kRouting = "/api/v1/repository?remote=github.com%2Facme%2Fwidgets";

// Builds the path from the bytes as UTF-8 through std::u8string, so non-ASCII folder names are not
// read in the platform's narrow encoding.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A commit id made of one repeated hex digit.
std::string commit_id(char digit) { return std::string(40, digit); }

// The routing answer that lets a deploy go on: the repository is listed and captured by project W.
JsonValue listed_route() {
    return test_json(R"({"repository": "github.com/acme/widgets", "listed": true, "captured": true, "project": "W"})");
}

// What the last deploy sent, or null when nothing was posted.
JsonValue posted_body(const FakeContext& fake) {
    // Walks the requests newest first, so after several deploys in one context it returns the
    // latest body. It checks only the path and that a body is present, not the method.
    const auto& requests = fake.requests();
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
        if (request->path == "/api/v1/deploys" && request->body) return *request->body;
    }
    return JsonValue();
}

// The test helper installed as git first on the process PATH (run_git
// runs git with the process's own environment), answering from a scenario.
class FakeGit {
public:
    // The helper is copied under the name git into a private bin folder placed ahead of the old
    // PATH, so git runs in this process find it first. QV_HELPER_SCENARIO names the scenario file
    // the helper reads.
    FakeGit() {
        std::filesystem::create_directories(fs_path(dir_.file("bin")));
        std::filesystem::copy_file(QV_TEST_HELPER, fs_path(dir_.file("bin/git") + kExe));
        std::string path = dir_.file("bin");
        if (auto old = testing::get_process_env("PATH")) path += kPathSeparator + *old;
        // The environment changes are held in members declared after dir_, so they are destroyed
        // before the folder they name is removed.
        path_.emplace("PATH", path);
        scenario_.emplace("QV_HELPER_SCENARIO", dir_.file("scenario.txt"));
    }

    void scenario(const std::string& text) {
        // Replaces the whole scenario file. A catch-all case for any other git call is appended
        // after the given cases; it records the run to record.txt and exits 128, which the deploy
        // sees as a git failure.
        testing::write_test_file(dir_.file("scenario.txt"), text + "case git *\n  record " + quote_token(record_file()) +
                                                                "\n  exit 128\n");
    }
    std::string record_file() const { return dir_.file("record.txt"); }
    // The runs that reached the catch-all case (none expected).
    std::vector<test_helper::RunRecord> unexpected_runs() const {
        // Empty when every git call matched a scripted case; a call that matched nothing shows up
        // here with its argv.
        return test_helper::parse_records(testing::read_test_file(record_file()));
    }
    std::string runs_file() const { return dir_.file("runs.txt"); }
    // Every run that a case recorded with `record <runs_file>`.
    std::vector<test_helper::RunRecord> runs() const {
        // Only cases that carry a record line for runs.txt appear here; DeployHarness adds one to
        // each case it writes.
        return test_helper::parse_records(testing::read_test_file(runs_file()));
    }

private:
    testing::TempDir dir_;
    std::optional<testing::ScopedProcessEnv> path_;
    std::optional<testing::ScopedProcessEnv> scenario_;
};

// A deploy from <root>/repo of github.com/acme/widgets: git answered by the
// helper, routing and the deploy answered per test.
struct DeployHarness {
    // Member order matters. git is built first, so PATH already points at the helper when the
    // context is created, and repo reads fake.root(), so it must be declared after fake.
    FakeGit git;
    FakeContext fake;
    std::string repo = fake.root() + "/repo";
    // When left empty, the handler answers with the defaults below. The handler reads these
    // members on each request, so tests set them after construction and before deploy.
    std::optional<ApiResult> deploy_answer;
    std::optional<ApiResult> routing_answer;

    DeployHarness() {
        std::filesystem::create_directories(fs_path(repo));
        // A fixed remote URL, so the scenario needs no case for the origin lookup. It normalizes
        // to github.com/acme/widgets, the form seen in kRouting and in the posted body.
        fake->working_folder = repo;
        fake->remote_url_override = [](std::string_view) -> std::optional<std::string> {
            return "https://github.com/acme/widgets.git";
        };
        // One saved sign-in: origin q.example, token t1, slug acme, label Acme. Removing the
        // config file is how the tests make a machine with no sign-in.
        EXPECT_TRUE(testing::save_test_sign_ins(fake.config_path(),
                                                {testing::test_sign_in("https://q.example", "t1", "acme", "Acme")}));
        // The handler captures this, so a DeployHarness must stay where it was built. Any request
        // other than routing or the deploy POST fails the test and gets 404.
        fake.set_request_handler([this](const testing::RecordedRequest& request) -> ApiResult {
            if (request.path == kRouting) return routing_answer.value_or(ApiResponse{200, listed_route()});
            if (request.method == "POST" && request.path == "/api/v1/deploys") {
                return deploy_answer.value_or(ApiResponse{201, test_json(R"({"deploy": {"pull_requests": []}})")});
            }
            ADD_FAILURE() << "unexpected request " << request.method << " " << request.path;
            return ApiResponse{404, JsonValue()};
        });
        // Default git answers: HEAD on main with the history c, b, a.
        scenario("main", "\"" + commit_id('c') + "\\n" + commit_id('b') + "\\n" + commit_id('a') + "\\n\"");
    }

    // The repository's git answers: HEAD on `head_branch` ("HEAD" when
    // detached) at commit c, the tag v1 at b, origin/main at a, the local
    // branch feature/x at a, and `history` for the commit list.
    void scenario(const std::string& head_branch, const std::string& history, int history_exit = 0) {
        // Every case starts with -C and the repository folder, so only git calls made in that
        // folder match.
        const std::string at = "case git -C " + quote_token(repo) + " ";
        const std::string runs = "  record " + quote_token(git.runs_file()) + "\n";
        // Builds a case for rev-parse --verify --quiet REF^{commit} that answers with the
        // 40-character id of one repeated digit.
        const auto commit = [&](const std::string& ref, char digit) {
            return at + "rev-parse --verify --quiet " + quote_token(ref + "^{commit}") + "\n" + runs + "  stdout \"" +
                   commit_id(digit) + "\\n\"\n";
        };
        const auto full_name = [&](const std::string& ref, const std::string& name) {
            return at + "rev-parse --symbolic-full-name " + quote_token(ref) + "\n" + runs + "  stdout \"" + name +
                   "\\n\"\n";
        };
        // The short ref reuses the commit case's text with the zeros replaced by abc123, giving a
        // six-character answer the deploy must refuse. history is written verbatim after stdout,
        // so callers pass a quoted string with \n escapes; history_exit becomes rev-list's exit
        // code.
        git.scenario(commit("HEAD", 'c') + commit("v1", 'b') + commit("origin/main", 'a') + commit("feature/x", 'a') +
                     commit("short", '0').replace(commit("short", '0').find(commit_id('0')), 40, "abc123") +
                     full_name("v1", "refs/tags/v1") + full_name("origin/main", "refs/remotes/origin/main") +
                     full_name("feature/x", "refs/heads/feature/x") +
                     at + "rev-parse --abbrev-ref HEAD\n" + runs + "  stdout \"" + head_branch + "\\n\"\n" +
                     at + "rev-list --max-count=500 ?\n" + runs + "  stdout " + history + "\n  exit " +
                     std::to_string(history_exit) + "\n");
    }

    // Skips the parser, so the environment text reaches the handler untrimmed. ref and tool are
    // set only when given, which keeps an absent tool (null in the body) apart from an empty one
    // (an empty string).
    CommandResult deploy(const std::string& environment, std::optional<std::string> ref = std::nullopt,
                         std::optional<std::string> tool = std::nullopt) {
        ParsedArgs args;
        args.command = "deploy";
        args.positionals = {environment};
        if (ref) args.options["--ref"] = *ref;
        if (tool) args.options["--tool"] = *tool;
        return run_deploy_command(*fake, args);
    }

    // The client log lines under the fake's state folder; a deploy that gets an HTTP answer writes
    // one line.
    std::vector<std::string> events() const { return testing::client_log_events(fake.state_dir()); }
};

// The entries are listed in the order the body must be serialized, since RecordBodies compares
// compact text.
JsonValue expected_body(std::string sha, JsonValue branch, std::vector<char> history, JsonValue tool) {
    JsonArray commits;
    for (char digit : history) commits.push_back(json_string(commit_id(digit)));
    return JsonValue(json_object_from_entries({{"repository", json_string("github.com/acme/widgets")},
                                               {"environment", json_string("prod")},
                                               {"sha", json_string(sha)},
                                               {"branch", std::move(branch)},
                                               {"commits", JsonValue(std::move(commits))},
                                               {"tool", std::move(tool)}}));
}

TEST(Deploy, RecordBodies) {
    struct Case {
        const char* what;
        std::string head_branch;
        std::optional<std::string> ref;
        std::optional<std::string> tool;
        JsonValue body;
    };
    // Worked branches: HEAD on main sends branch main; a detached HEAD, where abbrev-ref prints
    // HEAD, sends null; the tag v1 sends its commit b with a null branch; origin/main sends commit
    // a with branch main, the remote prefix dropped; feature/x keeps its slash. An empty --tool is
    // sent as "" rather than null.
    const std::vector<Case> cases = {
        {"HEAD on its branch, no tool", "main", std::nullopt, std::nullopt,
         expected_body(commit_id('c'), json_string("main"), {'c', 'b', 'a'}, JsonValue())},
        {"a detached HEAD", "HEAD", std::nullopt, std::string("ci"),
         expected_body(commit_id('c'), JsonValue(), {'c', 'b', 'a'}, json_string("ci"))},
        {"a tag", "main", "v1", std::string(""),
         expected_body(commit_id('b'), JsonValue(), {'c', 'b', 'a'}, json_string(""))},
        {"a remote-tracking branch", "main", "origin/main", std::nullopt,
         expected_body(commit_id('a'), json_string("main"), {'c', 'b', 'a'}, JsonValue())},
        {"a local branch with a slash", "main", "feature/x", std::nullopt,
         expected_body(commit_id('a'), json_string("feature/x"), {'c', 'b', 'a'}, JsonValue())},
    };
    for (const Case& c : cases) {
        DeployHarness h;
        // The rev-list answer is always c, b, a, so only sha, branch and tool vary with the case.
        h.scenario(c.head_branch, "\"" + commit_id('c') + "\\n" + commit_id('b') + "\\n" + commit_id('a') + "\\n\"");
        // The environment " prod\t" is trimmed to prod in the body.
        auto result = h.deploy(" prod\t", c.ref, c.tool);
        ASSERT_TRUE(result) << c.what << ": " << result.error().message;
        EXPECT_EQ(*result, 0);
        // Member order is part of the record: compare the serialized text.
        EXPECT_EQ(json_dumps_compact(posted_body(h.fake)), json_dumps_compact(c.body)) << c.what;
        // The deploy POST is the last request. It goes to the signed-in origin with its token and
        // a 30-second timeout.
        const auto& post = h.fake.requests().back();
        EXPECT_EQ(post.origin, "https://q.example");
        EXPECT_EQ(post.token, std::optional<std::string>("t1"));
        EXPECT_EQ(post.options.timeout, 30.0);
        // Every git call the deploy made matched a scripted case.
        EXPECT_TRUE(h.git.unexpected_runs().empty()) << c.what;
    }
}

TEST(Deploy, CommitListFromGit) {
    // A failed rev-list sends an empty list; blank lines and white space
    // between the ids do not make ids.
    DeployHarness failing;
    // Exit code 128 from rev-list empties the list, even though rev-list printed an id.
    failing.scenario("main", "\"" + commit_id('c') + "\\n\"", 128);
    ASSERT_TRUE(failing.deploy("prod"));
    EXPECT_EQ(json_dumps_compact(*json_object_get(*posted_body(failing.fake).if_object(), "commits")), "[]");

    DeployHarness spaced;
    // Blank lines, a carriage return, a leading space and a tab are dropped, so the output yields
    // exactly the ids c and b.
    spaced.scenario("main", "\"\\n" + commit_id('c') + "\\r\\n\\n " + commit_id('b') + "\\t\\n\"");
    ASSERT_TRUE(spaced.deploy("prod"));
    EXPECT_EQ(json_dumps_compact(*json_object_get(*posted_body(spaced.fake).if_object(), "commits")),
              "[\"" + commit_id('c') + "\", \"" + commit_id('b') + "\"]");
    // argv[0] is copied from the recorded run because it is the helper's own path. The rest shows
    // rev-list is capped at 500 commits and starts from the resolved HEAD commit c.
    EXPECT_EQ(spaced.git.runs().back().argv,
              (std::vector<std::string>{spaced.git.runs().back().argv[0], "-C", spaced.repo, "rev-list",
                                        "--max-count=500", commit_id('c')}));
}

TEST(Deploy, AnswersAndTheConfirmationLine) {
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::optional<std::string> line;  // none: the error below
        CommandErrorKind kind = CommandErrorKind::ClientError;
        std::string error = {};
    };
    // When the answer lacks environment or sha, the line uses the environment asked for and the
    // first seven characters of the commit sent, here ccccccc.
    const std::string local = "Recorded: prod at ccccccc \xC2\xB7 ";
    // Worked answers: the service's sha abcdef1234 is cut to abcdef1, and its environment
    // production replaces prod. The count comes from a number, the length of an array, or a number
    // in text with spaces (" 2 " gives 2), and is 0 when missing or of another kind. Of these
    // statuses only 200 and 201 succeed, so 202 and 204 are rejections. 401 maps to NotSignedIn,
    // and 404 without a message names the repository as owner/name without the host.
    const std::vector<Case> cases = {
        {"the service's environment and commit, one pull request", 200,
         R"({"deploy": {"environment": "production", "sha": "abcdef1234", "pull_requests": 1}})",
         "Recorded: production at abcdef1 \xC2\xB7 1 pull request now live\n"},
        {"an array of three", 201, R"({"deploy": {"pull_requests": [{}, {}, {}]}})", local + "3 pull requests now live\n"},
        {"a number as text", 201, R"({"deploy": {"pull_requests": " 2 "}})", local + "2 pull requests now live\n"},
        {"pull_requests missing", 201, R"({"deploy": {"environment": 5, "sha": null}})",
         local + "0 pull requests now live\n"},
        {"pull_requests an object", 201, R"({"deploy": {"pull_requests": {"a": 1}}})", local + "0 pull requests now live\n"},
        {"no deploy member", 200, R"({"ok": true})", local + "0 pull requests now live\n"},
        {"deploy of the wrong kind", 200, R"({"deploy": [1, 2]})", local + "0 pull requests now live\n"},
        {"a body that is no object", 201, R"(["deploy"])", local + "0 pull requests now live\n"},
        {"202 is a rejection", 202, R"({"deploy": {}})", std::nullopt, CommandErrorKind::ClientError,
         "Quorvanel rejected the deploy (HTTP 202): no detail"},
        {"204 is a rejection", 204, "{}", std::nullopt, CommandErrorKind::ClientError,
         "Quorvanel rejected the deploy (HTTP 204): no detail"},
        {"500 with a message", 500, R"({"message": "Database down."})", std::nullopt, CommandErrorKind::ClientError,
         "Quorvanel rejected the deploy (HTTP 500): Database down."},
        {"401 with a message", 401, R"({"message": "Token revoked."})", std::nullopt, CommandErrorKind::NotSignedIn,
         "Token revoked."},
        {"401 without one", 401, R"({"message": ""})", std::nullopt, CommandErrorKind::NotSignedIn,
         "This device is not signed in. Run: quorvanel init"},
        {"404 with a message", 404, R"({"message": "No such project."})", std::nullopt, CommandErrorKind::ClientError,
         "No such project."},
        {"404 without one", 404, "{}", std::nullopt, CommandErrorKind::ClientError,
         "No project lists acme/widgets: add it to a project's Repositories first."},
    };
    for (const Case& c : cases) {
        DeployHarness h;
        // The status is narrowed to the 16-bit field ApiResponse takes.
        h.deploy_answer = ApiResponse{static_cast<std::uint16_t>(c.status), test_json(c.body)};
        auto result = h.deploy("prod");
        if (c.line) {
            ASSERT_TRUE(result) << c.what << ": " << result.error().message;
            EXPECT_EQ(h.fake.output(), *c.line) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().kind, c.kind) << c.what;
            EXPECT_EQ(result.error().message, c.error) << c.what;
            EXPECT_EQ(h.fake.output(), "") << c.what;
        }
        // Every answer is logged; the environment asked for and the commit
        // are written as digests.
        const std::string event = "safe-v1 deploy environment=" + sha256_hex("prod").substr(0, 16) +
                                  " sha=" + sha256_hex("ccccccc").substr(0, 16) +
                                  " commits=3 http=" + std::to_string(c.status);
        EXPECT_EQ(h.events(), std::vector<std::string>{event}) << c.what;
    }

    // Reads a deploy object directly: true counts as 1, -2.7 is cut toward zero to -2 with the
    // plural, and a value that is not an object gives 0.
    EXPECT_EQ(pull_request_count_text(test_json(R"({"pull_requests": true})")), "1 pull request");
    EXPECT_EQ(pull_request_count_text(test_json(R"({"pull_requests": -2.7})")), "-2 pull requests");
    EXPECT_EQ(pull_request_count_text(test_json("[]")), "0 pull requests");
}

// Each case must fail with no request, no log event and no output; git_runs tells whether the
// refusal comes before git runs or from git's answer.
TEST(Deploy, FailuresBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::function<void(DeployHarness&)> set_up;
        std::optional<std::string> ref;
        CommandErrorKind kind;
        std::string error;
        bool git_runs;
    };
    // Worked order: the sign-in and repository checks come before git. A ref that begins with a
    // dash, which git would read as an option, and an empty ref are refused without running git.
    // HEAD^{tree} has no scripted case and falls to the failing catch-all. short resolves to
    // abc123 and is refused for not being 40 characters.
    const std::vector<Case> cases = {
        {"no sign-in on this machine",
         [](DeployHarness& h) { std::filesystem::remove(fs_path(h.fake.config_path())); }, std::nullopt,
         CommandErrorKind::NotSignedIn, "This machine is not signed in to Quorvanel. Run: quorvanel init", false},
        {"no repository",
         [](DeployHarness& h) {
             // With no remote URL, the folder is treated as outside any repository.
             h.fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
         },
         std::nullopt, CommandErrorKind::ClientError,
         "Not in a git repository: run quorvanel deploy from the repository you deployed.", false},
        {"a ref beginning with a dash", [](DeployHarness&) {}, "-x", CommandErrorKind::ClientError,
         "-x is not a commit in this repository.", false},
        {"an empty ref", [](DeployHarness&) {}, "", CommandErrorKind::ClientError,
         " is not a commit in this repository.", false},
        {"a tree", [](DeployHarness&) {}, "HEAD^{tree}", CommandErrorKind::ClientError,
         "HEAD^{tree} is not a commit in this repository.", true},
        {"an id that is not 40 characters", [](DeployHarness&) {}, "short", CommandErrorKind::ClientError,
         "short is not a commit in this repository.", true},
    };
    for (const Case& c : cases) {
        DeployHarness h;
        c.set_up(h);
        auto result = h.deploy("prod", c.ref);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what;
        EXPECT_EQ(result.error().message, c.error) << c.what;
        EXPECT_TRUE(h.fake.requests().empty()) << c.what;
        // Runs from both the scripted cases and the catch-all count, since the tree case only
        // reaches the catch-all.
        EXPECT_EQ(h.git.runs().size() + h.git.unexpected_runs().size() > 0, c.git_runs) << c.what;
        EXPECT_TRUE(h.events().empty()) << c.what;
        EXPECT_EQ(h.fake.output(), "") << c.what;
    }
}

TEST(Deploy, RoutingOutcomesAndTransportErrors) {
    // Two workspaces list the repository; one label falls back to the slug.
    {
        DeployHarness h;
        // Both sign-ins share the origin, so the default routing answer lists the repository for
        // each. team-a has no label, so the error names it by its slug.
        ASSERT_TRUE(testing::save_test_sign_ins(h.fake.config_path(),
                                                {testing::test_sign_in("https://q.example", "t1", "team-a"),
                                                 testing::test_sign_in("https://q.example", "t2", "team-b", "Team B")}));
        auto result = h.deploy("prod");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "Workspaces \xE2\x80\x9Cteam-a\xE2\x80\x9D and \xE2\x80\x9CTeam B\xE2\x80\x9D both list acme/widgets; "
                  "a repository is captured by one workspace only.");
    }
    struct Case {
        const char* what;
        ApiResult routing;
        std::optional<ApiResult> deploy;
        CommandErrorKind kind;
        std::string error;
    };
    // Worked cases: an unlisted answer that names the repository is quoted as given, letter case
    // included; without a name, the local owner/name is used; a refused routing keeps its kind and
    // message; a transport error from the deploy request passes through unchanged.
    const std::vector<Case> cases = {
        {"not listed, named by the service",
         ApiResponse{200, test_json(R"({"repository": "GitHub.com/Acme/Widgets", "listed": false})")}, std::nullopt,
         CommandErrorKind::ClientError,
         "No project lists GitHub.com/Acme/Widgets: add it to a project's Repositories first."},
        {"not listed, no name", ApiResponse{200, test_json(R"({"listed": false})")}, std::nullopt,
         CommandErrorKind::ClientError, "No project lists acme/widgets: add it to a project's Repositories first."},
        {"routing refused", ApiResponse{401, test_json(R"({"message": "Token revoked."})")}, std::nullopt,
         CommandErrorKind::NotSignedIn, "Token revoked."},
        {"the deploy gets no answer", ApiResponse{200, listed_route()},
         ApiResult(unexpected(CommandError{CommandErrorKind::ClientError, "Could not reach https://q.example: refused"})),
         CommandErrorKind::ClientError, "Could not reach https://q.example: refused"},
    };
    for (const Case& c : cases) {
        DeployHarness h;
        h.routing_answer = c.routing;
        h.deploy_answer = c.deploy;
        auto result = h.deploy("prod");
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind, c.kind) << c.what;
        EXPECT_EQ(result.error().message, c.error) << c.what;
        // No case here logs an event, the transport failure included, because no deploy answer
        // with an HTTP status arrives.
        EXPECT_TRUE(h.events().empty()) << c.what;
    }
}

TEST(Deploy, NoTimeLeftForTheDeployRequest) {
    DeployHarness h;
    // Routing succeeds, then the deadline has passed before the deploy.
    h.fake.set_request_handler([&](const testing::RecordedRequest&) -> ApiResult {
        set_thread_deadline(SteadyClock::now() - std::chrono::seconds(1));
        return ApiResponse{200, listed_route()};
    });
    auto result = h.deploy("prod");
    // The deadline is per thread, so it is cleared before any assertion can end the test and leave
    // it set for later tests on this thread.
    set_thread_deadline(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Could not reach https://q.example: timed out");
    // Only the routing request was made: the deploy request is refused for the passed deadline
    // before it is sent, and it is reported as a timeout reaching the origin.
    EXPECT_EQ(h.fake.requests().size(), 1u);
}

// ---- Real git (Linux) -----------------------------------------------------------

// Runs git in the folder, with standard input; whether it exited 0.
bool git_in(const std::string& folder, std::vector<std::string> arguments, const std::string& input = {}) {
    // Builds git -C FOLDER followed by the arguments, and feeds input on standard input. Returns
    // true only when the process started and exited 0; the 120-second limit leaves room for
    // importing 502 commits.
    ProcessCommand command;
    command.program = "git";
    command.arguments = {"-C", folder};
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto result = run_process(std::move(command), input, options);
    return result && result->exit_code == 0;
}

// A repository of 502 commits on main, made in one fast-import; the tag v1
// at main~1, origin/main at main~2, origin github.com/acme/widgets.
std::optional<std::string> make_long_repository(const std::string& root) {
    const std::string repo = root + "/widgets";
    std::filesystem::create_directories(fs_path(repo));
    std::string stream;
    // Each commit command names the branch, a committer whose time is one second later than the
    // one before, and the message framed by its byte count, so "change 1" goes out as data 8.
    // Commits on the same branch in one stream follow one another, forming a single 502-long
    // chain.
    for (int i = 1; i <= 502; ++i) {
        const std::string message = "change " + std::to_string(i);
        stream += "commit refs/heads/main\ncommitter Test <test@example.invalid> " + std::to_string(1700000000 + i) +
                  " +0000\ndata " + std::to_string(message.size()) + "\n" + message + "\n";
    }
    // The steps stop at the first failure. symbolic-ref points HEAD at main whatever the default
    // branch name is; origin/main is placed at main~2 without a fetch; the annotated tag gets a
    // name and email through -c because tagging needs an identity.
    if (!git_in(repo, {"init", "-q"}) || !git_in(repo, {"fast-import", "--quiet"}, stream) ||
        !git_in(repo, {"symbolic-ref", "HEAD", "refs/heads/main"}) ||
        !git_in(repo, {"remote", "add", "origin", "https://github.com/acme/widgets.git"}) ||
        !git_in(repo, {"update-ref", "refs/remotes/origin/main", "main~2"}) ||
        !git_in(repo, {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "tag", "-a", "-m", "v1", "v1",
                       "main~1"})) {
        return std::nullopt;
    }
    return repo;
}

TEST(Deploy, RealRepositoryOnLinux) {
    if (kWindows) GTEST_SKIP() << "no git program is installed in the Windows test environment (wine)";
    FakeContext fake;
    // Running git --version here only checks that a git program can run at all.
    if (!run_git(fake.root(), {"--version"})) GTEST_SKIP() << "git is not installed";
    auto repo = make_long_repository(fake.root());
    ASSERT_TRUE(repo);
    fake->working_folder = *repo;
    ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {testing::test_sign_in("https://q.example", "t1", "acme")}));
    fake.set_request_handler([](const testing::RecordedRequest& request) -> ApiResult {
        if (request.path == kRouting) return ApiResponse{200, listed_route()};
        return ApiResponse{201, test_json(R"({"deploy": {"pull_requests": []}})")};
    });
    // ^{commit} peels an annotated tag to its commit, which is the id the deploy must send.
    const auto sha_of = [&](const std::string& ref) { return run_git(*repo, {"rev-parse", ref + "^{commit}"}).value_or(""); };
    const auto deploy = [&](std::optional<std::string> ref) -> JsonValue {
        ParsedArgs args;
        args.command = "deploy";
        args.positionals = {"prod"};
        if (ref) args.options["--ref"] = *ref;
        auto result = run_deploy_command(*fake, args);
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return posted_body(fake);
    };
    const auto member = [](const JsonValue& body, std::string_view key) {
        const JsonValue* value = json_object_get(*body.if_object(), key);
        return value ? json_dumps_compact(*value) : "(missing)";
    };
    const auto text = [](const std::string& value) { return json_dumps_compact(json_string(value)); };

    JsonValue head = deploy(std::nullopt);
    ASSERT_TRUE(head.is_object());
    EXPECT_EQ(member(head, "sha"), text(sha_of("HEAD")));
    EXPECT_EQ(member(head, "branch"), "\"main\"");
    const JsonArray& commits = *json_object_get(*head.if_object(), "commits")->if_array();
    // There are 502 commits, but rev-list is capped at 500, so the list runs from HEAD down to
    // HEAD~499.
    ASSERT_EQ(commits.size(), 500u) << "at most 500 of the 502 commits";
    EXPECT_EQ(json_dumps_compact(commits.front()), text(sha_of("HEAD")));
    EXPECT_EQ(json_dumps_compact(commits.back()), text(sha_of("HEAD~499")));

    // An annotated tag names its commit; a tag has no branch.
    fake.clear_output();
    JsonValue tag = deploy("v1");
    EXPECT_EQ(member(tag, "sha"), text(sha_of("main~1")));
    EXPECT_EQ(member(tag, "branch"), "null");
    EXPECT_EQ(member(deploy("origin/main"), "branch"), "\"main\"");
    // origin/main is sent as branch main, while main~2, an expression rather than a branch name,
    // sends null.
    EXPECT_EQ(member(deploy("main~2"), "branch"), "null");

    // Detaching at main~3 makes abbrev-ref print HEAD, so the branch is null.
    ASSERT_TRUE(git_in(*repo, {"checkout", "-q", "--detach", "main~3"}));
    JsonValue detached = deploy(std::nullopt);
    EXPECT_EQ(member(detached, "sha"), text(sha_of("main~3")));
    EXPECT_EQ(member(detached, "branch"), "null");
    // main~3 has 499 commits behind it, itself included: all of them are sent.
    EXPECT_EQ(json_object_get(*detached.if_object(), "commits")->if_array()->size(), 499u);

    // A tree and a blob are no commits.
    ParsedArgs tree;
    tree.command = "deploy";
    tree.positionals = {"prod"};
    tree.options["--ref"] = "HEAD^{tree}";
    auto refused = run_deploy_command(*fake, tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "HEAD^{tree} is not a commit in this repository.");
}

// The whole command line against the stand-in: a repository whose origin is
// github.com/acme/widgets (real git on Linux, the helper as git under wine).
TEST(DeployWithStandin, CommandLineRecordsTheDeploy) {
    QV_REQUIRE_STANDIN(standin);
    std::optional<DeployHarness> scripted;
    FakeContext real_git_context;
    FakeContext* fake = &real_git_context;
    std::string expected_sha = commit_id('c');
    std::size_t expected_commits = 3;
    // On Windows, or when git is missing, the scripted harness is used and fake points into it.
    // Otherwise a real 502-commit repository gives the real HEAD id and 500 commits.
    if (kWindows || !run_git(real_git_context.root(), {"--version"})) {
        scripted.emplace();
        fake = &scripted->fake;
        (*fake)->remote_url_override = nullptr;
        // Under the helper the remote comes from its scenario too.
        scripted->scenario("main", "\"" + commit_id('c') + "\\n" + commit_id('b') + "\\n" + commit_id('a') + "\\n\"");
        const std::string scenario = testing::read_test_file(*testing::get_process_env("QV_HELPER_SCENARIO"));
        testing::write_test_file(*testing::get_process_env("QV_HELPER_SCENARIO"),
                                 "case git -C " + quote_token(scripted->repo) +
                                     " remote get-url origin\n  stdout \"https://github.com/acme/widgets.git\\n\"\n" +
                                     scenario);
    } else {
        auto repo = make_long_repository(real_git_context.root());
        ASSERT_TRUE(repo);
        real_git_context->working_folder = *repo;
        expected_sha = run_git(*repo, {"rev-parse", "HEAD"}).value_or("");
        expected_commits = 500;
    }
    (*fake)->send_request = api_send_request;
    (*fake)->send_request_with_options = api_request;
    env_set(**fake, "QUORVANEL_URL", standin.url());
    env_set(**fake, "QUORVANEL_TOKEN", "deploy-token");
    // Tells the standin that this token's repository is listed in project W, and that deploys
    // answer with two pull requests.
    ASSERT_TRUE(testing::standin_control(
        standin, "repository",
        test_json(R"({"token": "deploy-token", "remote": "github.com/acme/widgets", "state": "listed", "project": "W"})")));
    ASSERT_TRUE(testing::standin_control(
        standin, "deploys", test_json(R"({"token": "deploy-token", "deploy": {"pull_requests": [1, 2]}})")));

    StringWriter errors;
    // The environment " prod " is trimmed. The confirmation counts the two-element array and shows
    // the first seven characters of the commit.
    EXPECT_EQ(run_cli(**fake, {"deploy", " prod ", "--tool", "ci"}, errors), 0) << errors.text();
    EXPECT_EQ(fake->output(), "Recorded: prod at " + expected_sha.substr(0, 7) + " \xC2\xB7 2 pull requests now live\n");
    EXPECT_EQ(errors.text(), "");

    std::optional<JsonValue> body;
    // Takes the last deploy POST the standin received and parses its raw body text.
    for (const auto& request : standin.requests()) {
        if (request.method == "POST" && request.path == "/api/v1/deploys") body = test_json(request.body);
    }
    ASSERT_TRUE(body && body->is_object());
    const JsonObject& sent = *body->if_object();
    const auto member = [&](std::string_view key) {
        const JsonValue* value = json_object_get(sent, key);
        return value ? json_dumps_compact(*value) : "(missing)";
    };
    EXPECT_EQ(member("repository"), "\"github.com/acme/widgets\"");
    EXPECT_EQ(member("environment"), "\"prod\"");
    EXPECT_EQ(member("sha"), "\"" + expected_sha + "\"");
    EXPECT_EQ(member("branch"), "\"main\"");
    EXPECT_EQ(json_object_get(sent, "commits")->if_array()->size(), expected_commits);
    EXPECT_EQ(member("tool"), "\"ci\"");

    // A service that rejects it, and a ref that is an option.
    ASSERT_TRUE(testing::standin_control(
        standin, "deploys", test_json(R"({"token": "deploy-token", "status": 404, "message": "Project archived."})")));
    StringWriter rejected;
    EXPECT_EQ(run_cli(**fake, {"deploy", "prod"}, rejected), 2);
    EXPECT_EQ(rejected.text(), "quorvanel: Project archived.\n");
    StringWriter dash;
    EXPECT_EQ(run_cli(**fake, {"deploy", "prod", "--ref", "-x"}, dash), 2);
    EXPECT_EQ(dash.text(), "quorvanel: -x is not a commit in this repository.\n");
}

}  // namespace
}  // namespace quorvanel
