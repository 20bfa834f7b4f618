/*
 * Checks two argument parsers of the update helper, then, when built with a test helper program,
 * runs the apply-update command in this process against a fake context. The fixture installs a
 * copy of the test helper as the client, stages new bytes beside it and makes the helper believe
 * it runs from the staged file. Its clock is the sum of the fake sleeps, so waits of minutes pass
 * at once. Each test reads its outcome back from the installed bytes, the kept previous copy and
 * the members of `update.json`.
 */
#include "watcher/apply_update.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/process.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/process_starts.hpp"
#include "support/temp_dir.hpp"
#include "watcher/staging.hpp"
#include "watcher/update_command.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

std::filesystem::path fs(const std::string& path) { return std::filesystem::path(path); }

// A leading '+' is accepted and 4294967295 still fits, while one more overflows to 0. Empty text,
// a lone sign, a minus, a trailing letter and a leading blank all give 0, the same value as "0".
TEST(ParseParentId, DigitsThatFit32Bits) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"1234", 1234}, {"+77", 77}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"", 0},
        {"+", 0},       {"-5", 0},   {"12a", 0},                 {" 12", 0},         {"0", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_parent_id(text), expected) << text;
}

// Empty items are dropped wherever they stand, between commas or at either end, and empty text
// yields an empty list.
TEST(ParseExpectNames, EmptyItemsDropped) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(parse_expect_names(""), Names{});
    EXPECT_EQ(parse_expect_names("config,,client"), (Names{"config", "client"}));
    EXPECT_EQ(parse_expect_names(",settings,"), (Names{"settings"}));
}

#ifdef QV_TEST_HELPER

// The helper's own run, in this process: the installed copy is the test
// helper (answering --version from a scenario), the staged file stands where
// the helper would run from, and the rename deadline runs on the sleeps the
// fake context records.
class ApplyUpdate : public ::testing::Test {
protected:
    // The installed copy answers `--version` from the scenario file named by the environment
    // variable. The scenario is written after that variable is set, so the first answer is 0.14.0.
    // `old_bytes` is the reference `untouched()` compares against.
    void SetUp() override {
        installed = installed_exe_path(*fake);
        ensure_private_dir(path_dirname(installed));
        std::filesystem::copy_file(QV_TEST_HELPER, fs(installed));
        old_bytes = testing::read_test_file(installed);
        staged = partial_download_path(path_dirname(installed), client_version);
        ASSERT_TRUE(write_file_synced(staged, "the new release").has_value());
        scenario_env.emplace("QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
        answer_version("0.14.0");

        system = system_apply_update();
        // The helper sees itself as the canonical staged path, the place a real helper would run
        // from.
        const auto staged_canonical = apply_update_platform::canonical_path(staged);
        system.running_executable = [staged_canonical] { return staged_canonical; };
        // Time advances only by recorded sleeps: after 20 pauses of 0.05 s the clock reads 1.0.
        system.now = [this] { return fake.slept_seconds(); };
        // The id of a helper run that has already ended, so the tests can pass a parent that is
        // gone.
        gone_parent = exited_process_id();
    }

    void answer_version(const std::string& version) {
        // For any `--version` call, the installed copy prints "quorvanel-client <version>" and a
        // line end.
        testing::write_test_file(fake.root() + "/scenario.txt",
                                 "case * --version\n  stdout \"quorvanel-client " + version + "\\n\"\n");
    }

    // The id of a process that has already ended.
    std::string exited_process_id() {
        // The helper's `pid` command prints its own id. If the run fails, "0" stands in its place.
        auto run = testing::run_test_process(ProcessCommand{QV_TEST_HELPER, {"pid"}, std::nullopt, std::nullopt}, {},
                                             ProcessOptions{});
        return run ? py_trim(run->standard_output) : std::string("0");
    }
    // Removes trailing CR and LF only, so "1234\r\n" becomes "1234".
    static std::string py_trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

    // Builds the arguments a command line would give. A missing parent leaves `--parent` out, and
    // `rollback` adds the flag.
    CommandResult apply(const std::string& from, std::optional<std::string> parent, const std::string& expect,
                        bool rollback = false) {
        ParsedArgs args;
        args.command = "apply-update";
        args.options["--from"] = from;
        if (parent) args.options["--parent"] = *parent;
        args.options["--expect"] = expect;
        if (rollback) args.flags.push_back("--rollback");
        return run_apply_update_command_with(*fake, args, system);
    }

    std::string member(std::string_view key) {
        // An absent or unreadable file gives an empty object, so every member reads as "<absent>".
        const JsonObject state = read_json_object_file(fake.state_path("update.json"));
        const JsonValue* value = json_object_get(state, key);
        // Strings come back with their quotes, e.g. ok becomes "\"ok\"".
        return value ? json_dumps_compact(*value) : "<absent>";
    }
    // "<exit>" marks a run that ended with an exit code rather than an error.
    std::string message(const CommandResult& result) { return result ? "<exit>" : result.error().message; }
    bool untouched() {
        // The old client is untouched when its bytes are unchanged and no previous copy was kept
        // in the state directory.
        return testing::read_test_file(installed) == old_bytes &&
               !std::filesystem::exists(fs(fake.state_path("quorvanel.prev.exe")));
    }

    FakeContext fake;
    std::string installed, staged, old_bytes, gone_parent;
    std::optional<testing::ScopedProcessEnv> scenario_env;
    ApplyUpdateSystem system;
};

TEST_F(ApplyUpdate, SwapsOnceTheParentIsGone) {
    // An empty-object `client.json` and config file are written before the run, whose `--expect`
    // names config and client; the empty middle item is dropped.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());
    ASSERT_TRUE(write_json_file_atomic(config_file_path(*fake), JsonValue(JsonObject())).has_value());
    auto result = apply("0.14.0", gone_parent, "config,,client");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(testing::read_test_file(installed), "the new release");
    // The replaced client is kept as `quorvanel.prev.exe`, and the temporary replace file does not
    // remain.
    EXPECT_EQ(testing::read_test_file(fake.state_path("quorvanel.prev.exe")), old_bytes);
    EXPECT_FALSE(std::filesystem::exists(fs(path_dirname(installed) + "/.quorvanel-replace.exe")));
    EXPECT_EQ(member("result"), "\"ok\"");
    EXPECT_EQ(member("result_version"), "\"" + std::string(client_version) + "\"");
}

TEST_F(ApplyUpdate, RefusalsThatTouchNothing) {
    const std::string must_run =
        "The update helper must run from a staged release in the current user's install directory.";
    // `--from` equal to the helper's own version is refused unless `--rollback` is given.
    EXPECT_EQ(message(apply(client_version, gone_parent, "")), must_run) << "own version without --rollback";
    EXPECT_EQ(message(apply("1.2", gone_parent, "", true)), must_run);
    EXPECT_EQ(message(apply("0.15.0", gone_parent, "")), must_run) << "an older helper";

    // Saved so the staged identity can be restored after the two identity cases below.
    const auto staged_canonical = system.running_executable();
    system.running_executable = [] { return std::nullopt; };
    EXPECT_EQ(message(apply("0.14.0", gone_parent, "")), "Cannot identify the update helper.");
    system.running_executable = [this] { return apply_update_platform::canonical_path(installed); };
    EXPECT_EQ(message(apply("0.14.0", gone_parent, "")), must_run) << "run from the installed file";
    system.running_executable = [staged_canonical] { return staged_canonical; };
    // None of the identity refusals wrote a result.
    EXPECT_EQ(member("result"), "<absent>");

    const std::string pending = "The previous client is still running; update was left pending for the next check.";
    // A parent id of "0", this live process's id, and no `--parent` at all each leave the update
    // pending. `update.json` is removed first so each pass checks a result of its own.
    for (const std::optional<std::string>& parent :
         {std::optional<std::string>("0"), std::optional<std::string>(std::to_string(current_process_id())),
          std::optional<std::string>()}) {
        std::filesystem::remove(fs(fake.state_path("update.json")));
        EXPECT_EQ(message(apply("0.14.0", parent, "")), pending) << parent.value_or("<absent>");
        EXPECT_EQ(member("result"), "\"update_not_writable\"");
    }

    std::filesystem::remove(fs(fake.state_path("update.json")));
    // The installed copy now reports 0.13.9 while `--from` says 0.14.0, so nothing is replaced and
    // no result is written.
    answer_version("0.13.9");
    EXPECT_EQ(message(apply("0.14.0", gone_parent, "")),
              "The installed client changed while this update was waiting; nothing replaced.");
    EXPECT_EQ(member("result"), "<absent>");

    answer_version("0.14.0");
    {
        // While this test holds the update lock, the helper tries 20 times, pausing 0.05 s each
        // time, then gives up.
        auto held = state_lock(*fake, "update", LockMode::Try);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_EQ(message(apply("0.14.0", gone_parent, "")), "Another update is running.");
        EXPECT_EQ(fake.sleeps(), std::vector<double>(20, 0.05));
    }
    EXPECT_TRUE(untouched());
}

// A process that stays alive until the test ends it: a kept copy of the
// test helper that sleeps.
class LiveProcess {
public:
    // `kill_on_close` is false so the sleeping grandchild outlives the helper run that started it.
    // The run prints the grandchild's id. Text that is not a number parses to 0, which also makes
    // the destructor skip the kill.
    LiveProcess() {
        ProcessOptions options;
        options.kill_on_close = false;
        options.exit_drain = std::chrono::milliseconds(200);
        auto run = testing::run_test_process(
            ProcessCommand{QV_TEST_HELPER, {"grandchild", "600000"}, std::nullopt, std::nullopt}, {}, options);
        if (run) pid = std::strtoull(run->standard_output.c_str(), nullptr, 10);
    }
    ~LiveProcess() {
        // The helper's `kill` command ends the process by id.
        if (pid != 0) {
            (void)testing::run_test_process(
                ProcessCommand{QV_TEST_HELPER, {"kill", std::to_string(pid)}, std::nullopt, std::nullopt}, {},
                ProcessOptions{});
        }
    }
    std::uint64_t pid = 0;
};

TEST_F(ApplyUpdate, ParentStillRunningAfter120Seconds) {
    LiveProcess parent;
    ASSERT_NE(parent.pid, 0u);
    // The helper starts after its parent, as the parent starts it.
    const auto parent_start = apply_update_platform::process_start_time(static_cast<std::uint32_t>(parent.pid));
    ASSERT_TRUE(parent_start.has_value());
    // The helper's start is faked as one tick after the parent's, so the live parent is the real
    // parent and is waited on.
    system.own_start = [parent_start] { return std::optional<std::uint64_t>(*parent_start + 1); };
    EXPECT_EQ(message(apply("0.14.0", std::to_string(parent.pid), "")),
              "The previous client is still running; update was left pending for the next check.");
    // Asked every 50 ms on the helper's clock until 120 s have passed.
    EXPECT_GE(fake.slept_seconds(), 120.0);
    EXPECT_LT(fake.slept_seconds(), 120.06);
    for (double pause : fake.sleeps()) ASSERT_EQ(pause, 0.05);
    EXPECT_EQ(member("result"), "\"update_not_writable\"");
    // Even a pending update records the version it was for.
    EXPECT_EQ(member("result_version"), "\"" + std::string(client_version) + "\"");
    EXPECT_TRUE(untouched());
}

// Ids of ended processes are handed out again. The parent started the
// helper, so a process under its id that started after the helper is another
// one that got the ended parent's id: the helper goes on as when the parent
// has ended. A process that started no later than the helper, or one whose
// start cannot be compared, is waited on. This process plays the helper, so
// a process it starts now is one that started after the helper.
TEST_F(ApplyUpdate, ParentIdHeldByALaterProcessIsNotTakenForTheParent) {
    const auto own_start = apply_update_platform::own_start_time();
    ASSERT_TRUE(own_start.has_value());
    // Starts count in clock ticks on POSIX: a process started within this
    // process's own tick is started again, until one is later.
    std::optional<LiveProcess> holder;
    std::optional<std::uint64_t> held_since;
    // Up to 1000 fresh holders are started until one reports a start later than this process's
    // own.
    for (int attempt = 0; attempt < 1000 && !(held_since && *held_since > *own_start); ++attempt) {
        holder.reset();
        holder.emplace();
        ASSERT_NE(holder->pid, 0u);
        held_since = apply_update_platform::process_start_time(static_cast<std::uint32_t>(holder->pid));
        ASSERT_TRUE(held_since.has_value());
    }
    ASSERT_GT(*held_since, *own_start);
    // The exit check of the holder's id reports it alive, along with its start.
    const auto seen = apply_update_platform::process_exit_state(static_cast<std::uint32_t>(holder->pid));
    EXPECT_EQ(seen.state, apply_update_platform::ParentWait::still_running);
    EXPECT_EQ(seen.started, held_since) << "the start of the process under the id";

    struct Case {
        const char* name;
        std::function<std::optional<std::uint64_t>()> helper_start;
        bool waited_on;
    };
    const std::uint64_t held = *held_since;
    // A helper start earlier than the holder's start treats the holder as a later reuse of the id,
    // so the swap goes ahead without waiting. An equal start, or no start at all, is waited on.
    const Case cases[] = {
        {"this process, started before the holder", system.own_start, false},
        {"a helper started just before the holder", [held] { return std::optional<std::uint64_t>(held - 1); }, false},
        {"a helper started with the holder", [held] { return std::optional<std::uint64_t>(held); }, true},
        {"a helper that cannot read its own start", [] { return std::optional<std::uint64_t>(); }, true},
    };
    const std::string pending = "The previous client is still running; update was left pending for the next check.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system.own_start = c.helper_start;
        // Fake sleeps add up across cases, so each case measures only its own.
        const double slept_before = fake.slept_seconds();
        const auto result = apply("0.14.0", std::to_string(holder->pid), "");
        if (c.waited_on) {
            EXPECT_EQ(message(result), pending);
            EXPECT_GE(fake.slept_seconds() - slept_before, 120.0);
            EXPECT_EQ(member("result"), "\"update_not_writable\"");
            EXPECT_TRUE(untouched());
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, 0);
            EXPECT_EQ(fake.slept_seconds(), slept_before) << "the holder was waited on";
            EXPECT_EQ(testing::read_test_file(installed), "the new release");
            EXPECT_EQ(member("result"), "\"ok\"");
        }
        // The next case starts from the old client again.
        std::filesystem::copy_file(QV_TEST_HELPER, fs(installed), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(fs(fake.state_path("quorvanel.prev.exe")));
        std::filesystem::remove(fs(fake.state_path("update.json")));
    }
}

TEST_F(ApplyUpdate, FailedSelfTestSkipsTheRelease) {
    // `client.json` holds an array instead of an object. With `--expect client`, the self-test
    // fails and the staged version is marked skipped.
    ASSERT_TRUE(write_file_atomic(fake.state_path("client.json"), "[1]").has_value());
    EXPECT_EQ(message(apply("0.14.0", gone_parent, "client")),
              "The staged release failed its self-test; the installed client was retained.");
    EXPECT_EQ(member("skipped"), "[\"" + std::string(client_version) + "\"]");
    EXPECT_EQ(member("result"), "\"update_rolled_back\"");
    EXPECT_TRUE(untouched());
}

TEST_F(ApplyUpdate, RenameThatKeepsFailing) {
    int attempts = 0;
    // Every rename fails, so the retries run until the helper's deadline on the fake clock.
    system.rename_replacing = [&attempts](const std::string&, const std::string&) -> Expected<void, std::string> {
        ++attempts;
        return unexpected(std::string("busy"));
    };
    EXPECT_EQ(message(apply("0.14.0", gone_parent, "")),
              "The installed executable is busy or not writable; the current client was retained.");
    // Two extra attempts of slack are allowed around the 240 expected.
    EXPECT_GE(attempts, 240);
    EXPECT_LE(attempts, 242);
    EXPECT_EQ(testing::read_test_file(installed), old_bytes);
    // After giving up, the temporary replace file does not remain.
    EXPECT_FALSE(std::filesystem::exists(fs(path_dirname(installed) + "/.quorvanel-replace.exe")));
    EXPECT_EQ(member("result"), "\"update_not_writable\"");
}

TEST_F(ApplyUpdate, RollbackMarksTheLeftVersionSkipped) {
    answer_version("0.15.0");
    // The '+' sign before the parent id is accepted, as `parse_parent_id` shows. The rollback
    // installs the staged bytes and marks the left version 0.15.0 skipped.
    auto result = apply("0.15.0", "+" + gone_parent, "", true);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(testing::read_test_file(installed), "the new release");
    EXPECT_EQ(member("result"), "\"update_rolled_back\"");
    EXPECT_EQ(member("result_version"), "\"0.15.0\"");
    EXPECT_EQ(member("skipped"), "[\"0.15.0\"]");
    // A rollback to the helper's own version is accepted too.
    std::filesystem::copy_file(QV_TEST_HELPER, fs(installed), std::filesystem::copy_options::overwrite_existing);
    answer_version(client_version);
    EXPECT_TRUE(apply(client_version, gone_parent, "", true).has_value());
}

#endif

}  // namespace
}  // namespace quorvanel
