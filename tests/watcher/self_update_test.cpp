// The self-update with the built executables: an installed copy of this
// build (in the temporary LOCALAPPDATA of a FakeContext) updates itself from
// the stand-in's update channel to the next release, which is the same
// objects linked with version 0.15.0, rolls back, refuses a manifest whose
// signature does not match, and survives its apply-update helper being
// killed at any point of the swap. Under wine every one of these processes is
// a Windows process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/process.hpp"
#include "base/process_platform.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/process_starts.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "watcher/staging.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using testing::FakeContext;
using testing::StandinAnswer;

constexpr const char* next_version = QV_NEXT_CLIENT_VERSION;

bool windows_build() { return std::string_view(QV_CLIENT_EXE).ends_with(".exe"); }

std::filesystem::path fs(const std::string& path) { return std::filesystem::path(path); }

// The output as text lines joined by "\n", whatever line ends the platform wrote.
std::string lines_of(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        old_bytes = testing::read_test_file(QV_CLIENT_EXE);
        new_bytes = testing::read_test_file(QV_NEXT_CLIENT_EXE);
        ASSERT_FALSE(old_bytes.empty()) << QV_CLIENT_EXE;
        ASSERT_FALSE(new_bytes.empty()) << QV_NEXT_CLIENT_EXE;
        installed = installed_exe_path(*fake);
        install_folder = path_dirname(installed);
        ensure_private_dir(install_folder);
        ensure_private_dir(fake.state_dir());
        ASSERT_TRUE(write_file_synced(installed, old_bytes).has_value());
        testing::write_test_file(fake.root() + "/pristine.exe", old_bytes);
    }

    // Whether this build trusts the stand-in's signing key; the reason to
    // skip otherwise.
    std::string signing_missing() {
        if (load_update_settings(*fake).public_keys.empty()) {
            return "this build has no release key (QV_RELEASE_KEY_1/_2 empty)";
        }
        if (std::string(QV_RELEASE_TEST_SECRET_KEY).empty()) {
            return "this build names no test signing key (QV_RELEASE_TEST_SECRET_KEY)";
        }
        return {};
    }

    // Publishes the next release under <base>: its manifest, signed by the
    // build's test key, and its binary for this build's target.
    ::testing::AssertionResult publish(const testing::Standin& standin, const std::string& base) {
        const std::string target(update_build_target());
        const std::string manifest = R"({"version": ")" + std::string(next_version) +
                                     R"(", "released_at": "2026-06-01T10:00:00Z", "min_supported": "0.14.0", )"
                                     R"("hook_set": 2, "files": {")" +
                                     target + R"(": {"sha256": ")" + sha256_hex(new_bytes) +
                                     R"(", "size": )" + std::to_string(new_bytes.size()) + "}}}";
        JsonObject files;
        json_object_insert(files, std::string(next_version) + "/" + target, testing::base64_encode(new_bytes));
        if (!testing::publish_test_release(standin, manifest, base, std::move(files))) {
            return ::testing::AssertionFailure() << "the stand-in could not publish (is minisign installed?)";
        }
        return ::testing::AssertionSuccess();
    }

    // The environment of every run: the FakeContext's folders, the update
    // channel, and what wine needs.
    std::vector<std::pair<std::string, std::string>> environment() {
        std::vector<std::pair<std::string, std::string>> environment(fake->environment.begin(),
                                                                     fake->environment.end());
        if (!update_url.empty()) environment.emplace_back("QUORVANEL_UPDATE_URL", update_url);
        for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
            if (auto value = testing::get_process_env(name)) environment.emplace_back(name, *value);
        }
        return environment;
    }

    ProcessCommand command(const std::string& program, std::vector<std::string> arguments) {
        return ProcessCommand{program, std::move(arguments), environment(), fake.root()};
    }

    // Runs a program as a user would: nothing it starts detached is ended
    // with the run. The time-out only catches a hang.
    Expected<ProcessOutput, ProcessError> run(const std::string& program, std::vector<std::string> arguments) {
        ProcessOptions options;
        options.timeout = 300s;
        options.kill_on_close = false;
        return testing::run_test_process(command(program, std::move(arguments)), "", options);
    }

    std::string version_of(const std::string& program) {
        auto answer = run(program, {"--version"});
        return answer ? lines_of(answer->standard_output) : "<" + answer.error().message + ">";
    }

    std::string member(std::string_view key) {
        const JsonObject state = read_json_object_file(fake.state_path("update.json"));
        const JsonValue* value = json_object_get(state, key);
        return value ? json_dumps_compact(*value) : "<absent>";
    }

    // Waits until update.json holds this result and the helper has let go
    // of the lock "update" (it exits right after recording).
    ::testing::AssertionResult wait_for_result(const std::string& word) {
        const auto give_up = SteadyClock::now() + 180s;
        while (member("result") != "\"" + word + "\"") {
            if (SteadyClock::now() > give_up) {
                return ::testing::AssertionFailure() << "no result " << word << " in update.json; result is "
                                                     << member("result") << "; log:\n"
                                                     << testing::read_test_file(fake.state_path("client.log"));
            }
            std::this_thread::sleep_for(50ms);
        }
        while (true) {
            auto lock = state_lock(*fake, "update", LockMode::Try);
            if (lock && lock->has_value()) return ::testing::AssertionSuccess();
            if (SteadyClock::now() > give_up) return ::testing::AssertionFailure() << "the helper keeps the lock";
            std::this_thread::sleep_for(50ms);
        }
    }

    FakeContext fake;
    std::string old_bytes, new_bytes, installed, install_folder, update_url;
};

TEST_F(SelfUpdate, InstalledCopyUpdatesItselfAndRollsBack) {
    QV_REQUIRE_STANDIN(standin);
    if (const std::string missing = signing_missing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(publish(standin, "/client"));
    update_url = standin.url() + "/client";
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());
    const std::string head = "Quorvanel client " + std::string(client_version) + " \xC2\xB7 " + update_url + "/manifest.json\n";
    const std::string latest = "   latest      " + std::string(next_version) + " (signed, released 2026-06-01)\n";

    auto update = run(installed, {"update"});
    ASSERT_TRUE(update.has_value()) << update.error().message;
    const std::string output = lines_of(update->standard_output);
    EXPECT_EQ(update->exit_code, 0) << output << update->standard_error;
    const std::string staged_line = std::string(next_version) +
                                    " verified and staged. It applies after this process exits; check quorvanel "
                                    "status in a minute.\n";
    const std::string download = "   download    " + std::to_string(new_bytes.size()) + " bytes \xC2\xB7 sha256 ok\n";
    const std::string started = "   started     quorvanel-client " + std::string(next_version) + " (";
    const std::string staged =
        "   staged      verified update applies after this process exits; check quorvanel status in a minute\n";
    ASSERT_TRUE(output.starts_with(head + latest + download + started)) << output;
    EXPECT_TRUE(output.ends_with(" s)\n" + staged + staged_line)) << output;

    // The helper swaps once the update process has exited.
    ASSERT_TRUE(wait_for_result("ok"));
    EXPECT_EQ(member("result_version"), "\"" + std::string(next_version) + "\"");
    EXPECT_EQ(version_of(installed), "quorvanel-client " + std::string(next_version) + "\n");
    EXPECT_TRUE(testing::read_test_file(installed) == new_bytes) << "the installed file is not the release";
    EXPECT_TRUE(testing::read_test_file(fake.state_path("quorvanel.prev.exe")) == old_bytes)
        << "quorvanel.prev.exe does not hold the old client";
    EXPECT_FALSE(std::filesystem::exists(fs(install_folder + "/.quorvanel-replace.exe")));

    // Rolled back from the new client: the old one returns and the release
    // it left is never installed again.
    auto rollback = run(installed, {"update", "--rollback"});
    ASSERT_TRUE(rollback.has_value()) << rollback.error().message;
    EXPECT_EQ(rollback->exit_code, 0) << rollback->standard_error;
    EXPECT_EQ(lines_of(rollback->standard_output),
              "Rollback to " + std::string(client_version) +
                  " staged; it applies after this process exits. Check quorvanel status in a minute.\n");
    ASSERT_TRUE(wait_for_result("update_rolled_back"));
    EXPECT_EQ(member("result_version"), "\"" + std::string(next_version) + "\"");
    EXPECT_EQ(member("skipped"), "[\"" + std::string(next_version) + "\"]");
    EXPECT_EQ(version_of(installed), "quorvanel-client " + std::string(client_version) + "\n");
    EXPECT_TRUE(testing::read_test_file(installed) == old_bytes) << "the old client did not return whole";
    EXPECT_TRUE(testing::read_test_file(fake.state_path("quorvanel.prev.exe")) == new_bytes)
        << "the rolled-back release is the one kept now";

    update = run(installed, {"update"});
    ASSERT_TRUE(update.has_value()) << update.error().message;
    EXPECT_EQ(update->exit_code, 0);
    EXPECT_EQ(lines_of(update->standard_output),
              head + latest + next_version +
                  " was rolled back on this machine and is skipped; a newer release installs as usual.\n");
    EXPECT_TRUE(testing::read_test_file(installed) == old_bytes);
}

TEST_F(SelfUpdate, BuildFolderCopyRefusesAManifestWhoseSignatureDoesNotMatch) {
    QV_REQUIRE_STANDIN(standin);
    if (const std::string missing = signing_missing(); !missing.empty()) GTEST_SKIP() << missing;
    // A manifest changed after signing: the signature is genuine, but not
    // the manifest's.
    ASSERT_TRUE(publish(standin, "/forged"));
    ASSERT_TRUE(standin.script("/forged/manifest.json",
                               {StandinAnswer::text(200,
                                                    R"({"version": "9.9.9", "released_at": "2026-06-01T10:00:00Z", )"
                                                    R"("min_supported": "0.14.0", "hook_set": 2, "files": {}})",
                                                    "application/json")}));
    update_url = standin.url() + "/forged";
    auto update = run(QV_CLIENT_EXE, {"update"});
    ASSERT_TRUE(update.has_value()) << update.error().message;
    EXPECT_EQ(update->exit_code, 1);
    EXPECT_EQ(lines_of(update->standard_output),
              "Quorvanel client " + std::string(client_version) + " \xC2\xB7 " + update_url +
                  "/manifest.json\n"
                  "   \xE2\x9C\x97 the manifest's signature does not match this client's release keys: nothing "
                  "installed\n"
                  "Not updated (update_bad_signature); still " + client_version + ".\n");
    EXPECT_EQ(member("result"), "\"update_bad_signature\"");
    EXPECT_EQ(member("result_version"), "\"unknown\"");
    EXPECT_EQ(member("manifest"), "<absent>");
}

#ifdef QV_TEST_HELPER

// ---- The helper killed mid-swap ------------------------------------------------------

// Where a kill is aimed: at the first sight of a file the helper makes (the
// copy into quorvanel.prev.exe, the copy into .quorvanel-replace.exe, the
// finished replacement just before its rename), or at a random moment.
enum class KillPoint { keeping_previous, writing_replacement, before_rename, any_time };

class SelfUpdateKills : public SelfUpdate {
protected:
    void SetUp() override {
        SelfUpdate::SetUp();
        if (HasFatalFailure()) return;
        staged = partial_download_path(install_folder, next_version);
        ASSERT_TRUE(write_file_synced(staged, new_bytes).has_value());
    }

    // The arguments of one helper run, with the id of a parent that has just
    // exited, so that the helper goes on at once. The id is a fresh one for
    // every run: ids of ended processes are handed out again, and one that
    // another process took before the helper started would be waited on.
    std::vector<std::string> helper_arguments() const {
        auto exited = testing::run_test_process(ProcessCommand{QV_TEST_HELPER, {"pid"}, std::nullopt, std::nullopt},
                                                "", ProcessOptions{});
        std::string parent = exited ? lines_of(exited->standard_output) : std::string();
        while (!parent.empty() && parent.back() == '\n') parent.pop_back();
        EXPECT_FALSE(parent.empty()) << (exited ? exited->standard_error : exited.error().message);
        return {"apply-update", "--from", client_version, "--parent", parent, "--expect", ""};
    }

    // Names in a folder that a killed copy leaves behind: "<name>.<pid>.tmp".
    std::vector<std::string> temporaries(const std::string& folder, const std::string& name) const {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(fs(folder), error)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(name + ".") && file.ends_with(".tmp")) found.push_back(folder + "/" + file);
        }
        return found;
    }

    bool reached(KillPoint point) const {
        switch (point) {
            case KillPoint::keeping_previous: return !temporaries(fake.state_dir(), "quorvanel.prev.exe").empty();
            case KillPoint::writing_replacement:
                return !temporaries(install_folder, ".quorvanel-replace.exe").empty();
            case KillPoint::before_rename: return path_exists(install_folder + "/.quorvanel-replace.exe");
            case KillPoint::any_time: return false;
        }
        return false;
    }

    std::string staged;
};

TEST_F(SelfUpdateKills, HelperKilledAnywhereLeavesOneWholeClientAndTheRetryCompletes) {
    const int wanted = windows_build() ? 10 : 50;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string previous = fake.state_path("quorvanel.prev.exe");

    // One undisturbed run first: how long a whole swap takes here.
    const auto first_start = SteadyClock::now();
    auto whole = run(staged, helper_arguments());
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    ASSERT_EQ(whole->exit_code, 0) << whole->standard_error;
    const auto whole_run = SteadyClock::now() - first_start;
    ASSERT_TRUE(copy_file_into_place(fake.root() + "/pristine.exe", installed).has_value());

    int kills = 0, killed_before_swap = 0, killed_after_swap = 0;
    for (int round = 0; kills < wanted && round < wanted * 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto point = static_cast<KillPoint>(round % 4);
        std::uniform_int_distribution<long long> spread(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                                               point == KillPoint::any_time ? whole_run : 2ms)
                                                               .count());
        const auto extra = std::chrono::microseconds(spread(random));

        auto child = testing::start_test_child(command(staged, helper_arguments()), true, 10s);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        const auto started_at = SteadyClock::now();
        const auto give_up = started_at + 300s;
        std::int32_t code = 0;
        bool running = true;
        std::optional<SteadyTime> aim;
        while (running && SteadyClock::now() < give_up) {
            if (!aim && (point == KillPoint::any_time || reached(point))) {
                aim = (point == KillPoint::any_time ? started_at : SteadyClock::now()) + extra;
            }
            if (aim && SteadyClock::now() >= *aim) break;
            running = (*child)->poll_exit(code) == process_platform::ExitState::Running;
        }
        if (running) {
            (*child)->end(false);
            ++kills;
        }
        ASSERT_TRUE((*child)->wait_for_exit_until(SteadyClock::now() + 60s).has_value()) << "the helper did not end";
        child->reset();

        // One whole client, the old or the new, answering --version; the
        // kept previous client whole.
        const std::string now_installed = testing::read_test_file(installed);
        const bool is_old = now_installed == old_bytes;
        const bool is_new = now_installed == new_bytes;
        ASSERT_TRUE(is_old || is_new) << "the installed file is neither client (" << now_installed.size() << " bytes)";
        EXPECT_EQ(version_of(installed),
                  "quorvanel-client " + std::string(is_old ? client_version : next_version) + "\n");
        EXPECT_TRUE(testing::read_test_file(previous) == old_bytes) << "quorvanel.prev.exe is not whole";
        (is_old ? killed_before_swap : killed_after_swap) += running ? 1 : 0;

        // The retry: a swap that had not happened completes now; one that had
        // leaves nothing for the helper to do.
        auto retry = run(staged, helper_arguments());
        ASSERT_TRUE(retry.has_value()) << retry.error().message;
        if (is_old) {
            EXPECT_EQ(retry->exit_code, 0) << retry->standard_error;
            EXPECT_EQ(member("result"), "\"ok\"");
        } else {
            EXPECT_NE(lines_of(retry->standard_error)
                          .find("The installed client changed while this update was waiting; nothing replaced."),
                      std::string::npos)
                << retry->standard_error;
        }
        EXPECT_TRUE(testing::read_test_file(installed) == new_bytes) << "the retry did not complete";
        EXPECT_EQ(version_of(installed), "quorvanel-client " + std::string(next_version) + "\n");
        EXPECT_TRUE(testing::read_test_file(previous) == old_bytes);
        EXPECT_TRUE(testing::read_test_file(staged) == new_bytes) << "the staged release changed";
        if (HasFailure()) return;

        // The next round starts from the old client again; what a killed
        // copy left behind goes.
        ASSERT_TRUE(copy_file_into_place(fake.root() + "/pristine.exe", installed).has_value());
        for (const auto& leftover : temporaries(fake.state_dir(), "quorvanel.prev.exe")) {
            std::filesystem::remove(fs(leftover));
        }
        for (const auto& leftover : temporaries(install_folder, ".quorvanel-replace.exe")) {
            std::filesystem::remove(fs(leftover));
        }
    }
    EXPECT_GE(kills, wanted);
    EXPECT_GT(killed_before_swap, 0);
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("killed_before_swap", killed_before_swap);
    ::testing::Test::RecordProperty("killed_after_swap", killed_after_swap);
}

#endif

}  // namespace
}  // namespace quorvanel
