/*
 * Runs the watch command with the pass, update check and clock replaced by scripted steps, so the
 * loop's order and exit rules can be checked without real capture work. The tests show that an
 * environment file is applied before any pass, and that pass counters are logged. They also show
 * that a failing pass still lets the update check and notice pruning run before the loop ends, and
 * that a staged update ends the loop before that cycle's pruning. Separate tests cover the hourly
 * digest trigger and how delivered notices are pruned against the current notice keys.
 */
#include "watcher/watch_command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "hooks/repair_notices.hpp"
#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/temp_dir.hpp"
#include "watcher/update_records.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Fixed clock; the digest cases count their ages from it.
constexpr double kNow = 1'800'000'000.0;

// "--once" stops after one cycle; the environment file option is only set when a path is given.
ParsedArgs watch_args(bool once, std::optional<std::string> environment_file = std::nullopt) {
    ParsedArgs args;
    args.command = "watch";
    if (once) args.flags.push_back("--once");
    if (environment_file) args.options["--environment-file"] = *environment_file;
    return args;
}

// Steps that record what ran and answer as told.
struct ScriptedSteps {
    // Results handed out in turn, one per pass; the last one repeats for any extra passes.
    std::vector<Expected<WatchPassCounters, CommandError>> passes;
    UpdateCheckOutcome::Kind update = UpdateCheckOutcome::Kind::not_due;
    bool update_throws = false;
    int pass_runs = 0;
    int update_runs = 0;

    WatchSteps steps() {
        WatchSteps s;
        s.clock = [] { return kNow; };
        s.pass = [this](SystemContext&) {
            // The index is clamped, so a loop that runs more passes than scripted keeps getting
            // the last result.
            auto result = passes.at(std::min<std::size_t>(pass_runs, passes.size() - 1));
            ++pass_runs;
            return result;
        };
        s.update_check = [this](SystemContext&) {
            ++update_runs;
            // A throwing update check lets the tests confirm that the loop logs it and goes on.
            if (update_throws) throw std::runtime_error("boom");
            UpdateCheckOutcome outcome = UpdateCheckOutcome::not_due();
            outcome.kind = update;
            return outcome;
        };
        return s;
    }
};

void write_raw(const std::string& path, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(path, text).has_value()) << path;
}

TEST(WatchCommand, EnvironmentFile) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: the file is missing
        bool accepted;
        std::optional<std::string> state;  // QUORVANEL_STATE afterwards
    };
    // A missing file and broken JSON are both refused before any pass runs. An empty array is
    // accepted and changes nothing. In an object only text members are applied, so the numeric
    // PATH is ignored.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false, std::nullopt},
        {"not JSON", "{", false, std::nullopt},
        {"an empty array", "[]", true, std::nullopt},
        {"a number and a text", R"({"PATH": 5, "QUORVANEL_STATE": "/elsewhere/state", "OTHER": "x"})", true,
         "/elsewhere/state"},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        const std::string path = fake.root() + "/watcher-environment.json";
        if (c.file) write_raw(path, *c.file);
        const auto path_before = env_var(*fake, "PATH");
        const auto state_before = env_var(*fake, "QUORVANEL_STATE");
        ScriptedSteps scripted;
        scripted.passes = {WatchPassCounters{}};
        auto result = run_watch_command_with(*fake, watch_args(true, path), scripted.steps());
        if (!c.accepted) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::ClientError,
                                                    std::string(watcher_environment_invalid_text)}))
                << c.name;
            EXPECT_EQ(scripted.pass_runs, 0) << c.name;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(*result, 0) << c.name;
        EXPECT_EQ(scripted.pass_runs, 1) << c.name;
        EXPECT_EQ(env_var(*fake, "PATH"), path_before) << c.name;
        EXPECT_EQ(env_var(*fake, "QUORVANEL_STATE"), c.state ? c.state : state_before) << c.name;
    }
}

TEST(WatchCommand, PassCountersAreLoggedInByteOrder) {
    FakeContext fake;
    ScriptedSteps scripted;
    // The counters are given out of order; the log line lists them sorted by key bytes.
    scripted.passes = {WatchPassCounters{{"up_to_date", 2}, {"captured", 1}, {"not_signed_in", 1}}};
    ASSERT_TRUE(run_watch_command_with(*fake, watch_args(true), scripted.steps()).has_value());
    const std::string log = testing::read_test_file(fake.state_path("client.log"));
    EXPECT_NE(log.find(" watch_pass captured=1 not_signed_in=1 up_to_date=2\n"), std::string::npos) << log;
    // One cycle, no sleep.
    EXPECT_TRUE(fake.sleeps().empty());
}

TEST(WatchCommand, DigestTrigger) {
    struct Case {
        const char* name;
        std::optional<std::string> checked;  // JSON text of digest_checked_epoch
        bool claude = true;
        bool signed_in = true;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"never checked", std::nullopt, true, true, true},
        {"3599.9 s ago", "1799996400.1", true, true, false},
        {"exactly 3600 s ago", "1799996400.0", true, true, true},
        {"a padded text", "\" 1799999000.5 \"", true, true, false},
        {"true counts 1", "true", true, true, true},
        {"a 30-digit integer counts 0", "123456789012345678901234567890", true, true, true},
        {"a text that is no number counts 0", "\"soon\"", true, true, true},
        {"a future check", "1800000001", true, true, false},
        {"no Claude Code", std::nullopt, false, true, false},
        {"no sign-in", std::nullopt, true, false, false},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        if (c.checked) write_raw(fake.state_path("client.json"), R"({"digest_checked_epoch": )" + *c.checked + "}");
        if (c.claude) {
            const std::string claude = fake.root() + "/bin/claude";
            // Makes the Claude Code program appear present without creating a file.
            fake->claude_program_override = [claude] { return std::optional<std::string>(claude); };
        }
        if (c.signed_in) {
            ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(),
                                                    {testing::test_sign_in("https://app.example", "t", "acme")}));
        }
        EXPECT_EQ(maybe_start_watcher_digest(*fake, kNow), c.starts) << c.name;
        std::vector<std::vector<std::string>> expected;
        // A started digest shows up as one spawned command with these arguments.
        if (c.starts) expected.push_back({"digest", "--from-watcher"});
        EXPECT_EQ(fake.spawned(), expected) << c.name;
    }
}

TEST(WatchCommand, AFailingPassStillRunsTheOtherStepsAndEndsTheLoop) {
    FakeContext fake;
    write_raw(fake.state_path("notices.json"), R"({"claude_code": ["gone"]})");
    ScriptedSteps scripted;
    // The pass fails and the update check throws; the loop must still log the update failure as a
    // panic, prune notices, skip the watch_pass line and return the pass's error without sleeping.
    scripted.passes = {command_error(CommandErrorKind::Error, "Could not safely write local state.")};
    scripted.update_throws = true;
    auto result = run_watch_command_with(*fake, watch_args(false), scripted.steps());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Could not safely write local state.");
    EXPECT_EQ(scripted.pass_runs, 1);
    EXPECT_EQ(scripted.update_runs, 1);
    EXPECT_TRUE(fake.sleeps().empty());
    // The update step's failure is logged and pruning still ran.
    const std::string log = testing::read_test_file(fake.state_path("client.log"));
    EXPECT_NE(log.find(" update_error error=panic\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("watch_pass"), std::string::npos) << log;
    EXPECT_EQ(testing::read_test_file(fake.state_path("notices.json")), "{}");
}

TEST(WatchCommand, LoopsEverySixtySecondsUntilAnUpdateIsStaged) {
    FakeContext fake;
    write_raw(fake.state_path("notices.json"), R"({"claude_code": ["gone"]})");
    ScriptedSteps scripted;
    scripted.passes = {WatchPassCounters{{"captured", 1}}};
    int cycles = 0;
    WatchSteps steps = scripted.steps();
    // The first two cycles are up to date and the third stages an update, which ends the loop.
    steps.update_check = [&](SystemContext&) {
        ++cycles;
        return cycles == 3 ? UpdateCheckOutcome::staged("1.2.3") : UpdateCheckOutcome::up_to_date();
    };
    // Pruning of the third cycle must not run: put back what the second removed.
    fake->sleep = [&](double seconds) {
        EXPECT_EQ(seconds, 60.0);
        write_raw(fake.state_path("notices.json"), R"({"claude_code": ["gone"]})");
    };
    auto result = run_watch_command_with(*fake, watch_args(false), steps);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0);
    // Three cycles means three passes with two sleeps between them.
    EXPECT_EQ(scripted.pass_runs, 3);
    EXPECT_EQ(testing::read_test_file(fake.state_path("notices.json")), R"({"claude_code": ["gone"]})");

    // Staged after a failed pass: the pass's error.
    FakeContext other;
    ScriptedSteps failing;
    failing.passes = {client_error("Capture delivery state is unreadable or invalid; pending results were kept.")};
    failing.update = UpdateCheckOutcome::Kind::staged;
    auto failed = run_watch_command_with(*other, watch_args(false), failing.steps());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CommandErrorKind::ClientError);
}

TEST(WatchCommand, NoticePruning) {
    // The current notice keys come from the local state; an empty state has
    // none, so every delivered key is outdated here.
    struct Case {
        const char* name;
        std::optional<std::string> before;
        std::optional<std::string> after;  // none: not created
    };
    // A missing file is not created, and a non-object file is left as is. A member emptied by
    // dropping outdated keys is removed, while non-array members stay; a rewrite uses two-space
    // indents. Arrays that were already empty cause no rewrite, so the compact text survives.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, std::nullopt},
        {"not an object", "[\"a\"]", "[\"a\"]"},
        {"emptied members are removed, others stay",
         R"({"claude_code": ["a", "b", 7], "desktop": "a", "codex": ["a"], "x": 1})",
         "{\n  \"desktop\": \"a\",\n  \"x\": 1\n}"},
        {"an empty array is no change", R"({"claude_code": [], "codex": []})", R"({"claude_code": [], "codex": []})"},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        const std::string path = fake.state_path("notices.json");
        if (c.before) write_raw(path, *c.before);
        prune_delivered_notices(*fake);
        if (!c.after) {
            EXPECT_FALSE(path_exists(path)) << c.name;
        } else {
            EXPECT_EQ(testing::read_test_file(path), *c.after) << c.name;
        }
    }

    // Held by another process: left alone.
    FakeContext fake;
    const std::string path = fake.state_path("notices.json");
    write_raw(path, R"({"codex": ["a"]})");
    // With this test holding the notices lock, pruning returns without touching the file.
    auto held = state_lock(*fake, "notices", LockMode::Wait);
    ASSERT_TRUE(held && *held);
    prune_delivered_notices(*fake);
    EXPECT_EQ(testing::read_test_file(path), R"({"codex": ["a"]})");
}

TEST(WatchCommand, NoticePruningKeepsCurrentKeysInOrderWithRepeats) {
    FakeContext fake;
    // A failed update makes a current notice.
    write_raw(fake.state_path("update.json"),
              R"({"result": "update_not_writable", "result_version": "99.0.0"})");
    // The recorded update_not_writable result produces exactly one current notice, and its key is
    // used below.
    auto notices = build_notices(*fake, NoticeAgents::Both, watcher_not_known_installed);
    ASSERT_EQ(notices.size(), 1u);
    const std::string key = notices.front().key;
    const std::string path = fake.state_path("notices.json");
    // Current keys are kept in order, repeats included; "b" is outdated and 7 is not text, so both
    // are dropped.
    write_raw(path, R"({"claude_code": [")" + key + R"(", "b", 7, ")" + key + R"("], "codex": [")" + key + R"("]})");
    prune_delivered_notices(*fake);
    EXPECT_EQ(testing::read_test_file(path),
              "{\n  \"claude_code\": [\n    \"" + key + "\",\n    \"" + key + "\"\n  ],\n  \"codex\": [\n    \"" + key +
                  "\"\n  ]\n}");
}

}  // namespace
}  // namespace quorvanel
