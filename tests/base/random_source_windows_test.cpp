#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "support/random_failure.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

// The private input pipe needs a name no one can guess: without random bytes
// nothing is started.
TEST(RandomSourceWindows, AFailedGeneratorStartsNoChild) {
    testing::TempDir temp;
    const std::string marker = temp.file("started");
    ProcessCommand command;
    command.program = QV_TEST_HELPER;
    command.arguments = {"record", marker};
    Expected<ProcessOutput, ProcessError> ran = unexpected(ProcessError{});
    {
        testing::ScopedRandomFailure failing;
        ran = run_process(command, "", ProcessOptions{});
    }
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), ProcessError::failed("cannot create a private input pipe"));
    EXPECT_EQ(GetFileAttributesA(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

// libgcrypt's own generator, at its first draw in a process, runs an entropy
// gatherer that loads NETAPI32.DLL, opens the physical disks and walks every
// process's handle table. A program of ours that does the client's random
// draws, a safe-file write, a child run and a release signature check must
// never have loaded that library.
TEST(RandomSourceWindows, LibgcryptsEntropyGathererNeverRuns) {
    QV_REQUIRE_STANDIN(standin);
    if (std::string(QV_RELEASE_TEST_SECRET_KEY).empty()) {
        GTEST_SKIP() << "this build names no test signing key (QV_RELEASE_TEST_SECRET_KEY)";
    }
    const std::optional<JsonValue> published = testing::publish_test_release(
        standin,
        R"({"version": "0.15.0", "released_at": "2026-06-01T10:00:00Z", "min_supported": "0.14.0", "hook_set": 2, "files": {}})");
    ASSERT_TRUE(published.has_value() && published->is_object()) << "the stand-in could not sign (is minisign installed?)";
    const JsonValue* manifest = json_object_get(published->as_object(), "manifest_b64");
    const JsonValue* signature = json_object_get(published->as_object(), "signature_b64");
    ASSERT_TRUE(manifest && manifest->is_string() && signature && signature->is_string());

    testing::TempDir temp;
    testing::write_test_file(temp.file("manifest.json"), testing::base64_decode(manifest->as_string()));
    testing::write_test_file(temp.file("manifest.json.minisig"), testing::base64_decode(signature->as_string()));

    ProcessCommand command;
    command.program = QV_RANDOM_PROBE;
    command.arguments = {temp.path(), temp.file("manifest.json"), temp.file("manifest.json.minisig")};
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    auto ran = run_process(command, "", options);
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    std::string said = ran->standard_output;
    std::erase(said, '\r');
    EXPECT_EQ(said, "netapi32 never loaded\n") << ran->standard_error;
    EXPECT_EQ(ran->exit_code, 0);
}

}  // namespace
}  // namespace quorvanel
