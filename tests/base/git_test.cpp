/*
 * Checks the git queries current_branch, head_commit and run_git in two ways. One is a test helper
 * copied in as git at the front of PATH, which answers each command line from a scenario file and
 * can record its runs. The other, where git is installed, is a real throw-away repository. It also
 * checks that the branch override answers in place of git, and that no git runs for a missing
 * folder or after the thread deadline.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/git.hpp"
#include "base/process.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::read_test_file;
using testing::TempDir;
using testing::write_test_file;
using test_helper::quote_token;

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr const char* kExeSuffix = ".exe";
constexpr char kPathSeparator = ';';
#else
constexpr bool kWindows = false;
constexpr const char* kExeSuffix = "";
constexpr char kPathSeparator = ':';
#endif

// Building from a u8string makes the path read the bytes as UTF-8 whatever the platform's narrow
// encoding is.
std::filesystem::path fs_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// No value means unset, which differs from a variable set to an empty string.
std::optional<std::string> get_process_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_process_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // _putenv_s with an empty value removes the variable, so restoring no value leaves it unset.
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

// Sets a variable of the process environment for the scope of a test.
class ScopedProcessEnv {
public:
    // The old value, or its absence, is saved before the change and put back by the destructor.
    ScopedProcessEnv(const char* name, const std::string& value) : name_(name), previous_(get_process_env(name)) {
        set_process_env(name, value);
    }
    ~ScopedProcessEnv() { set_process_env(name_, previous_); }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The test helper installed as "git" first on the process PATH, answering
// from a scenario. Every run of a case with `record` leaves a record.
class FakeGit : public ::testing::Test {
protected:
    // The helper at QV_TEST_HELPER is copied into bin as git with the platform suffix, and bin is
    // put before the old PATH so it is found before any real git. QV_HELPER_SCENARIO tells it
    // where to read its answers, and both variables are restored when the fixture is destroyed.
    void SetUp() override {
        std::filesystem::path bin = fs_path(dir_.file("bin"));
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(QV_TEST_HELPER, bin / (std::string("git") + kExeSuffix));
        std::string path = dir_.file("bin");
        if (auto old = get_process_env("PATH")) path += kPathSeparator + *old;
        path_.emplace("PATH", path);
        scenario_.emplace("QV_HELPER_SCENARIO", dir_.file("scenario.txt"));
    }

    // Folders must exist, since the queries run no git for a missing one.
    std::string folder(const std::string& name) {
        std::string path = dir_.file(name);
        std::filesystem::create_directories(fs_path(path));
        return path;
    }

    void write_scenario(const std::string& text) { write_test_file(dir_.file("scenario.txt"), text); }
    std::string record_file() { return dir_.file("record.txt"); }
    std::vector<test_helper::RunRecord> runs() { return test_helper::parse_records(read_test_file(record_file())); }

    TempDir dir_;
    std::optional<ScopedProcessEnv> path_;
    std::optional<ScopedProcessEnv> scenario_;
};

TEST_F(FakeGit, AnswersAreReadAndCheckedAsTheQueriesSay) {
    const std::string branch = folder("branch");
    const std::string detached = folder("detached");
    const std::string upper = folder("upper");
    const std::string bad = folder("bad");
    const std::string failing = folder("failing");
    const std::string spaced = folder("spaced");
    const std::string record = quote_token(record_file());
    // Each case gives a command line, possibly with a * pattern, then its stdout, exit code and
    // whether to record. The final catch-all records and exits 1, so any unplanned run shows up in
    // runs().
    write_scenario(
        "case git -C " + quote_token(branch) + " rev-parse --abbrev-ref HEAD\n"
        "  record " + record + "\n"
        "  stdout \"feature/x\\n\"\n"
        "case git -C " + quote_token(detached) + " rev-parse --abbrev-ref HEAD\n"
        "  stdout \"HEAD\\n\"\n"
        "case git -C " + quote_token(upper) + " rev-parse HEAD\n"
        "  stdout \"0123456789ABCDEF0123456789abcdef01234567\\n\"\n"
        "case git -C " + quote_token(bad) + " rev-parse HEAD\n"
        "  stdout \"0123456789abcdef0123456789abcdef0123456g\\n\"\n"
        "case git -C " + quote_token(failing) + " *\n"
        "  stdout \"feature/y\\n\"\n"
        "  exit 128\n"
        "case git -C " + quote_token(spaced) + " log\n"
        "  stdout \" \\t first\\nsecond \\r\\n\\n\"\n"
        "case git *\n"
        "  record " + record + "\n"
        "  exit 1\n");

    SystemContext context;
    {
        // git is no agent: the service token of our own environment stays here.
        ScopedProcessEnv token("QUORVANEL_TOKEN", "secret-token");
        // QUORVANEL_TOKEN is set in our environment while git runs; the record then shows it
        // removed and other variables such as QV_HELPER_SCENARIO passed on.
        EXPECT_EQ(current_branch(context, branch), "feature/x");
    }
    auto recorded = runs();
    ASSERT_EQ(recorded.size(), 1u);
    const std::vector<std::string> expected_args = {"-C", branch, "rev-parse", "--abbrev-ref", "HEAD"};
    // argv[0] is skipped, since how the program name appears depends on how it was started.
    EXPECT_EQ(std::vector<std::string>(recorded[0].argv.begin() + 1, recorded[0].argv.end()), expected_args);
    EXPECT_EQ(recorded[0].env_value("QUORVANEL_TOKEN"), nullptr);
    EXPECT_NE(recorded[0].env_value("QV_HELPER_SCENARIO"), nullptr) << "the rest of the environment is passed on";

    // --abbrev-ref answers HEAD for a detached head, which means no branch.
    EXPECT_EQ(current_branch(context, detached), std::nullopt);
    // A 40-digit hex answer is kept as given, upper case included, while a single non-hex g
    // rejects it.
    EXPECT_EQ(head_commit(upper), "0123456789ABCDEF0123456789abcdef01234567");
    EXPECT_EQ(head_commit(bad), std::nullopt);
    // Exit 128 discards the output even though it named a branch.
    EXPECT_EQ(run_git(failing, {"rev-parse", "--abbrev-ref", "HEAD"}), std::nullopt);
    // The whole output is trimmed at both ends, spaces, tabs, carriage returns and newlines alike,
    // while the newline between lines stays.
    EXPECT_EQ(run_git(spaced, {"log"}), "first\nsecond");

    // Nothing runs git for a folder that is not there, for no folder, or
    // once the hook's deadline has passed.
    EXPECT_EQ(current_branch(context, dir_.file("missing")), std::nullopt);
    EXPECT_EQ(current_branch(context, std::nullopt), std::nullopt);
    EXPECT_EQ(current_branch(context, std::string()), std::nullopt);
    EXPECT_EQ(head_commit(std::nullopt), std::nullopt);
    set_thread_deadline(SteadyClock::now() - 1ms);
    EXPECT_EQ(current_branch(context, branch), std::nullopt);
    EXPECT_EQ(head_commit(upper), std::nullopt);
    EXPECT_EQ(run_git(branch, {"status"}), std::nullopt);
    set_thread_deadline(std::nullopt);
    // Still one record: neither the deadline call for branch nor any stray run reached a recording
    // case.
    EXPECT_EQ(runs().size(), 1u);
}

TEST(CurrentBranch, OverrideAnswersInsteadOfGit) {
    SystemContext context;
    std::vector<std::optional<std::string>> asked;
    // The override is asked even for no folder and for a folder not on disk, and its answer is
    // returned as is.
    context.branch_override = [&](const std::optional<std::string>& folder) -> std::optional<std::string> {
        asked.push_back(folder);
        if (!folder) return std::nullopt;
        return "override/" + *folder;
    };
    EXPECT_EQ(current_branch(context, std::string("/no/such/folder")), "override//no/such/folder");
    EXPECT_EQ(current_branch(context, std::nullopt), std::nullopt);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], std::nullopt);
}

// ---- against real git ----------------------------------------------------------

class RealGit : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped where git cannot be run; the probe is a plain git --version.
        if (kWindows) GTEST_SKIP() << "no git in the Windows test environment; FakeGit covers the runner there";
        ProcessCommand probe;
        probe.program = "git";
        probe.arguments = {"--version"};
        if (!run_process(std::move(probe), {}, ProcessOptions{})) GTEST_SKIP() << "git is not installed";
    }

    void git(const std::string& folder, std::vector<std::string> arguments) {
        auto result = testing::run_test_git(folder, arguments);
        // An ASSERT here ends only this helper; the caller's next step still runs.
        ASSERT_TRUE(result.ok) << result.error;
    }

    TempDir dir_;
};

// After the first commit the hash is 40 lower-case hex digits and the branch is main; detaching
// keeps the commit but drops the branch.
TEST_F(RealGit, BranchAndCommitOfAThrowAwayRepository) {
    const std::string repo = dir_.file("repo");
    std::filesystem::create_directories(fs_path(repo));
    git(repo, {"init", "-q"});
    SystemContext context;

    // No commit yet: git fails and both queries give none.
    EXPECT_EQ(head_commit(repo), std::nullopt);
    EXPECT_EQ(current_branch(context, repo), std::nullopt);

    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
    auto commit = head_commit(repo);
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(commit->size(), 40u);
    EXPECT_EQ(commit->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(current_branch(context, repo), "main");

    git(repo, {"checkout", "-q", "-b", "feature/x"});
    EXPECT_EQ(current_branch(context, repo), "feature/x");

    git(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(current_branch(context, repo), std::nullopt);
    EXPECT_EQ(head_commit(repo), commit);

    const std::string plain = dir_.file("plain");
    std::filesystem::create_directories(fs_path(plain));
    // A folder that is not a repository gives no commit.
    EXPECT_EQ(head_commit(plain), std::nullopt);
}

}  // namespace
}  // namespace quorvanel
