/*
 * Runs the capture subcommand through run_cli against a FakeContext and a FakeService, with no
 * real network, git or agent. SetUp saves one sign-in, makes the remote lookup read the fixture's
 * `remote` member, marks token "tok-a" as listed, and replaces the extractor so every run yields
 * one completed decision. It also writes a three-turn session whose cwd is a fresh folder under
 * the fake root. Each test calls run(), which clears earlier output and errors and puts "capture"
 * first. The tests then check the exit code, stdout, error text, the posts the service counted and
 * the client.log events that logged() reads back.
 */
#include "cli/capture_command.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/claude_run.hpp"
#include "base/crypto.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "cli/cli.hpp"
#include "service/sign_in.hpp"
#include "support/capture_service.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::FakeService;
using testing::test_json;

// This is the only saved sign-in; its token is the key used in service.routes, and the lock name
// in ManualCaptureExitsWithTheRunStatus is built from its scope key, so these must change
// together.
SignIn acme() {
    SignIn s;
    s.url = std::string(testing::fake_service_url);
    s.token = "tok-a";
    s.workspace = "acme";
    s.workspace_name = "Acme";
    return s;
}

std::string session_lines(const std::string& cwd) {
    std::string text;
    for (int turn = 1; turn <= 3; ++turn) {
        text += R"({"type": "user", "sessionId": "s-1", "cwd": ")" + cwd + R"(", "gitBranch": "main", "uuid": "u-)" +
                std::to_string(turn) + R"(", "timestamp": "2026-01-05T10:0)" + std::to_string(turn) +
                R"(:00Z", "message": {"role": "user", "content": "Turn )" + std::to_string(turn) +
                R"(: we chose Postgres."}})" + "\n";
    }
    return text;
}

// The command line against a fake service: one sign-in whose workspace
// lists the repository, a session file of three turns, and an extractor that
// finds one decision.
class CaptureCommand : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {acme()}));
        // The lambda reads `remote` at call time, so a test that resets or reassigns it after
        // SetUp changes what later runs see.
        fake->remote_url_override = [this](std::string_view) { return remote; };
        // Listed makes the service report the repository as belonging to a project; clearing
        // routes leads to the "No project lists" refusal.
        service.routes["tok-a"] = FakeService::Route::Listed;
        // Ignores all three inputs, so every extraction returns the same single decision whatever
        // the session holds.
        fake->extractor_override = [](std::string_view, std::string_view, std::string_view) {
            AgentRunResult run;
            run.completed = true;
            run.decisions.push_back(test_json(R"({"question": "Which database?", "choice": "Postgres",
                "quote": "we chose Postgres", "evidence": ["1"], "kind": "decision"})"));
            return run;
        };
        // The folder exists on disk and is also the cwd written into each session line, so --cwd
        // folder matches the session.
        folder = fake.root() + "/repo";
        std::filesystem::create_directories(folder);
        session = fake.root() + "/s-1.jsonl";
        testing::write_test_file(session, session_lines(folder));
    }

    // Arguments are taken by value, so adding "capture" does not change the caller's vector;
    // clearing first means each check sees only this run.
    int run(std::vector<std::string> arguments) {
        fake.clear_output();
        errors.clear();
        arguments.insert(arguments.begin(), "capture");
        return run_cli(*fake, arguments, errors);
    }

    // Keeps client.log lines whose third whitespace-separated word is the event, returning the
    // text from that word on; for example "A B worker_start agent=x" gives "worker_start agent=x".
    std::vector<std::string> logged(std::string_view event) const {
        std::vector<std::string> found;
        for (const std::string& line : py_splitlines(testing::read_test_file(fake.state_path("client.log")))) {
            const auto words = py_split_whitespace(line);
            if (words.size() >= 3 && words[2] == event) found.push_back(line.substr(line.find(words[2])));
        }
        return found;
    }

    FakeContext fake;
    // Built from `fake`, which is declared first and so already exists when this member is
    // constructed.
    FakeService service{fake};
    StringWriter errors;
    std::optional<std::string> remote = "https://github.com/acme/ledger.git";
    std::string folder;
    std::string session;
};

// The second run over the same, unchanged session finds nothing new: it prints only up_to_date and
// the post count stays at 1.
TEST_F(CaptureCommand, AutomaticCapturePrintsTheStatusWord) {
    EXPECT_EQ(run({"--auto", "--session", session, "--cwd", folder}), 0);
    EXPECT_EQ(errors.text(), "");
    const auto lines = py_splitlines(fake.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "captured");
    EXPECT_EQ(service.capture_posts(), 1);

    EXPECT_EQ(run({"--auto", "--session", session, "--cwd", folder}), 0);
    EXPECT_EQ(fake.output(), "up_to_date\n");
    EXPECT_EQ(service.capture_posts(), 1);
}

// The hook form prints nothing, records a single 1.5 s sleep before capturing, and logs the agent
// as claude_code even though the flag says claude-code.
TEST_F(CaptureCommand, HookWorkerPrintsNothingAndPausesFirst) {
    EXPECT_EQ(run({"--auto", "--from-hook", "--agent", "claude-code", "--session", session, "--cwd", folder}), 0);
    EXPECT_EQ(fake.output(), "");
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(fake.sleeps(), (std::vector<double>{1.5}));
    EXPECT_EQ(service.capture_posts(), 1);
    // The capture object is the value of the payload's first entry; its trigger records how the
    // capture was started.
    const JsonValue payload = service.last_capture();
    EXPECT_EQ(json_py_str_opt(json_object_get(payload.as_object().entries().front().value.as_object(), "trigger")),
              "hook");
    const auto starts = logged("worker_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], "worker_start agent=claude_code " +
                             *sanitize_log_detail(LogDetail{"session", std::string("s-1")}));
}

// Codex capture is refused on every path, the hook worker's included.
TEST_F(CaptureCommand, CodexIsRefused) {
    // The same refusal and exit code 2 are expected for the hook, automatic and manual forms.
    const std::string refusal =
        "quorvanel: This Windows client supports Claude Code. Codex capture is not supported on Windows yet.\n";
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--auto", "--from-hook", "--agent", "codex", "--session", "x"},
             {"--auto", "--agent", "codex", "--session", "x"},
             {"--agent", "codex", "--session", "x"}}) {
        EXPECT_EQ(run(arguments), 2) << arguments.size();
        EXPECT_EQ(fake.output(), "");
        EXPECT_EQ(errors.text(), refusal);
    }
    EXPECT_TRUE(fake.requests().empty());
    // The three runs together log worker_start only once.
    EXPECT_EQ(logged("worker_start").size(), 1u);
}

// Without a config file, the hook form exits 0 silently, the automatic form exits 2 silently, and
// only the manual form explains why.
TEST_F(CaptureCommand, NotSignedInEndsTheAutomaticCaptureQuietly) {
    std::filesystem::remove(fake.config_path());
    EXPECT_EQ(run({"--auto", "--from-hook", "--session", session}), 0);
    EXPECT_EQ(fake.output(), "");
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(run({"--auto", "--session", session}), 2);
    EXPECT_EQ(fake.output(), "");
    EXPECT_EQ(errors.text(), "");
    // The manual capture says so.
    EXPECT_EQ(run({"--session", session}), 2);
    EXPECT_EQ(errors.text(), "quorvanel: This machine is not signed in to Quorvanel. Run: quorvanel init\n");
}

// The path "../x" names no session file; the run must fail with exit 2 and some error text, and
// print nothing on stdout.
TEST_F(CaptureCommand, AutomaticCaptureOfAMissingSessionFails) {
    EXPECT_EQ(run({"--auto", "--session", "../x", "--cwd", folder}), 2);
    EXPECT_FALSE(errors.text().empty());
    EXPECT_EQ(fake.output(), "");
}

// Takes the last component after either slash kind and drops the text after the last dot unless
// that dot is first or last; it then keeps at most eight characters, and the non-ASCII case keeps
// eight of its nine characters without splitting one.
TEST(WorkerSessionLabel, LastComponentWithoutExtensionCut) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:/x/abc123456789.jsonl", "abc12345"},
        {"C:\\x\\abc.jsonl", "abc"},
        {".hidden", ".hidden"},
        {"name.", "name."},
        {"a.b.c", "a.b"},
        {"", ""},
        {"/x/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.jsonl",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    for (const auto& [session, label] : cases) EXPECT_EQ(worker_session_label(session), label) << session;
}

// The repository identity drops the scheme and ".git" from the remote URL, and the routing request
// under /api/v1/repository must be made with a timeout of at most 15 s.
TEST_F(CaptureCommand, ManualCaptureFilesByTheBinding) {
    EXPECT_EQ(run({"--session", session}), 0) << errors.text();
    EXPECT_EQ(errors.text(), "");
    EXPECT_NE(fake.output().find("Ledger (captured without a task)"), std::string::npos) << fake.output();
    const JsonValue payload = service.last_capture();
    const JsonObject& capture = payload.as_object().entries().front().value.as_object();
    EXPECT_EQ(json_py_str_opt(json_object_get(capture, "trigger")), "manual");
    EXPECT_EQ(json_py_str_opt(json_object_get(capture, "repository")), "github.com/acme/ledger");
    // The routing was asked afresh, within 15 s.
    bool routed = false;
    for (const auto& request : fake.requests()) {
        if (request.path.starts_with("/api/v1/repository")) {
            routed = true;
            EXPECT_LE(request.options.timeout, 15.0);
        }
    }
    EXPECT_TRUE(routed);
}

// Both refusals exit 2 before anything is posted: first there is no remote, then the service lists
// no project for the repository.
TEST_F(CaptureCommand, ManualCaptureRefusals) {
    remote.reset();
    EXPECT_EQ(run({"--session", session}), 2);
    EXPECT_EQ(errors.text(), "quorvanel: This session is not in a git repository. Pass --task or --project.\n");

    remote = "https://github.com/acme/ledger.git";
    service.routes.clear();
    EXPECT_EQ(run({"--session", session}), 2);
    EXPECT_EQ(errors.text(),
              "quorvanel: No project lists github.com/acme/ledger, so its sessions are not captured. Add it to a "
              "project's Repositories, or pass --task/--project.\n");
    EXPECT_EQ(service.capture_posts(), 0);
}

// A busy run is a status, not an error: exit code 2 and no error line.
TEST_F(CaptureCommand, ManualCaptureExitsWithTheRunStatus) {
    // Holding the extractor lock for claude_code in this sign-in's scope makes the run's own try
    // to take it fail, so the run reports busy on stdout.
    auto held = state_lock(fake.context(), "extractor-claude_code-" + sha256_hex(sign_in_scope_key(acme())),
                           LockMode::Try);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(run({"--session", session}), 2);
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(fake.output(), "Another capture is using this agent in this workspace; turns stay pending for the next run.\n");
}

}  // namespace
}  // namespace quorvanel
