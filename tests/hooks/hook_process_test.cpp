// The prompt and session-start hooks as the agents run them: the client's
// executable with the event on standard input, against the stand-in service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/git.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "cli/hook_entry.hpp"
#include "hooks/prompt_hook.hpp"
#include "hooks/session_context.hpp"
#include "service/origins.hpp"
#include "support/claude_sessions.hpp"
#include "support/helper_programs.hpp"
#include "support/json_text.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::parse_json_text;
using testing::ScopedProcessEnv;

constexpr const char* kToken = "hook-process-token";

bool under_wine() { return std::string_view(QV_CLIENT_EXE).ends_with(".exe"); }

// A state folder, a configuration file and a Git repository with a remote
// for the client's processes, which inherit this process's environment.
struct ClientRun {
    testing::TempDir temp;
    std::string repo = temp.path() + "/repo";
    bool repo_has_remote = false;
    std::vector<std::unique_ptr<ScopedProcessEnv>> env;

    explicit ClientRun(const std::string& url) {
        std::filesystem::create_directories(repo);
        repo_has_remote = run_git(repo, {"init", "-q"}).has_value() &&
                          run_git(repo, {"remote", "add", "origin", "https://github.com/acme/widgets.git"}).has_value();
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_STATE", temp.path() + "/state/cursors.json"));
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_CONFIG", temp.path() + "/config/config.json"));
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_URL", url));
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_TOKEN", kToken));
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_EXTRACTING", std::nullopt));
        env.push_back(std::make_unique<ScopedProcessEnv>("CLAUDE_CONFIG_DIR", temp.path() + "/claude"));
        env.push_back(std::make_unique<ScopedProcessEnv>("CODEX_HOME", temp.path() + "/codex"));
    }
    std::string state(const std::string& name) const { return temp.path() + "/state/" + name; }

    // Where git cannot run (as under wine) the test helper answers as git
    // with the repository's remote; then the run always has one.
    void ensure_remote() {
        if (repo_has_remote) return;
        helper_program("git");
        scenario += "case git -C ? remote get-url origin\n  stdout " +
                    test_helper::quote_token("https://github.com/acme/widgets.git\n") + "\ncase git *\n  exit 1\n";
        write_scenario();
        repo_has_remote = true;
    }

    // The test helper as `claude`: every extraction finds one decision.
    void serve_as_claude() {
        const std::string result = temp.path() + "/result.json";
        testing::write_test_file(result, testing::claude_extractor_result());
        env.push_back(std::make_unique<ScopedProcessEnv>("QUORVANEL_CLAUDE", helper_program("claude")));
        scenario = "case claude *\n  stdout-file " + test_helper::quote_token(result) + "\n" + scenario;
        write_scenario();
    }

private:
    std::string scenario;

    std::string helper_program(const std::string& name) {
        const std::string bin = temp.path() + "/bin";
        const std::string program = testing::install_helper_program(bin, name);
        if (!path_set) {
            const char separator = under_wine() ? ';' : ':';
            env.push_back(std::make_unique<ScopedProcessEnv>(
                "PATH", bin + separator + testing::get_process_env("PATH").value_or("")));
            path_set = true;
        }
        return program;
    }
    void write_scenario() {
        testing::write_test_file(temp.path() + "/scenario.txt", scenario);
        if (!scenario_set) {
            env.push_back(std::make_unique<ScopedProcessEnv>("QV_HELPER_SCENARIO", temp.path() + "/scenario.txt"));
            scenario_set = true;
        }
    }
    bool path_set = false;
    bool scenario_set = false;

public:

    std::string event(const std::string& session, const std::string& extra) const {
        return R"({"session_id": ")" + session + R"(", "cwd": ")" + repo + "\"" + extra + "}";
    }
};

struct HookRun {
    int exit_code = -1;
    std::string output;
};

// Runs `quorvanel hook claude-code <event>`. The time-out only catches a hang.
HookRun run_hook(const std::string& event_word, const std::string& input) {
    ProcessCommand command{QV_CLIENT_EXE, {"hook", "claude-code", event_word}, std::nullopt, std::nullopt};
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = run_process(command, input, options);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    if (!result) return {};
    return {result->exit_code, result->standard_output};
}

std::string system_message(const std::string& output) {
    const JsonValue answer = parse_json_text(output);
    return json_object_get(answer.as_object(), "systemMessage")->as_string();
}

// With the service out of reach, both hooks still end with exit code 0: the
// prompt hook tells the agent that its automatic context could not be checked
// (that needs the repository's remote, hence git), the session start says
// nothing.
void expect_hooks_fail_open(const ClientRun& run) {
    HookRun automatic = run_hook("prompt", run.event("s1", R"(, "prompt": "what did we decide?")"));
    EXPECT_EQ(automatic.exit_code, 0);
    if (run.repo_has_remote) {
        EXPECT_NE(automatic.output.find("automatic context could not be checked"), std::string::npos) << automatic.output;
    }
    HookRun start = run_hook("session-start", run.event("s1", R"(, "source": "startup")"));
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_EQ(start.output, "");
}

TEST(HookProcess, PromptLinksATaskAndSaysNothingWhenThereIsNothingToSay) {
    QV_REQUIRE_STANDIN(standin);
    ClientRun run(standin.url());
    const std::string markdown = "# Task abc-12\nKeep the cache in SQLite. \xC3\xA9t\xC3\xA9";
    ASSERT_TRUE(testing::standin_control(standin, "task", parse_json_text(R"({"token": ")" + std::string(kToken) +
                                                                            R"(", "handle": "abc-12", "markdown": ")" +
                                                                            "# Task abc-12\\nKeep the cache in SQLite. \\u00e9t\\u00e9" +
                                                                            R"(", "decisions": [1, 2, 3]})")));
    HookRun linked = run_hook("prompt", run.event("s1", R"(, "prompt": "see #abc-12")"));
    EXPECT_EQ(linked.exit_code, 0);
    ASSERT_TRUE(linked.output.ends_with("\n"));
    EXPECT_EQ(linked.output.find('\n'), linked.output.size() - 1) << linked.output;
    EXPECT_EQ(system_message(linked.output), "Quorvanel: context for #abc-12 added (3 decisions, " +
                                                 token_estimate_text(char_count(markdown)) + "); session linked");

    // A folder without a repository: no task, no automatic context, nothing to tell.
    std::filesystem::create_directories(run.temp.path() + "/plain");
    HookRun quiet = run_hook("prompt", R"({"session_id": "s2", "prompt": "hello", "cwd": ")" + run.temp.path() + "/plain\"}");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.output, "");
}

TEST(HookProcess, AClosedPortFailsOpenAtOnce) {
    ClientRun run("http://127.0.0.1:9");
    HookRun prompt = run_hook("prompt", run.event("s1", R"(, "prompt": "see #abc-12")"));
    EXPECT_EQ(prompt.exit_code, 0);
    EXPECT_EQ(system_message(prompt.output), "Quorvanel: could not reach http://127.0.0.1:9; #abc-12 was not loaded.");

    expect_hooks_fail_open(run);
}

TEST(HookProcess, AServiceThatHoldsEveryAnswerFailsOpen) {
    QV_REQUIRE_STANDIN(standin);
    ClientRun run(standin.url());
    testing::StandinAnswer held = testing::StandinAnswer::json(200, JsonValue(JsonObject()));
    held.delay = 40;
    held.repeat = true;
    for (const char* path : {"/api/v1/repository", "/api/v1/notes", "/api/v1/sessions/s1/context", "/api/v1/sessions/s1/link"}) {
        ASSERT_TRUE(standin.script(path, {held}));
    }
    expect_hooks_fail_open(run);
}

// The epoch a session start decides outlives it even when its notes and its
// automatic context come with different instructions, so the context it
// delivered is not delivered again by the session's first prompt.
TEST(HookProcess, TheFirstPromptAfterASessionStartAddsNoContextAgain) {
    QV_REQUIRE_STANDIN(standin);
    ClientRun run(standin.url());
    run.ensure_remote();
    ASSERT_TRUE(testing::standin_control(standin, "repository",
                                         parse_json_text(R"({"token": ")" + std::string(kToken) +
                                                         R"(", "remote": "*", "state": "listed", "project": "Widgets"})")));
    ASSERT_TRUE(testing::standin_control(
        standin, "decisions",
        parse_json_text(R"({"remote": "github.com/acme/widgets", "decisions": [{"title": "Which cache?", "choice": "SQLite"}]})")));
    const std::string recorded = "D-1 Which cache?";

    HookRun start = run_hook("session-start", run.event("s1", R"(, "source": "startup")"));
    EXPECT_EQ(start.exit_code, 0);
    EXPECT_NE(start.output.find(recorded), std::string::npos) << start.output;
    EXPECT_NE(start.output.find("Before changing github.com/acme/widgets"), std::string::npos) << start.output;
    SignIn sign_in;
    sign_in.url = normalize_server_origin(standin.url());
    sign_in.token = kToken;
    const auto stored_epoch = [&]() -> std::string {
        const JsonObject file = read_json_object_file(run.state("session_context.json"));
        const JsonValue* record = json_object_get(file, session_context_key(sign_in, "claude_code", "s1"));
        return record != nullptr ? json_py_str_opt(json_object_get(record->as_object(), "epoch")) : std::string();
    };
    const std::string epoch = stored_epoch();
    ASSERT_FALSE(epoch.empty()) << "the session start keeps its epoch";

    HookRun prompt = run_hook("prompt", run.event("s1", R"(, "prompt": "what now?")"));
    EXPECT_EQ(prompt.exit_code, 0);
    EXPECT_EQ(prompt.output.find(recorded), std::string::npos) << prompt.output;
    EXPECT_EQ(prompt.output.find("Before changing github.com/acme/widgets"), std::string::npos) << prompt.output;
    EXPECT_EQ(stored_epoch(), epoch);
}

// Many hooks of many sessions at once on one state folder, with a capture
// beside them: every state file still parses, every session has its context
// record, every receipt and issue is told exactly once, and the capture
// completes.
TEST(HookProcess, ConcurrentHooksLoseNoState) {
    QV_REQUIRE_STANDIN(standin);
    ClientRun run(standin.url());
    run.ensure_remote();
    run.serve_as_claude();
    ASSERT_TRUE(testing::standin_control(standin, "repository",
                                         parse_json_text(R"({"token": ")" + std::string(kToken) +
                                                         R"(", "remote": "*", "state": "listed", "project": "Widgets"})")));
    const std::string transcript = run.temp.path() + "/projects/widgets/s-capture.jsonl";
    std::filesystem::create_directories(std::filesystem::path(transcript).parent_path());
    testing::write_test_file(transcript, testing::claude_session_text("s-capture", run.repo));
    ScopedProcessEnv projects("CLAUDE_PROJECTS_DIR", run.temp.path() + "/projects");
    const int sessions = under_wine() ? 6 : 20;
    const double now = system_service_clock().epoch_seconds();
    JsonObject receipts, issues, one_time;
    for (int i = 0; i < sessions; ++i) {
        const std::string s = "session-" + std::to_string(i);
        json_object_insert(receipts, "key-" + std::to_string(i),
                           parse_json_text(R"({"agent": "claude_code", "session": ")" + s +
                                           R"(", "first": 1, "last": 2, "recorded": 1, "duplicates": 0, "dropped": {}, "progress": "recorded", "at": )" +
                                           py_float_repr(now) + R"(, "notified": false})"));
        json_object_insert(issues, "issue-" + std::to_string(i),
                           parse_json_text(R"({"agent": "claude_code", "session": ")" + s + R"(", "reason": "timeout"})"));
        json_object_insert(one_time, "claude_code:" + s, parse_json_text(R"({"at": )" + py_float_repr(now) + R"(, "recorded": 1})"));
    }
    ASSERT_TRUE(write_json_file_atomic(run.state("capture_delivery_receipts.json"), JsonValue(receipts)).has_value());
    ASSERT_TRUE(write_json_file_atomic(run.state("capture_context_issues.json"), JsonValue(issues)).has_value());
    ASSERT_TRUE(write_json_file_atomic(run.state("capture_receipts.json"), JsonValue(one_time)).has_value());

    // Each session gets a session start and a prompt, all started together.
    std::vector<HookRun> results(static_cast<std::size_t>(sessions) * 2);
    // How long each hook ran, to tell a hook that ran out of its agent's
    // time-out (and so gave up on the state) from a lost write.
    std::vector<double> seconds(results.size(), 0.0);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < sessions * 2; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const std::string s = "session-" + std::to_string(i / 2);
            const auto started = std::chrono::steady_clock::now();
            results[static_cast<std::size_t>(i)] =
                i % 2 == 0 ? run_hook("session-start", run.event(s, R"(, "source": "startup")"))
                           : run_hook("prompt", run.event(s, R"(, "prompt": "hello")"));
            seconds[static_cast<std::size_t>(i)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        });
    }
    ProcessOutput capture;
    capture.exit_code = -1;
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        ProcessCommand command{QV_CLIENT_EXE, {"capture", "--auto", "--session", transcript, "--cwd", run.repo},
                               std::nullopt, std::nullopt};
        ProcessOptions options;
        options.timeout = std::chrono::seconds(120);
        auto result = run_process(command, "", options);
        if (result) capture = *result;
    });
    go = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(capture.exit_code, 0) << capture.standard_output << capture.standard_error;
    const auto capture_lines = py_splitlines(capture.standard_output);
    ASSERT_FALSE(capture_lines.empty()) << capture.standard_error;
    EXPECT_EQ(capture_lines.back(), "captured") << capture.standard_output;
    auto captures = testing::standin_control(standin, "captures", JsonValue(JsonObject()));
    ASSERT_TRUE(captures && captures->is_object());
    EXPECT_EQ(json_object_get(captures->as_object(), "captures")->as_array().size(), 1u);
    // Every state file the hooks, the capture and their children wrote parses.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.temp.path() + "/state")) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_TRUE(read_json_file(entry.path().generic_string()).has_value()) << entry.path() << " does not parse";
    }

    std::string all_output;
    for (const HookRun& result : results) {
        EXPECT_EQ(result.exit_code, 0);
        all_output += result.output;
    }
    for (const char* name : {"capture_delivery_receipts.json", "capture_context_issues.json", "capture_receipts.json",
                             "session_context.json", "capture_delivery_health.json"}) {
        const std::string path = run.state(name);
        if (std::string(name) == "capture_delivery_health.json" && !std::filesystem::exists(path)) continue;
        auto value = read_json_file(path);
        ASSERT_TRUE(value && value->is_object()) << name << " does not parse";
    }
    const JsonObject after_receipts = read_json_object_file(run.state("capture_delivery_receipts.json"));
    const JsonObject after_issues = read_json_object_file(run.state("capture_context_issues.json"));
    EXPECT_EQ(read_json_object_file(run.state("capture_receipts.json")).size(), 0u);
    const JsonObject contexts = read_json_object_file(run.state("session_context.json"));
    const double start_budget = hook_budget_seconds("claude-code", "session-start");
    SignIn sign_in;
    sign_in.url = normalize_server_origin(standin.url());
    sign_in.token = kToken;
    for (int i = 0; i < sessions; ++i) {
        const std::string s = "session-" + std::to_string(i);
        // A session start that used up its agent's time-out may give up on
        // its record rather than keep the agent waiting (a machine this busy
        // can get there); one that ended in time must not lose it.
        const double start_seconds = seconds[static_cast<std::size_t>(i) * 2];
        if (json_object_get(contexts, session_context_key(sign_in, "claude_code", s)) == nullptr) {
            EXPECT_GE(start_seconds, start_budget)
                << s << " has no record: its session start ran " << start_seconds << " s and answered "
                << results[static_cast<std::size_t>(i) * 2].output << "; its prompt ran "
                << seconds[static_cast<std::size_t>(i) * 2 + 1] << " s";
            if (start_seconds >= start_budget) std::cerr << s << ": its session start ran out of its time-out\n";
        }
        for (const auto* file : {&after_receipts, &after_issues}) {
            const std::string key = (file == &after_receipts ? "key-" : "issue-") + std::to_string(i);
            const JsonValue* entry = json_object_get(*file, key);
            ASSERT_NE(entry, nullptr) << key;
            const JsonValue* told = json_object_get(entry->as_object(), "notified");
            EXPECT_TRUE(told && json_truthy(*told)) << key;
        }
    }
    // The capture's own receipt, stored while the hooks marked theirs.
    std::size_t capture_receipts = 0;
    for (const JsonEntry& entry : after_receipts) {
        if (entry.key.starts_with("key-") || !entry.value.is_object()) continue;
        const JsonObject& receipt = entry.value.as_object();
        EXPECT_EQ(json_py_str_opt(json_object_get(receipt, "session")), "s-capture") << entry.key;
        ++capture_receipts;
    }
    EXPECT_EQ(capture_receipts, 1u);
    // Told exactly once between each session's two hooks.
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = all_output.find(text); at != std::string::npos; at = all_output.find(text, at + 1)) ++n;
        return n;
    };
    const auto expected = static_cast<std::size_t>(sessions);
    EXPECT_EQ(count("Quorvanel capture is pending for claude_code session"), expected);
    EXPECT_EQ(count("Quorvanel acknowledged capture for turns #1-#2: 1 new decisions"), expected);
    EXPECT_EQ(count("Quorvanel background capture saved 1 new decision records"), expected);
}

// ---- The HTTP library still loading at a hook's deadline ------------------
// libcurl is loaded on a thread of its own while a hook works. These runs put
// a stand-in first on the client's library path whose load (which holds the
// dynamic loader's lock) takes as long as the test wants; QV_CURL_STANDIN_DIR
// is empty where no library is loaded at a request (Windows).

bool has_curl_standin() { return !std::string_view(QV_CURL_STANDIN_DIR).empty(); }

// This process's environment (the ClientRun's included), with the stand-in
// first on the library path and its load set by `settings`.
EnvironmentMap environment_with_curl_standin(const EnvironmentMap& settings) {
    EnvironmentMap environment = system_platform::process_environment();
    const std::string folder = QV_CURL_STANDIN_DIR;
    const std::string path = env_map_get(environment, "LD_LIBRARY_PATH").value_or("");
    env_map_set(environment, "LD_LIBRARY_PATH", path.empty() ? folder : folder + ":" + path);
    for (const auto& [name, value] : settings) env_map_set(environment, name, value);
    return environment;
}

// A hook of one session and what it answers when the service cannot be
// reached (the prompt tells of the automatic context, which needs the
// repository's remote: git gives it here); an empty fragment for no answer.
struct OfflineHook {
    std::string word;
    std::string input;
    std::string answer_holds;
};

std::vector<OfflineHook> offline_hooks(const ClientRun& run, const std::string& session) {
    return {
        {"prompt", run.event(session, R"(, "prompt": "what did we decide?")"), "automatic context could not be checked"},
        {"session-start", run.event(session, R"(, "source": "startup")"), ""},
    };
}

// Runs `quorvanel hook claude-code <word>` with that environment; the run
// fails when the hook has not ended within `limit`.
Expected<ProcessOutput, ProcessError> run_hook_with(const OfflineHook& hook, const EnvironmentMap& environment,
                                                    SteadyClock::duration limit) {
    ProcessCommand command{QV_CLIENT_EXE, {"hook", "claude-code", hook.word}, environment, std::nullopt};
    ProcessOptions options;
    options.timeout = limit;
    return run_process(command, hook.input, options);
}

void expect_offline_answer(const OfflineHook& hook, const Expected<ProcessOutput, ProcessError>& result) {
    ASSERT_TRUE(result.has_value()) << (result.error().kind == ProcessError::Kind::TimedOut
                                            ? "the hook was still running long after its deadline"
                                            : result.error().message);
    EXPECT_EQ(result->exit_code, 0) << "128 + N is an end by signal N; standard error: " << result->standard_error;
    if (hook.answer_holds.empty()) {
        EXPECT_EQ(result->standard_output, "");
    } else {
        EXPECT_NE(result->standard_output.find(hook.answer_holds), std::string::npos) << result->standard_output;
    }
    EXPECT_EQ(result->standard_error, "");
}

// A load that would take a minute: each hook still ends by its deadline (the
// bound leaves a loaded machine 10 s more), with its answer, and not by a
// signal.
TEST(HookProcess, AnHttpLibraryStillLoadingHoldsUpNoHook) {
    if (!has_curl_standin()) GTEST_SKIP() << "no HTTP library is loaded at a request here";
    ClientRun run("http://127.0.0.1:9");
    // Loads are held while this folder exists: the end of the test (which
    // removes it with the rest) releases any left behind, those of the
    // workers the hooks start included.
    const std::string hold = run.temp.path() + "/hold-loads";
    std::filesystem::create_directories(hold);
    for (const OfflineHook& hook : offline_hooks(run, "s1")) {
        SCOPED_TRACE(hook.word);
        const std::string mark = run.temp.path() + "/load-began-" + hook.word;
        const auto environment =
            environment_with_curl_standin({{"QV_CURL_STANDIN_MARK", mark}, {"QV_CURL_STANDIN_HOLD", hold}});
        const auto deadline = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(hook_budget_seconds("claude-code", hook.word)));
        const auto result = run_hook_with(hook, environment, deadline + std::chrono::seconds(10));
        EXPECT_TRUE(std::filesystem::exists(mark)) << "the hook never began to load the stand-in";
        expect_offline_answer(hook, result);
    }
}

// A load that ends just past the deadline, while the hook ends: the library
// then sets itself (and its TLS library) up on the loading thread, which
// must not meet the libraries' exit handlers (the TLS library's clean-up
// beside its own set-up crashes some of the time). Ten runs of each hook at
// once, each with a state folder of its own, none ended by a signal.
TEST(HookProcess, AnHttpLibraryThatLoadsAsTheHookEndsCrashesNoHook) {
    if (!has_curl_standin()) GTEST_SKIP() << "no HTTP library is loaded at a request here";
    ClientRun run("http://127.0.0.1:9");
    constexpr int runs_per_hook = 10;
    struct Run {
        OfflineHook hook;
        EnvironmentMap environment;
        Expected<ProcessOutput, ProcessError> result = unexpected(ProcessError::failed("not run"));
    };
    std::vector<Run> all;
    for (int i = 0; i < runs_per_hook; ++i) {
        for (OfflineHook& hook : offline_hooks(run, "s1")) {
            const auto wait_ms = static_cast<long>(hook_budget_seconds("claude-code", hook.word) * 1000) + 60;
            const std::string state = run.temp.path() + "/state-" + std::to_string(all.size()) + "/cursors.json";
            auto environment = environment_with_curl_standin(
                {{"QV_CURL_STANDIN_WAIT_MS", std::to_string(wait_ms)}, {"QUORVANEL_STATE", state}});
            all.push_back({std::move(hook), std::move(environment)});
        }
    }
    std::vector<std::thread> threads;
    for (Run& one : all) {
        // The bound only catches a hang.
        threads.emplace_back([&one] { one.result = run_hook_with(one.hook, one.environment, std::chrono::seconds(60)); });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].hook.word + " run " + std::to_string(i / 2 + 1));
        expect_offline_answer(all[i].hook, all[i].result);
    }
}

}  // namespace
}  // namespace quorvanel
