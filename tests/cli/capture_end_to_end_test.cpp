// The real client, started as a program, against the stand-in service: a
// repository the service lists, the test helper as `claude`, and a real Git
// repository where git runs (the helper answers as git where it does not, as
// under wine).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pystr.hpp"
#include "base/system.hpp"
#include "support/claude_sessions.hpp"
#include "support/file_times.hpp"
#include "support/git_repo.hpp"
#include "support/helper_programs.hpp"
#include "support/json_text.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::TempDir;
using test_helper::quote_token;

// The remote given to real git, or returned by the scripted git, for `remote get-url origin`.
constexpr std::string_view kRemote = "https://github.com/acme/ledger.git";
// The same repository in the form the service listing is keyed on.
constexpr std::string_view kIdentity = "github.com/acme/ledger";
// The commit the scripted git answers for HEAD and rev-list when no real git is available.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";

#if defined(QV_TEST_HELPER) && defined(QV_CLIENT_EXE)

class ClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the Standin service in the environment, the whole test is skipped rather than
        // failed.
        auto found = testing::Standin::from_environment();
        if (!found) GTEST_SKIP() << "the stand-in service is not running: run the tests through scripts/with-standin";
        standin.emplace(*found);
        // Clears the service's recorded state, so the capture counts checked later start from
        // zero.
        ASSERT_TRUE(standin->reset());
        // The fixture's address makes the token differ between instances; the service is then told
        // this token lists kIdentity as "listed" in project Ledger.
        token = "e2e-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        ASSERT_TRUE(testing::standin_control(*standin, "repository",
                                             testing::parse_json_text(R"({"token": ")" + token + R"(", "remote": ")" +
                                                                      std::string(kIdentity) +
                                                                      R"(", "state": "listed", "project": "Ledger"})")));

        repo = dir.file("repo");
        std::filesystem::create_directories(std::filesystem::path(repo));
        std::filesystem::create_directories(std::filesystem::path(dir.file("bin")));
        // The copy keeps the helper's extension, so on Windows it is found as claude.exe.
        const std::string suffix = std::filesystem::path(QV_TEST_HELPER).extension().string();
        claude = dir.file("bin/claude" + suffix);
        std::filesystem::copy_file(QV_TEST_HELPER, claude);
        testing::write_test_file(dir.file("result.json"), testing::claude_extractor_result());
        // Every claude call prints result.json, which holds the extractor result.
        std::string scenario = "case claude *\n  stdout-file " + quote_token(dir.file("result.json")) + "\n";
        // real_git records whether `git init` worked; if it did, a real origin remote is added,
        // and otherwise the helper is installed as git.
        real_git = testing::run_test_git(repo, {"init", "-q"}).ok;
        if (real_git) {
            auto remote = testing::run_test_git(repo, {"remote", "add", "origin", std::string(kRemote)});
            ASSERT_TRUE(remote.ok) << remote.error;
        } else {
            std::filesystem::copy_file(QV_TEST_HELPER, dir.file("bin/git" + suffix));
            // A repository whose one commit is on main, for a deploy.
            const std::string head = quote_token(std::string(kCommit) + "\n");
            // Scripted answers for the git queries the client makes: the origin URL, a HEAD
            // commit, branch main and rev-list; any other git call exits 1.
            scenario += "case git -C ? remote get-url origin\n  stdout " + quote_token(std::string(kRemote) + "\n") +
                        "\ncase git -C ? rev-parse --verify --quiet HEAD^{commit}\n  stdout " + head +
                        "\ncase git -C ? rev-parse --abbrev-ref HEAD\n  stdout " + quote_token("main\n") +
                        "\ncase git -C ? rev-list *\n  stdout " + head + "\ncase git *\n  exit 1\n";
        }
        testing::write_test_file(dir.file("scenario.txt"), scenario);
        // Placed under projects/, which CLAUDE_PROJECTS_DIR points at, so the client can find the
        // session as well as being handed it.
        session_file = dir.file("projects/e2e/s-e2e.jsonl");
        std::filesystem::create_directories(std::filesystem::path(dir.file("projects/e2e")));
        testing::write_test_file(session_file, testing::claude_session_text("s-e2e", repo));
    }

    // Starts from this process's environment and points the client's state, config, service URL,
    // token, claude and the helper's scenario at this fixture's temp folder.
    EnvironmentMap environment() const {
        EnvironmentMap env = system_platform::process_environment();
        env_map_set(env, "QUORVANEL_STATE", dir.file("state/cursors.json"));
        env_map_set(env, "QUORVANEL_CONFIG", dir.file("config/config.json"));
        env_map_set(env, "QUORVANEL_URL", standin->url());
        env_map_set(env, "QUORVANEL_TOKEN", token);
        env_map_set(env, "QUORVANEL_CLAUDE", claude);
        env_map_set(env, "QV_HELPER_SCENARIO", dir.file("scenario.txt"));
        env_map_set(env, "CLAUDE_PROJECTS_DIR", dir.file("projects"));
        // An .exe helper means Windows, whose PATH separator is ";"; bin goes first so the copied
        // helpers win over any installed claude or git.
        const std::string separator = std::filesystem::path(QV_TEST_HELPER).extension() == ".exe" ? ";" : ":";
        env_map_set(env, "PATH", dir.file("bin") + separator + env_map_get(env, "PATH").value_or(""));
        return env;
    }

    // Runs the client with repo as its working directory; if it cannot be started, the test fails
    // and an empty ProcessOutput is returned.
    ProcessOutput client(const std::vector<std::string>& arguments, const std::string& input = "") {
        std::vector<std::string> argv = {QV_CLIENT_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto run = testing::run_client_process(argv, input, environment(), repo);
        EXPECT_TRUE(run.has_value());
        return run ? *run : ProcessOutput{};
    }

    // Asks the service for the captures it stored; an answer that is not an object, or has no
    // captures array, counts as no captures.
    std::vector<JsonValue> recorded_captures() const {
        auto listing = testing::standin_control(*standin, "captures", JsonValue(JsonObject()));
        if (!listing || !listing->is_object()) return {};
        const JsonValue* captures = json_object_get(listing->as_object(), "captures");
        return captures && captures->is_array() ? captures->as_array() : std::vector<JsonValue>{};
    }

    TempDir dir;
    std::optional<testing::Standin> standin;
    std::string token;
    bool real_git = false;
    std::string repo;
    std::string claude;
    std::string session_file;
};

// Only one capture is stored, covering turns 1 to 4 of the session text, and it took one post; the
// second run prints only up_to_date.
TEST_F(ClientEndToEnd, AutomaticCaptureTwice) {
    ProcessOutput first = client({"capture", "--auto", "--session", session_file, "--cwd", repo});
    EXPECT_EQ(first.exit_code, 0) << first.standard_output << first.standard_error;
    const auto lines = py_splitlines(first.standard_output);
    ASSERT_FALSE(lines.empty()) << first.standard_error;
    EXPECT_EQ(lines.back(), "captured") << first.standard_output;

    ProcessOutput second = client({"capture", "--auto", "--session", session_file, "--cwd", repo});
    EXPECT_EQ(second.exit_code, 0) << second.standard_error;
    EXPECT_EQ(py_splitlines(second.standard_output), std::vector<std::string>{"up_to_date"});

    const auto captures = recorded_captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(json_dumps_compact(captures[0]).find(R"("first_turn": 1, "last_turn": 4)") != std::string::npos, true)
        << json_dumps_compact(captures[0]);
    EXPECT_EQ(json_as_int(json_object_get(captures[0].as_object(), "posts")), 1);
}

// The task abc-12 is registered for this token first, and the notes are sent on stdin; a piped
// record gets a session id starting "paste-".
TEST_F(ClientEndToEnd, RecordFromAPipe) {
    ASSERT_TRUE(testing::standin_control(
        *standin, "task", testing::parse_json_text(R"({"token": ")" + token + R"(", "handle": "abc-12"})")));
    ProcessOutput out = client({"record", "--title", "ops notes", "--task", "abc-12"},
                               "We chose Postgres over MySQL for the ledger.");
    EXPECT_EQ(out.exit_code, 0) << out.standard_output << out.standard_error;
    const auto lines = py_splitlines(out.standard_output);
    ASSERT_GE(lines.size(), 4u) << out.standard_output << out.standard_error;
    EXPECT_TRUE(lines[0].starts_with("“ops notes” (Claude Code), ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("  claude -p · ")) << lines[1];
    EXPECT_NE(out.standard_output.find("#abc-12"), std::string::npos) << out.standard_output;
    EXPECT_TRUE(lines.back().starts_with("  ")) << lines.back();
    const auto captures = recorded_captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(json_py_str_opt(json_object_get(captures[0].as_object(), "session_id")).starts_with("paste-"));
}

// Real Claude Code sessions, read where they lie, captured in our repository.
TEST_F(ClientEndToEnd, RealSessionsAreCaptured) {
    const std::string fixtures = testing::shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    int seen = 0;
    for (const char* name : {"claude-transcripts/spotter-small/short.jsonl",
                             "claude-transcripts/spotter-small/tool_heavy.jsonl",
                             "claude-transcripts/ccviewer-v1-inline-sidechains/5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl"}) {
        const std::string path = fixtures + "/" + name;
        if (!std::filesystem::exists(std::filesystem::path(path))) continue;
        ++seen;
        ProcessOutput out = client({"capture", "--auto", "--session", path, "--cwd", repo});
        EXPECT_EQ(out.exit_code, 0) << name << ": " << out.standard_error;
        const auto lines = py_splitlines(out.standard_output);
        ASSERT_FALSE(lines.empty()) << name << ": " << out.standard_error;
        EXPECT_EQ(lines.back(), "captured") << name << ": " << out.standard_output;
    }
    if (seen == 0) GTEST_SKIP() << "no fixture session found";
    // One capture at least per session (a long one is captured in blocks).
    EXPECT_GE(recorded_captures().size(), static_cast<std::size_t>(seen));
}


// Setting the session's modification time 120 s back makes it old enough for the single watch pass
// to capture.
TEST_F(ClientEndToEnd, WatchOnceCapturesAnIdleSessionThenSettlesIt) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(testing::set_file_modified_time(session_file, now - 120.0));
    // The update check asks the stand-in, which has no release to offer.
    auto watch = [&] {
        std::vector<std::string> argv = {QV_CLIENT_EXE, "watch", "--once"};
        EnvironmentMap env = environment();
        // Points the update check at the service, which has no release to offer, so the pass is
        // not held up by a real update server.
        env_map_set(env, "QUORVANEL_UPDATE_URL", standin->url() + "/client");
        auto run = testing::run_client_process(argv, "", env, repo);
        EXPECT_TRUE(run.has_value());
        return run ? *run : ProcessOutput{};
    };
    ProcessOutput first = watch();
    EXPECT_EQ(first.exit_code, 0) << first.standard_output << first.standard_error;
    EXPECT_EQ(first.standard_output, "");
    const auto captures = recorded_captures();
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_NE(json_dumps_compact(captures[0]).find(R"("first_turn": 1, "last_turn": 4)"), std::string::npos)
        << json_dumps_compact(captures[0]);
    const std::string log = testing::read_test_file(dir.file("state/client.log"));
    EXPECT_NE(log.find(" watch agent=claude_code "), std::string::npos) << log;
    EXPECT_NE(log.find(" watch_pass "), std::string::npos) << log;
    EXPECT_NE(log.find("captured=1"), std::string::npos) << log;

    // The second pass adds no capture, and client.json keeps the session's file name together with
    // a watched_at record.
    ProcessOutput second = watch();
    EXPECT_EQ(second.exit_code, 0) << second.standard_error;
    EXPECT_EQ(recorded_captures().size(), 1u);
    const std::string state = testing::read_test_file(dir.file("state/client.json"));
    EXPECT_NE(state.find("s-e2e.jsonl"), std::string::npos) << state;
    EXPECT_NE(state.find("\"watched_at\""), std::string::npos) << state;
}

// The service stores a request and the connection dies before any byte of
// its answer: the request must not reach the service a second time, and the
// client must not claim that it went through.
TEST_F(ClientEndToEnd, ADeployWhoseAnswerIsLostIsSentOnceAndFails) {
    // With real git, an empty commit gives HEAD a commit to deploy; the scripted git already
    // answers kCommit.
    if (real_git) {
        auto commit = testing::run_test_git(repo, {"commit", "-q", "--allow-empty", "-m", "release"});
        ASSERT_TRUE(commit.ok) << commit.error;
    }
    // The service stores the next deploy POST and then drops the connection without answering.
    ASSERT_TRUE(standin->script("/api/v1/deploys", {testing::StandinAnswer::stored_then_lost()}, "POST"));
    ProcessOutput out = client({"deploy", "production"});
    // The client exits 2 with a "Could not reach" error and prints nothing, and the POST must
    // arrive exactly once, on a fresh connection.
    EXPECT_EQ(out.exit_code, 2) << out.standard_output << out.standard_error;
    EXPECT_EQ(out.standard_output, "");
    EXPECT_TRUE(out.standard_error.starts_with("quorvanel: Could not reach " + standin->url() + ": "))
        << out.standard_error;
    EXPECT_TRUE(standin->sent_once_on_a_fresh_connection("POST", "/api/v1/deploys"));
}

TEST_F(ClientEndToEnd, ACaptureWhoseAnswerIsLostIsSentOnceAndStaysInTheOutbox) {
    // The capture POST is stored by the service but its answer is lost.
    ASSERT_TRUE(standin->script("/api/v1/captures", {testing::StandinAnswer::stored_then_lost()}, "POST"));
    ProcessOutput out = client({"capture", "--auto", "--session", session_file, "--cwd", repo});
    EXPECT_EQ(out.exit_code, 0) << out.standard_error;
    const auto lines = py_splitlines(out.standard_output);
    ASSERT_FALSE(lines.empty()) << out.standard_error;
    // The run still exits 0 but does not report captured; the service does hold the one stored
    // capture.
    EXPECT_NE(lines.back(), "captured") << out.standard_output;
    EXPECT_TRUE(standin->sent_once_on_a_fresh_connection("POST", "/api/v1/captures"));
    EXPECT_EQ(recorded_captures().size(), 1u);

    // Exactly one .json file left in state/capture_outbox shows the capture is kept for a later
    // send.
    std::vector<std::string> pending;
    for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(dir.file("state/capture_outbox")))) {
        pending.push_back(file.path().filename().string());
    }
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].ends_with(".json")) << pending[0];
}

#endif

}  // namespace
}  // namespace quorvanel
