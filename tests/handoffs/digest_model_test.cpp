// The digest model run: the built-in prompt and schema, the `claude -p`
// command line, and how the child's answer becomes a digest or a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "agents/claude_run.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "handoffs/digest_model.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// The schema as the model must receive it, byte for byte (without the
// closing CR LF).
const std::string kSchema =
    R"({"type":"object","additionalProperties":false,"required":["status","topics","tasks","tensions","areas",")"
    R"(identifiers","revisits"],"properties":{"status":{"type":"object","additionalProperties":false,"required")"
    R"(:["done","in_progress","next"],"properties":{"done":{"type":"array","items":{"type":"string"}},"in_progr)"
    R"(ess":{"type":"array","items":{"type":"string"}},"next":{"type":"array","items":{"type":"string"}}}},"top)"
    R"(ics":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["title","summary")"
    R"(,"decisions","placement","views"],"properties":{"title":{"type":"string"},"summary":{"type":"string"},"d)"
    R"(ecisions":{"type":"array","items":{"type":"integer"}},"placement":{"type":"object","additionalProperties)"
    R"(":false,"required":["kind","confidence","reason"],"properties":{"kind":{"enum":["existing_task","new_tas)"
    R"(k"]},"handle":{"type":"string"},"title":{"type":"string"},"state":{"enum":["done","in_progress","backlog)"
    R"("]},"confidence":{"type":"number"},"reason":{"type":"string"}}},"views":{"type":"array","items":{"type":)"
    R"("object","additionalProperties":false,"required":["area","line","numbers"],"properties":{"area":{"enum":)"
    R"(["business","product","technical"]},"line":{"type":"string"},"numbers":{"type":"array","items":{"type":")"
    R"(integer"}}}}}}}},"tasks":{"type":"array","items":{"type":"object","additionalProperties":false,"required)"
    R"(":["ref","where_it_stands"],"properties":{"ref":{"type":"string"},"where_it_stands":{"type":"string"}}}})"
    R"(,"tensions":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["numbers",)"
    R"("note"],"properties":{"numbers":{"type":"array","items":{"type":"integer"}},"note":{"type":"string"}}}},)"
    R"("areas":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["number","area)"
    R"("],"properties":{"number":{"type":"integer"},"area":{"enum":["business","product","technical"]}}}},"iden)"
    R"(tifiers":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["n","identifi)"
    R"(ers"],"properties":{"n":{"type":"integer"},"identifiers":{"type":"array","items":{"type":"string"}}}}},")"
    R"(revisits":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["decision",")"
    R"(task","pull_request","why"],"properties":{"decision":{"type":"integer"},"task":{"type":["string","null"])"
    R"(},"pull_request":{"type":["string","null"]},"why":{"type":"string"}}}}}})";

// The digest the model answers with by default. It cites decision 1 only.
const std::string kDigest =
    R"({"status": {"done": ["Checkout ships"], "in_progress": [], "next": ["Refunds"]}, )"
    R"("topics": [{"title": "Checkout", "summary": "Cards only.", "decisions": [1], )"
    R"("placement": {"kind": "new_task", "title": "Checkout", "state": "done", "confidence": 0.9, "reason": "r"}, )"
    R"("views": []}], "tasks": [], "tensions": [], "areas": [], "identifiers": [], "revisits": []})";

// A `claude -p --output-format json` result around the given members.
std::string result_object(const std::string& members) {
    // Members go before the closing brace, so callers choose is_error, result and
    // structured_output. usage gives 10 input tokens plus 5 cache-read tokens, which are read as
    // 15 input tokens.
    return R"({"type": "result", "subtype": "success", "duration_ms": 2100, "total_cost_usd": 0.03, )"
           R"("usage": {"input_tokens": 10, "cache_read_input_tokens": 5, "output_tokens": 42}, )"
           R"("modelUsage": {"claude-sonnet-4-5": {"costUSD": 0.03}}, )" +
           members + "}";
}

// A context whose Claude Code program is found and whose runs answer with
// the output given.
class DigestModelHarness {
public:
    // Without claude_program_override no program is found. The default run output is a successful
    // answer whose structured_output is kDigest.
    DigestModelHarness() {
        fake_->claude_program_override = [] { return std::optional<std::string>("/opt/claude/bin/claude"); };
        fake_.set_run_output(result_object(R"("is_error": false, "result": "", "structured_output": )" + kDigest));
    }
    FakeContext& fake() { return fake_; }
    SystemContext& context() { return fake_.context(); }
    // The defaults leave model and effort unset, which the command line turns into sonnet and
    // medium.
    DigestModelResult run(const JsonValue& input = test_json(R"({"project": "Shop"})"),
                          std::optional<std::string_view> model = std::nullopt,
                          std::optional<std::string_view> effort = std::nullopt) {
        return run_digest_model(fake_.context(), input, model, effort);
    }

private:
    FakeContext fake_;
};

// The schema passed to --json-schema must equal kSchema followed by CR LF, 2362 bytes in all. The
// first LF sits at the last byte, which proves the schema is one line.
TEST(DigestBuiltInTexts, SchemaByteForByte) {
    const std::string_view schema = digest_schema();
    EXPECT_EQ(schema.size(), 2362u);
    EXPECT_EQ(schema, kSchema + "\r\n");
    // One line: the only CR LF is the closing one, and the text is JSON.
    EXPECT_EQ(schema.find('\n'), schema.size() - 1);
    EXPECT_TRUE(json_loads(schema).has_value());
}

// Every byte must be ASCII, every CR must be followed by LF and every LF preceded by CR. LFs are
// counted as lines, 30 in all, and the text must end with CR LF.
TEST(DigestBuiltInTexts, PromptIsThirtyAsciiLinesWithCrLf) {
    const std::string_view prompt = digest_prompt();
    ASSERT_FALSE(prompt.empty());
    std::size_t lines = 0;
    for (std::size_t i = 0; i < prompt.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(prompt[i]);
        ASSERT_LT(c, 0x80u) << "byte " << i;
        if (c == '\r') {
            ASSERT_TRUE(i + 1 < prompt.size() && prompt[i + 1] == '\n') << "a CR without LF at " << i;
        } else if (c == '\n') {
            ASSERT_TRUE(i > 0 && prompt[i - 1] == '\r') << "a LF without CR at " << i;
            ++lines;
        }
    }
    EXPECT_EQ(lines, 30u);
    EXPECT_TRUE(prompt.ends_with("\r\n"));
    // It asks for every member of the schema.
    for (const char* member : {"`status`", "`done`", "`in_progress`", "`next`", "`topics`", "`placement`", "`tasks`",
                               "`views`", "`tensions`", "`areas`", "`identifiers`", "`revisits`", "`confidence`",
                               "`reason`", "`where_it_stands`"}) {
        EXPECT_NE(prompt.find(member), std::string_view::npos) << member;
    }
}

// No program override is set here, so no Claude Code is found. The failure is cli_missing and no
// process starts, even though a good answer is waiting.
TEST(DigestModelRun, WithoutClaudeCodeNothingStarts) {
    FakeContext fake;
    fake.set_run_output(result_object(R"("structured_output": )" + kDigest));
    auto result = run_digest_model(fake.context(), test_json("{}"), std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (DigestModelFailure{"cli_missing",
                                                  "Neither Claude Code (claude) nor Codex (codex) was found on this machine."}));
    EXPECT_TRUE(fake.runs().empty());
}

TEST(DigestModelRun, CommandLineInputEnvironmentAndFolder) {
    DigestModelHarness h;
    // These variables are set in the context the child inherits from. The token and both Claude
    // Code markers must be removed, while QUORVANEL_URL and HOME reach the child.
    env_set(h.context(), "QUORVANEL_TOKEN", "secret-token");
    env_set(h.context(), "CLAUDECODE", "1");
    env_set(h.context(), "CLAUDE_CODE_ENTRYPOINT", "cli");
    env_set(h.context(), "QUORVANEL_URL", "http://127.0.0.1:9");
    // Non-ASCII text and an escaped quote check how the input is written to standard input.
    const JsonValue input = test_json(R"({"project": "Caf\u00e9 \u2615", "decisions": [{"n": 1, "choice": "\"quoted\""}]})");

    struct Case {
        std::optional<std::string_view> model, effort;
        std::string expected_model, expected_effort;
    };
    // Unset model and effort become sonnet and medium. Given values pass through unchanged.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "sonnet", "medium"},
        {"opus", "high", "opus", "high"},
    };
    for (const Case& c : cases) {
        auto result = h.run(input, c.model, c.effort);
        ASSERT_TRUE(result) << result.error().message;
        const testing::RecordedRun& run = h.fake().runs().back();
        // The exact 21-argument order. --setting-sources and --tools take empty strings, and the
        // MCP configuration is an empty server map.
        const std::vector<std::string> expected = {
            "/opt/claude/bin/claude", "-p", "--system-prompt", std::string(digest_prompt()), "--json-schema",
            std::string(digest_schema()), "--model", c.expected_model, "--effort", c.expected_effort,
            "--output-format", "json", "--no-session-persistence", "--setting-sources", "", "--tools", "",
            "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--disable-slash-commands"};
        EXPECT_EQ(run.argv, expected);
        // The run record reports the effort actually passed on the command line.
        EXPECT_EQ(result->run.effort, c.expected_effort);
    }

    const testing::RecordedRun& run = h.fake().runs().back();
    // Python's json.dumps(input, ensure_ascii=False).
    EXPECT_EQ(run.input, "{\"project\": \"Caf\xC3\xA9 \xE2\x98\x95\", \"decisions\": [{\"n\": 1, \"choice\": \"\\\"quoted\\\"\"}]}");
    // 600 s, the same figure the timeout failure message gives.
    EXPECT_EQ(run.timeout, std::chrono::seconds(600));
    // The child runs in the state folder "run", which must already exist when the run starts.
    EXPECT_EQ(run.working_folder, state_file_path(h.context(), "run"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(run.working_folder)));
    std::set<std::string> names;
    for (const auto& [name, value] : run.environment) names.insert(name);
    EXPECT_EQ(names.count("QUORVANEL_TOKEN"), 0u);
    EXPECT_EQ(names.count("CLAUDECODE"), 0u);
    EXPECT_EQ(names.count("CLAUDE_CODE_ENTRYPOINT"), 0u);
    EXPECT_EQ(names.count("QUORVANEL_URL"), 1u);
    EXPECT_EQ(names.count("HOME"), 1u);
}

// Each process error maps to a fixed kind and message. A plain failure's text is trimmed, so "
// Cancelled \n" becomes "Cancelled".
TEST(DigestModelRun, RunnerFailures) {
    struct Case {
        ProcessError error;
        DigestModelFailure expected;
    };
    const Case cases[] = {
        {ProcessError::not_found(),
         {"cli_missing", "Claude Code (claude) was not found. Install it or set QUORVANEL_CLAUDE."}},
        {ProcessError::timed_out(), {"timeout", "claude -p took longer than 600 s."}},
        {ProcessError::output_limit_exceeded(),
         {"invalid_output", "claude -p wrote more than 16 MiB of output; it was discarded."}},
        {ProcessError::failed("  Cancelled \n"), {"cli_error", "Cancelled"}},
    };
    for (const Case& c : cases) {
        DigestModelHarness h;
        // Capturing c by reference is bounded by this iteration, where both h and the handler
        // live.
        h.fake().set_run_handler([&](const testing::RecordedRun&) -> testing::RunResult { return unexpected(c.error); });
        auto result = h.run();
        ASSERT_FALSE(result) << c.expected.message;
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST(DigestModelRun, AnswersThatAreNoDigest) {
    const std::string long_text(400, 'x');
    // kDigest as a JSON string, so it can stand as the text of "result".
    const std::string digest_text = json_dumps_compact(JsonValue(kDigest));  // the digest as a JSON string
    struct Case {
        const char* name;
        std::string standard_output;
        std::int32_t exit_code;
        std::string standard_error;
        DigestModelFailure expected;
    };
    // Worked traces. is_error with text reports that text, as not_logged_in when it is a sign-in
    // message; no usable text gives "claude -p failed". Exit 1 beats a valid answer, and empty or
    // blank output gives "no output". Standard output and error are joined, then trimmed:
    // "partial" and " output\n" give "partial output". 400 characters are cut to 300 plus a
    // marker. A bad structured_output is refused even when result holds a good digest.
    const Case cases[] = {
        {"signed out, said in the result", result_object(R"("is_error": true, "result": "Not logged in \u00b7 Please run /login")"), 0, "",
         {"not_logged_in", "Not logged in \xC2\xB7 Please run /login"}},
        {"an error without words", result_object(R"("is_error": true, "result": "")"), 0, "",
         {"cli_error", "claude -p failed"}},
        {"an error whose result is no text", result_object(R"("is_error": 1, "result": {"a": 1})"), 0, "",
         {"cli_error", "claude -p failed"}},
        {"a failed exit with an answer", result_object(R"("is_error": false, "result": "boom", "structured_output": )" + kDigest), 1, "",
         {"cli_error", "boom"}},
        {"nothing at all", "", 0, "", {"cli_error", "no output"}},
        {"blank output", "  \n", 0, "", {"cli_error", "no output"}},
        {"only standard error, a sign-in failure", "", 1, "Error: Invalid API key. Please run /login\n",
         {"not_logged_in", "Error: Invalid API key. Please run /login"}},
        {"output and error joined", "partial", 1, " output\n", {"cli_error", "partial output"}},
        {"a JSON value that is no object", "[1, 2]", 0, "", {"cli_error", "[1, 2]"}},
        {"a long failure text", result_object(R"("is_error": true, "result": ")" + long_text + R"(")"), 0, "",
         {"cli_error", std::string(300, 'x') + " \xE2\x80\xA6"}},
        {"a structured answer without topics wins over a good result",
         result_object(R"("result": )" + digest_text + R"(, "structured_output": {"status": {}, "topics": {}})"), 0, "",
         {"invalid_output", "The digest's output did not match digest.schema.json."}},
        {"a structured answer whose status is a list",
         result_object(R"("structured_output": {"status": [], "topics": []})"), 0, "",
         {"invalid_output", "The digest's output did not match digest.schema.json."}},
        {"a structured answer that is a text", result_object(R"("structured_output": "{}")"), 0, "",
         {"invalid_output", "The digest's output did not match digest.schema.json."}},
        {"a result text that is no JSON", result_object(R"("result": "Here is your digest.")"), 0, "",
         {"invalid_output", "The digest's output did not match digest.schema.json."}},
        {"no result and no structured answer", result_object(R"("is_error": false)"), 0, "",
         {"invalid_output", "The digest's output did not match digest.schema.json."}},
    };
    for (const Case& c : cases) {
        DigestModelHarness h;
        // set_run_output takes standard output, exit code and standard error, so each case drives
        // all three.
        h.fake().set_run_output(c.standard_output, c.exit_code, c.standard_error);
        auto result = h.run();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(DigestModelRun, AcceptedDigests) {
    const std::string digest_text = json_dumps_compact(JsonValue(kDigest));
    struct Case {
        const char* name;
        std::string members;
        std::string expected;
    };
    // structured_output wins over result, and a null one falls back to parsing the result text.
    // Only status (an object) and topics (an array) are checked, so other members pass untouched.
    const Case cases[] = {
        {"the structured answer", R"("result": "ignored", "structured_output": )" + kDigest, kDigest},
        {"a null structured answer falls back to the result text", R"("result": )" + digest_text + R"(, "structured_output": null)", kDigest},
        {"only status and topics are checked", R"("structured_output": {"status": {"done": 3}, "topics": ["x"], "tasks": 7})",
         R"({"status": {"done": 3}, "topics": ["x"], "tasks": 7})"},
    };
    for (const Case& c : cases) {
        DigestModelHarness h;
        h.fake().set_run_output(result_object(c.members));
        auto result = h.run();
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(json_dumps_compact(result->digest), json_dumps_compact(test_json(c.expected))) << c.name;
        // Run facts are read from the result object: the model from the modelUsage key, 2100 ms,
        // 15 input tokens (10 plus 5 cache reads), 42 output tokens and cost 0.03, the last two
        // kept as JSON numbers.
        EXPECT_TRUE(result->run.completed);
        EXPECT_EQ(result->run.model, "claude-sonnet-4-5");
        EXPECT_EQ(result->run.duration_ms, 2100u);
        EXPECT_EQ(result->run.input_tokens, 15);
        ASSERT_TRUE(result->run.output_tokens);
        EXPECT_EQ(json_dumps_compact(*result->run.output_tokens), "42");
        ASSERT_TRUE(result->run.cost_usd);
        EXPECT_EQ(json_dumps_compact(*result->run.cost_usd), "0.03");
    }
}

TEST(DigestModelRun, RealResultObjectWithADigestInIt) {
    const std::string folder = testing::shared_fixtures_dir();
    const std::string text =
        folder.empty() ? std::string() : testing::read_test_file(folder + "/agent-samples/claude-code-live/claude-p-result-structured.json");
    // Skips when the shared samples folder is unset or the sample cannot be read.
    if (text.empty()) GTEST_SKIP() << "the shared claude -p samples are absent";
    JsonValue real = test_json(text);
    ASSERT_TRUE(real.is_object());
    const JsonValue* model_usage = json_object_get(real.as_object(), "modelUsage");
    ASSERT_TRUE(model_usage != nullptr && model_usage->is_object() && !model_usage->as_object().empty());

    // As the sample stands its structured answer is no digest.
    DigestModelHarness h;
    h.fake().set_run_output(text);
    auto refused = h.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "invalid_output");

    // With a digest in its place the rest of the real object is read.
    json_object_insert(real.as_object(), "structured_output", test_json(kDigest));
    h.fake().set_run_output(json_dumps_compact(real));
    auto accepted = h.run();
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(json_dumps_compact(accepted->digest), json_dumps_compact(test_json(kDigest)));
    // The model is taken from the first key of the sample's modelUsage.
    EXPECT_EQ(accepted->run.model, model_usage->as_object().entry_at(0).key);
    EXPECT_TRUE(accepted->run.cost_usd.has_value());
    EXPECT_TRUE(accepted->run.duration_ms.has_value());
}

// ---- A real child ----------------------------------------------------------------------

#ifdef QV_TEST_HELPER

TEST(DigestModelChild, HelperAsClaudeReceivesEverythingUnchanged) {
    FakeContext fake;
    // Setting run_captured to system_run makes this test start a real process instead of the
    // fake's recorded run.
    fake->run_captured = system_run;
    // The helper's own extension tells whether the copy needs .exe to start.
    const bool windows = std::filesystem::path(QV_TEST_HELPER).extension() == ".exe";
    const std::string program = fake.root() + "/bin/claude" + (windows ? ".exe" : "");
    std::filesystem::create_directories(std::filesystem::path(fake.root() + "/bin"));
    std::filesystem::copy_file(QV_TEST_HELPER, program, std::filesystem::copy_options::overwrite_existing);
    fake->claude_program_override = [program] { return std::optional<std::string>(program); };
    // Both variables go into the environment the child inherits from. The helper reads its
    // scenario path from one, and the token in the other must be removed before the child starts.
    env_set(fake.context(), "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    env_set(fake.context(), "QUORVANEL_TOKEN", "secret-token");
    testing::write_test_file(fake.root() + "/result.json", result_object(R"("is_error": false, "structured_output": )" + kDigest));
    using test_helper::quote_token;
    // Besides recording the call and printing result.json, the scenario uses input-to-file, which
    // saves the child's standard input to input.txt.
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case claude *\n  record " + quote_token(fake.root() + "/record.txt") +
                                 "\n  input-to-file " + quote_token(fake.root() + "/input.txt") +
                                 "\n  stdout-file " + quote_token(fake.root() + "/result.json") + "\n  exit 0\n");

    const JsonValue input = test_json(R"({"project": "Caf\u00e9", "decisions": [{"n": 1}]})");
    auto result = run_digest_model(fake.context(), input, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().kind << ": " << result.error().message;
    EXPECT_EQ(json_dumps_compact(result->digest), json_dumps_compact(test_json(kDigest)));

    auto records = test_helper::parse_records(testing::read_test_file(fake.root() + "/record.txt"));
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records.front();
    // Argument indices follow the command line: 3 is the prompt, 5 the schema, 7 the model, 9 the
    // effort, 14 and 16 the empty values, and 19 the MCP configuration.
    ASSERT_EQ(record.argv.size(), 21u);
    // The prompt arrives with its CR LF line ends and the schema with its
    // quotes, on both platforms; the two empty arguments stay.
    EXPECT_EQ(record.argv[3], digest_prompt());
    EXPECT_EQ(record.argv[5], digest_schema());
    EXPECT_EQ(record.argv[7], "sonnet");
    EXPECT_EQ(record.argv[9], "medium");
    EXPECT_EQ(record.argv[14], "");
    EXPECT_EQ(record.argv[16], "");
    EXPECT_EQ(record.argv[19], R"({"mcpServers":{}})");
    // The recorded folder is normalized to forward slashes before it is compared with the state
    // path "run".
    EXPECT_EQ(normalize_path(to_forward_slashes(record.cwd)), fake.state_path("run"));
    EXPECT_EQ(testing::read_test_file(fake.root() + "/input.txt"), "{\"project\": \"Caf\xC3\xA9\", \"decisions\": [{\"n\": 1}]}");
    // Names are compared in upper case because environment names ignore case on Windows, so no
    // spelling of the token's name may reach the child.
    for (const auto& entry : record.env) {
        EXPECT_NE(ascii_upper(entry.substr(0, entry.find('='))), "QUORVANEL_TOKEN") << entry;
    }
    // The scenario variable does reach the child, which shows that other variables pass through.
    EXPECT_NE(record.env_value("QV_HELPER_SCENARIO"), nullptr);
}

#endif

}  // namespace
}  // namespace quorvanel
