// The built executable answering tool events as the agents run it: the
// event on standard input, the answer on standard output, the stand-in as
// the service and the test helper as `git` on the program's PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "anchors/tool_hook.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "support/helper_programs.hpp"
#include "support/process_env.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using test_helper::quote_token;

constexpr const char* kIdentity = "github.com/acme/shop";
constexpr const char* kMiddleDot = "\xC2\xB7";

const char* const kIndex = R"({"token": "t", "remote": "github.com/acme/shop", "captured": true, "digest": "d1",
    "decisions": [{"number": 12, "paths": ["src/app.py"], "area": "Storage", "question": "Which database?",
                   "choice": "SQLite", "confirmed": true},
                  {"number": 14, "paths": ["docs/"], "question": "Docs?"}]})";

// One machine: a repository (src/app.py, src/util.py, docs/a.md), state and
// configuration folders, and a bin folder holding the helper as `git` (it
// knows the repository's top folder and remote) and as the program the hook
// starts for its background work.
class ToolMachine {
public:
    ToolMachine() {
        for (const char* file : {"repo/src/app.py", "repo/src/util.py", "repo/docs/a.md"}) {
            std::filesystem::create_directories(std::filesystem::path(temp_.file(file)).parent_path());
            testing::write_test_file(temp_.file(file), "x = 1\n");
        }
        std::filesystem::create_directories(std::filesystem::path(temp_.file("home")));
        testing::install_helper_program(temp_.file("bin"), "git");
        worker_ = testing::install_helper_program(temp_.file("bin"), "quorvanel");
        testing::write_test_file(
            temp_.file("scenario.txt"),
            "case git -C ? rev-parse --show-toplevel\n  record " + quote_token(git_runs_file()) +
                "\n  stdout " + quote_token(repo() + "\n") + "\ncase git -C ? remote get-url origin\n  record " +
                quote_token(git_runs_file()) + "\n  stdout \"https://github.com/acme/shop.git\\n\"\n"
                "case git *\n  exit 1\ncase quorvanel *\n  record " +
                quote_token(temp_.file("workers.txt")) + "\n");
    }

    std::string repo() const { return temp_.file("repo"); }
    std::string git_runs_file() const { return temp_.file("git-runs.txt"); }
    std::string state(const std::string& name) const { return temp_.file("state/" + name); }

    Expected<ProcessOutput, ProcessError> run(const std::vector<std::string>& arguments, const std::string& input,
                                              const std::string& service) {
        ProcessCommand command;
        command.program = QV_CLIENT_EXE;
        command.arguments = arguments;
        auto environment = testing::own_machine_environment(temp_.path());
        environment.insert(environment.end(), {{"QUORVANEL_URL", service},
                                               {"QUORVANEL_TOKEN", "t"},
                                               // A loaded machine (wine above all) can spend the
                                               // default budget on the file checks alone; the
                                               // budget's own rules are tested in-process.
                                               {"QUORVANEL_HOOK_BUDGET", "60"},
                                               {"QUORVANEL_BIN", worker_},
                                               {"QV_HELPER_SCENARIO", temp_.file("scenario.txt")},
                                               {"PATH", temp_.file("bin")}});
        command.environment = std::move(environment);
        command.working_folder = repo();
        ProcessOptions options;
        options.timeout = 120s;  // only catches a hang
        options.kill_on_close = false;
        return run_process(std::move(command), input, options);
    }

    // `hook <agent> <event>` with the event; the process must end with 0 and
    // nothing on standard error. Gives standard output.
    std::string hook(const std::string& agent, const std::string& event, const std::string& input,
                     const std::string& service) {
        auto ran = run({"hook", agent, event}, input, service);
        EXPECT_TRUE(ran.has_value()) << ran.error().message;
        if (!ran) return "<failed>";
        EXPECT_EQ(ran->exit_code, 0);
        EXPECT_EQ(ran->standard_error, "");
        return ran->standard_output;
    }

    // The repository's record of edit_checks.json, compact.
    JsonValue counters() const {
        const JsonObject file = read_json_object_file(state("edit_checks.json"));
        const JsonValue* record = json_object_get(file, kIdentity);
        return record != nullptr ? *record : JsonValue(JsonObject());
    }

    std::vector<std::string> log_lines() const { return testing::client_log_events(temp_.file("state")); }

private:
    TempDir temp_;
    std::string worker_;
};

std::string event(const std::string& tool, const std::string& cwd, const std::string& tool_input) {
    return R"({"session_id": "s1", "tool_name": ")" + tool + R"(", "cwd": )" + json_dumps_compact(json_string(cwd)) +
           R"(, "tool_input": )" + tool_input + "}";
}

std::string warnings_bodies(const testing::Standin& standin) {
    auto recorded = testing::standin_control(standin, "edit_warnings", JsonValue(JsonObject()));
    if (!recorded) return "<no answer>";
    std::string text;
    for (const JsonValue& request : json_object_get(recorded->as_object(), "requests")->as_array()) {
        text += json_dumps_compact(*json_object_get(request.as_object(), "body")) + "\n";
    }
    return text;
}

// Sets the stand-in's index and has `anchors check` store it, as a user
// would before the first tool call. The helper standing in for git always
// answers, so a check that found no repository saw git not run at all (under
// wine on a loaded machine: a start that failed, or one slower than git's
// time-out); such a check is made again, twice at most, each retry reported.
void store_index(const testing::Standin& standin, ToolMachine& machine, bool policy = false) {
    JsonValue index = *json_loads(kIndex);
    if (policy) json_object_insert(index.as_object(), "pre_edit_policy", *json_loads(R"({"enabled": true})"));
    ASSERT_TRUE(testing::standin_control(standin, "anchors", index).has_value());
    for (int attempt = 1;; ++attempt) {
        auto checked = machine.run({"anchors", "check", "src/app.py"}, "", standin.url());
        ASSERT_TRUE(checked.has_value()) << checked.error().message;
        ASSERT_EQ(checked->exit_code, 0) << checked->standard_output << checked->standard_error;
        if (std::filesystem::exists(std::filesystem::path(machine.state("anchors.json")))) return;
        const std::string git_runs = testing::read_test_file(machine.git_runs_file());
        const bool no_git = checked->standard_output.find("is not in a git repository") != std::string::npos;
        if (!no_git || attempt >= 3) {
            FAIL() << "anchors check stored no index; it printed:\n"
                   << checked->standard_output << checked->standard_error << "git's runs:\n"
                   << git_runs;
        }
        std::cerr << "anchors check try " << attempt << " found no repository; git's runs:\n"
                  << git_runs << "trying again\n";
    }
}

// Why a try cannot judge the hook, by the stand-in's own record of when the
// warnings request came and when its answer went (nothing the hook writes),
// or none when the stand-in answered it in good time. The hook waits at most
// edit_warnings_request_seconds for the answer; a try in which the stand-in
// alone took half of that, or in which no request reached it at all (under
// wine on a loaded machine the connection itself can take that long), says
// nothing about the hook. A hook that never asks, or never waits long enough,
// makes every try late, and then the case fails.
std::optional<std::string> slow_service(const testing::Standin& standin) {
    bool asked = false;
    for (const testing::StandinRequest& request : standin.requests()) {
        if (!request.path.starts_with("/api/v1/edit_warnings")) continue;
        asked = true;
        if (!request.went) return std::string("the stand-in wrote no answer");
        const double took = *request.went - request.came;
        if (took > edit_warnings_request_seconds / 2) {
            return "the stand-in took " + std::to_string(took) + " s to answer";
        }
    }
    if (!asked) return std::string("no warnings request reached the stand-in");
    return std::nullopt;
}

// A fresh machine with the index stored, and the hook's answer to its first
// event there.
struct FirstAnswer {
    std::unique_ptr<ToolMachine> machine;
    std::string answer;
};

// Up to five tries, each on a fresh machine, until one in which the stand-in
// answered the warnings request in good time; a failure when every try was
// late, since a hook that never gets its answer must not pass as a skip.
// `run` sends the event and gives the hook's standard output.
std::optional<FirstAnswer> answer_in_time(const testing::Standin& standin,
                                          const std::function<std::string(ToolMachine&)>& run, bool policy = false) {
    std::string late;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (!standin.reset()) {
            ADD_FAILURE() << "the stand-in could not be reset";
            return std::nullopt;
        }
        FirstAnswer first{std::make_unique<ToolMachine>(), ""};
        store_index(standin, *first.machine, policy);
        if (::testing::Test::HasFatalFailure()) return std::nullopt;
        first.answer = run(*first.machine);
        const auto slow = slow_service(standin);
        if (!slow) return first;
        late += "\n  try " + std::to_string(attempt) + ": " + *slow;
        std::cerr << "try " << attempt << " ran late: " << *slow << "\n";
    }
    ADD_FAILURE() << "every try ran late:" << late;
    return std::nullopt;
}

TEST(ToolHookExecutable, AWriteOfAnAnchoredFileIsAnsweredOnceThenCountedAsARepeat) {
    QV_REQUIRE_STANDIN(standin);
    std::string write;
    const auto tried = answer_in_time(standin, [&](ToolMachine& machine) {
        write = event("Write", machine.repo(), R"({"file_path": "src/app.py", "content": "x = 2\n"})");
        return machine.hook("claude-code", "tool", write, standin.url());
    });
    if (!tried) return;
    ToolMachine& machine = *tried->machine;
    EXPECT_EQ(tried->answer,
              std::string(R"j({"systemMessage": "Quorvanel: 1 decision on src/app.py (D-12)", "hookSpecificOutput": )j"
                          R"({"hookEventName": "PostToolUse", "additionalContext": "Quorvanel )") +
                  kMiddleDot + " src/app.py: D-12\"}}\n");
    EXPECT_EQ(warnings_bodies(standin),
              R"({"repository": "github.com/acme/shop", "tool": "Write", "session_id": "s1", "agent": "claude_code", )"
              R"("files": [{"path": "src/app.py", "moment": "after_edit", "matches": [{"number": 12, "kind": "exact", )"
              R"("anchor": "src/app.py"}], "in_context": [], "presence": false, "ranges": []}], "detail": "references"})"
              "\n");

    // The same call again: nothing said, one repeat and one re-edit counted.
    EXPECT_EQ(machine.hook("claude-code", "tool", write, standin.url()), "");
    const JsonValue record = machine.counters();
    EXPECT_EQ(json_dumps_compact(*json_object_get(record.as_object(), "counters")),
              R"({"edits_checked": 2, "edits_matched": 2, "repeats": 1})");
    EXPECT_EQ(json_object_get(record.as_object(), "reedited")->as_array().size(), 1u);
    EXPECT_EQ(json_object_get(record.as_object(), "fetch_ms")->as_array().size(), 1u);
    const auto lines = machine.log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("edit_warning"), std::string::npos) << lines[0];
}

TEST(ToolHookExecutable, ACodexPreToolEventIsAnsweredWithPreToolUseContext) {
    QV_REQUIRE_STANDIN(standin);
    const std::string patch = "*** Begin Patch\n*** Update File: src/app.py\n@@\n-x = 1\n+x = 2\n*** End Patch\n";
    const auto tried = answer_in_time(standin, [&](ToolMachine& machine) {
        const std::string input =
            event("apply_patch", machine.repo(), R"({"command": )" + json_dumps_compact(json_string(patch)) + "}");
        return machine.hook("codex", "pre-tool", input, standin.url());
    });
    if (!tried) return;
    const std::string& out = tried->answer;
    auto answer = json_loads(out);
    ASSERT_TRUE(answer.has_value()) << out;
    EXPECT_EQ(json_dumps_to_string(*answer, true, false),
              R"j({"systemMessage": "Quorvanel: 1 decision on src/app.py (D-12)", "hookSpecificOutput": )j"
              R"({"hookEventName": "PreToolUse", "additionalContext": "Quorvanel \u00b7 src/app.py: D-12"}})");
    const std::string bodies = warnings_bodies(standin);
    EXPECT_NE(bodies.find(R"("tool": "apply_patch", "session_id": "s1", "agent": "codex")"), std::string::npos)
        << bodies;
    EXPECT_NE(bodies.find(R"("moment": "before_edit")"), std::string::npos) << bodies;
}

TEST(ToolHookExecutable, ABashCommandWritingTwoAnchoredFilesGetsOneRequestAndTwoWarnings) {
    QV_REQUIRE_STANDIN(standin);
    const auto tried = answer_in_time(standin, [&](ToolMachine& machine) {
        const std::string input = event(
            "Bash", machine.repo(), R"({"command": "echo 2 > src/app.py && printf x >> docs/a.md; cat src/util.py"})");
        return machine.hook("claude-code", "tool", input, standin.url());
    });
    if (!tried) return;
    ToolMachine& machine = *tried->machine;
    const std::string& out = tried->answer;
    auto answer = json_loads(out);
    ASSERT_TRUE(answer.has_value()) << out;
    EXPECT_EQ(json_dumps_compact(*json_object_get(answer->as_object(), "systemMessage")),
              std::string("\"Quorvanel: 1 decision on src/app.py (D-12) ") + kMiddleDot +
                  " Quorvanel: 1 decision on docs/a.md (D-14)\"");
    const std::string bodies = warnings_bodies(standin);
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), '\n'), 1) << bodies;
    EXPECT_NE(bodies.find(R"("tool": "Bash")"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find(R"({"path": "src/app.py", "moment": "after_edit")"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find(R"({"path": "docs/a.md", "moment": "after_edit")"), std::string::npos) << bodies;
    // src/util.py is only read, and no decision names it.
    EXPECT_EQ(bodies.find("src/util.py"), std::string::npos) << bodies;
    const JsonValue record = machine.counters();
    EXPECT_EQ(json_dumps_compact(*json_object_get(record.as_object(), "counters")),
              R"({"edits_checked": 2, "bash_checked": 3, "edits_matched": 2, "reads_checked": 1})");
}

TEST(ToolHookExecutable, AFourFileCodexPatchUnderAPreEditPolicyIsRefused) {
    QV_REQUIRE_STANDIN(standin);
    ToolMachine machine;
    ASSERT_NO_FATAL_FAILURE(store_index(standin, machine, true));
    std::string patch = "*** Begin Patch\n";
    for (const char* file : {"src/app.py", "src/util.py", "docs/a.md", "docs/b.md"}) {
        patch += std::string("*** Update File: ") + file + "\n@@\n-x = 1\n+x = 2\n";
    }
    patch += "*** End Patch\n";
    const std::string input =
        event("apply_patch", machine.repo(), R"({"command": )" + json_dumps_compact(json_string(patch)) + "}");
    EXPECT_EQ(machine.hook("codex", "pre-tool", input, standin.url()),
              R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", )"
              R"("permissionDecisionReason": "Quorvanel paused this write: split it into at most three recognized )"
              R"(file targets before retrying."}})"
              "\n");
    EXPECT_EQ(warnings_bodies(standin), "");
    for (const auto& request : standin.requests()) {
        EXPECT_FALSE(request.path.starts_with("/api/v1/edit_warnings")) << request.path;
        EXPECT_FALSE(request.path.starts_with("/api/v1/pre_edit_checks")) << request.path;
    }
}

TEST(ToolHookExecutable, ClaudeCodePreToolIsAUsageError) {
    ToolMachine machine;
    auto ran = machine.run({"hook", "claude-code", "pre-tool"}, "{}", "http://127.0.0.1:9");
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 2);
    EXPECT_EQ(ran->standard_output, "");
    EXPECT_NE(ran->standard_error.find(
                  "quorvanel: error: usage: quorvanel hook {claude-code,codex} {stop,prompt,tool,pre-tool,session-start}"),
              std::string::npos)
        << ran->standard_error;
}

TEST(ToolHookExecutable, TheRealEventOfAToolOutsideTheTableSaysNothing) {
    QV_REQUIRE_STANDIN(standin);
    const std::string folder = testing::shared_fixtures_dir();
    if (folder.empty()) GTEST_SKIP() << "the shared hook-event samples are absent";
    ToolMachine machine;
    const std::string input =
        testing::read_test_file(folder + "/agent-samples/claude-code-live/hook-events/tool.json");
    EXPECT_EQ(machine.hook("claude-code", "tool", input, standin.url()), "");
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_TRUE(machine.log_lines().empty());
}

}  // namespace
}  // namespace quorvanel
