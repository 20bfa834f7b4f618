/*
 * Checks the stop hook, which, for an event naming a transcript, starts background workers for
 * capture and for the anchor sync and writes one log line. Tests give a FakeContext a sign-in
 * through environment variables, pass a parsed event to run_stop_hook and compare the spawned
 * argument lists and log events. The last test swaps in the real background spawner and a helper
 * program that records its arguments, to see them arrive unchanged in separate processes.
 */
#include "hooks/stop_hook.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "service/sign_in.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using Args = std::vector<std::string>;

// Signs in through the fake's URL and token environment variables, which is enough for the hook to
// act; without them it does nothing.
void sign_in(FakeContext& fake) {
    env_set(*fake, "QUORVANEL_URL", "http://127.0.0.1:9");
    env_set(*fake, "QUORVANEL_TOKEN", "t");
}

// Log events read from the client log under the fake's state folder.
std::vector<std::string> log_lines(const FakeContext& fake) { return testing::client_log_events(fake.state_dir()); }

// Expected logged session value: the first sixteen hex digits of the SHA-256 of the text the hook
// logs.
std::string session_digest(std::string_view logged) { return sha256_hex(logged).substr(0, 16); }

// Parses JSON, recording a test failure and returning null when the text does not parse.
JsonValue parse(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// Capture runs only for Claude Code, with the transcript's backslashes turned into slashes; the
// anchor sync needs a non-empty session id, and --cwd is added to either only for a non-empty cwd.
// The log hashes a prefix of the session id: 3908c5db-c703 logs the digest of 3908c5db, while the
// shorter id and the empty one are hashed whole. Without a string transcript path, or with a
// non-object event, nothing starts and nothing is logged.
TEST(StopHook, WorkersAndLogLine) {
    const std::string full = R"({"session_id": "3908c5db-c703", "transcript_path": "C:\\Users\\me\\s.jsonl",
                                 "cwd": "/home/dev/proj", "hook_event_name": "Stop"})";
    struct Case {
        const char* name;
        std::string event;
        bool codex;
        std::vector<Args> spawned;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"claude code",
         full,
         false,
         {{"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session", "C:/Users/me/s.jsonl", "--cwd",
           "/home/dev/proj"},
          {"anchors", "sync", "--cwd", "/home/dev/proj", "--transcript", "C:/Users/me/s.jsonl", "--session-id",
           "3908c5db-c703"}},
         {"safe-v1 hook_stop agent=claude_code session=" + session_digest("3908c5db")}},
        {"codex starts no capture worker",
         full,
         true,
         {{"anchors", "sync", "--cwd", "/home/dev/proj", "--transcript", "C:/Users/me/s.jsonl", "--session-id",
           "3908c5db-c703"}},
         {"safe-v1 hook_stop agent=codex session=" + session_digest("3908c5db")}},
        {"no session id, no cwd",
         R"({"transcript_path": "/pp/s.jsonl", "session_id": "", "cwd": ""})",
         false,
         {{"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session", "/pp/s.jsonl"}},
         {"safe-v1 hook_stop agent=claude_code session=" + session_digest("")}},
        {"short session id",
         R"({"transcript_path": "/pp/s.jsonl", "session_id": "s\u00e9"})",
         false,
         {{"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session", "/pp/s.jsonl"},
          {"anchors", "sync", "--transcript", "/pp/s.jsonl", "--session-id", "s\xc3\xa9"}},
         {"safe-v1 hook_stop agent=claude_code session=" + session_digest("s\xc3\xa9")}},
        {"no transcript path", R"({"session_id": "s", "cwd": "/w"})", false, {}, {}},
        {"transcript path not a string", R"({"session_id": "s", "transcript_path": 7})", false, {}, {}},
        {"not an object", R"(["/pp/s.jsonl"])", false, {}, {}},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        sign_in(fake);
        // codex_agent changes the agent named in the log and drops the capture worker.
        fake->codex_agent = c.codex;
        auto outcome = run_stop_hook(*fake, parse(c.event));
        EXPECT_TRUE(outcome.has_value()) << c.name;
        EXPECT_EQ(fake.spawned(), c.spawned) << c.name;
        EXPECT_EQ(log_lines(fake), c.log) << c.name;
        // The stop hook prints nothing in any of these cases.
        EXPECT_EQ(fake.output(), "") << c.name;
    }
}

// The sync alone counts the turn's citations, so it starts in every turn;
// it skips the refresh itself while the repository is held back.
TEST(StopHook, StartsTheAnchorSyncEvenWithinAMinuteOfAFailedRefresh) {
    // The hook reads the system clock; the folder's repository is the root
    // kept in roots.json for a folder below it (as a tool hook keeps it).
    const double now = system_service_clock().epoch_seconds();
    struct Case {
        const char* name;
        double failed_ago;
        bool started;
    };
    const std::vector<Case> cases = {
        {"failed just now", 0.0, true},
        {"failed 61 seconds ago", 61.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeContext fake;
        sign_in(fake);
        // proj/src is created so the joined path exists; the roots entry is keyed by the src
        // folder while the event's cwd is its root.
        std::filesystem::create_directories(std::filesystem::path(fake.root() + "/proj/src"));
        const std::string folder = real_path_join(fake->working_folder, fake.root() + "/proj");
        JsonObject roots;
        json_object_insert(roots, folder + "/src",
                           parse(R"({"root": )" + json_dumps_compact(json_string(folder)) +
                                 R"(, "remote": "github.com/acme/shop", "at": )" + py_float_repr_json(now) + "}"));
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("roots.json"), JsonValue(std::move(roots))).has_value());
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("edit_checks.json"),
                                           parse(R"({"github.com/acme/shop": {"refresh_failed": )" +
                                                 py_float_repr_json(now - c.failed_ago) + "}}"))
                        .has_value());
        const std::string event = R"({"session_id": "s", "transcript_path": "/pp/s.jsonl", "cwd": )" +
                                  json_dumps_compact(json_string(folder)) + "}";
        ASSERT_TRUE(run_stop_hook(*fake, parse(event)).has_value());
        // Capture comes first in the spawn order, followed by the sync only when it starts.
        std::vector<Args> expected = {{"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session",
                                       "/pp/s.jsonl", "--cwd", folder}};
        if (c.started) {
            expected.push_back({"anchors", "sync", "--cwd", folder, "--transcript", "/pp/s.jsonl", "--session-id", "s"});
        }
        EXPECT_EQ(fake.spawned(), expected);
    }
}

// Without a URL and token in the environment the hook succeeds but starts nothing and logs
// nothing.
TEST(StopHook, NothingWithoutASignIn) {
    FakeContext fake;
    auto outcome = run_stop_hook(*fake, parse(R"({"session_id": "s", "transcript_path": "/pp/s.jsonl"})"));
    EXPECT_TRUE(outcome.has_value());
    EXPECT_TRUE(fake.spawned().empty());
    EXPECT_TRUE(log_lines(fake).empty());
}

// A spawn failure becomes an Error with the spawner's message unchanged, and no log line follows
// it.
TEST(StopHook, CaptureWorkerThatCannotStartIsAnError) {
    FakeContext fake;
    sign_in(fake);
    fake.fail_spawns("No such file or directory (os error 2)");
    auto outcome = run_stop_hook(*fake, parse(R"({"session_id": "s", "transcript_path": "/pp/s.jsonl"})"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, CommandErrorKind::Error);
    EXPECT_EQ(outcome.error().message, "No such file or directory (os error 2)");
    EXPECT_TRUE(log_lines(fake).empty()) << "nothing is logged after a failed start";
    EXPECT_EQ(fake.output(), "");
}

// ---- Real workers: the test-helper program stands in for the client ----------

#ifdef QV_TEST_HELPER
constexpr const char* helper_program = QV_TEST_HELPER;
#else
// Null when the build defines no helper path; the worker test then skips.
constexpr const char* helper_program = nullptr;
#endif

// Polls the record file every 50 ms until it holds count records or 180 seconds pass, and returns
// the last parse either way, so the caller's size check reports a shortfall.
std::vector<test_helper::RunRecord> wait_for_records(const std::string& path, std::size_t count) {
    const auto give_up = SteadyClock::now() + 180s;
    for (;;) {
        auto records = test_helper::parse_records(testing::read_test_file(path));
        if (records.size() >= count || SteadyClock::now() >= give_up) return records;
        std::this_thread::sleep_for(50ms);
    }
}

// Uses the real background spawner with the helper copied in as the program, so each worker's argv
// is recorded by a separate process rather than read back from the fake.
TEST(StopHook, WorkersReceiveTheirArgumentsUnchanged) {
    if (!helper_program) GTEST_SKIP() << "no test-helper program";
    FakeContext fake;
    sign_in(fake);
    // The copy takes the .exe extension only when the helper has it.
    const bool windows = std::filesystem::path(helper_program).extension() == ".exe";
    const std::string program = fake.root() + "/bin/" + (windows ? "quorvanel.exe" : "quorvanel");
    std::filesystem::create_directories(std::filesystem::path(fake.root() + "/bin"));
    std::filesystem::copy_file(helper_program, std::filesystem::path(program));
    const std::string records = fake.root() + "/records.txt";
    // The scenario tells the helper, for any quorvanel run, to record its argv in the records
    // file; QV_HELPER_SCENARIO below points the workers at it.
    testing::write_test_file(fake.root() + "/scenario.txt",
                             "case quorvanel *\n  record " + test_helper::quote_token(records) + "\n");
    fake->program_path = program;
    fake->spawn_background = system_spawn_background;
    env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    // These variables are copied into the fake's environment only when the test process has them.
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = testing::get_process_env(name)) env_set(*fake, name, *value);
    }

    // Blanks, quotes, a leading "-" and trailing backslashes: what a command
    // line built carelessly would split, unquote or run together.
    const std::string transcript = "/tmp/a b/\"q\" 'r'/-t.jsonl";
    const std::string cwd = "-w x/y \"z\"";
    const std::string session = "-s \"1\" a\\\"b \\";
    JsonObject event = json_object_from_entries({{"session_id", json_string(session)},
                                                 {"transcript_path", json_string(transcript)},
                                                 {"cwd", json_string(cwd)}});
    auto outcome = run_stop_hook(*fake, JsonValue(std::move(event)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    // Both workers must have recorded before the comparison; on a shortfall the worker log is
    // shown.
    auto runs = wait_for_records(records, 2);
    ASSERT_EQ(runs.size(), 2u) << testing::read_test_file(fake.state_path("worker.log"));
    std::vector<Args> arguments;
    // argv[0] is the program path and is dropped before comparing.
    for (const auto& run : runs) arguments.emplace_back(run.argv.begin() + 1, run.argv.end());
    // The two workers start independently; their records may come in either order.
    std::sort(arguments.begin(), arguments.end());
    EXPECT_EQ(arguments, (std::vector<Args>{
                             {"anchors", "sync", "--cwd", cwd, "--transcript", transcript, "--session-id", session},
                             {"capture", "--auto", "--from-hook", "--agent", "claude-code", "--session", transcript,
                              "--cwd", cwd},
                         }));
}

}  // namespace
}  // namespace quorvanel
