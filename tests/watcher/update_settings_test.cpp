/*
 * Checks how update settings are loaded, how release keys are parsed, how stored time values are
 * read leniently, when an update check is due, and how the stored manifest, minimum version and
 * skip list are read from update.json. Most tests are tables: each row builds a small JSON state
 * or environment and compares one function's answer. The due test fixes the clock and fills the
 * "{now±N}" placeholders before parsing each state.
 */
#include "watcher/update_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/crypto.hpp"
#include "base/version.hpp"
#include "service/origins.hpp"
#include "support/fake_context.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Assumes the literal parses and is an object.
JsonObject object_of(std::string_view text) { return json_loads(text).value().as_object(); }

// Joins the id bytes and key bytes as hex, so two keys compare by content and a mismatch prints
// readably.
std::string hex_of(const ReleasePublicKey& key) {
    return hex_encode(key.key_id.data(), key.key_id.size()) + ":" + hex_encode(key.key.data(), key.key.size());
}

// ---- Settings -------------------------------------------------------------------------

TEST(LoadUpdateSettings, BaseUrlTargetAndBuiltInKeys) {
    const std::string app_default = std::string(public_app_origin()) + "/client";
    // An unset or empty variable falls back to the public origin plus "/client", and trailing
    // slashes are stripped; "///" strips down to an empty URL instead of falling back.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, app_default},
        {"", app_default},
        {"https://updates.example/channel///", "https://updates.example/channel"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"///", ""},
    };
    for (const auto& [variable, expected] : cases) {
        FakeContext fake;
        if (variable) env_set(*fake, "QUORVANEL_UPDATE_URL", *variable);
        // Set so the test can check that the settings copy the context's program path.
        fake->program_path = fake.root() + "/bin/quorvanel.exe";
        const UpdateSettings settings = load_update_settings(*fake);
        EXPECT_EQ(settings.base_url, expected) << variable.value_or("<unset>");
        EXPECT_EQ(settings.current_version, client_version);
        EXPECT_EQ(settings.program_path, fake->program_path);
        EXPECT_EQ(settings.target, update_build_target());
        // A FakeContext program path is not counted as an installed copy, so the method is other.
        EXPECT_EQ(settings.install_method, InstallMethod::other);
    }

    // Every built-in key text that parses is kept, in order.
    FakeContext fake;
    // Built with the same parser, so texts that fail to parse drop out while the rest keep their
    // order.
    std::vector<ReleasePublicKey> expected;
    for (std::string_view text : built_in_release_key_texts()) {
        if (auto key = parse_release_public_key(text)) expected.push_back(*key);
    }
    EXPECT_EQ(load_update_settings(*fake).public_keys, expected);
}

TEST(LoadUpdateSettings, TargetNamesThisBuild) {
    const std::string exe = std::string(QV_CLIENT_EXE);
    // Tells the platform from the client program's ".exe" suffix.
    const bool windows = exe.size() > 4 && exe.substr(exe.size() - 4) == ".exe";
    EXPECT_EQ(update_build_target(), windows ? "windows-x86_64" : "linux-x86_64");
}

// ---- Release keys ----------------------------------------------------------------------

TEST(ParseReleasePublicKey, MinisignKeyFileAndItsVariants) {
    const std::string folder = testing::shared_fixtures_dir() + "/minisign/minisign-author-vectors";
    // The fixtures folder is optional, and the test is skipped when it is absent.
    if (testing::shared_fixtures_dir().empty()) GTEST_SKIP() << "the shared fixtures are absent";
    const std::string text = testing::read_test_file(folder + "/minisign.pub");
    ASSERT_FALSE(text.empty()) << folder << "/minisign.pub";

    auto key = parse_release_public_key(text);
    ASSERT_TRUE(key.has_value()) << key.error();
    // Key id E7620F1842B4E81F, stored little-endian.
    EXPECT_EQ(hex_encode(key->key_id.data(), key->key_id.size()), "1fe8b442180f62e7");

    std::string crlf;
    // Converts every LF to CRLF, so line-ending handling is covered for the whole file.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The key line follows the first line; 56 base64 characters encode 42 bytes (42 / 3 × 4).
    const std::string key_line = text.substr(text.find('\n') + 1, 56);
    // The variants are the CRLF file, the bare key line, the key line padded with blank lines and
    // spaces, and a comment line ended by CRLF; each must give the same key.
    for (const std::string& variant : {crlf, key_line, "\n  \n" + key_line + "  \n", "untrusted comment: x\r\n" + key_line}) {
        auto other = parse_release_public_key(variant);
        ASSERT_TRUE(other.has_value()) << variant << ": " << other.error();
        EXPECT_EQ(hex_of(*other), hex_of(*key));
    }

    // "Ed" read back from the key line, so that the variants below differ
    // from a valid key in one point only.
    const std::string raw = testing::base64_decode(key_line);
    // The 42 bytes are two algorithm letters, an 8-byte id (16 hex digits above) and the rest key.
    ASSERT_EQ(raw.size(), 42u);
    // Each row pairs a bad input with a word its error must contain: no key line, a bad character,
    // extra padding, 41 or 43 bytes, or wrong algorithm letters.
    const std::pair<std::string, std::string> refused[] = {
        {"untrusted comment: only a comment\n", "no key line"},
        {"", "no key line"},
        {key_line.substr(0, 55) + "!", "base64"},
        {key_line + "=", "base64"},
        {testing::base64_encode(raw.substr(0, 41)), "42 bytes"},
        {testing::base64_encode(raw + "x"), "42 bytes"},
        {testing::base64_encode("Rd" + raw.substr(2)), "Ed25519"},
        {testing::base64_encode("Ex" + raw.substr(2)), "Ed25519"},
    };
    for (const auto& [variant, reason] : refused) {
        auto refused_key = parse_release_public_key(variant);
        ASSERT_FALSE(refused_key.has_value()) << variant;
        EXPECT_NE(refused_key.error().find(reason), std::string::npos) << variant << ": " << refused_key.error();
    }
    // The uppercase "ED" is accepted, while "Rd" and "Ex" are refused.
    EXPECT_TRUE(parse_release_public_key(testing::base64_encode("ED" + raw.substr(2))).has_value());
}

// ---- Time values and the due test ------------------------------------------------------

TEST(UpdateTimeValue, LenientReading) {
    // Numbers are read as they are and booleans as 1 or 0. Texts are trimmed and must parse whole,
    // sign and exponent included. Anything else gives 0, including an integer too large to hold
    // and a missing member.
    const std::pair<const char*, double> cases[] = {
        {R"({"t": 12.5})", 12.5},
        {R"({"t": 7})", 7},
        {R"({"t": true})", 1},
        {R"({"t": false})", 0},
        {R"({"t": " 12.5 "})", 12.5},
        {R"({"t": "+3"})", 3},
        {R"({"t": "-3e2"})", -300},
        {R"({"t": "soon"})", 0},
        {R"({"t": "1 2"})", 0},
        {R"({"t": ""})", 0},
        {R"({"t": null})", 0},
        {R"({"t": [1]})", 0},
        {R"({"t": {"a": 1}})", 0},
        {R"({"t": 123456789012345678901234567890})", 0},
        {R"({})", 0},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(update_time_value(json_object_get(object_of(text), "t")), expected) << text;
    }
}

// One due-check case: the JSON state, whether the copy is installed, whether automatic updates are
// on, and the expected answer.
struct DueCase {
    const char* name;
    std::string state;  // "{now}" stands for the test's clock
    bool installed = true;
    bool auto_update = true;
    bool due = false;
};

// Replaces each {now}, {now+N} and {now-N} with the whole-number time; with now = 1800000000,
// "{now-10}" becomes 1799999990.
std::string with_now(std::string text, double now) {
    for (std::size_t at; (at = text.find("{now")) != std::string::npos;) {
        const std::size_t end = text.find('}', at);
        const std::string offset = text.substr(at + 4, end - at - 4);
        const double value = now + (offset.empty() ? 0 : std::stod(offset));
        text.replace(at, end - at + 1, std::to_string(static_cast<long long>(value)));
    }
    return text;
}

TEST(UpdateCheckDue, ScheduleCapAndUrgentChecks) {
    // Fixed clock, so every deadline in the cases is relative to it.
    const double now = 1'800'000'000;
    // Before the normal deadline, with a newer announced release.
    const std::string urgent =
        R"("next_check_at": {now+500}, "checked_at": {now-10}, "latest_hint": "0.15.0", )";
    // The rules covered: a missing file is due. A far deadline is capped at checked_at + 960, so
    // 961 s ago is due and 959 s ago is not. An urgent check needs a newer hint, at most 1
    // attempt, more than 600 s since the last urgent check, automatic updates on and an installed
    // copy. A current version below a minimum is due with no attempt limit.
    const DueCase cases[] = {
        {"no file yet", "{}", true, true, true},
        {"deadline ahead", R"({"next_check_at": {now+100}, "checked_at": {now-100}})", true, true, false},
        {"deadline passed", R"({"next_check_at": {now-1}, "checked_at": {now-100}})", true, true, true},
        {"far deadline capped at checked_at + 960", R"({"next_check_at": {now+86400}, "checked_at": {now-961}})",
         true, true, true},
        {"far deadline within the cap", R"({"next_check_at": {now+86400}, "checked_at": {now-959}})", true, true,
         false},
        {"no checked_at, no cap", R"({"next_check_at": {now+86400}})", true, true, false},
        {"deadline as a text with blanks", R"({"next_check_at": " {now-5} ", "checked_at": {now-100}})", true, true,
         true},
        {"urgent: attempts 1, 601 s after the last", "{" + urgent + R"("latest_hint_attempts": 1, "urgent_checked_at": {now-601}})",
         true, true, true},
        {"urgent: attempts 2", "{" + urgent + R"("latest_hint_attempts": 2, "urgent_checked_at": {now-601}})", true,
         true, false},
        {"urgent: attempts not an integer", "{" + urgent + R"("latest_hint_attempts": "5", "urgent_checked_at": {now-601}})",
         true, true, true},
        {"urgent: 599 s after the last", "{" + urgent + R"("latest_hint_attempts": 1, "urgent_checked_at": {now-599}})",
         true, true, false},
        {"urgent: automatic updates off", "{" + urgent + R"("latest_hint_attempts": 1, "urgent_checked_at": {now-601}})",
         true, false, false},
        {"urgent: not the installed copy", "{" + urgent + R"("latest_hint_attempts": 1, "urgent_checked_at": {now-601}})",
         false, true, false},
        {"hint not newer", R"({"next_check_at": {now+500}, "checked_at": {now-10}, "latest_hint": "0.14.1"})", true,
         true, false},
        {"below the minimum: no attempt limit",
         R"({"next_check_at": {now+500}, "checked_at": {now-10}, "min_supported_hint": "0.15.0", "latest_hint_attempts": 9})",
         true, true, true},
        {"below the stored manifest's minimum",
         R"({"next_check_at": {now+500}, "checked_at": {now-10}, "manifest": {"version": "0.16.0", "released_at": "2026-01-01T00:00:00Z", "min_supported": "0.15.0"}})",
         true, true, true},
    };
    for (const DueCase& c : cases) {
        // Only the version and install method vary; the rest of the settings keep their defaults.
        UpdateSettings settings;
        settings.current_version = "0.14.1";
        settings.install_method = c.installed ? InstallMethod::installed : InstallMethod::other;
        const JsonObject state = object_of(with_now(c.state, now));
        EXPECT_EQ(update_check_due(state, settings, c.auto_update, now), c.due) << c.name;
    }
}

// ---- The readers of the stored manifest and the skip list ----------------------------

TEST(UpdateStateReaders, StoredManifestMinimumAndSkipped) {
    // An empty state has no manifest, no minimum and no skip list.
    const JsonObject empty;
    EXPECT_FALSE(read_stored_manifest(empty).has_value());
    EXPECT_FALSE(is_below_min_supported(empty, "0.14.1"));
    EXPECT_FALSE(update_version_skipped(empty, "0.14.1"));

    struct Case {
        const char* state;
        std::optional<std::string> manifest;  // "version released_at min_supported hook_set"
        bool below;
    };
    // A missing min_supported reads as "0.0.0", and a missing or non-integer hook_set as 2, though
    // true reads as 1. A manifest needs text version and released_at members, and a version text
    // that does not parse is still kept. "0.014.2" does not count as above 0.14.1, even though its
    // numbers would be.
    const Case cases[] = {
        {R"({"manifest": {"version": "0.15.0", "released_at": "2026-01-02T03:04:05Z"}})",
         "0.15.0 2026-01-02T03:04:05Z 0.0.0 2", false},
        {R"({"manifest": {"version": "0.15.0", "released_at": "x", "min_supported": "0.15.0", "hook_set": 3}})",
         "0.15.0 x 0.15.0 3", true},
        {R"({"manifest": {"version": "0.15.0", "released_at": "x", "min_supported": 15, "hook_set": true}})",
         "0.15.0 x 0.0.0 1", false},
        {R"({"manifest": {"version": "0.15.0", "released_at": "x", "hook_set": "3"}})", "0.15.0 x 0.0.0 2", false},
        {R"({"manifest": {"version": "bad", "released_at": "x", "min_supported": "0.15.0"}})",
         "bad x 0.15.0 2", false},
        {R"({"manifest": {"version": 15, "released_at": "x"}})", std::nullopt, false},
        {R"({"manifest": {"version": "0.15.0"}})", std::nullopt, false},
        {R"({"manifest": ["0.15.0"]})", std::nullopt, false},
        {R"({"min_supported_hint": "0.15.0"})", std::nullopt, true},
        {R"({"min_supported_hint": "0.014.2"})", std::nullopt, false},
        // A hint that is not newer leaves the decision to the stored manifest.
        {R"({"min_supported_hint": "0.14.0", "manifest": {"version": "0.16.0", "released_at": "x", "min_supported": "0.15.0"}})",
         "0.16.0 x 0.15.0 2", true},
    };
    for (const Case& c : cases) {
        const JsonObject state = object_of(c.state);
        const auto stored = read_stored_manifest(state);
        std::optional<std::string> shown;
        if (stored) {
            shown = stored->version + " " + stored->released_at + " " + stored->min_supported + " " +
                    std::to_string(stored->hook_set);
        }
        EXPECT_EQ(shown, c.manifest) << c.state;
        EXPECT_EQ(is_below_min_supported(state, "0.14.1"), c.below) << c.state;
    }
    // A current version that does not parse is never below the minimum.
    EXPECT_FALSE(is_below_min_supported(object_of(R"({"min_supported_hint": "0.15.0"})"), "bad"));

    // Only text entries matching exactly count; numbers and nulls are ignored, and a "skipped"
    // member that is not an array matches nothing.
    const JsonObject listed = object_of(R"({"skipped": ["0.15.0", 16, null, "0.16.0"]})");
    EXPECT_TRUE(update_version_skipped(listed, "0.15.0"));
    EXPECT_TRUE(update_version_skipped(listed, "0.16.0"));
    EXPECT_FALSE(update_version_skipped(listed, "0.15"));
    EXPECT_FALSE(update_version_skipped(object_of(R"({"skipped": "0.15.0"})"), "0.15.0"));
}

}  // namespace
}  // namespace quorvanel
