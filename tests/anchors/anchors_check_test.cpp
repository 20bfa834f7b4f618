// `quorvanel anchors check PATH` run through the built executable, against
// the stand-in service and the fake git, on both builds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "anchors/anchors_check.hpp"
#include "base/process.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/fake_git.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using test_helper::quote_token;
using testing::test_json;

constexpr const char* kIdentity = "github.com/acme/shop";
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// The shop's index: D-12 anchored to src/app.py at the first commit, D-3 to
// the whole repository.
const std::string kShopDecisions = std::string(R"([
    {"number": 12, "paths": ["src/app.py"], "commit": ")") + kCommit + R"(",
     "area": "Storage", "question": "Which database?", "choice": "SQLite", "confirmed": true},
    {"number": 3, "paths": ["**"], "question": "Everything?"}])";

// A machine of its own (home, state, configuration) with the fake git first
// on its PATH. Git answers as for a repository whose origin is the shop.
class CheckMachine {
public:
    CheckMachine() {
        std::filesystem::create_directories(std::filesystem::path(git_.folder("repo/src")));
        std::filesystem::create_directories(std::filesystem::path(git_.folder("home")));
        repo_ = git_.dir().file("repo");
    }

    // rev-parse answers `top_actions`, the origin is the shop, rev-list
    // answers `count`.
    void scenario(const std::string& count = "1", const std::string& top_actions = {}) {
        const std::string record = "  record " + quote_token(git_.record_file()) + "\n";
        git_.write_scenario("case git -C ? rev-parse --show-toplevel\n" + record +
                            (top_actions.empty() ? "  stdout " + quote_token(repo_ + "\n") + "\n" : top_actions) +
                            "case git -C ? remote get-url origin\n" + record +
                            "  stdout \"https://github.com/Acme/Shop.git\\n\"\n"
                            "case git -C ? --literal-pathspecs rev-list --count ? -- src/app.py\n" + record +
                            "  stdout " + quote_token(count + "\n") + "\n"
                            "case git *\n" + record + "  exit 1\n");
    }

    void save_sign_ins(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(testing::save_test_sign_ins(git_.dir().file("config/config.json"), sign_ins));
    }

    struct Outcome {
        std::string out;
        std::string err;
        int code = -1;
    };

    // Runs `quorvanel anchors check <args>` in the repository folder, signed
    // in through the environment when `token` is given.
    Outcome run(const std::vector<std::string>& words, const std::optional<std::string>& url = std::nullopt,
                const std::optional<std::string>& token = std::nullopt) {
        ProcessCommand command;
        command.program = QV_CLIENT_EXE;
        command.arguments = {"anchors"};
        command.arguments.insert(command.arguments.end(), words.begin(), words.end());
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", git_.dir().file("home")},
            {"USERPROFILE", git_.dir().file("home")},
            {"LOCALAPPDATA", git_.dir().file("home")},
            {"QUORVANEL_STATE", state("cursors.json")},
            {"QUORVANEL_CONFIG", git_.dir().file("config/config.json")},
            {"QV_HELPER_SCENARIO", git_.dir().file("scenario.txt")},
        };
        for (const char* name : {"PATH", "SystemRoot", "WINEPREFIX"}) {
            if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
        }
        if (url) environment.emplace_back("QUORVANEL_URL", *url);
        if (token) environment.emplace_back("QUORVANEL_TOKEN", *token);
        command.environment = std::move(environment);
        command.working_folder = repo_;
        ProcessOptions options;
        options.timeout = 120s;  // only catches a hang
        auto result = run_process(std::move(command), "", options);
        EXPECT_TRUE(result.has_value());
        if (!result) return {};
        auto lf = [](std::string text) {
            std::string out;
            for (char c : text) {
                if (c != '\r') out += c;
            }
            return out;
        };
        // The cryptography library's Windows entropy gatherer says this on
        // standard error where disk statistics are off (always under wine);
        // it is not the command's output.
        std::string err = lf(result->standard_error);
        const std::string note = "NOTE: you should run 'diskperf -y' to enable the disk statistics\n";
        for (auto at = err.find(note); at != std::string::npos; at = err.find(note)) err.erase(at, note.size());
        return {lf(result->standard_output), std::move(err), result->exit_code};
    }

    std::string state(const std::string& name) const { return git_.dir().file("state/" + name); }
    const std::string& repo() const { return repo_; }
    std::size_t git_runs() const { return git_.runs().size(); }

private:
    testing::FakeGitOnPath git_;
    std::string repo_;
};

bool set_index(const testing::Standin& standin, const std::string& token, const std::string& members_json) {
    JsonValue body = test_json(members_json);
    json_object_insert(body.as_object(), "token", JsonValue(token));
    json_object_insert(body.as_object(), "remote", JsonValue(std::string(kIdentity)));
    return testing::standin_control(standin, "anchors", body).has_value();
}

SignIn saved(const std::string& url, const std::string& token, const std::string& workspace,
             std::optional<std::string> name) {
    SignIn sign_in;
    sign_in.url = url;
    sign_in.token = token;
    sign_in.workspace = workspace;
    sign_in.workspace_name = std::move(name);
    return sign_in;
}

const std::string kHeader = "src/app.py \xC2\xB7 project \xE2\x80\x9CShop\xE2\x80\x9D \xC2\xB7 2 decisions with anchors\n";
const std::string kSummary =
    "        Storage \xC2\xB7 Which database?\n"
    "        Choice: SQLite (confirmed by a person)\n"
    "  ignored as too broad (anchored to the whole repository): D-3\n";

// The report's commit counts, in-process with a count budget no machine
// misses, so that a count the report loses or misreads cannot pass as a slow
// git.
TEST(AnchorsCheckCommand, TheCountsOfTheReport) {
    struct Case {
        const char* count;
        const char* tail;
    };
    for (const Case& c : {Case{"0", "  (unchanged since the decision)"}, Case{"1", "  (1 commit since the decision)"},
                          Case{"2", "  (2 commits since the decision)"}, Case{"many", ""}}) {
        SCOPED_TRACE(c.count);
        CheckMachine machine;
        machine.scenario(c.count);
        testing::FakeContext fake;
        fake->working_folder = machine.repo();
        fake->remote_url_override = [](std::string_view) -> std::optional<std::string> {
            return "https://github.com/Acme/Shop.git";
        };
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {saved("https://q.example", "t", "w", "Acme")}));
        fake.add_response(200, test_json(R"({"captured": true, "repository": "github.com/acme/shop", "project": "Shop", )"
                                         R"("format_version": 1, "digest": "d1", "presence": [], "decisions": )" +
                                         kShopDecisions + "}"));
        auto code = run_anchors_check(fake.context(), "src/app.py", 120s);
        ASSERT_TRUE(code.has_value()) << code.error().message;
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(fake.output(), kHeader + "  D-12  exact      src/app.py" + c.tail + "\n" + kSummary);
    }
}

TEST(AnchorsCheckCommand, ReportsTheFilesDecisionsWithTheirCommitCounts) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(set_index(standin, "check-token",
                          R"({"captured": true, "project": "Shop", "decisions": )" + kShopDecisions + "}"));
    struct Case {
        const char* count;
        const char* tail;
    };
    for (const Case& c : {Case{"0", "  (unchanged since the decision)"}, Case{"1", "  (1 commit since the decision)"},
                          Case{"2", "  (2 commits since the decision)"}, Case{"many", ""}}) {
        CheckMachine machine;
        machine.scenario(c.count);
        auto outcome = machine.run({"check", "src/app.py"}, standin.url(), std::string("check-token"));
        // The count has a short time of its own; where starting one git
        // process takes longer than that (wine on a loaded machine), the
        // count is left out, as it would be for a user. The counts
        // themselves are checked in-process above, with time they cannot
        // run out of.
        const std::string counted = kHeader + "  D-12  exact      src/app.py" + c.tail + "\n" + kSummary;
        const std::string uncounted = kHeader + "  D-12  exact      src/app.py\n" + kSummary;
        if (outcome.out == uncounted) {
            EXPECT_GE(machine.git_runs(), 2u) << c.count;
        } else {
            EXPECT_EQ(outcome.out, counted) << c.count;
            EXPECT_EQ(machine.git_runs(), 3u) << c.count;
        }
        EXPECT_EQ(outcome.err, "") << c.count;
        EXPECT_EQ(outcome.code, 0) << c.count;
    }

    // A file that does not exist yet is matched all the same; a file nothing
    // is anchored to says so.
    CheckMachine machine;
    machine.scenario();
    auto outcome = machine.run({"check", "src/new/app.py"}, standin.url(), std::string("check-token"));
    EXPECT_EQ(outcome.out, "src/new/app.py \xC2\xB7 project \xE2\x80\x9CShop\xE2\x80\x9D \xC2\xB7 2 decisions with anchors\n"
                           "  no decisions anchored here\n"
                           "  ignored as too broad (anchored to the whole repository): D-3\n");
    EXPECT_EQ(outcome.code, 0);
}

TEST(AnchorsCheckCommand, AnswersWithoutAReportWhenNothingSpeaksForTheRepository) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(set_index(standin, "acme-token", R"({"captured": true, "project": "Shop", "decisions": []})"));
    ASSERT_TRUE(set_index(standin, "beta-token", R"({"captured": true, "project": "Shop", "decisions": []})"));
    ASSERT_TRUE(set_index(standin, "quiet-token", R"({"captured": false, "decisions": []})"));

    {
        // Git's own "not a git repository": the path as the user typed it.
        CheckMachine machine;
        machine.scenario("1", "  stderr \"fatal: not a git repository\\n\"\n  exit 128\n");
        auto outcome = machine.run({"check", "./notes.txt"}, standin.url(), std::string("acme-token"));
        EXPECT_EQ(outcome.out, "./notes.txt is not in a git repository: no warnings.\n");
        EXPECT_EQ(outcome.code, 0);
        EXPECT_TRUE(standin.requests().empty());
    }
    {
        CheckMachine machine;
        machine.scenario();
        auto outcome = machine.run({"check", "src/app.py"}, standin.url(), std::string("quiet-token"));
        EXPECT_EQ(outcome.out, "No project lists github.com/acme/shop: no warnings.\n");
        EXPECT_EQ(outcome.code, 0);
    }
    {
        CheckMachine machine;
        machine.scenario();
        machine.save_sign_ins({saved(standin.url(), "acme-token", "acme", std::string("Acme")),
                               saved(standin.url(), "quiet-token", "quiet", std::nullopt),
                               saved(standin.url(), "beta-token", "beta", std::nullopt)});
        auto outcome = machine.run({"check", "src/app.py"});
        EXPECT_EQ(outcome.out,
                  "acme/shop is listed in workspaces \xE2\x80\x9C" "Acme\xE2\x80\x9D and \xE2\x80\x9C" "beta\xE2\x80\x9D: "
                  "nothing is captured or warned there until only one lists it.\n");
        EXPECT_EQ(outcome.code, 0);
    }
}

TEST(AnchorsCheckCommand, SignInsAndFetchFailures) {
    QV_REQUIRE_STANDIN(standin);
    ASSERT_TRUE(standin.reset());
    ASSERT_TRUE(set_index(standin, "live-token",
                          R"({"captured": true, "project": "Shop", "decisions": )" + kShopDecisions + "}"));
    {
        // One of two sign-ins is signed out: noted, and the other reports.
        // Git answers no count, so the report does not hang on the count's
        // short time (the counts have their own case).
        CheckMachine machine;
        machine.scenario("many");
        machine.save_sign_ins({saved(standin.url(), "revoked-token", "gone", std::nullopt),
                               saved(standin.url(), "live-token", "live", std::nullopt)});
        auto outcome = machine.run({"check", "src/app.py"});
        EXPECT_EQ(outcome.out, kHeader + "  D-12  exact      src/app.py\n" + kSummary);
        EXPECT_EQ(outcome.code, 0);
        const auto events = testing::client_log_events(machine.state(""));
        std::size_t signed_out = 0;
        for (const std::string& line : events) {
            if (line.find(" signed_out ") == std::string::npos) continue;
            ++signed_out;
            EXPECT_NE(line.find(" message="), std::string::npos) << line;
        }
        EXPECT_EQ(signed_out, 1u);
    }
    {
        // Every sign-in signed out.
        CheckMachine machine;
        machine.scenario();
        machine.save_sign_ins({saved(standin.url(), "revoked-1", "a", std::nullopt),
                               saved(standin.url(), "revoked-2", "b", std::nullopt)});
        auto outcome = machine.run({"check", "src/app.py"});
        EXPECT_EQ(outcome.err, "quorvanel: This device is not signed in. Run: quorvanel init\n");
        EXPECT_EQ(outcome.code, 2);
    }
    {
        CheckMachine machine;
        machine.scenario();
        ASSERT_TRUE(standin.script("/api/v1/repository/anchors", {testing::StandinAnswer::json(500, test_json("{}"))}));
        auto outcome = machine.run({"check", "src/app.py"}, standin.url(), std::string("live-token"));
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "quorvanel: Quorvanel answered HTTP 500 for the anchor index.\n");
        EXPECT_EQ(outcome.code, 2);
    }
    {
        CheckMachine machine;
        machine.scenario();
        auto none = machine.run({"check", "src/app.py"});
        EXPECT_EQ(none.err, "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n");
        EXPECT_EQ(none.code, 2);
        auto no_path = machine.run({"check"}, standin.url(), std::string("live-token"));
        EXPECT_EQ(no_path.err, "quorvanel: Pass a file: quorvanel anchors check PATH\n");
        EXPECT_EQ(no_path.code, 2);
        EXPECT_EQ(machine.git_runs(), 0u);
    }
}

}  // namespace
}  // namespace quorvanel
