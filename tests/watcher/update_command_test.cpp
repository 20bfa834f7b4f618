/*
 * Tests the update command family through a FakeContext. run_update_command prints a header line,
 * then an outcome sentence, and exits with 0 or 1. run_update_rollback either refuses or stages
 * the kept previous binary. run_post_update_command checks the state files. QUORVANEL_UPDATE_URL,
 * set in the fake's environment, points the command at the standin, whose scripted answers and
 * signed releases choose the outcome. update() clears captured output before each run, and the
 * rollback test, built only with QV_TEST_HELPER, runs the helper binary as the previous client.
 */
#include "watcher/update_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "watcher/staging.hpp"
#include "watcher/unit_files.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::StandinAnswer;

CommandResult update(FakeContext& fake, std::vector<std::string> flags = {}) {
    fake.clear_output();
    return run_update_command(*fake, flags);
}

TEST(UpdateCommand, OutcomeLines) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    // The URL ends in a slash, and the expected header still shows a single slash before
    // manifest.json.
    env_set(*fake, "QUORVANEL_UPDATE_URL", standin.url() + "/client/");
    // Every run starts with this header line: the client version, then the manifest URL.
    const std::string head = "Quorvanel client " + std::string(client_version) + " \xC2\xB7 " + standin.url() +
                             "/client/manifest.json\n";

    auto result = update(fake);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1);
    // Nothing is published, so the command exits 1. No retry is promised because no watcher timer
    // exists in this context.
    EXPECT_EQ(fake.output(), head + "Could not check for updates (HTTP 404).\n") << "no watcher to retry";

    // A valid JSON manifest whose signature is garbage reaches verification, which fails, and the
    // run exits 1 with the version unchanged.
    ASSERT_TRUE(standin.script("/client/manifest.json", {StandinAnswer::text(200, "{}", "application/json")}));
    ASSERT_TRUE(standin.script("/client/manifest.json.minisig", {StandinAnswer::text(200, "garbage", "text/plain")}));
    result = update(fake);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(fake.output(), head +
                                 "   \xE2\x9C\x97 the manifest's signature does not match this client's release keys: "
                                 "nothing installed\n"
                                 "Not updated (update_bad_signature); still " +
                                 std::string(client_version) + ".\n");

    {
        // The lock lives only inside this block, so the runs after it are not busy.
        auto held = state_lock(*fake, "update", LockMode::Try);
        ASSERT_TRUE(held.has_value() && held->has_value());
        result = update(fake);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 1);
        EXPECT_EQ(fake.output(), head + "An update is already running; try again in a minute.\n");
    }

    // With a signed release newer than this client, on a copy that is not
    // the installed one.
    const UpdateSettings settings = load_update_settings(*fake);
    // Later steps need signed releases, so a build without a key or a test signing key stops here,
    // after the unsigned cases have run.
    if (settings.public_keys.empty() || std::string(QV_RELEASE_TEST_SECRET_KEY).empty()) {
        GTEST_SKIP() << "this build cannot sign test releases (QV_RELEASE_KEY_1, QV_RELEASE_TEST_SECRET_KEY)";
    }
    const auto publish = [&](const std::string& version) {
        return testing::publish_test_release(
                   standin, R"({"version": ")" + version +
                                R"(", "released_at": "2026-06-01T10:00:00Z", "min_supported": "0.1.0", "hook_set": 2, "files": {}})")
            .has_value();
    };
    ASSERT_TRUE(publish("99.0.0"));
    // The program path lies under the fake home, and the message abbreviates it with ~.
    fake->program_path = fake.home() + "/bin/quorvanel";
    result = update(fake);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(fake.output(), head + "   latest      99.0.0 (signed, released 2026-06-01)\n"
                                    "99.0.0 is available; ~/bin/quorvanel was not installed by install.ps1, so it is "
                                    "never replaced.\n");

    // A skip list naming the published version turns the same answer into the rolled-back message.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("update.json"), json_loads(R"({"skipped": ["99.0.0"]})").value())
                    .has_value());
    result = update(fake);
    EXPECT_EQ(fake.output(), head + "   latest      99.0.0 (signed, released 2026-06-01)\n"
                                    "99.0.0 was rolled back on this machine and is skipped; a newer release installs "
                                    "as usual.\n");

    // Resetting update.json to an empty object drops the skip list before the current version is
    // published.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("update.json"), JsonValue(JsonObject())).has_value());
    ASSERT_TRUE(publish(client_version));
    result = update(fake);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(fake.output(), head + "   latest      " + client_version + " (signed, released 2026-06-01)\n" +
                                 client_version + " is the latest version.\n");
}

// Only a scheduled watcher retries a check that failed; without one the
// sentence ends after the reason.
TEST(UpdateCommand, TheRetryIsPromisedOnlyWithTheWatcherInstalled) {
    QV_REQUIRE_STANDIN(standin);
    for (const bool installed : {true, false}) {
        FakeContext fake;
        env_set(*fake, "QUORVANEL_UPDATE_URL", standin.url() + "/client/");
        const std::string units = fake.root() + "/units";
        // The watcher counts as installed only when the timer unit file exists in the directory
        // this variable names.
        env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", units);
        if (installed) {
            std::filesystem::create_directories(std::filesystem::path(units));
            testing::write_test_file(units + "/quorvanel-watcher.timer", std::string(systemd_timer_unit_text));
        }
        const auto result = update(fake);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, 1);
        EXPECT_TRUE(fake.output().ends_with(installed ? "\nCould not check for updates (HTTP 404); the watcher "
                                                        "retries automatically.\n"
                                                      : "\nCould not check for updates (HTTP 404).\n"))
            << fake.output();
    }
}

// A build that trusts no release key says so and stops as a refused update
// does, having asked the update channel nothing and recorded nothing.
TEST(UpdateCommand, ABuildWithoutAReleaseKeyCannotUpdateItself) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    env_set(*fake, "QUORVANEL_UPDATE_URL", standin.url() + "/client/");
    UpdateSettings settings = load_update_settings(*fake);
    settings.public_keys.clear();
    fake.clear_output();
    // Passes the settings explicitly so that the cleared key list replaces the one the command
    // would load itself.
    auto result = run_update_command(*fake, {}, settings);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(fake.output(), "Quorvanel client " + std::string(client_version) + " \xC2\xB7 " + standin.url() +
                                 "/client/manifest.json\n"
                                 "Not updated: this build trusts no release key, so it cannot update itself; still " +
                                 std::string(client_version) + ".\n");
    EXPECT_TRUE(standin.requests().empty());
    // Neither the server nor the state file is touched: the key check comes before anything else.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fake.state_path("update.json"))));
}

TEST(UpdateCommand, RollbackRefusals) {
    FakeContext fake;
    // A program outside the install location is refused as a ClientError before anything is
    // printed.
    fake->program_path = fake.root() + "/elsewhere/quorvanel.exe";
    auto result = update(fake, {"--rollback"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::ClientError,
                                            fake->program_path + " was not installed by install.ps1, so it is never "
                                                                 "replaced; nothing to roll back."}));
    EXPECT_EQ(fake.output(), "");
}

#ifdef QV_TEST_HELPER

// The rollback of an installed copy, step by step: the kept previous client
// is the test helper, answering --version from a scenario and recording its
// start as the rollback helper.
TEST(UpdateCommand, RollbackStepsOfTheInstalledCopy) {
    FakeContext fake;
    UpdateSettings settings = load_update_settings(*fake);
    settings.current_version = "0.15.0";
    settings.program_path = installed_exe_path(*fake);
    settings.install_method = InstallMethod::installed;
    // The kept previous client lives in the state directory. The rollback copies it to a partial
    // download next to the installed program.
    const std::string previous = fake.state_path("quorvanel.prev.exe");
    const std::string staged = partial_download_path(path_dirname(settings.program_path), "0.14.1");
    const std::string scenario = fake.root() + "/scenario.txt";
    const std::string record = fake.root() + "/record.txt";
    testing::ScopedProcessEnv scenario_env("QV_HELPER_SCENARIO", scenario);
    // The scenario makes the helper answer --version with the given actions and write a record
    // line whenever it is started with apply-update.
    const auto answer = [&](const std::string& actions) {
        testing::write_test_file(scenario, "case * --version\n  " + actions + "\ncase * apply-update *\n  record " +
                                               test_helper::quote_token(record) + "\n");
    };
    // Returns the refusal message, or "<exit N>" when the rollback succeeds, so each step compares
    // one string.
    const auto refusal = [&]() -> std::string {
        auto result = run_update_rollback(*fake, settings);
        if (result) return "<exit " + std::to_string(*result) + ">";
        EXPECT_EQ(result.error().kind, CommandErrorKind::ClientError);
        return result.error().message;
    };

    EXPECT_EQ(refusal(), "No previous version is kept on this machine (one is kept after each update).");

    ensure_private_dir(fake.state_dir());
    std::filesystem::copy_file(QV_TEST_HELPER, std::filesystem::path(previous));
    answer("stdout \"quorvanel-client 0.14.1\\n\"");
    {
        // While the lock is held, the rollback waits the same 20 × 0.05 s as an update check
        // before refusing.
        auto held = state_lock(*fake, "update", LockMode::Try);
        ASSERT_TRUE(held.has_value() && held->has_value());
        EXPECT_EQ(refusal(), "An update is running; try again in a minute.");
        EXPECT_EQ(fake.sleeps(), std::vector<double>(20, 0.05));
    }

    answer("exit 3");
    EXPECT_EQ(refusal(), "The previous binary (" + previous +
                             ") does not start; reinstall: quorvanel update (or rerun install.ps1 after closing "
                             "Quorvanel processes)");
    // A two-part version is not accepted as valid.
    answer("stdout \"quorvanel-client 0.14\\n\"");
    EXPECT_EQ(refusal(), "The previous binary did not report a valid version.");

    answer("stdout \"quorvanel-client 0.14.1\\n\"");
    ensure_private_dir(path_dirname(staged));
    // A directory sitting at the staged path makes the copy fail. It is removed so the successful
    // run can stage there.
    std::filesystem::create_directories(std::filesystem::path(staged));
    EXPECT_EQ(refusal(), "Could not stage the previous version.");
    std::filesystem::remove(std::filesystem::path(staged));
    // None of the refusals above print anything; each message comes back only in the error.
    EXPECT_TRUE(fake.output().empty()) << fake.output();

    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());
    EXPECT_EQ(refusal(), "<exit 0>");
    EXPECT_EQ(fake.output(),
              "Rollback to 0.14.1 staged; it applies after this process exits. Check quorvanel status in a minute.\n");
    // The staged partial file is a byte-for-byte copy of the previous binary.
    EXPECT_EQ(testing::read_test_file(staged), testing::read_test_file(previous));
    std::vector<test_helper::RunRecord> runs;
    // The helper is started in the background, so the record is polled every 20 ms for up to 60 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runs.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs = test_helper::parse_records(testing::read_test_file(record));
    }
    ASSERT_EQ(runs.size(), 1u) << "the rollback helper did not start";
    // The staged partial file is what gets run, not quorvanel.prev.exe. Its arguments name the
    // current 0.15.0 as --from and this process as --parent.
    EXPECT_TRUE(normalize_path(runs[0].argv[0]).ends_with("/.quorvanel-0.14.1.partial.exe")) << runs[0].argv[0];
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (std::vector<std::string>{"apply-update", "--from", "0.15.0", "--parent",
                                        std::to_string(current_process_id()), "--expect", "client", "--rollback"}));
    // The lock is let go once the helper is started: the helper takes it.
    auto free = state_lock(*fake, "update", LockMode::Try);
    // Free again here, so the rollback does not hold the lock for the helper it started.
    EXPECT_TRUE(free.has_value() && free->has_value());
}

#endif

TEST(PostUpdateCommand, SelfTestOfTheStateFiles) {
    FakeContext fake;
    // An empty object in client.json passes the self-test: exit 0 and one ok line showing the old
    // and new versions.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());
    ParsedArgs args;
    args.command = "post-update";
    args.options["--from"] = "0.14.0";
    args.options["--expect"] = "client";
    auto result = run_post_update_command(*fake, args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(fake.output(), "post-update 0.14.0 \xE2\x86\x92 " + std::string(client_version) + ": ok\n");

    fake.clear_output();
    // An array instead of an object fails the self-test with exit 1 and no output.
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonArray())).has_value());
    result = run_post_update_command(*fake, args);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(fake.output(), "");
}

}  // namespace
}  // namespace quorvanel
