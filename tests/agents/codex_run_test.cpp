/*
 * Tests run_codex_exec and its helpers against a FakeContext that records each child run instead
 * of starting it, with scripted standard output, exit code and standard error. Each test first
 * points QUORVANEL_CODEX and QUORVANEL_APPLICATIONS into the fake root through fake_codex. It then
 * checks the argument vector, the schema file written to the state folder, how the JSON event
 * stream maps to a CodexExecOutcome, the pause kept after a flagged failure, and the child's
 * environment. run_with shortens the common call, and outcome_text renders an outcome as one
 * comparable string. When QV_TEST_HELPER is defined, a last test copies a real helper program in
 * as codex and runs it through system_run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/builtin_texts.hpp"
#include "agents/codex_run.hpp"
#include "agents/discovery.hpp"
#include "agents/schema_strict.hpp"
#include "base/client_state.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::RecordedRun;
using testing::RunResult;

// An item.completed event whose agent_message text is itself a JSON object. Its "extra": null
// field is expected to be dropped from the parsed answer, as the first Outcomes case shows.
constexpr const char* answer_event =
    R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"{\"summary\": \"Done.\", \"next_steps\": \"Ship\", \"open_questions\": \"\", \"extra\": null}"}})";
// The turn.completed event that carries token counts. ResultFields expects 1200 input tokens and
// 80 output tokens from it, and the zero cached count plays no visible part.
constexpr const char* usage_event =
    R"({"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":0,"output_tokens":80}})";

// A fake Codex program (never started) and an empty Applications folder.
void fake_codex(FakeContext& fake) {
    env_set(*fake, "QUORVANEL_CODEX", fake.root() + "/bin/codex");
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/apps");
}

// Scripts the next recorded run, then calls run_codex_exec with input "input", effort "medium" and
// no model. The default exit code 0 and empty standard error suit the success cases.
CodexExecOutcome run_with(FakeContext& fake, const std::string& standard_output, std::int32_t exit_code = 0,
                          const std::string& standard_error = "") {
    fake.set_run_output(standard_output, exit_code, standard_error);
    return run_codex_exec(*fake, "input", CodexExecOptions{"medium", std::nullopt});
}

// Joins the failure kind (or "ok"), the message and, when present, the compact JSON answer. This
// gives strings such as "cli_error: exit 3", or "ok:  answer={...}", where the double space comes
// from an absent message.
std::string outcome_text(const CodexExecOutcome& outcome) {
    return outcome.result.failure_kind.value_or("ok") + ": " + outcome.result.message.value_or("") +
           (outcome.answer ? " answer=" + json_dumps_compact(*outcome.answer) : std::string());
}

TEST(CodexRun, ArgumentVectorInputAndSchemaFile) {
    FakeContext fake;
    fake_codex(fake);
    fake.set_run_output(std::string(answer_event) + "\n" + usage_event + "\n");
    // The effort holds a backslash and a double quote to test escaping inside the -c value. Each
    // one gets a backslash in front, so hi\"gh becomes hi\\\"gh between the quotes.
    CodexExecOutcome outcome = run_codex_exec(*fake, "", CodexExecOptions{"hi\\\"gh", std::string("gpt-5")});
    ASSERT_EQ(fake.runs().size(), 1u);
    const RecordedRun& run = fake.runs()[0];
    const std::string schema_path = fake.state_path("codex-handoff-v2.schema.json");
    // The full expected order: program, exec flags, -C with the run folder, a read-only sandbox,
    // then -m only because a model was given, then the quoted effort, the schema path and --json.
    const std::vector<std::string> expected = {
        fake.root() + "/bin/codex", "exec", "--ephemeral", "--disable", "hooks", "--skip-git-repo-check", "-C",
        fake.state_path("run"), "-s", "read-only", "-m", "gpt-5", "-c", R"(model_reasoning_effort="hi\\\"gh")",
        "--output-schema", schema_path, "--json"};
    EXPECT_EQ(run.argv, expected);
    EXPECT_EQ(run.working_folder, fake.state_path("run"));
    // The 600 second limit is the one the timeout message in ResultFields reports.
    EXPECT_EQ(run.timeout, std::chrono::seconds(600));
    // An empty input still gets the prompt and the separator.
    EXPECT_EQ(run.input, std::string(handoff_prompt()) + "\n\n---\n\n");
    // The schema on disk must be exactly the compact dump of the strictified handoff schema.
    // SchemaFileRewrittenOnlyWhenItChanges relies on this same content for its comparison.
    EXPECT_EQ(testing::read_test_file(schema_path),
              json_dumps_compact(strictify_output_schema(*json_loads(handoff_schema()))));
    EXPECT_EQ(outcome.result.model, "gpt-5");

    // With no model, the "-m gpt-5" pair is absent. The -c value therefore moves from index 13 to
    // index 11.
    run_codex_exec(*fake, "x", CodexExecOptions{"medium", std::nullopt});
    const std::vector<std::string>& second = fake.runs()[1].argv;
    EXPECT_EQ(std::count(second.begin(), second.end(), "-m"), 0);
    EXPECT_EQ(second[11], R"(model_reasoning_effort="medium")");
}

// If the schema file name is a symbolic link to another file, writing the schema must leave the
// link's target untouched.
TEST(CodexRun, SchemaFileNameHoldingALinkNeverWritesThroughIt) {
    FakeContext fake;
    fake_codex(fake);
    const std::string victim = fake.root() + "/victim.json";
    testing::write_test_file(victim, "keep me");
    std::filesystem::create_directories(std::filesystem::u8path(fake.state_dir()));
    const std::string schema_path = fake.state_path("codex-handoff-v2.schema.json");
    // make_symlink reports false when no link that the system reports as a link could be made. The
    // test cannot check anything then, so it skips.
    if (!testing::make_symlink(victim, schema_path, false)) {
        GTEST_SKIP() << "no link to a file can be made that this system reports as a link (wine shows the file)";
    }
    // Removes the link when the test ends, so the temporary folder can be cleaned up.
    testing::ScopedSymlink cleanup(schema_path);
    run_with(fake, answer_event);
    EXPECT_EQ(testing::read_test_file(victim), "keep me");
}

TEST(CodexRun, SchemaFileRewrittenOnlyWhenItChanges) {
    FakeContext fake;
    fake_codex(fake);
    run_with(fake, answer_event);
    const std::string schema_path = fake.state_path("codex-handoff-v2.schema.json");
    const std::string written = testing::read_test_file(schema_path);
    ASSERT_FALSE(written.empty());
    // Records the stamp of the first write, which is the baseline for the unchanged check below.
    const auto first_time = std::filesystem::last_write_time(std::filesystem::path(schema_path));

    // A current file is left alone: same time stamp even after an older one is set.
    std::filesystem::last_write_time(std::filesystem::path(schema_path), first_time - std::chrono::hours(1));
    run_with(fake, answer_event);
    // The stamp was moved back one hour. Any rewrite would give a fresh stamp, so an equal stamp
    // proves the current file was not written again.
    EXPECT_EQ(std::filesystem::last_write_time(std::filesystem::path(schema_path)), first_time - std::chrono::hours(1));

    // A damaged one is replaced (through a temporary file; no other file is left).
    testing::write_test_file(schema_path, "{\"broken\"");
    run_with(fake, answer_event);
    EXPECT_EQ(testing::read_test_file(schema_path), written);
    // rfind(prefix, 0) tests whether a name starts with ".codex-handoff". A match would be a
    // leftover temporary file from the replacement.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(fake.state_dir()))) {
        EXPECT_EQ(entry.path().filename().string().rfind(".codex-handoff", 0), std::string::npos) << entry.path();
    }
}

TEST(CodexRun, Outcomes) {
    struct Case {
        const char* name;
        std::string standard_output;
        std::int32_t exit_code;
        std::string standard_error;
        const char* expected;
    };
    const std::string answer = std::string(answer_event) + "\n";
    // Case notes: standard error text is put before "no answer"; whitespace-only standard error
    // with a nonzero exit gives "exit 3", even though an answer was printed; a sign-in turn.failed
    // gives not_logged_in despite an answer and exit 0; turn.failed replaces an earlier error
    // event, but a second error event does not; CRLF line endings are read like LF; the last
    // agent_message decides, and reasoning items are ignored.
    const std::vector<Case> cases = {
        {"success, null optional stripped", answer + usage_event + "\n", 0, "",
         R"(ok:  answer={"summary": "Done.", "next_steps": "Ship", "open_questions": ""})"},
        {"no answer, clean exit", std::string(usage_event) + "\n", 0, "", "cli_error: no answer"},
        {"no answer after standard error", "", 0, "warn: ", "cli_error: warn: no answer"},
        {"exit code without detail", answer, 3, " \n", "cli_error: exit 3"},
        {"exit code with standard error", "", 2, "boom", "cli_error: boom"},
        {"sign-in failure wins over an answer",
         answer + R"({"type":"turn.failed","error":{"message":"Not logged in"}})" + "\n", 0, "",
         "not_logged_in: Not logged in"},
        {"turn.failed replaces an error event",
         R"({"type":"error","message":"first"})" "\n" R"({"type":"turn.failed","error":{"message":"second"}})", 1, "",
         "cli_error: second"},
        {"the first error event stays",
         R"({"type":"error","message":"first"})" "\r\n" R"({"type":"error","message":"second"})" "\n", 1, "",
         "cli_error: first"},
        {"array answer", R"({"type":"item.completed","item":{"type":"agent_message","text":"[1]"}})", 0, "",
         "invalid_output: The answer was not a JSON object."},
        {"plain-text answer, last agent message decides",
         answer + R"({"type":"item.completed","item":{"type":"agent_message","text":"Sure!"}})" "\n" +
             R"({"type":"item.completed","item":{"type":"reasoning","text":"{}"}})",
         0, "", "invalid_output: The answer was not a JSON object."},
    };
    // Each case gets a fresh FakeContext, so the recorded runs and state files of one case never
    // reach the next.
    for (const Case& c : cases) {
        FakeContext fake;
        fake_codex(fake);
        EXPECT_EQ(outcome_text(run_with(fake, c.standard_output, c.exit_code, c.standard_error)), c.expected) << c.name;
    }
}

TEST(CodexRun, ResultFields) {
    FakeContext fake;
    fake_codex(fake);
    CodexExecOutcome ok = run_with(fake, std::string(answer_event) + "\n" + usage_event);
    // The completed flag stays false after this run, even though an answer arrived.
    EXPECT_FALSE(ok.result.completed);
    EXPECT_EQ(ok.result.input_tokens, 1200);
    ASSERT_TRUE(ok.result.output_tokens.has_value());
    // output_tokens is kept as a JSON value rather than an integer, so it is compared through its
    // compact dump "80".
    EXPECT_EQ(json_dumps_compact(*ok.result.output_tokens), "80");
    EXPECT_TRUE(ok.result.duration_ms.has_value());
    EXPECT_EQ(ok.result.effort, "medium");
    // No model was passed, so the model stays empty. No cost is reported from this stream.
    EXPECT_EQ(ok.result.model, std::nullopt);
    EXPECT_EQ(ok.result.cost_usd, std::nullopt);

    // Zero input tokens and a null output count are left out; a failed run keeps its usage.
    CodexExecOutcome zero =
        run_with(fake, R"({"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":null}})", 1);
    EXPECT_EQ(zero.result.input_tokens, std::nullopt);
    EXPECT_FALSE(zero.result.output_tokens.has_value());
    EXPECT_TRUE(zero.result.duration_ms.has_value());

    struct RunnerCase {
        ProcessError error;
        const char* expected;
    };
    // Each ProcessError from the runner maps to one failure kind and message, with fixed limits of
    // 600 s and 16 MiB. A plain Failed error passes its text through as a cli_error.
    const std::vector<RunnerCase> runner_cases = {
        {ProcessError::not_found(), "cli_missing: Codex (codex) was not found. Install it or set QUORVANEL_CODEX."},
        {ProcessError::timed_out(), "timeout: codex exec took longer than 600 s."},
        {ProcessError::output_limit_exceeded(),
         "invalid_output: codex exec wrote more than 16 MiB of output; it was discarded."},
        {ProcessError{ProcessError::Kind::Failed, "Cancelled"}, "cli_error: Cancelled"},
    };
    for (const RunnerCase& c : runner_cases) {
        // The handler replaces the scripted output for every later run. It captures c by
        // reference, which holds because the call below happens within the same iteration.
        fake.set_run_handler([&](const RecordedRun&) -> RunResult { return unexpected(c.error); });
        CodexExecOutcome failed = run_codex_exec(*fake, "x", CodexExecOptions{"low", std::string("m")});
        EXPECT_EQ(outcome_text(failed), c.expected);
        // When the runner itself fails, no duration is reported. The model and effort still come
        // from the options.
        EXPECT_EQ(failed.result.duration_ms, std::nullopt);
        EXPECT_EQ(failed.result.model, "m");
        EXPECT_EQ(failed.result.effort, "low");
    }
}

// Without QUORVANEL_CODEX and with an empty Applications folder, discovery finds nothing and no
// child is started. Unlike the runner's not_found message, this message also mentions opening the
// app.
TEST(CodexRun, MissingProgramIsNotStarted) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_APPLICATIONS", fake.root() + "/apps");
    CodexExecOutcome outcome = run_codex_exec(*fake, "x", CodexExecOptions{"medium", std::nullopt});
    EXPECT_EQ(outcome_text(outcome),
              "cli_missing: Codex (codex) was not found. Install it, open the ChatGPT app once, or set QUORVANEL_CODEX.");
    EXPECT_EQ(outcome.result.effort, "medium");
    EXPECT_TRUE(fake.runs().empty());
}

TEST(CodexRun, SuspiciousActivityPausesTheNextRun) {
    FakeContext fake;
    fake_codex(fake);
    // A turn.failed message about suspicious activity, here in mixed case, is still reported as a
    // plain cli_error. It also sets a pause that codex_pause_state reads back.
    CodexExecOutcome flagged =
        run_with(fake, R"({"type":"turn.failed","error":{"message":"We detected SUSPICIOUS Activity on your account"}})", 1);
    EXPECT_EQ(outcome_text(flagged), "cli_error: We detected SUSPICIOUS Activity on your account");
    auto pause = codex_pause_state(*fake);
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(*pause, "OpenAI reported unusual activity from this device; resumes by itself in 24 h (or: quorvanel "
                      "resume codex)");

    // While paused, a run returns "paused" with the pause text and starts no child, so the run
    // count stays at 1.
    CodexExecOutcome paused = run_with(fake, answer_event);
    EXPECT_EQ(outcome_text(paused), "paused: " + *pause);
    EXPECT_EQ(fake.runs().size(), 1u);

    // A runner failure never pauses.
    FakeContext other;
    fake_codex(other);
    other.set_run_handler(
        [](const RecordedRun&) -> RunResult { return unexpected(ProcessError{ProcessError::Kind::Failed, "unusual activity"}); });
    run_codex_exec(*other, "x", CodexExecOptions{"medium", std::nullopt});
    EXPECT_FALSE(codex_pause_state(*other).has_value());
}

TEST(CodexRun, ChildEnvironment) {
    FakeContext fake;
    fake_codex(fake);
    // Each value is "v-" plus its name, so a value in the child shows which variable it came from.
    for (const char* name : {"CODEX_HOME", "CODEX_API_BASE", "CLAUDECODE", "codex_other", "QUORVANEL_TOKEN",
                             "QUORVANEL_URL"}) {
        env_set(*fake, name, std::string("v-") + name);
    }
    // PATH is set under the spelling "Path", to check that the variable is found and rewritten
    // regardless of case.
    env_set(*fake, "Path", fake.root() + "/tools");
    run_with(fake, answer_event);
    ASSERT_EQ(fake.runs().size(), 1u);
    std::map<std::string, std::string> child;
    for (const auto& [name, value] : fake.runs()[0].environment) {
        // Keys are folded to upper case. A failed emplace means one variable reached the child
        // twice under different spellings.
        EXPECT_TRUE(child.emplace(ascii_upper(name), value).second) << "twice: " << name;
        if (ascii_upper(name) == "PATH") {
            // Whatever spelling the parent used, the child gets PATH in upper case.
            EXPECT_EQ(name, "PATH");
        }
    }
    // CODEX_HOME is passed on, while CODEX_API_BASE and CLAUDECODE are removed.
    EXPECT_EQ(child.count("CODEX_HOME"), 1u);
    EXPECT_EQ(child.count("CODEX_API_BASE"), 0u);
    EXPECT_EQ(child.count("CLAUDECODE"), 0u);
    // The service token never reaches an agent.
    EXPECT_EQ(child.count("QUORVANEL_TOKEN"), 0u);
    EXPECT_EQ(child["QUORVANEL_URL"], "v-QUORVANEL_URL");
    // The child is always marked with QUORVANEL_EXTRACTING=1.
    EXPECT_EQ(child["QUORVANEL_EXTRACTING"], "1");
    // CODEX_ is matched exactly: another spelling is not Codex's and stays.
    EXPECT_EQ(child["CODEX_OTHER"], "v-codex_other");
    const std::vector<std::string> folders = split_path_list(child["PATH"], path_list_separator());
    ASSERT_FALSE(folders.empty());
    // The current PATH, whatever its spelling, follows the program's folder.
    const bool kept = std::any_of(folders.begin(), folders.end(), [](const std::string& folder) {
        const std::string forward = to_forward_slashes(folder);
        // Comparing a "/tools" suffix after converting to forward slashes makes the check work for
        // both separators.
        return forward.size() >= 6 && forward.substr(forward.size() - 6) == "/tools";
    });
    EXPECT_TRUE(kept) << child["PATH"];
}

TEST(CodexRun, DefaultPathWhenUnset) {
    FakeContext fake;
    fake_codex(fake);
    // No PATH is set in this context, so the child's PATH has to come from the platform default
    // list.
    const EnvironmentMap child = codex_child_environment(*fake, fake.root() + "/bin/codex");
    const std::string path = env_map_get(child, "PATH").value_or("");
    const std::vector<std::string> defaults =
        split_path_list(codex_run_platform::default_path_list(*fake), path_list_separator());
    ASSERT_GE(defaults.size(), 2u);
    // Only the first default folder is checked, and only that it appears somewhere in the child's
    // PATH.
    EXPECT_NE(path.find(defaults[0]), std::string::npos) << path;
    // Each platform has its own: never a POSIX list on Windows.
    if (path_list_separator() == ';') {
        EXPECT_EQ(path.find("/usr/bin"), std::string::npos) << path;
    }
}

// ---- A real child ----------------------------------------------------------------------

#ifdef QV_TEST_HELPER

// The test helper installed as `codex` answers with the scripted event stream
// and writes down what it received.
TEST(CodexRunChild, HelperProgramAsCodex) {
    FakeContext fake;
    // Only child runs become real: system_run starts the helper, while lookup and state stay in
    // the fake context.
    fake->run_captured = system_run;
    // The helper's own extension tells whether this is Windows, where the copy must be named
    // codex.exe to be runnable.
    const bool windows = std::filesystem::path(QV_TEST_HELPER).extension() == ".exe";
    const std::string program = fake.root() + "/bin/" + (windows ? "codex.exe" : "codex");
    std::filesystem::create_directories(std::filesystem::path(fake.root() + "/bin"));
    std::filesystem::copy_file(QV_TEST_HELPER, std::filesystem::path(program));
    env_set(*fake, "QUORVANEL_CODEX", program);
    env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    // These three variables test the same filtering as ChildEnvironment, this time in a real
    // child: CODEX_HOME stays, the other two must be gone.
    env_set(*fake, "CODEX_HOME", fake.root() + "/codex-home");
    env_set(*fake, "CODEX_API_BASE", "http://x");
    env_set(*fake, "QUORVANEL_TOKEN", "secret");

    using test_helper::quote_token;
    testing::write_test_file(fake.root() + "/events.jsonl", std::string(answer_event) + "\n" + usage_event + "\n");
    // The scenario makes the helper, started as codex, record its arguments, folder and
    // environment. It also copies its standard input to input.txt, prints events.jsonl and exits
    // 0.
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case codex *\n  record " + quote_token(fake.root() + "/record.txt") +
                                 "\n  input-to-file " + quote_token(fake.root() + "/input.txt") +
                                 "\n  stdout-file " + quote_token(fake.root() + "/events.jsonl") + "\n  exit 0\n");
    // The non-ASCII input checks that the text reaches the child's standard input unchanged.
    CodexExecOutcome ok = run_codex_exec(*fake, "café input", CodexExecOptions{"medium", std::nullopt});
    ASSERT_TRUE(ok.answer.has_value()) << outcome_text(ok);
    EXPECT_EQ(ok.result.input_tokens, 1200);

    auto records = test_helper::parse_records(testing::read_test_file(fake.root() + "/record.txt"));
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    // 15 entries are the 17 of the model case without the "-m" pair, which leaves the schema path
    // at index 13.
    EXPECT_EQ(record.argv.size(), 15u);
    EXPECT_EQ(record.argv[13], fake.state_path("codex-handoff-v2.schema.json"));
    // The child reports its folder in native form, so it is normalized before being compared with
    // the state path.
    EXPECT_EQ(normalize_path(to_forward_slashes(record.cwd)), fake.state_path("run"));
    EXPECT_EQ(testing::read_test_file(fake.root() + "/input.txt"),
              std::string(handoff_prompt()) + "\n\n---\n\ncafé input");
    ASSERT_NE(record.env_value("QUORVANEL_EXTRACTING"), nullptr);
    // env_value gives the whole NAME=value entry, not just the value.
    EXPECT_EQ(*record.env_value("QUORVANEL_EXTRACTING"), "QUORVANEL_EXTRACTING=1");
    ASSERT_NE(record.env_value("CODEX_HOME"), nullptr);
    EXPECT_EQ(record.env_value("CODEX_API_BASE"), nullptr);
    EXPECT_EQ(record.env_value("QUORVANEL_TOKEN"), nullptr);

    // An authentication failure reported by the stream, with exit code 1.
    testing::write_test_file(fake.root() + "/events.jsonl",
                             R"({"type":"turn.failed","error":{"message":"Your refresh token has already been used"}})" "\n");
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case codex *\n  stdout-file " + quote_token(fake.root() + "/events.jsonl") + "\n  exit 1\n");
    CodexExecOutcome signed_out = run_codex_exec(*fake, "x", CodexExecOptions{"medium", std::nullopt});
    EXPECT_EQ(outcome_text(signed_out), "not_logged_in: Your refresh token has already been used");
}
#endif

}  // namespace
}  // namespace quorvanel
