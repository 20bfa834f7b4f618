// The digest command: which sign-ins it serves, the lines it prints, its
// exit codes, and the watcher's silent form; through the built executable
// against the stand-in service with the test helper as Claude Code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/locks.hpp"
#include "base/process.hpp"
#include "handoffs/digest_command.hpp"
#include "handoffs/digest_fixture.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::DigestMachine;
using testing::kLeasePath;
using testing::kPostPath;
using testing::kValidatePath;
using testing::test_json;
using testing::digest_sign_in;

// Builds the ParsedArgs the command line would give `digest`, so tests call run_digest_command
// without parsing. insert_or_assign keeps the last value when an option name repeats, and flags
// such as "--from-watcher" go in as given.
ParsedArgs digest_args(std::vector<std::pair<std::string, std::string>> options, std::vector<std::string> flags = {}) {
    ParsedArgs args;
    args.command = "digest";
    for (auto& [name, value] : options) args.options.insert_or_assign(name, value);
    args.flags = std::move(flags);
    return args;
}

// Writes the sign-ins where the fake context keeps its configuration. A failed write is fatal, but
// in a gtest helper returning void a fatal assertion ends only this helper, not the calling test.
void save_sign_ins(DigestMachine& m, const std::vector<SignIn>& sign_ins) {
    ASSERT_TRUE(testing::save_test_sign_ins(m.fake().config_path(), sign_ins));
}

// Formats each outcome kind straight from a DigestOutcome, with no service or model. NothingDue
// names only the label. Every other kind names the label and the project, joined by the separator
// bytes.
TEST(DigestCommand, OutcomeLines) {
    auto outcome = [](DigestOutcomeKind kind) {
        DigestOutcome o;
        o.kind = kind;
        o.label = "Acme";
        o.project = "Shop";
        return o;
    };
    DigestOutcome nothing = outcome(DigestOutcomeKind::NothingDue);
    DigestOutcome recorded = outcome(DigestOutcomeKind::Recorded);
    recorded.version = 3;
    recorded.topics = 4;
    recorded.decisions = 12;
    recorded.unsure = 1;
    recorded.url = "https://q.example/p/shop/digest";
    // The same counts without a URL: the line keeps the space after the period and ends there.
    DigestOutcome without_url = recorded;
    without_url.url = "";
    DigestOutcome rejected = outcome(DigestOutcomeKind::Rejected);
    rejected.message = "The digest cites no decision.";
    DigestOutcome failed = outcome(DigestOutcomeKind::Failed);
    failed.code = "cli_missing";
    failed.message = "Neither Claude Code (claude) nor Codex (codex) was found on this machine.";

    EXPECT_EQ(digest_outcome_line(nothing),
              "Acme: nothing to digest (each project is summarized once a day, or after 10 new decisions).");
    // Counts are printed as given, with no plural handling. Version 3, topics 4, decisions 12 and
    // unsure 1 become "digest v3, 4 topics from 12 decisions, 1 placements to check.", followed by
    // the URL.
    EXPECT_EQ(digest_outcome_line(recorded),
              "Acme \xC2\xB7 Shop: digest v3, 4 topics from 12 decisions, 1 placements to check. "
              "https://q.example/p/shop/digest");
    EXPECT_EQ(digest_outcome_line(without_url),
              "Acme \xC2\xB7 Shop: digest v3, 4 topics from 12 decisions, 1 placements to check. ");
    EXPECT_EQ(digest_outcome_line(rejected), "Acme \xC2\xB7 Shop: Quorvanel refused the digest: The digest cites no decision.");
    EXPECT_EQ(digest_outcome_line(failed),
              "Acme \xC2\xB7 Shop: digest failed (cli_missing): Neither Claude Code (claude) nor Codex (codex) was found "
              "on this machine.");
}

// Sign-ins are served in saved order, and each is leased again after a digest until nothing is
// due. ta has no queued lease, so the machine's default 204 gives Acme's line. tb's one lease
// meets the default post answer (version 1, 1 topic, 2 decisions, URL ending /d/1), and the next
// lease request's 204 ends Beta with a nothing line.
TEST(DigestCommand, OneLinePerOutcomeInOrder) {
    DigestMachine m;
    save_sign_ins(m, {digest_sign_in("ta", "acme", "Acme"), digest_sign_in("tb", "beta", "Beta")});
    m.lease("tb");
    // Success is an Expected holding the exit code. An unexpected value carries a CommandError,
    // whose message is shown when the assertion fails.
    auto code = run_digest_command(m.context(), digest_args({}));
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(m.fake().output(),
              "Acme: nothing to digest (each project is summarized once a day, or after 10 new decisions).\n"
              "Beta \xC2\xB7 Shop: digest v1, 1 topics from 2 decisions, 0 placements to check. https://q.example/d/1\n"
              "Beta: nothing to digest (each project is summarized once a day, or after 10 new decisions).\n");
}

// A failure or a refusal makes the exit code 1 but does not stop later sign-ins. The failed
// sign-in gets no further lease, so no Acme nothing line follows its one line.
TEST(DigestCommand, RejectedOrFailedEndsWithOne) {
    struct Case {
        const char* name;
        bool time_out;
        std::uint16_t post_status;
        std::string line;
    };
    const Case cases[] = {
        {"model time-out", true, 201,
         "Acme \xC2\xB7 Shop: digest failed (timeout): claude -p took longer than 600 s.\n"},
        {"refused post", false, 409,
         "Acme \xC2\xB7 Shop: Quorvanel refused the digest: Quorvanel answered HTTP 409.\n"},
    };
    for (const Case& c : cases) {
        DigestMachine m;
        save_sign_ins(m, {digest_sign_in("ta", "acme", "Acme"), digest_sign_in("tb", "beta", "Beta")});
        m.lease("ta");
        // In the 409 case the refusal comes at the post, after lease and validation. In the
        // time-out case the queued 201 is never taken, because the model run fails before any
        // post.
        m.queue(kPostPath, "ta", c.post_status, test_json("{}"));
        if (c.time_out) {
            // Every model run now ends in a process time-out, which the model layer reports as
            // kind "timeout" with its 600 s message.
            m.fake().set_run_handler(
                [](const testing::RecordedRun&) -> testing::RunResult { return unexpected(ProcessError::timed_out()); });
        }
        auto code = run_digest_command(m.context(), digest_args({}));
        ASSERT_TRUE(code) << c.name;
        EXPECT_EQ(*code, 1) << c.name;
        EXPECT_EQ(m.fake().output(),
                  c.line + "Beta: nothing to digest (each project is summarized once a day, or after 10 new decisions).\n")
            << c.name;
    }
}

// --workspace matches a sign-in's workspace ("beta"), so only tb is leased. Its two lease requests
// are the served lease and the 204 that ends it. The single model run puts the --model and
// --effort values at argv 7 and 9.
TEST(DigestCommand, WorkspaceModelAndEffortOptions) {
    DigestMachine m;
    save_sign_ins(m, {digest_sign_in("ta", "acme", "Acme"), digest_sign_in("tb", "beta", "Beta"), digest_sign_in("tc")});
    m.lease("ta");
    m.lease("tb");
    auto code = run_digest_command(m.context(), digest_args({{"--workspace", "beta"}, {"--model", "opus"}, {"--effort", "high"}}));
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(m.requests_to(kLeasePath, "ta").empty());
    EXPECT_TRUE(m.requests_to(kLeasePath, "tc").empty());
    EXPECT_EQ(m.requests_to(kLeasePath, "tb").size(), 2u);
    ASSERT_EQ(m.fake().runs().size(), 1u);
    EXPECT_EQ(m.fake().runs()[0].argv.at(7), "opus");
    EXPECT_EQ(m.fake().runs()[0].argv.at(9), "high");

    // A workspace without a sign-in here: nothing is asked. A sign-in
    // without a workspace matches no name, not even an empty one.
    for (const std::string& name : {std::string("nope"), std::string("Acme"), std::string()}) {
        // Each name is refused before any request. "nope" matches nothing, and "Acme" is a
        // workspace name, not a workspace. The empty string does not match tc, whose workspace is
        // unset.
        DigestMachine other;
        save_sign_ins(other, {digest_sign_in("ta", "acme", "Acme"), digest_sign_in("tc")});
        auto refused = run_digest_command(other.context(), digest_args({{"--workspace", name}}));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error(),
                  (CommandError{CommandErrorKind::ClientError, "No sign-in for workspace " + name + " on this machine."}));
        EXPECT_TRUE(other.fake().requests().empty());
        EXPECT_EQ(other.fake().output(), "");
    }
}

// With no saved sign-in the command returns a NotSignedIn error instead of an exit code, and asks
// the service nothing.
TEST(DigestCommand, NoSignInAtAll) {
    DigestMachine m;
    auto result = run_digest_command(m.context(), digest_args({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::NotSignedIn,
                                            "This machine is not signed in to Quorvanel. Run: quorvanel init"}));
    EXPECT_TRUE(m.fake().requests().empty());
}

TEST(DigestCommand, RunsWithoutOutcomes) {
    // Another digest holds the machine's lock.
    DigestMachine busy;
    save_sign_ins(busy, {digest_sign_in("ta", "acme")});
    // state_lock gives an Expected around an optional lock, and both must hold values for the lock
    // to be taken. `held` keeps it taken until the test ends, so the run finds the "digest" lock
    // busy, prints one line and exits 0.
    auto held = state_lock(busy.context(), "digest", LockMode::Try);
    ASSERT_TRUE(held && held->has_value());
    auto code = run_digest_command(busy.context(), digest_args({}));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(busy.fake().output(), "Another digest is running on this machine.\n");

    // Every sign-in refused by its service.
    DigestMachine refused;
    save_sign_ins(refused, {digest_sign_in("ta", "acme"), digest_sign_in("tb", "beta")});
    // Refusal can come at either step: ta's lease answers 401, while tb's lease succeeds and its
    // validation answers 401. With every sign-in refused, one "not signed in" line replaces all
    // per-sign-in lines, and the exit code stays 0.
    refused.queue(kLeasePath, "ta", 401, test_json("{}"));
    refused.lease("tb");
    refused.queue(kValidatePath, "tb", 401, test_json("{}"));
    code = run_digest_command(refused.context(), digest_args({}));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(refused.fake().output(), "This device is not signed in. Run: quorvanel init\n");
}

TEST(DigestCommand, FromTheWatcherNothingIsPrinted) {
    // A refused digest and a busy lock: silent, exit code 0.
    DigestMachine m;
    save_sign_ins(m, {digest_sign_in("ta", "acme")});
    m.lease("ta");
    // A 409 at validation makes Acme's digest rejected. A user's run would exit 1 for this, but
    // the watcher's run exits 0 and only logs the rejection.
    m.queue(kValidatePath, "ta", 409, test_json("{}"));
    auto code = run_digest_command(m.context(), digest_args({}, {"--from-watcher"}));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    {
        // The inner scope releases the lock at its end, so later runs can take it again. While it
        // is held, the watcher's run exits 0 and logs no event.
        auto held = state_lock(m.context(), "digest", LockMode::Try);
        ASSERT_TRUE(held && held->has_value());
        code = run_digest_command(m.context(), digest_args({}, {"--from-watcher"}));
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
    }
    EXPECT_EQ(m.fake().output(), "");
    // Only the first run logged an event. digest_events leaves out the workspace and project
    // fields by default.
    EXPECT_EQ(m.digest_events(), (std::vector<std::string>{"safe-v1 digest status=rejected"}));

    // Errors still end the child by their kind.
    m.queue(kLeasePath, "ta", 503, test_json("{}"));
    auto failed = run_digest_command(m.context(), digest_args({}, {"--from-watcher"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              (CommandError{CommandErrorKind::ClientError, "Quorvanel answered HTTP 503 to the digest lease."}));
    EXPECT_EQ(m.fake().output(), "");
}

// ---- The built executable ---------------------------------------------------------------

#ifdef QV_TEST_HELPER

bool on_windows() { return std::filesystem::path(QV_CLIENT_EXE).extension() == ".exe"; }

// A machine of its own for the executable: the state, configuration and home
// folders of a fake context, the service's token in the environment, and the
// test helper as Claude Code answering with a digest that cites decisions 1
// and 99.
class DigestExecutable {
public:
    // Copies the test helper under the name bin/claude, with .exe on Windows so the copy can
    // start. It then writes the helper's scenario: for any `claude` run, record the call to
    // record.txt, print result.json on standard output and exit 0.
    DigestExecutable(const testing::Standin& standin, std::string token) : standin_(standin), token_(std::move(token)) {
        program_ = fake_.root() + "/bin/claude" + (on_windows() ? ".exe" : "");
        std::filesystem::create_directories(std::filesystem::path(fake_.root() + "/bin"));
        std::filesystem::copy_file(QV_TEST_HELPER, program_, std::filesystem::copy_options::overwrite_existing);
        testing::write_test_file(
            fake_.root() + "/result.json",
            R"({"type": "result", "is_error": false, "duration_ms": 1800, "total_cost_usd": 0.02, )"
            R"("modelUsage": {"claude-sonnet-4-5": {"costUSD": 0.02}}, "structured_output": )"
            R"({"status": {"done": ["Checkout ships"], "in_progress": [], "next": []}, "topics": [)"
            R"({"title": "Checkout", "summary": "Cards only.", "decisions": [1, 99], "placement": )"
            R"({"kind": "new_task", "title": "Checkout", "state": "done", "confidence": 0.9, "reason": "r"}, "views": []}], )"
            R"("tasks": [], "tensions": [], "areas": [], "identifiers": [], "revisits": []}})");
        using test_helper::quote_token;
        // quote_token makes each path a single token of the scenario text.
        testing::write_test_file(fake_.root() + "/scenario.txt",
                                 "case claude *\n  record " + quote_token(fake_.root() + "/record.txt") +
                                     "\n  stdout-file " + quote_token(fake_.root() + "/result.json") + "\n  exit 0\n");
    }

    testing::FakeContext& fake() { return fake_; }

    // Queues one lease for the token: project "Shop" with decision 1 only.
    ::testing::AssertionResult queue_lease() const {
        // Each call queues one more lease for this token. Its input holds decision 1 alone, which
        // is why the model's decision 99 is later dropped.
        const JsonValue control = test_json(
            R"({"token": ")" + token_ +
            R"(", "leases": [{"lease_id": "L1", "input_contract": 1, "project_id": 7, "project": "Shop", )"
            R"("lease_expires_at": "2026-12-15T00:00:00Z", "decisions": [{"n": 1, "choice": "Cards only"}]}]})");
        if (!testing::standin_control(standin_, "digest_leases", control)) {
            return ::testing::AssertionFailure() << "the stand-in did not take the lease";
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the built client with only the listed environment, so its home, state, configuration,
    // service URL, token and Claude Code program all point into this machine. SystemRoot,
    // WINEPREFIX and PATH are the only variables passed through from the test's own environment,
    // each only when set.
    Expected<ProcessOutput, ProcessError> run(const std::vector<std::string>& arguments) {
        std::vector<std::pair<std::string, std::string>> environment = {
            {"HOME", fake_.home()},
            {"USERPROFILE", fake_.home()},
            {"LOCALAPPDATA", fake_.home() + "/AppData/Local"},
            {"QUORVANEL_STATE", fake_.state_path("cursors.json")},
            {"QUORVANEL_CONFIG", fake_.config_path()},
            {"QUORVANEL_URL", standin_.url()},
            {"QUORVANEL_TOKEN", token_},
            {"QUORVANEL_CLAUDE", program_},
            {"QV_HELPER_SCENARIO", fake_.root() + "/scenario.txt"},
        };
        for (const char* name : {"SystemRoot", "WINEPREFIX", "PATH"}) {
            if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
        }
        ProcessCommand command;
        command.program = QV_CLIENT_EXE;
        command.arguments = arguments;
        command.environment = std::move(environment);
        // Runs from the machine's root with empty standard input.
        command.working_folder = fake_.root();
        ProcessOptions options;
        options.timeout = std::chrono::seconds(120);  // only catches a hang
        return run_process(std::move(command), "", options);
    }

    // Parses every record the helper has written to record.txt, one per `claude` run so far. The
    // count grows across runs of the same machine.
    std::vector<test_helper::RunRecord> claude_runs() const {
        return test_helper::parse_records(testing::read_test_file(fake_.root() + "/record.txt"));
    }

private:
    // Held by reference, so the service object must outlive this machine.
    const testing::Standin& standin_;
    std::string token_;
    testing::FakeContext fake_;
    std::string program_;
};

TEST(DigestExecutableRun, ADueDigestIsWrittenAndPosted) {
    QV_REQUIRE_STANDIN(standin);
    DigestExecutable machine(standin, "digest-executable-token");
    ASSERT_TRUE(machine.queue_lease());

    // The sign-in comes from QUORVANEL_URL and QUORVANEL_TOKEN and has no workspace name, so each
    // line is labelled by the service origin. The run prints one recorded line for the queued
    // lease (version 1, 1 topic from 1 decision, /digests/1), then the nothing-due line that ends
    // the loop.
    auto run = machine.run({"digest"});
    ASSERT_TRUE(run.has_value()) << run.error().message;
    const std::string origin = standin.url();
    EXPECT_EQ(run->standard_output,
              origin + " \xC2\xB7 Shop: digest v1, 1 topics from 1 decisions, 0 placements to check. " + origin +
                  "/digests/1\n" + origin +
                  ": nothing to digest (each project is summarized once a day, or after 10 new decisions).\n");
    EXPECT_EQ(run->standard_error, "");
    EXPECT_EQ(run->exit_code, 0);

    // Decision 99 is not in the input: the posted digest cites 1 only.
    std::vector<std::string> posted;
    // Only posts to the digest path are read. Each must carry a digest with topics and
    // prompt_version "digest-v7", and exactly one post is expected.
    for (const auto& request : standin.requests()) {
        if (request.path != "/api/v1/digests") continue;
        const JsonValue body = test_json(request.body);
        const JsonValue* digest = json_object_get(body.as_object(), "digest");
        ASSERT_NE(digest, nullptr);
        posted.push_back(json_dumps_compact(*json_object_get(digest->as_object(), "topics")));
        EXPECT_EQ(json_dumps_compact(*json_object_get(digest->as_object(), "prompt_version")), R"("digest-v7")");
    }
    ASSERT_EQ(posted.size(), 1u);
    // The model answered decisions [1, 99], but the lease input held only decision 1, so the
    // posted topic cites [1].
    EXPECT_NE(posted[0].find(R"("decisions": [1])"), std::string::npos) << posted[0];

    // Claude Code never saw the service's token.
    auto claude = machine.claude_runs();
    ASSERT_EQ(claude.size(), 1u);
    // 21 arguments: the full `claude -p` command line. The token is removed from the child's
    // environment, while the service URL is kept.
    EXPECT_EQ(claude[0].argv.size(), 21u);
    EXPECT_EQ(claude[0].env_value("QUORVANEL_TOKEN"), nullptr);
    EXPECT_NE(claude[0].env_value("QUORVANEL_URL"), nullptr);

    // The watcher's form: the next lease is served and nothing is printed.
    ASSERT_TRUE(machine.queue_lease());
    auto silent = machine.run({"digest", "--from-watcher"});
    ASSERT_TRUE(silent.has_value()) << silent.error().message;
    EXPECT_EQ(silent->standard_output, "");
    EXPECT_EQ(silent->standard_error, "");
    EXPECT_EQ(silent->exit_code, 0);
    EXPECT_EQ(machine.claude_runs().size(), 2u);

    // A workspace this machine has no sign-in for.
    auto nope = machine.run({"digest", "--workspace", "nope"});
    ASSERT_TRUE(nope.has_value()) << nope.error().message;
    EXPECT_EQ(nope->standard_output, "");
    EXPECT_EQ(nope->standard_error, "quorvanel: No sign-in for workspace nope on this machine.\n");
    EXPECT_EQ(nope->exit_code, 2);
}

// The service stores the digest and the connection dies before its answer:
// the digest reaches the service once and the run ends with the failure.
TEST(DigestExecutableRun, ADigestWhoseAnswerIsLostIsPostedOnceAndFails) {
    QV_REQUIRE_STANDIN(standin);
    DigestExecutable machine(standin, "digest-executable-lost-token");
    ASSERT_TRUE(machine.queue_lease());
    // Only the POST to the digest path is scripted, with one answer: the service stores the digest
    // and then drops the connection. Lease and validation keep their usual answers.
    ASSERT_TRUE(standin.script("/api/v1/digests", {testing::StandinAnswer::stored_then_lost()}, "POST"));

    auto run = machine.run({"digest"});
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->standard_output, "");
    // The failure names the service origin, followed by the transport's own text. That text
    // varies, so only the prefix is compared.
    EXPECT_TRUE(run->standard_error.starts_with("quorvanel: Could not reach " + standin.url() + ": "))
        << run->standard_error;
    EXPECT_EQ(run->exit_code, 2);
    // The post arrived exactly once, on a new connection, so the lost answer was not followed by a
    // resend.
    EXPECT_TRUE(standin.sent_once_on_a_fresh_connection("POST", "/api/v1/digests"));
}

TEST(DigestExecutableRun, ASecondDigestWhileOneRuns) {
    QV_REQUIRE_STANDIN(standin);
    DigestExecutable machine(standin, "digest-executable-busy-token");
    ASSERT_TRUE(machine.queue_lease());
    // fake().context() shares the state folder that the child gets through QUORVANEL_STATE. A lock
    // taken by this test process therefore blocks the child process: it prints the busy line,
    // exits 0, sends no request and starts no model.
    auto held = state_lock(machine.fake().context(), "digest", LockMode::Try);
    ASSERT_TRUE(held && held->has_value());

    auto run = machine.run({"digest"});
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->standard_output, "Another digest is running on this machine.\n");
    EXPECT_EQ(run->standard_error, "");
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_TRUE(machine.claude_runs().empty());
}

#endif

}  // namespace
}  // namespace quorvanel
