/*
 * Tests check_for_update against the standin, a scripted HTTP server that serves the manifest and
 * its signature, with one UpdateCheck fixture per test. The fixture loads update settings from a
 * FakeContext and pins the current version to 0.14.1 and the program to a copy that is not the
 * installed one. Each check() clears the captured output lines before it runs. Results are judged
 * by the returned UpdateCheckOutcome, by update.json read back through state() and member(), by
 * client.log and by the standin's request list. Tests that need real signatures pass ready()
 * through QV_REQUIRE_SIGNING before publish(), so builds that cannot sign skip them instead of
 * failing.
 */
#include "watcher/update_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/locks.hpp"
#include "base/locations.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"
#include "support/fake_context.hpp"
#include "support/standin_accounts.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::StandinAnswer;

// Unwraps json_loads without checking, so it is only fed literals written in this file.
JsonValue parse(std::string_view text) { return json_loads(text).value(); }

// Every manifest built here has an empty files object and hook_set 2. The default min_supported of
// 0.14.0 sits just below the fixture's 0.14.1, so the current version counts as supported unless a
// test passes a higher minimum.
std::string manifest_text(const std::string& version, const std::string& released_at,
                          const std::string& min_supported = "0.14.0") {
    return R"({"version": ")" + version + R"(", "released_at": ")" + released_at + R"(", "min_supported": ")" +
           min_supported + R"(", "hook_set": 2, "files": {}})";
}

// A check against the stand-in's update channel, with the manifests signed
// by the build's throw-away key.
class UpdateCheck : public ::testing::Test {
protected:
    // 0.14.1 lies between the default minimum 0.14.0 and the published 0.15.0.
    // InstallMethod::other makes a newer release come back as available with reason
    // not_installed_copy rather than being staged.
    void SetUp() override {
        settings = load_update_settings(*fake);
        settings.current_version = "0.14.1";
        settings.program_path = fake.root() + "/install/quorvanel.exe";
        settings.install_method = InstallMethod::other;
    }

    // Skips the test unless the stand-in runs and the build can sign.
    bool ready(const testing::Standin& standin) {
        settings.base_url = standin.url() + "/client";
        // A missing public key is reported before a missing signing key, so a build lacking both
        // shows the first message.
        if (settings.public_keys.empty()) {
            skip_reason = "this build has no release key (QV_RELEASE_KEY_1/_2 empty)";
        } else if (std::string(QV_RELEASE_TEST_SECRET_KEY).empty()) {
            skip_reason = "this build names no test signing key (QV_RELEASE_TEST_SECRET_KEY)";
        }
        // skip_reason belongs to this fixture instance, so it starts empty for every test.
        return skip_reason.empty();
    }

    ::testing::AssertionResult publish(const testing::Standin& standin, const std::string& manifest) {
        // Returns an AssertionResult rather than a bool, so ASSERT_TRUE prints the likely cause
        // when signing fails.
        if (!testing::publish_test_release(standin, manifest)) {
            return ::testing::AssertionFailure() << "the stand-in could not sign (is minisign installed?)";
        }
        return ::testing::AssertionSuccess();
    }

    // lines is cleared first, so each expectation on lines sees only this check's output. The
    // first test shows that forced skips the next_check_at schedule.
    UpdateCheckOutcome check(bool forced) {
        lines.clear();
        return check_for_update(*fake, settings, forced, [this](std::string_view line) { lines.emplace_back(line); });
    }

    // Reads update.json from disk on every call, so each value reflects the most recent check.
    JsonObject state() { return read_json_object_file(fake.state_path("update.json")); }
    void set_state(std::string_view text) {
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("update.json"), parse(text)).has_value());
    }
    // Compact JSON keeps string quotes, so a stored version compares as "\"0.15.0\"". A missing
    // key gives "<absent>".
    std::string member(std::string_view key) {
        const JsonObject object = state();
        const JsonValue* value = json_object_get(object, key);
        return value ? json_dumps_compact(*value) : "<absent>";
    }
    std::string log() { return testing::read_test_file(fake.state_path("client.log")); }

    FakeContext fake;
    UpdateSettings settings;
    std::vector<std::string> lines;
    std::string skip_reason;
};

// Expands to two statements, so it must open a test body and not sit under an unbraced if. The
// standin check comes first because ready() reads standin.url().
#define QV_REQUIRE_SIGNING(standin)                     \
    QV_REQUIRE_STANDIN(standin);                        \
    if (!ready(standin)) GTEST_SKIP() << skip_reason

TEST_F(UpdateCheck, NotDueUnlessForcedAndTheScheduleMovesOnFailure) {
    QV_REQUIRE_STANDIN(standin);
    settings.base_url = standin.url() + "/client";
    const double now = epoch_seconds_now();
    // Seeds a next check 800 s ahead, so the unforced check is not due and the standin must record
    // no request at all.
    set_state(R"({"checked_at": )" + std::to_string(now) + R"(, "next_check_at": )" + std::to_string(now + 800) + "}");
    EXPECT_EQ(check(false), UpdateCheckOutcome::not_due());
    EXPECT_TRUE(standin.requests().empty());

    // Forced, the check runs; the manifest is missing.
    EXPECT_EQ(check(true), UpdateCheckOutcome::error("HTTP 404"));
    // A failed forced check still rewrites both timestamps. The next check is placed 900 to 960 s
    // after checked_at, not at the seeded 800.
    const JsonObject after = state();
    const double checked = update_time_value(json_object_get(after, "checked_at"));
    const double next = update_time_value(json_object_get(after, "next_check_at"));
    EXPECT_GE(checked, now);
    EXPECT_GE(next - checked, 900);
    EXPECT_LE(next - checked, 960);
    EXPECT_NE(log().find(" update_unreachable"), std::string::npos);
    // The check stops once the manifest fetch fails, so the signature file is never requested.
    EXPECT_EQ(standin.requests().size(), 1u) << "no signature request after a failed manifest";

    // Unforced and due (no file): the same error, once more.
    std::filesystem::remove(std::filesystem::path(fake.state_path("update.json")));
    // With update.json gone, nothing is scheduled, so even an unforced check is due.
    EXPECT_EQ(check(false), UpdateCheckOutcome::error("HTTP 404"));
}

// A build that trusts no release key verifies nothing, so it asks nothing:
// no request, no schedule, no recorded result, no event, forced or not.
TEST_F(UpdateCheck, WithoutAReleaseKeyNothingIsAskedOrRecorded) {
    QV_REQUIRE_STANDIN(standin);
    settings.base_url = standin.url() + "/client";
    settings.public_keys.clear();
    // latest_hint is seeded to show that the state is neither cleared nor rewritten when no key is
    // trusted.
    set_state(R"({"latest_hint": "0.15.0"})");
    for (bool forced : {false, true}) {
        EXPECT_EQ(check(forced), UpdateCheckOutcome::no_release_key()) << forced;
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(standin.requests().empty());
    EXPECT_EQ(json_dumps_compact(JsonValue(state())), R"({"latest_hint": "0.15.0"})");
    EXPECT_EQ(log(), "");
}

TEST_F(UpdateCheck, BusyWhileAnotherProcessHoldsTheLock) {
    // This process takes the update lock itself in Try mode. The outer expected must succeed and
    // the inner optional must hold the lock for the check to contend with it.
    auto held = state_lock(*fake, "update", LockMode::Try);
    ASSERT_TRUE(held.has_value() && held->has_value());
    settings.base_url = "http://127.0.0.1:9/client";
    EXPECT_EQ(check(true), UpdateCheckOutcome::busy());
    // The fake records sleeps instead of sleeping: the check retries the lock 20 times, 0.05 s
    // apart, before it reports busy.
    EXPECT_EQ(fake.sleeps(), std::vector<double>(20, 0.05));
    // A busy check writes no state at all.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fake.state_path("update.json"))));
}

TEST_F(UpdateCheck, SizeLimitsOfManifestAndSignature) {
    QV_REQUIRE_STANDIN(standin);
    settings.base_url = standin.url() + "/client";
    StandinAnswer manifest_exact;
    // 65536 bytes is accepted and 65537 is refused. The signature is tried at 4097 bytes and then
    // as a short text.
    manifest_exact.body_size = 65536;
    StandinAnswer manifest_over;
    manifest_over.body_size = 65537;
    StandinAnswer signature_over;
    signature_over.body_size = 4097;
    StandinAnswer signature_exact = StandinAnswer::text(200, "not a signature", "text/plain");
    // Each path answers its scripted bodies in order, one per request, so every check below gets
    // the next pair.
    ASSERT_TRUE(standin.script("/client/manifest.json", {manifest_over, manifest_exact, manifest_exact}));
    ASSERT_TRUE(standin.script("/client/manifest.json.minisig", {signature_over, signature_exact}));

    EXPECT_EQ(check(true), UpdateCheckOutcome::error("manifest too large"));
    EXPECT_NE(log().find(" update_manifest_invalid"), std::string::npos);
    // This time the manifest is exactly 65536 bytes and passes. The 4097-byte signature is then
    // refused under the same "manifest too large" text.
    EXPECT_EQ(check(true), UpdateCheckOutcome::error("manifest too large"));
    // Both within their limits: on to the signature, which fails.
    EXPECT_EQ(check(true), UpdateCheckOutcome::failed(UpdateResult::update_bad_signature));
    // Once both sizes pass, the unparseable signature fails verification, and the result is stored
    // with no known version.
    EXPECT_EQ(member("result"), "\"update_bad_signature\"");
    EXPECT_EQ(member("result_version"), "\"unknown\"");
    EXPECT_EQ(lines, (std::vector<std::string>{"   \xE2\x9C\x97 the manifest's signature does not match this "
                                               "client's release keys: nothing installed"}));
}

TEST_F(UpdateCheck, UnknownKeyReplayAndRepeatedManifest) {
    QV_REQUIRE_SIGNING(standin);
    ASSERT_TRUE(publish(standin, manifest_text("0.15.0", "2026-06-01T10:00:00Z")));

    // Signed, but not by a key of this client.
    const auto keys = settings.public_keys;
    ReleasePublicKey stranger = keys.front();
    // Flipping the first byte of both the key id and the key yields a key that is not this
    // client's, so verification fails.
    stranger.key_id[0] ^= 0xFF;
    stranger.key[0] ^= 0xFF;
    settings.public_keys = {stranger};
    EXPECT_EQ(check(true), UpdateCheckOutcome::failed(UpdateResult::update_bad_signature));
    // A manifest that fails verification is never stored.
    EXPECT_EQ(member("manifest"), "<absent>");
    EXPECT_EQ(member("result_version"), "\"unknown\"");
    settings.public_keys = keys;

    // Twice the same manifest: stored again, the same outcome.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(check(true), UpdateCheckOutcome::available("0.15.0", UpdateAvailableReason::not_installed_copy));
        EXPECT_EQ(lines, (std::vector<std::string>{"   latest      0.15.0 (signed, released 2026-06-01)"}));
        // The stored manifest keeps the signed fields but leaves out files.
        EXPECT_EQ(member("manifest"),
                  R"({"version": "0.15.0", "released_at": "2026-06-01T10:00:00Z", "min_supported": "0.14.0", "hook_set": 2})");
        EXPECT_EQ(member("available"), "\"0.15.0\"");
    }

    // The same version released a second earlier: a replay.
    ASSERT_TRUE(publish(standin, manifest_text("0.15.0", "2026-06-01T09:59:59Z")));
    EXPECT_EQ(check(true), UpdateCheckOutcome::replayed());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "   \xC2\xB7 ignored: a signed manifest older than the one already seen (0.15.0)"}));
    EXPECT_NE(log().find(" update_manifest_replayed version=0.15.0"), std::string::npos) << log();
    EXPECT_NE(member("manifest").find("10:00:00Z"), std::string::npos);

    // An older version released later: a replay too.
    ASSERT_TRUE(publish(standin, manifest_text("0.14.9", "2026-07-01T00:00:00Z")));
    EXPECT_EQ(check(true), UpdateCheckOutcome::replayed());

    // Up to date, and "available" goes.
    set_state("{}");
    ASSERT_TRUE(publish(standin, manifest_text("0.14.1", "2026-07-01T00:00:00Z")));
    EXPECT_EQ(check(true), UpdateCheckOutcome::up_to_date());
    EXPECT_EQ(member("available"), "<absent>");

    // A signed manifest that breaks a rule.
    ASSERT_TRUE(publish(standin, R"({"version": "0.15.0"})"));
    EXPECT_EQ(check(true), UpdateCheckOutcome::error("invalid manifest"));
}

TEST_F(UpdateCheck, MinimumAboveUsHintsAndTheInstalledCopy) {
    QV_REQUIRE_SIGNING(standin);
    ASSERT_TRUE(publish(standin, manifest_text("0.16.0", "2026-06-01T10:00:00Z", "0.15.0")));
    // Seeds the hints left by an earlier check, plus an unrelated skip list, to see what a
    // verified manifest above the minimum clears.
    set_state(R"({"latest_hint": "0.16.0", "latest_hint_attempts": 1, "min_supported_hint": "0.15.0", "skipped": ["0.15.5"]})");
    const double before = epoch_seconds_now();
    EXPECT_EQ(check(true), UpdateCheckOutcome::available("0.16.0", UpdateAvailableReason::not_installed_copy));
    const JsonObject after = state();
    EXPECT_EQ(json_object_get(after, "latest_hint"), nullptr);
    EXPECT_EQ(json_object_get(after, "latest_hint_attempts"), nullptr);
    EXPECT_EQ(json_object_get(after, "min_supported_hint"), nullptr);
    // Recorded because min_supported 0.15.0 is above the current 0.14.1; the hint fields are
    // removed and the skip list is kept.
    EXPECT_GE(update_time_value(json_object_get(after, "urgent_checked_at")), before);
    EXPECT_EQ(member("skipped"), R"(["0.15.5"])");

    // A skipped version stays skipped.
    set_state(R"({"skipped": ["0.16.0"]})");
    EXPECT_EQ(check(true), UpdateCheckOutcome::skipped("0.16.0"));

    // On the installed copy with automatic updates off: only announced when
    // unforced; forced, staging begins (this release has no file for us).
    set_state("{}");
    settings.install_method = InstallMethod::installed;
    // auto_update is read from the config file, not from settings, so it is written through
    // config_file_path.
    ASSERT_TRUE(write_json_file_atomic(config_file_path(*fake), parse(R"({"auto_update": false})")).has_value());
    EXPECT_EQ(check(false), UpdateCheckOutcome::available("0.16.0", UpdateAvailableReason::auto_update_off));
    // The empty files object has no entry for settings.target, so staging fails and logs
    // update_no_file.
    EXPECT_EQ(check(true), UpdateCheckOutcome::error("no " + settings.target + " file in 0.16.0"));
    EXPECT_NE(log().find(" update_no_file"), std::string::npos);
}

TEST_F(UpdateCheck, HintCountsItsChecks) {
    QV_REQUIRE_STANDIN(standin);
    settings.base_url = standin.url() + "/client";
    // Each row pairs the seeded state with the expected count. An integer goes up by one. true
    // becomes 2. The string "7" restarts at 1. The largest int64 is left as is, not overflowed. A
    // hint equal to the current 0.14.1 is not counted.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"latest_hint": "0.15.0", "latest_hint_attempts": 1})", "2"},
        {R"({"latest_hint": "0.15.0", "latest_hint_attempts": true})", "2"},
        {R"({"latest_hint": "0.15.0", "latest_hint_attempts": "7"})", "1"},
        {R"({"latest_hint": "0.15.0", "latest_hint_attempts": 9223372036854775807})", "9223372036854775807"},
        {R"({"latest_hint": "0.14.1", "latest_hint_attempts": 1})", "1"},
    };
    for (const auto& [before, attempts] : cases) {
        set_state(before);
        // Nothing is published, so every case fails with HTTP 404, and the count is still updated
        // on the failure.
        EXPECT_EQ(check(true), UpdateCheckOutcome::error("HTTP 404"));
        EXPECT_EQ(member("latest_hint_attempts"), attempts) << before;
    }
}

}  // namespace
}  // namespace quorvanel
