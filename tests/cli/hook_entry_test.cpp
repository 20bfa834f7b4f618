/*
 * Tests for the hook entry point, which reads an agent's event from input, picks a handler by
 * event word, and always returns 0. RecordingHandlers stands in for the real handlers, and
 * FakeContext supplies input, output, environment and the client log. Together they check which
 * handler runs, what event it receives, and whether it was called at all. The tests also cover
 * what gets logged on foreign events and failures, the per-agent time budget set as the thread
 * deadline, and how reading input is bounded. One test runs the real prompt handler against a
 * library load that is held back.
 */
#include "cli/hook_entry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "hooks/prompt_hook.hpp"
#include "support/blocked_preparation.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;

// Returns the events written to the fake's client log, so tests can compare the whole log with an
// exact list.
std::vector<std::string> log_lines(const FakeContext& fake) { return testing::client_log_events(fake.state_dir()); }

// What a handler saw of its call.
struct HandlerCall {
    // Handler key as recorded: the name given to record(), or "pre-tool"/"tool" chosen from the
    // pre_tool flag.
    std::string handler;
    JsonValue event;
    bool codex_agent = false;
    // Thread deadline in force during the handler call; tests compare it with the hook budget and
    // with the deadline the reader was given.
    std::optional<SteadyTime> deadline;
};

// Handlers that record their calls and give `outcome`.
struct RecordingHandlers {
    std::vector<HandlerCall> calls;
    // Left default, the result logs nothing: tests that don't set it expect an empty client log.
    Expected<void, CommandError> outcome;

    HookHandlers handlers() {
        // Builds one recording lambda per handler name; name is captured by value so each lambda
        // keeps its own label after record returns.
        auto record = [this](std::string name) {
            return [this, name](SystemContext& context, const JsonValue& event) {
                // Reads codex_agent and the deadline at call time, so the record shows what
                // run_hook_entry had set before dispatch.
                calls.push_back({name, event, context.codex_agent, thread_deadline()});
                return outcome;
            };
        };
        HookHandlers handlers;
        handlers.stop = record("stop");
        handlers.prompt = record("prompt");
        handlers.session_start = record("session-start");
        // The tool handler takes an extra flag, so pre-tool and tool share one slot and are told
        // apart only by pre_tool.
        handlers.tool = [this](SystemContext& context, const JsonValue& event, bool pre_tool) {
            calls.push_back({pre_tool ? "pre-tool" : "tool", event, context.codex_agent, thread_deadline()});
            return outcome;
        };
        return handlers;
    }
};

// On bad JSON the test fails but keeps going with a default JsonValue, so one bad case doesn't
// stop the loop.
JsonValue parse(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

TEST(HookEntry, EventAsTheHandlerReceivesIt) {
    struct Case {
        std::string input;
        std::string event;  // the handler's event as compact JSON
    };
    // Input the entry can't read as exactly one JSON value becomes an empty object rather than an
    // error. Any well-formed value passes through unchanged, arrays and scalars included, with
    // surrounding whitespace ignored.
    const Case cases[] = {
        {"", "{}"},
        {"   \n", "{}"},
        {"{\"a\": \"\xff\"}", "{}"},            // not UTF-8
        {"\xef\xbb\xbf{\"a\": 1}", "{}"},       // a byte-order mark is no JSON
        {"{\"a\": 1", "{}"},                    // cut off
        {"{\"a\": 1} x", "{}"},
        {"[1, {\"cursor_version\": \"1\"}]", "[1, {\"cursor_version\": \"1\"}]"},
        {"null", "null"},
        {"\"text\"", "\"text\""},
        {" {\"session_id\": \"s\", \"x\": [true]}\n", "{\"session_id\": \"s\", \"x\": [true]}"},
        {"{\"prompt\": \"Gr\xc3\xbc\xc3\x9f\"}", "{\"prompt\": \"Gr\xc3\xbc\xc3\x9f\"}"},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        fake.set_input(c.input);
        RecordingHandlers recording;
        EXPECT_EQ(run_hook_entry(*fake, "claude-code", "prompt", recording.handlers()), 0);
        ASSERT_EQ(recording.calls.size(), 1u) << c.input;
        EXPECT_EQ(recording.calls[0].handler, "prompt");
        EXPECT_EQ(json_dumps_compact(recording.calls[0].event), c.event) << c.input;
        EXPECT_EQ(fake.output(), "");
        // A bad event is not logged: the empty log shows that parse failures stay silent.
        EXPECT_TRUE(log_lines(fake).empty());
    }
}

TEST(HookEntry, EachEventWordReachesItsHandler) {
    for (const char* event : {"stop", "prompt", "session-start", "tool", "pre-tool"}) {
        FakeContext fake;
        RecordingHandlers recording;
        EXPECT_EQ(run_hook_entry(*fake, "codex", event, recording.handlers()), 0);
        ASSERT_EQ(recording.calls.size(), 1u) << event;
        EXPECT_EQ(recording.calls[0].handler, event);
        EXPECT_TRUE(recording.calls[0].codex_agent) << event;
        // Each iteration uses a new FakeContext, so this checks that the codex agent sets the flag
        // on the context, not just on the handler's view of it.
        EXPECT_TRUE(fake->codex_agent) << "the flag stays set for the rest of the run";
    }
    // The opposite case: a context already marked as codex still hands a claude-code handler
    // codex_agent false, so the agent argument decides the flag in both directions.
    FakeContext fake;
    fake->codex_agent = true;
    RecordingHandlers recording;
    EXPECT_EQ(run_hook_entry(*fake, "claude-code", "tool", recording.handlers()), 0);
    ASSERT_EQ(recording.calls.size(), 1u);
    EXPECT_FALSE(recording.calls[0].codex_agent);
}

TEST(HookEntry, EventWithoutAHandlerEndsSilently) {
    FakeContext fake;
    fake.set_input(R"({"session_id": "s", "transcript_path": "/p/s.jsonl"})");
    // An empty HookHandlers has no pre-tool handler; the run still returns 0 and writes no output,
    // no log and no spawned process.
    EXPECT_EQ(run_hook_entry(*fake, "codex", "pre-tool", HookHandlers{}), 0);
    EXPECT_EQ(fake.output(), "");
    EXPECT_TRUE(log_lines(fake).empty());
    EXPECT_TRUE(fake.spawned().empty());
}

TEST(HookEntry, ExtractingRunsNothing) {
    FakeContext fake;
    env_set(*fake, "QUORVANEL_EXTRACTING", "1");
    fake.set_input(R"({"cursor_version": "1"})");
    RecordingHandlers recording;
    // The handler would fail if it ran, so the empty log below also shows it was never called.
    recording.outcome = command_error(CommandErrorKind::Error, "x");
    EXPECT_EQ(run_hook_entry(*fake, "claude-code", "stop", recording.handlers()), 0);
    EXPECT_TRUE(recording.calls.empty());
    EXPECT_EQ(fake.output(), "");
    // Not even an empty client.log is left behind while extracting.
    EXPECT_FALSE(testing::read_test_file(fake.state_path("client.log")).size());

    // An empty value counts as not set.
    FakeContext empty;
    // With the variable empty, the stop handler runs exactly once.
    env_set(*empty, "quorvanel_extracting", "");
    RecordingHandlers runs;
    EXPECT_EQ(run_hook_entry(*empty, "claude-code", "stop", runs.handlers()), 0);
    EXPECT_EQ(runs.calls.size(), 1u);
}

TEST(ForeignToolWord, RulesAndTheirNonMatches) {
    struct Case {
        const char* event;
        std::optional<std::string_view> word;
    };
    // Rules shown by these cases: a non-null cursor_version of any type means cursor; a non-null
    // conversation_id without a non-null session_id means cursor; a string transcript_path
    // containing /.cursor/, /.codex/ or /.gemini/ (forward slashes, exact case, trailing slash)
    // names that tool; a file name beginning rollout- and ending .jsonl means codex after either
    // separator, even under .claude. Non-object events and non-string paths match nothing.
    const Case cases[] = {
        {R"({"cursor_version": "1.2"})", "cursor"},
        {R"({"cursor_version": 0, "session_id": "s"})", "cursor"},
        {R"({"cursor_version": null})", std::nullopt},
        {R"({"conversation_id": "c"})", "cursor"},
        {R"({"conversation_id": "c", "session_id": null})", "cursor"},
        {R"({"conversation_id": "c", "session_id": "s"})", std::nullopt},
        {R"({"conversation_id": null})", std::nullopt},
        {R"({"transcript_path": "/home/me/.cursor/x.jsonl"})", "cursor"},
        {R"({"transcript_path": "C:/Users/me/.codex/sessions/rollout-1.jsonl"})", "codex"},
        {R"({"transcript_path": "/home/me/.gemini/tmp/chat.json"})", "gemini"},
        {R"({"transcript_path": "/home/me/.claude/projects/p/rollout-1.jsonl"})", "codex"},
        {R"({"transcript_path": "C:\\Users\\me\\rollout-1.jsonl"})", "codex"},
        {R"({"transcript_path": "/home/me/.claude/projects/p/rollout-1.json"})", std::nullopt},
        {R"({"transcript_path": "C:\\Users\\me\\.cursor\\x.jsonl"})", std::nullopt},
        {R"({"transcript_path": "/home/me/.Codex/x.jsonl"})", std::nullopt},
        {R"({"transcript_path": "/home/me/.codex"})", std::nullopt},
        {R"({"transcript_path": "/p/my-rollout-1.jsonl"})", std::nullopt},
        {R"({"transcript_path": ["/home/me/.cursor/x.jsonl"]})", std::nullopt},
        {R"({"session_id": "s", "transcript_path": "/home/me/.claude/projects/p/s.jsonl"})", std::nullopt},
        {R"(["/.cursor/", {"cursor_version": "1"}])", std::nullopt},
        {R"("rollout-1.jsonl")", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(foreign_tool_word(parse(c.event)), c.word) << c.event;
    }
}

TEST(HookEntry, ForeignEventsAreDroppedForClaudeCodeOnly) {
    const std::string cursor = R"({"cursor_version": "1.2", "session_id": "s", "transcript_path": "/p/s.jsonl"})";
    const std::string codex = R"({"transcript_path": "C:/Users/me/.codex/sessions/rollout-1.jsonl"})";
    struct Case {
        std::string agent;
        std::string event;
        std::string input;
        bool handled;
        std::vector<std::string> log;
    };
    // The event of another agent is logged with that agent's word.
    const Case cases[] = {
        {"claude-code", "stop", cursor, false, {"safe-v1 hook_foreign agent=cursor event=stop"}},
        {"claude-code", "stop", codex, false, {"safe-v1 hook_foreign agent=codex event=stop"}},
        {"claude-code", "prompt", cursor, false, {}},
        {"claude-code", "tool", codex, false, {}},
        {"codex", "stop", cursor, true, {}},
        {"codex", "prompt", codex, true, {}},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        fake.set_input(c.input);
        RecordingHandlers recording;
        EXPECT_EQ(run_hook_entry(*fake, c.agent, c.event, recording.handlers()), 0);
        EXPECT_EQ(recording.calls.size(), c.handled ? 1u : 0u) << c.agent << " " << c.event << " " << c.input;
        EXPECT_EQ(log_lines(fake), c.log) << c.agent << " " << c.event << " " << c.input;
        EXPECT_EQ(fake.output(), "");
    }
}

TEST(HookEntry, HandlerFailuresAreLoggedByKind) {
    struct Case {
        std::string agent;
        std::string event;
        std::optional<CommandErrorKind> kind;  // none: the handler throws
        std::string log;
    };
    // The log names the error kind, except that TimedOut is logged as ClientError, and a handler
    // that throws is logged as panic. The exception never escapes, since the return value is still
    // 0.
    const Case cases[] = {
        {"claude-code", "stop", CommandErrorKind::ClientError,
         "safe-v1 hook_error agent=claude-code event=stop error=ClientError"},
        {"claude-code", "prompt", CommandErrorKind::TimedOut,
         "safe-v1 hook_error agent=claude-code event=prompt error=ClientError"},
        {"codex", "session-start", CommandErrorKind::NotSignedIn,
         "safe-v1 hook_error agent=codex event=session-start error=NotSignedIn"},
        {"claude-code", "tool", CommandErrorKind::Error, "safe-v1 hook_error agent=claude-code event=tool error=Error"},
        {"codex", "stop", std::nullopt, "safe-v1 hook_error agent=codex event=stop error=panic"},
        {"codex", "pre-tool", std::nullopt, "safe-v1 hook_error agent=codex event=pre-tool error=panic"},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        // Starting from no deadline makes the check below prove the entry restored the earlier
        // value even after an error or a throw.
        set_thread_deadline(std::nullopt);
        RecordingHandlers recording;
        HookHandlers handlers = recording.handlers();
        if (c.kind) {
            // The message never reaches output or the log; only the kind is recorded.
            recording.outcome = command_error(*c.kind, "The message is never shown.");
        } else {
            // One generic lambda fits both the stop and tool signatures; only those two slots are
            // replaced because the panic cases use stop and pre-tool.
            auto fault = [](auto&&...) -> Expected<void, CommandError> { throw std::runtime_error("fault"); };
            handlers.stop = fault;
            handlers.tool = fault;
        }
        EXPECT_EQ(run_hook_entry(*fake, c.agent, c.event, handlers), 0) << c.log;
        EXPECT_EQ(log_lines(fake), std::vector<std::string>{c.log});
        EXPECT_EQ(fake.output(), "");
        EXPECT_EQ(thread_deadline(), std::nullopt) << "the deadline is put back on every way out";
    }
}

TEST(HookBudget, PerAgentAndEvent) {
    struct Case {
        const char* agent;
        const char* event;
        double seconds;
    };
    // Stop, prompt and session-start get the same budget for both agents; only tool differs, 2.5 s
    // for claude-code and 4.5 s for codex. Claude-code's pre-tool matches its tool value.
    const Case cases[] = {
        {"claude-code", "stop", 9.5},  {"claude-code", "prompt", 14.5}, {"claude-code", "tool", 2.5},
        {"claude-code", "session-start", 4.5}, {"claude-code", "pre-tool", 2.5},  // no row
        {"codex", "stop", 9.5},        {"codex", "prompt", 14.5},       {"codex", "tool", 4.5},
        {"codex", "session-start", 4.5}, {"codex", "pre-tool", 4.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hook_budget_seconds(c.agent, c.event), c.seconds) << c.agent << " " << c.event;
    }
}

TEST(HookEntry, DeadlineCountsFromTheStartAndIsPutBack) {
    const struct {
        const char* agent;
        const char* event;
        std::chrono::milliseconds budget;
    } cases[] = {{"claude-code", "tool", 2500ms}, {"codex", "tool", 4500ms}, {"claude-code", "stop", 9500ms}};
    for (const auto& c : cases) {
        FakeContext fake;
        // An outer deadline one hour ahead, which the entry must put back after the run instead of
        // clearing.
        const SteadyTime kept = SteadyClock::now() + 1h;
        set_thread_deadline(kept);
        RecordingHandlers recording;
        const SteadyTime before = SteadyClock::now();
        EXPECT_EQ(run_hook_entry(*fake, c.agent, c.event, recording.handlers()), 0);
        const SteadyTime after = SteadyClock::now();
        ASSERT_EQ(recording.calls.size(), 1u);
        ASSERT_TRUE(recording.calls[0].deadline);
        // Bracketing by the clock readings before and after the call shows the deadline is call
        // start plus budget: for claude-code tool, between before+2500ms and after+2500ms.
        EXPECT_GE(*recording.calls[0].deadline, before + c.budget) << c.agent << " " << c.event;
        EXPECT_LE(*recording.calls[0].deadline, after + c.budget) << c.agent << " " << c.event;
        EXPECT_EQ(thread_deadline(), kept);
    }
    // Clears the thread-local deadline so later tests on this thread start without one.
    set_thread_deadline(std::nullopt);
}

// Gives input forever: without a bound the hook would never finish reading.
class EndlessReader : public InputReader {
public:
    // Always fills the whole buffer and never reports end of input; total counts every byte handed
    // out.
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        std::fill_n(buffer, size, ' ');
        total += size;
        return size;
    }
    std::size_t total = 0;
};

// Reports every time that the deadline passed with nothing to read.
class SilentReader : public InputReader {
public:
    Expected<std::size_t, std::string> read(char*, std::size_t) override { return std::size_t{0}; }
    // Returns no count, which the entry treats as the deadline passing; the deadline it was given
    // is kept for comparison.
    Expected<std::optional<std::size_t>, std::string> read_until(char*, std::size_t, SteadyTime deadline) override {
        seen_deadline = deadline;
        return std::optional<std::size_t>();
    }
    std::optional<SteadyTime> seen_deadline;
};

// A prompt in a repository of a signed-in machine loads the HTTP library
// beside the hook's other work. Still loading at the deadline, it holds up
// neither the answer, whose requests fail as when the service cannot be
// reached, nor the end of the hook.
TEST(HookHandlers, ThePromptWaitsForTheLibraryNoLongerThanItsDeadline) {
    FakeContext fake;
    // A saved sign-in, a .git directory and a fixed remote URL together make the prompt handler
    // start loading the HTTP library.
    ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), {testing::test_sign_in("https://q.example", "t1")}));
    const std::string repository = fake.root() + "/repo";
    std::filesystem::create_directories(std::filesystem::path(repository + "/.git"));
    fake->remote_url_override = [](std::string_view) -> std::optional<std::string> {
        return "https://github.com/Acme/Widget.git";
    };
    testing::BlockedPreparation preparation;
    // The preparation blocks until released, so the library is still loading when the 200 ms
    // deadline passes.
    fake->prepare_http = preparation.operation();
    JsonObject event;
    json_object_insert(event, "session_id", JsonValue("s1"));
    json_object_insert(event, "prompt", JsonValue("what did we decide?"));
    json_object_insert(event, "cwd", JsonValue(repository));
    {
        testing::ScopedThreadDeadline deadline(SteadyClock::now() + 200ms);
        // The handler still succeeds: hitting the deadline is reported in the answer, not as an
        // error.
        const auto handled = hook_handlers().prompt(*fake, JsonValue(std::move(event)));
        ASSERT_TRUE(handled.has_value()) << handled.error().message;
    }
    EXPECT_FALSE(preparation.finished()) << "the hook waited for the library past its deadline";
    EXPECT_TRUE(fake.requests().empty()) << "a request went out before the library was ready";
    const JsonValue answer = parse(fake.output());
    ASSERT_TRUE(answer.is_object()) << fake.output();
    const JsonValue* output = json_object_get(answer.as_object(), "hookSpecificOutput");
    ASSERT_TRUE(output != nullptr && output->is_object()) << fake.output();
    const JsonValue* added = json_object_get(output->as_object(), "additionalContext");
    ASSERT_TRUE(added != nullptr && added->is_string()) << fake.output();
    // The context text is the same one given when the service can't be reached.
    EXPECT_EQ(added->as_string(), automatic_context_failed_text);
    // Releasing and waiting lets the blocked preparation end before the fake and its state are
    // destroyed.
    preparation.release();
    EXPECT_TRUE(preparation.wait_finished());
}

TEST(HookEntry, InputCutShortIsNoEvent) {
    {
        // Over 64 MiB: the read stops and the handler gets an empty object.
        FakeContext fake;
        auto reader = std::make_unique<EndlessReader>();
        EndlessReader& endless = *reader;
        fake->input_reader = std::move(reader);
        RecordingHandlers recording;
        EXPECT_EQ(run_hook_entry(*fake, "claude-code", "stop", recording.handlers()), 0);
        ASSERT_EQ(recording.calls.size(), 1u);
        EXPECT_EQ(json_dumps_compact(recording.calls[0].event), "{}");
        // Reading stops within 65536 bytes past hook_input_limit, the slack allowed for the last
        // chunk read.
        EXPECT_LE(endless.total, hook_input_limit + 65536);
    }
    {
        // A valid start of an event, then the deadline.
        FakeContext fake;
        auto reader = std::make_unique<SilentReader>();
        SilentReader& silent = *reader;
        fake->input_reader = std::move(reader);
        RecordingHandlers recording;
        EXPECT_EQ(run_hook_entry(*fake, "codex", "tool", recording.handlers()), 0);
        ASSERT_EQ(recording.calls.size(), 1u);
        EXPECT_EQ(json_dumps_compact(recording.calls[0].event), "{}");
        // The input read is bounded by the same deadline the handler later runs under.
        EXPECT_EQ(silent.seen_deadline, recording.calls[0].deadline) << "the read waits no longer than the hook";
    }
}

}  // namespace
}  // namespace quorvanel
