#include "watcher/staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.hpp"
#include "base/process_platform.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/process_env.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::StandinAnswer;

std::filesystem::path fs(const std::string& path) { return std::filesystem::path(path); }

// An answer carrying raw bytes (a binary is no text).
StandinAnswer bytes_answer(std::string bytes) {
    StandinAnswer answer;
    answer.body_bytes = std::move(bytes);
    answer.content_type = "application/octet-stream";
    return answer;
}

TEST(PartialDownloadPath, NameInTheFolder) {
    EXPECT_EQ(partial_download_path("C:/Users/u/AppData/Local/Quorvanel/bin", "0.15.0"),
              "C:/Users/u/AppData/Local/Quorvanel/bin/.quorvanel-0.15.0.partial.exe");
    EXPECT_EQ(partial_download_path("/opt/q/", "1.2.3"), "/opt/q/.quorvanel-1.2.3.partial.exe");
}

// A folder as the client makes one: under wine a folder that std::filesystem
// creates carries modes the owner checks refuse.
void make_owner_only_folder(const std::string& path) {
    ASSERT_TRUE(open_private_dir(path, DirCreation::CreateMissing, DirRule::Plain).has_value()) << path;
}

TEST(CopyFileIntoPlace, ReplacesWholeOrLeavesTheDestination) {
    testing::TempDir temp;
    const std::string folder = temp.file("install");
    make_owner_only_folder(folder);
    const auto file = [&](const std::string& name) { return folder + "/" + name; };
    ASSERT_TRUE(write_file_synced(file("new"), "new bytes").has_value());
    ASSERT_TRUE(write_file_synced(file("target"), "old bytes, longer").has_value());
    ASSERT_TRUE(copy_file_into_place(file("new"), file("target")).has_value());
    EXPECT_EQ(testing::read_test_file(file("target")), "new bytes");

    // A folder in the destination's place makes the rename fail: nothing of
    // the copy stays behind.
    std::filesystem::create_directories(fs(file("busy")));
    testing::write_test_file(file("busy/keep"), "x");
    auto copied = copy_file_into_place(file("new"), file("busy"));
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(fs(file("busy"))));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fs(folder))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "new", "target"}));

    auto missing = copy_file_into_place(file("absent"), file("target"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, "entity not found");
    EXPECT_EQ(testing::read_test_file(file("target")), "new bytes");
}

// The temporary name is predictable: a link planted there is never written
// through. The copy either goes through on a file of its own or fails as a
// refused write does, and the link's target keeps its bytes.
TEST(CopyFileIntoPlace, ALinkAtTheTemporaryNameIsNotFollowed) {
    testing::TempDir temp;
    const std::string folder = temp.file("install");
    make_owner_only_folder(folder);
    ASSERT_TRUE(write_file_synced(folder + "/new", "new bytes").has_value());
    ASSERT_TRUE(write_file_synced(folder + "/target", "old bytes").has_value());
    const std::string victim = temp.file("victim.txt");
    testing::write_test_file(victim, "not to be written");
    const std::string temporary = folder + "/target." + std::to_string(current_process_id()) + ".tmp";
    if (!testing::make_symlink(victim, temporary, false)) {
        GTEST_SKIP() << "no link to a file can be made that this system reports as a link (wine shows the file)";
    }
    testing::ScopedSymlink cleanup(temporary);

    auto copied = copy_file_into_place(folder + "/new", folder + "/target");
    EXPECT_EQ(testing::read_test_file(victim), "not to be written");
    if (copied) {
        EXPECT_EQ(testing::read_test_file(folder + "/target"), "new bytes");
    } else {
        EXPECT_EQ(copied.error().kind, "permission denied") << copied.error().message;
        EXPECT_EQ(testing::read_test_file(folder + "/target"), "old bytes");
    }
}

// Every file the updater writes is owner-only from the start, and runnable
// by its owner.
TEST(WriteFileSynced, ANewOwnerOnlyFileInPlaceOfAnOldOne) {
    testing::TempDir temp;
    const std::string folder = temp.file("install");
    make_owner_only_folder(folder);
    const std::string path = folder + "/.quorvanel-0.15.0.partial.exe";
    ASSERT_TRUE(write_file_synced(path, "").has_value());
    ASSERT_TRUE(write_file_synced(path, "release bytes").has_value());
    EXPECT_EQ(testing::read_test_file(path), "release bytes");
    EXPECT_TRUE(testing::is_owner_only(path));
    EXPECT_TRUE(is_runnable_file(path));

    auto missing_folder = write_file_synced(temp.file("absent/file.exe"), "x");
    ASSERT_FALSE(missing_folder.has_value());
    EXPECT_EQ(missing_folder.error().kind, "entity not found");
}

// The smoke test's run ends at its 2 s deadline with a kill: the output is
// read to its end after the exit, but a descendant that holds it open keeps
// the run no longer than the deadline, and the tree goes with the run.
TEST(SmokeTest, LimitsOfItsRun) {
    const ProcessOptions options = smoke_test_process_options();
    EXPECT_EQ(options.timeout, SteadyClock::duration(std::chrono::seconds(2)));
    EXPECT_LE(options.exit_drain, options.timeout);
    EXPECT_LE(options.kill_wait, SteadyClock::duration(std::chrono::milliseconds(500)));
    EXPECT_TRUE(options.kill_on_close);
}

#ifdef QV_TEST_HELPER

// The test helper in a release binary's place; its answers come from a
// scenario named in the process environment (the smoke test passes the
// process's own environment on).
class HelperAsRelease : public ::testing::Test {
protected:
    void SetUp() override {
        release = fake.root() + "/release.exe";
        std::filesystem::copy_file(QV_TEST_HELPER, fs(release));
        scenario_env.emplace("QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
    }
    void scenario(const std::string& text) { testing::write_test_file(fake.root() + "/scenario.txt", text); }

    FakeContext fake;
    std::string release;
    std::optional<testing::ScopedProcessEnv> scenario_env;
};

TEST_F(HelperAsRelease, SmokeTestTable) {
    struct Case {
        const char* name;
        const char* actions;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"the right line", "stdout \"quorvanel-client 0.15.0\\n\"", "0.15.0"},
        {"surrounding white space", "stdout \"  quorvanel-client 0.15.1 \\r\\n\"", "0.15.1"},
        {"exit code 1", "stdout \"quorvanel-client 0.15.0\\n\"\n  exit 1", std::nullopt},
        {"another program", "stdout \"other 0.15.0\\n\"", std::nullopt},
        {"the prefix alone", "stdout \"quorvanel-client\"", std::nullopt},
        {"1 MiB of output", "stdout-bytes 1048576", std::nullopt},
        // Standard error is never read, however much of it there is.
        {"32 MiB on standard error", "stderr-bytes 33554432\n  stdout \"quorvanel-client 0.15.0\\n\"", "0.15.0"},
        {"still running after 2 s", "sleep-ms 3000\n  stdout \"quorvanel-client 0.15.0\\n\"", std::nullopt},
    };
    for (const Case& c : cases) {
        scenario(std::string("case * --version\n  ") + c.actions + "\n");
        EXPECT_EQ(smoke_test_binary(release), c.version) << c.name;
    }
    EXPECT_EQ(smoke_test_binary(fake.root() + "/absent.exe"), std::nullopt);
}

// The new release is only asked for its version: it gets the process's
// environment (its scenario variable among it), but not the service token.
TEST_F(HelperAsRelease, SmokeTestKeepsTheServiceTokenBack) {
    const std::string record = fake.root() + "/record.txt";
    scenario("case * --version\n  record " + test_helper::quote_token(record) +
             "\n  stdout \"quorvanel-client 0.15.0\\n\"\n");
    testing::ScopedProcessEnv token("QUORVANEL_TOKEN", "qv-secret");
    testing::ScopedProcessEnv lower_case_token("quorvanel_token", "qv-secret");
    testing::ScopedProcessEnv other("QUORVANEL_URL", "https://q.example");
    ASSERT_EQ(smoke_test_binary(release), "0.15.0");
    const auto runs = test_helper::parse_records(testing::read_test_file(record));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(runs[0].has_env_any_case("QUORVANEL_TOKEN"));
    const std::string* url = runs[0].env_value("QUORVANEL_URL");
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(*url, "QUORVANEL_URL=https://q.example");
}

// A binary still open for writing cannot be started (ETXTBSY on POSIX, a
// sharing violation on Windows): the writer may not have let go yet, so the
// smoke test tries again, 20 times at most.
TEST_F(HelperAsRelease, SmokeTestRetriesWhileTheFileIsStillOpenForWriting) {
    scenario("case * --version\n  stdout \"quorvanel-client 0.15.0\\n\"\n");
    auto writer = std::make_unique<std::ofstream>(fs(release), std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer->is_open());
    int pauses = 0;
    const auto version = smoke_test_binary(release, [&] {
        if (++pauses == 3) writer.reset();
    });
    if (pauses == 0 && version) GTEST_SKIP() << "this system starts a file that is open for writing";
    EXPECT_EQ(version, "0.15.0");
    EXPECT_EQ(pauses, 3);

    writer = std::make_unique<std::ofstream>(fs(release), std::ios::binary | std::ios::app);
    pauses = 0;
    EXPECT_EQ(smoke_test_binary(release, [&] { ++pauses; }), std::nullopt);
    EXPECT_EQ(pauses, 20);
    writer.reset();
    EXPECT_EQ(smoke_test_binary(release, [&] { ++pauses; }), "0.15.0");
    EXPECT_EQ(pauses, 20) << "a file nobody holds starts at once";
}

// Which failed starts the smoke test tries again: a file its writer still
// holds (ETXTBSY on POSIX, a sharing or lock violation on Windows) and, on
// Windows, wine's own process start failure (error 1359 before the child
// ran). Each number is read as the build's own error number.
TEST(TransientStartFailure, BusyFilesAndWinesOwnStartFailures) {
    struct Case {
        int code;
        bool posix, windows;
    };
    const Case cases[] = {
        {26, true, false},    // ETXTBSY; on Windows ERROR_NOT_DOS_DISK
        {32, false, true},    // ERROR_SHARING_VIOLATION; on POSIX EPIPE
        {33, false, true},    // ERROR_LOCK_VIOLATION; on POSIX EDOM
        {1359, false, true},  // ERROR_INTERNAL_ERROR
        {2, false, false},    // file not found
        {5, false, false},    // ERROR_ACCESS_DENIED; on POSIX EIO
        {13, false, false},   // EACCES; on Windows ERROR_INVALID_DATA
    };
    for (const Case& c : cases) {
        const ProcessError error = ProcessError::failed(process_platform::os_error_text(c.code));
        EXPECT_EQ(staging_platform::is_transient_start_failure(error), testing::windows_build() ? c.windows : c.posix)
            << error.message;
    }
    EXPECT_FALSE(staging_platform::is_transient_start_failure(ProcessError::not_found()));
}

// ---- Download and staging against the stand-in -------------------------------------

class Staging : public HelperAsRelease {
protected:
    void SetUp() override {
        HelperAsRelease::SetUp();
        settings.current_version = "0.14.1";
        settings.target = std::string(update_build_target());
        settings.program_path = fake.root() + "/install/quorvanel.exe";
        settings.install_method = InstallMethod::installed;
        make_owner_only_folder(fake.root() + "/install");
        partial = partial_download_path(fake.root() + "/install", "0.15.0");
    }

    UpdateManifest manifest_for(const std::string& body, std::int64_t size) {
        UpdateManifest manifest;
        manifest.version = "0.15.0";
        manifest.released_at = "2026-06-01T10:00:00Z";
        manifest.min_supported = "0.14.0";
        manifest.files = {{"other-target", std::string(64, '0'), 1}, {settings.target, sha256_hex(body), size}};
        return manifest;
    }

    UpdateCheckOutcome stage(const UpdateManifest& manifest) {
        return download_and_stage_update(*fake, settings, manifest,
                                         [this](std::string_view line) { lines.emplace_back(line); });
    }

    // The stand-in serves the test helper as the release; the helper answers
    // --version with the release's version and records its start as the
    // apply-update helper in record_file. Gives the release's bytes.
    std::string serve_helper_release(const testing::Standin& standin) {
        settings.base_url = standin.url() + "/client";
        scenario("case * --version\n  stdout \"quorvanel-client 0.15.0\\n\"\ncase * apply-update *\n  record " +
                 test_helper::quote_token(record_file()) + "\n");
        const std::string helper = testing::read_test_file(release);
        EXPECT_TRUE(standin.script("/client/0.15.0/" + settings.target, {bytes_answer(helper)}));
        EXPECT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());
        return helper;
    }
    std::string record_file() const { return fake.root() + "/record.txt"; }
    // The records of the apply-update helper's starts, once there is one (or
    // none after a minute).
    std::vector<test_helper::RunRecord> helper_starts() const {
        std::vector<test_helper::RunRecord> runs;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (runs.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runs = test_helper::parse_records(testing::read_test_file(record_file()));
        }
        return runs;
    }

    std::string result_word() {
        const JsonObject state = read_json_object_file(fake.state_path("update.json"));
        const JsonValue* result = json_object_get(state, "result");
        return result && result->is_string() ? result->as_string() : "<none>";
    }

    UpdateSettings settings;
    std::string partial;
    std::vector<std::string> lines;
};

TEST_F(Staging, FailuresBeforeTheHandOver) {
    QV_REQUIRE_STANDIN(standin);
    settings.base_url = standin.url() + "/client";
    const std::string path = "/client/0.15.0/" + settings.target;
    const std::string body = "release bytes";

    // No file for this build: nothing made, nothing recorded.
    UpdateManifest none = manifest_for(body, 13);
    none.files.pop_back();
    EXPECT_EQ(stage(none), UpdateCheckOutcome::error("no " + settings.target + " file in 0.15.0"));
    EXPECT_FALSE(std::filesystem::exists(fs(partial)));
    EXPECT_EQ(result_word(), "<none>");
    EXPECT_TRUE(standin.requests().empty());

    // One byte more than signed.
    ASSERT_TRUE(standin.script(path, {StandinAnswer::text(200, body + "!", "application/octet-stream")}));
    EXPECT_EQ(stage(manifest_for(body, 13)), UpdateCheckOutcome::failed(UpdateResult::update_checksum));
    EXPECT_EQ(lines.back(), "   \xE2\x9C\x97 the download is larger than the signed manifest says (13 bytes): not installed");
    EXPECT_FALSE(std::filesystem::exists(fs(partial)));
    EXPECT_EQ(result_word(), "update_checksum");

    // The right size with another digest.
    ASSERT_TRUE(standin.script(path, {StandinAnswer::text(200, "RELEASE bytes", "application/octet-stream")}));
    EXPECT_EQ(stage(manifest_for(body, 13)), UpdateCheckOutcome::failed(UpdateResult::update_checksum));
    EXPECT_EQ(lines.back(), "   \xE2\x9C\x97 size or sha256 differs from the signed manifest: not installed");
    EXPECT_FALSE(std::filesystem::exists(fs(partial)));

    // Not found on the server: an error, not a recorded result.
    std::filesystem::remove(fs(fake.state_path("update.json")));
    EXPECT_EQ(stage(manifest_for(body, 13)), UpdateCheckOutcome::error("HTTP 404"));
    EXPECT_FALSE(std::filesystem::exists(fs(partial)));
    EXPECT_EQ(result_word(), "<none>");

    // A binary that does not answer with the manifest's version.
    scenario("case * --version\n  stdout \"quorvanel-client 0.15.1\\n\"\n");
    const std::string helper = testing::read_test_file(release);
    ASSERT_TRUE(standin.script(path, {bytes_answer(helper)}));
    EXPECT_EQ(stage(manifest_for(helper, static_cast<std::int64_t>(helper.size()))),
              UpdateCheckOutcome::failed(UpdateResult::update_smoke_test));
    EXPECT_EQ(lines.back(), "   \xE2\x9C\x97 the new binary did not answer --version 0.15.0 within 2 s: not installed");
    EXPECT_FALSE(std::filesystem::exists(fs(partial)));

    // An install folder that cannot take the file fails before the download.
    const std::size_t requests = standin.requests().size();
    std::filesystem::create_directories(fs(partial));
    EXPECT_EQ(stage(manifest_for(body, 13)), UpdateCheckOutcome::failed(UpdateResult::update_not_writable));
    EXPECT_EQ(lines.back().rfind("   \xE2\x9C\x97 cannot write to " + fake.root() + "/install (", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("): update by hand: quorvanel update (or rerun install.ps1 after closing Quorvanel processes)"),
              std::string::npos);
    EXPECT_EQ(standin.requests().size(), requests);
    EXPECT_EQ(result_word(), "update_not_writable");
}

TEST_F(Staging, VerifiedBinaryIsStagedAndStartedAsTheHelper) {
    QV_REQUIRE_STANDIN(standin);
    const std::string helper = serve_helper_release(standin);

    EXPECT_EQ(stage(manifest_for(helper, static_cast<std::int64_t>(helper.size()))),
              UpdateCheckOutcome::staged("0.15.0"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "   download    " + std::to_string(helper.size()) + " bytes \xC2\xB7 sha256 ok");
    EXPECT_EQ(lines[1].rfind("   started     quorvanel-client 0.15.0 (", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "   staged      verified update applies after this process exits; check quorvanel status in a minute");
    EXPECT_EQ(testing::read_test_file(partial), helper);

    const auto runs = helper_starts();
    ASSERT_EQ(runs.size(), 1u) << "the helper did not run";
    EXPECT_TRUE(normalize_path(runs[0].argv[0]).ends_with("/install/.quorvanel-0.15.0.partial.exe")) << runs[0].argv[0];
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (std::vector<std::string>{"apply-update", "--from", "0.14.1", "--parent",
                                        std::to_string(current_process_id()), "--expect", "client"}));
    EXPECT_EQ(result_word(), "<none>");
}

// The partial download's name is predictable: a link planted there is never
// written through. The update either goes through on a file of its own or
// stops with its usual line, and the link's target keeps its bytes.
TEST_F(Staging, ALinkAtThePartialNameIsNotFollowed) {
    QV_REQUIRE_STANDIN(standin);
    const std::string helper = serve_helper_release(standin);
    const std::string victim = fake.root() + "/victim.txt";
    testing::write_test_file(victim, "not to be written");
    if (!testing::make_symlink(victim, partial, false)) {
        GTEST_SKIP() << "no link to a file can be made that this system reports as a link (wine shows the file)";
    }
    testing::ScopedSymlink cleanup(partial);

    const UpdateCheckOutcome outcome = stage(manifest_for(helper, static_cast<std::int64_t>(helper.size())));
    EXPECT_EQ(testing::read_test_file(victim), "not to be written");
    if (outcome == UpdateCheckOutcome::staged("0.15.0")) {
        EXPECT_EQ(testing::read_test_file(partial), helper);
        // The helper runs from the partial file: it is let finish first.
        EXPECT_EQ(helper_starts().size(), 1u);
    } else {
        EXPECT_EQ(outcome, UpdateCheckOutcome::failed(UpdateResult::update_not_writable));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "   \xE2\x9C\x97 cannot write to " + fake.root() +
                                    "/install (permission denied): update by hand: quorvanel update (or rerun "
                                    "install.ps1 after closing Quorvanel processes)");
        EXPECT_EQ(result_word(), "update_not_writable");
    }
}

#endif

}  // namespace
}  // namespace quorvanel
