/*
 * Exercises capture_session against a FakeContext and a FakeService. SetUp saves one sign-in,
 * makes the remote-URL lookup return the member remote, routes token tok-a as Listed, and replaces
 * the extractor with the canned AgentRunResult held in run. Each test writes a transcript, runs a
 * capture through the capture helper or capture_session directly, and checks four things: the
 * returned SessionCaptureStatus, the posted capture payload, the lines handed to the sink, and the
 * skip events in client.log. Fake state persists across calls within one test, so a later capture
 * in the same test sees what an earlier one recorded.
 */
#include "capture/session_capture.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_run.hpp"
#include "base/client_state.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "delivery/capture_cursor.hpp"
#include "support/capture_service.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::FakeService;
using testing::test_json;

// Points every sign-in at the fake service URL; a missing workspace or name stays nullopt, which
// lets tests see how candidate names fall back.
SignIn sign_in(std::string token, std::optional<std::string> workspace, std::optional<std::string> name) {
    SignIn s;
    s.url = std::string(testing::fake_service_url);
    s.token = std::move(token);
    s.workspace = std::move(workspace);
    s.workspace_name = std::move(name);
    return s;
}

// Claude Code records of turns first..last of the session, one per turn.
std::string claude_lines(const std::string& session, int first, int last, const std::string& cwd) {
    std::string text;
    for (int turn = first; turn <= last; ++turn) {
        // Odd turns are user records and even turns are assistant records, so turns 1..4 give two
        // of each; only the user records carry the text quoted by the canned decision.
        const bool user = turn % 2 == 1;
        // The minute is zero-padded from the turn number, so turn 4 writes minute 04 and turn 12
        // writes minute 12.
        text += R"({"type": ")" + std::string(user ? "user" : "assistant") + R"(", "sessionId": ")" + session +
                R"(", "cwd": ")" + cwd + R"(", "gitBranch": "main", "uuid": "u-)" + std::to_string(turn) +
                R"(", "timestamp": "2026-01-05T10:)" + (turn < 10 ? "0" : "") + std::to_string(turn) +
                R"(:00Z", "message": {"role": ")" + (user ? "user" : "assistant") + R"(", "content": )" +
                (user ? R"("Turn )" + std::to_string(turn) + R"(: we chose Postgres.")"
                      : R"([{"type": "text", "text": "Noted."}])") +
                "}}\n";
    }
    return text;
}

// Writes a session_meta record with the id and cwd, then one user response_item per turn, so three
// turns give four lines.
std::string codex_lines(const std::string& session, int turns, const std::string& cwd) {
    std::string text = R"({"type":"session_meta","payload":{"id":")" + session + R"(","cwd":")" + cwd + "\"}}\n";
    for (int turn = 1; turn <= turns; ++turn) {
        text += R"({"timestamp":"2026-01-05T10:00:00Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Turn )" +
                std::to_string(turn) + "\"}]}}\n";
    }
    return text;
}

// One signed-in workspace, "Acme", listing the session's repository, and an
// extractor that answers with one decision.
class SessionCapture : public ::testing::Test {
protected:
    void SetUp() override {
        // Only tok-a is saved here, so by default the capture has exactly one workspace to
        // consider.
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {sign_in("tok-a", "acme", "Acme")}));
        // The lambda reads the member remote at call time, so a test can reset or change remote
        // after SetUp and the next capture sees the new value.
        fake->remote_url_override = [this](std::string_view) { return remote; };
        service.routes["tok-a"] = FakeService::Route::Listed;
        // Counts each extractor call and returns whatever run holds at that moment, so a case can
        // swap run for a failure before capturing.
        fake->extractor_override = [this](std::string_view, std::string_view, std::string_view) {
            ++extractions;
            return run;
        };
        run.completed = true;
        // The quote is the same phrase each user turn written by claude_lines contains.
        run.decisions.push_back(test_json(R"({"question": "Which database?", "choice": "Postgres",
            "quote": "we chose Postgres", "evidence": ["1"], "kind": "decision"})"));
        folder = fake.root() + "/repo";
        // The folder must exist on disk because it becomes the cwd of every transcript record.
        std::filesystem::create_directories(folder);
        path = fake.root() + "/s-1.jsonl";
        testing::write_test_file(path, claude_lines("s-1", 1, 4, folder));
    }

    // Builds a watcher-triggered request whose sink appends each line to lines, so tests can
    // search for the messages shown to the user; codex selects the codex transcript format.
    Expected<SessionCaptureStatus, CommandError> capture(LockMode mode = LockMode::Wait, bool codex = false) {
        SessionCaptureRequest request;
        request.codex = codex;
        request.transcript_path = path;
        request.sink = [this](std::string_view line) { lines.emplace_back(line); };
        request.lock_mode = mode;
        request.options = watcher_capture_options();
        return capture_session(*fake, request);
    }

    // Keeps each client.log line from its third whitespace-separated word on, dropping the time
    // and marker; lines with fewer than three words are skipped.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> found;
        for (std::string& line : py_splitlines(testing::read_test_file(fake.state_path("client.log")))) {
            const auto words = py_split_whitespace(line);
            if (words.size() >= 3) found.push_back(line.substr(line.find(words[2])));
        }
        return found;
    }

    FakeContext fake;
    // Members are built in declaration order, so fake already exists when service is constructed
    // from it.
    FakeService service{fake};
    AgentRunResult run;
    int extractions = 0;
    // The payload's repository is derived from this URL: this value yields github.com/acme/ledger,
    // with the scheme and .git removed.
    std::optional<std::string> remote = "https://github.com/acme/ledger.git";
    std::string folder;
    std::string path;
    std::vector<std::string> lines;
};

// The log carries session ids only in this sanitized form, so expected skip lines are built with
// the same function; an empty result becomes "".
std::string session_digest(std::string_view session) {
    auto text = sanitize_log_detail(LogDetail{"session", std::string(session)});
    return text.value_or("");
}

TEST_F(SessionCapture, CapturedThenUpToDate) {
    auto first = capture();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, SessionCaptureStatus::Captured);
    EXPECT_EQ(service.capture_posts(), 1);
    EXPECT_EQ(extractions, 1);
    const JsonValue payload = service.last_capture();
    // The posted payload is an object whose first entry holds the capture object.
    const JsonObject& capture_object = payload.as_object().entries().front().value.as_object();
    EXPECT_EQ(json_py_str_opt(json_object_get(capture_object, "repository")), "github.com/acme/ledger");
    EXPECT_EQ(json_py_str_opt(json_object_get(capture_object, "trigger")), "watcher");
    const JsonValue* timing = json_object_get(capture_object, "timing");
    ASSERT_NE(timing, nullptr);
    EXPECT_NE(json_object_get(timing->as_object(), "lock_wait_ms"), nullptr);
    EXPECT_NE(json_object_get(timing->as_object(), "setup_ms"), nullptr);
    // The transcript holds turns 1..4, so the cursor lands after turn 4.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Caught up: the next capture starts after turn #4."), lines.end());

    // No turns were added since the first capture, so nothing is extracted or posted and both
    // counters stay at 1.
    auto second = capture();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, SessionCaptureStatus::UpToDate);
    EXPECT_EQ(service.capture_posts(), 1);
    EXPECT_EQ(extractions, 1);
}

// Each way of not capturing, its word, and the "skip" line the log keeps
// (identifiers as digests; details outside the log's whitelist dropped).
TEST_F(SessionCapture, StatusWordsAndSkipEvents) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        SessionCaptureStatus status;
        std::string skip;  // the logged line after the time and marker; empty: none
    };
    // The same digest appears in every expected skip line for session s-1.
    const std::string session = session_digest("s-1");
    const std::vector<Case> cases = {
        {"no remote", [&] { remote.reset(); }, SessionCaptureStatus::NotAGitRepository,
         "skip agent=claude_code " + session + " reason=not_a_git_repository"},
        {"not listed", [&] { service.routes.clear(); }, SessionCaptureStatus::RepositoryNotListed,
         "skip agent=claude_code " + session + " reason=repository_not_listed " +
             *sanitize_log_detail({"repository", "github.com/acme/ledger"})},
        {"listed twice",
         [&] {
             // The second sign-in has no name, so the workspaces detail falls back to its slug:
             // Acme for tok-a, beta for tok-b.
             ASSERT_TRUE(testing::save_test_sign_ins(
                 fake.config_path(), {sign_in("tok-a", "acme", "Acme"), sign_in("tok-b", "beta", std::nullopt)}));
             service.routes["tok-b"] = FakeService::Route::Listed;
         },
         SessionCaptureStatus::ListedInSeveralWorkspaces,
         "skip agent=claude_code " + session + " reason=listed_in_several_workspaces " +
             *sanitize_log_detail({"workspaces", "Acme,beta"})},
        {"capture off", [&] { service.routes["tok-a"] = FakeService::Route::CaptureOff; },
         SessionCaptureStatus::CaptureDisabled, "skip agent=claude_code " + session + " reason=capture_disabled"},
        {"extraction failed",
         [&] {
             // Only this case reaches the extractor; the service then answers 201 with status
             // failed, which yields Failed and no skip line.
             run = agent_run_failure(agent_failure_cli_error, "exit 1");
             service.capture_answer = ApiResponse{201, test_json(R"({"capture": {"id": "c-1", "status": "failed"}})")};
         },
         SessionCaptureStatus::Failed, ""},
    };
    for (const Case& c : cases) {
        // Wiping the state folder clears the log and anything recorded by the previous case, so
        // each case starts from nothing.
        std::filesystem::remove_all(fake.state_dir());
        c.arrange();
        auto status = capture();
        ASSERT_TRUE(status) << c.name << ": " << status.error().message;
        EXPECT_EQ(*status, c.status) << c.name;
        const auto logged = log_lines();
        if (c.skip.empty()) {
            // A case with no expected skip must log no line at all that starts with "skip ".
            for (const auto& line : logged) EXPECT_FALSE(line.starts_with("skip ")) << c.name << ": " << line;
        } else {
            EXPECT_NE(std::find(logged.begin(), logged.end(), c.skip), logged.end())
                << c.name << ": " << testing::read_test_file(fake.state_path("client.log"));
        }
        // Restore the default world for the next case.
        remote = "https://github.com/acme/ledger.git";
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {sign_in("tok-a", "acme", "Acme")}));
        service.routes = {{"tok-a", FakeService::Route::Listed}};
    }
    // The other four cases stop before extraction, so the canned extractor runs once across all
    // five cases.
    EXPECT_EQ(extractions, 1);
}

// The name is used when it is non-empty, then the slug, then the service URL; an empty string
// counts as missing for both, as the beta and d sign-ins show.
TEST(WorkspaceCandidateNames, NameThenSlugThenServer) {
    std::vector<SignIn> candidates = {sign_in("a", "acme", "Acme Inc"), sign_in("b", "beta", ""),
                                      sign_in("c", std::nullopt, std::nullopt), sign_in("d", "", std::nullopt)};
    EXPECT_EQ(workspace_candidate_names(candidates),
              (std::vector<std::string>{"Acme Inc", "beta", "https://q.example.com", "https://q.example.com"}));
}

TEST_F(SessionCapture, BusyWhenATryOnlyLockIsHeldElsewhere) {
    // The lock is named after the agent and session id, and held stays alive to the end of the
    // test so the capture meets it.
    auto held = state_lock(fake.context(), "session-claude_code-s-1", LockMode::Try);
    ASSERT_TRUE(held && *held);
    // With LockMode::Try the capture gives up as Busy rather than waiting, and it sends no
    // request.
    auto status = capture(LockMode::Try);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, SessionCaptureStatus::Busy);
    EXPECT_TRUE(fake.requests().empty());
}

// The caller's pause comes after the lock is held, and the transcript is read
// again after it: turns written meanwhile are captured too.
TEST_F(SessionCapture, TurnsWrittenDuringThePauseAreIncluded) {
    // The fake sleep checks the requested pause and rewrites the transcript with turns 1..6,
    // standing in for turns written while the capture waits.
    fake->sleep = [this](double seconds) {
        EXPECT_EQ(seconds, 1.5);
        testing::write_test_file(path, claude_lines("s-1", 1, 6, folder));
    };
    SessionCaptureRequest request;
    request.transcript_path = path;
    request.sink = [](std::string_view) {};
    request.pause_seconds = 1.5;
    request.options = hook_worker_capture_options(std::nullopt, std::nullopt);
    auto status = capture_session(*fake, request);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, SessionCaptureStatus::Captured);
    const JsonValue payload = service.last_capture();
    const JsonObject& capture_object = payload.as_object().entries().front().value.as_object();
    // last_turn 6 shows the transcript was read after the pause; a read before it would stop at 4.
    EXPECT_EQ(json_as_int(json_object_get(capture_object, "last_turn")), 6);
}

TEST_F(SessionCapture, CodexPauseIsConsultedOnlyWithTurnsPending) {
    path = fake.root() + "/rollout.jsonl";
    testing::write_test_file(path, codex_lines("c-1", 3, folder));
    // Sets a codex pause with no end time, so the codex capture below meets it.
    ASSERT_TRUE(pause_codex(fake.context(), std::nullopt, "testing"));

    // Three turns and no cursor mean turns are pending, so the pause is consulted and the capture
    // reports Paused with a codex_paused skip event.
    auto paused = capture(LockMode::Wait, true);
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ(*paused, SessionCaptureStatus::Paused);
    const auto logged = log_lines();
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "skip agent=codex " + session_digest("c-1") + " reason=codex_paused"),
              logged.end());

    // A cursor at turn 3 for this sign-in's scope marks every turn as captured; the pause is still
    // set, yet the result is UpToDate and nothing is posted.
    ASSERT_TRUE(write_capture_cursor(fake.context(), sign_in_scope_key(sign_in("tok-a", "acme", "Acme")), "codex",
                                     "c-1", 3));
    auto settled = capture(LockMode::Wait, true);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(*settled, SessionCaptureStatus::UpToDate);
    EXPECT_EQ(service.capture_posts(), 0);
}

TEST_F(SessionCapture, ErrorsComeBackUnchanged) {
    // Without a config file there is no sign-in, and the exact CommandError comes back as
    // capture_session produced it.
    std::filesystem::remove(fake.config_path());
    auto unsigned_in = capture();
    ASSERT_FALSE(unsigned_in);
    EXPECT_EQ(unsigned_in.error(), (CommandError{CommandErrorKind::NotSignedIn,
                                                 "This machine is not signed in to Quorvanel. Run: quorvanel init"}));

    ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {sign_in("tok-a", "acme", "Acme")}));
    // A transcript path that does not exist gives a plain Error kind; the empty request list shows
    // neither failure reached the service.
    path = fake.root() + "/missing.jsonl";
    auto missing = capture();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CommandErrorKind::Error);
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace quorvanel
