#include "watcher/staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "support/fake_context.hpp"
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

TEST(CopyFileIntoPlace, ReplacesWholeOrLeavesTheDestination) {
    testing::TempDir dir;
    ASSERT_TRUE(write_file_synced(dir.file("new"), "new bytes").has_value());
    ASSERT_TRUE(write_file_synced(dir.file("target"), "old bytes, longer").has_value());
    ASSERT_TRUE(copy_file_into_place(dir.file("new"), dir.file("target")).has_value());
    EXPECT_EQ(testing::read_test_file(dir.file("target")), "new bytes");

    // A folder in the destination's place makes the rename fail: nothing of
    // the copy stays behind.
    std::filesystem::create_directories(fs(dir.file("busy")));
    testing::write_test_file(dir.file("busy/keep"), "x");
    auto copied = copy_file_into_place(dir.file("new"), dir.file("busy"));
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(std::filesystem::is_directory(fs(dir.file("busy"))));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fs(dir.path()))) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "new", "target"}));

    auto missing = copy_file_into_place(dir.file("absent"), dir.file("target"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, "entity not found");
    EXPECT_EQ(testing::read_test_file(dir.file("target")), "new bytes");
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
        {"still running after 2 s", "sleep-ms 3000\n  stdout \"quorvanel-client 0.15.0\\n\"", std::nullopt},
    };
    for (const Case& c : cases) {
        scenario(std::string("case * --version\n  ") + c.actions + "\n");
        EXPECT_EQ(smoke_test_binary(release), c.version) << c.name;
    }
    EXPECT_EQ(smoke_test_binary(fake.root() + "/absent.exe"), std::nullopt);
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

// ---- Download and staging against the stand-in -------------------------------------

class Staging : public HelperAsRelease {
protected:
    void SetUp() override {
        HelperAsRelease::SetUp();
        settings.current_version = "0.14.1";
        settings.target = std::string(update_build_target());
        settings.program_path = fake.root() + "/install/quorvanel.exe";
        settings.install_method = InstallMethod::installed;
        std::filesystem::create_directories(fs(fake.root() + "/install"));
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
    settings.base_url = standin.url() + "/client";
    const std::string record = fake.root() + "/record.txt";
    scenario("case * --version\n  stdout \"quorvanel-client 0.15.0\\n\"\ncase * apply-update *\n  record " +
             test_helper::quote_token(record) + "\n");
    const std::string helper = testing::read_test_file(release);
    ASSERT_TRUE(standin.script("/client/0.15.0/" + settings.target,
                               {bytes_answer(helper)}));
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), JsonValue(JsonObject())).has_value());

    EXPECT_EQ(stage(manifest_for(helper, static_cast<std::int64_t>(helper.size()))),
              UpdateCheckOutcome::staged("0.15.0"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "   download    " + std::to_string(helper.size()) + " bytes \xC2\xB7 sha256 ok");
    EXPECT_EQ(lines[1].rfind("   started     quorvanel-client 0.15.0 (", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "   staged      verified update applies after this process exits; check quorvanel status in a minute");
    EXPECT_EQ(testing::read_test_file(partial), helper);

    std::vector<test_helper::RunRecord> runs;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runs.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        runs = test_helper::parse_records(testing::read_test_file(record));
    }
    ASSERT_EQ(runs.size(), 1u) << "the helper did not run";
    EXPECT_TRUE(normalize_path(runs[0].argv[0]).ends_with("/install/.quorvanel-0.15.0.partial.exe")) << runs[0].argv[0];
    EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
              (std::vector<std::string>{"apply-update", "--from", "0.14.1", "--parent",
                                        std::to_string(current_process_id()), "--expect", "client"}));
    EXPECT_EQ(result_word(), "<none>");
}

#endif

}  // namespace
}  // namespace quorvanel
