/*
 * Tests the client and worker logs: UTC stamp formatting, the per-key detail sanitizer, how
 * log_event filters events and details, how client.log rotates by day and size, how
 * maintain_client_log prunes, and how the worker log rotates. Each test builds its own
 * FakeContext, whose state directory holds client.log, client.log.1 and the lock file. The helpers
 * write lines already stamped into those files with write_file_atomic. That lets a test set up
 * yesterday's log, a full log or a foreign file before it calls log_event or maintain_client_log.
 * The test then checks the files on disk.
 */
#include "base/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "agents/codex_run.hpp"
#include "base/crypto.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "cli/pause_command.hpp"
#include "support/fake_context.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Wall-clock seconds since the epoch, on the same clock as utc_timestamp, so that stamps built
// from it compare with the stamps log_event writes.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A line as log_event writes it, stamped `age` seconds ago.
std::string line_from(std::int64_t age, const std::string& rest = "capture ") {
    // With age 86400 the stamp falls one day before now, so the file reads as yesterday's when
    // rotation or pruning looks at its first stamp.
    return utc_timestamp_at(now_seconds() - age) + " safe-v1 " + rest + "\n";
}

// A failed write stops only this helper, not the calling test, because a gtest fatal assertion
// returns from the function that holds it; the path is printed to show which file failed.
void write_state(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(write_file_atomic(path, bytes).has_value()) << path;
}

std::string read(const std::string& path) { return testing::read_test_file(path); }

// The length of "<stamp> safe-v1 deploy \n".
constexpr std::size_t deploy_line = 37;

// The cases cover the epoch, a negative count (which comes out as the epoch), leap days in 2000
// and 2024, the century year 2100, the last second of year 9999, and the first second of a
// five-digit year.
TEST(UtcTimestamp, Calendar) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp_at(c.seconds), c.text) << c.seconds;
    // The live stamp is checked only for its shape, since its value changes with the clock.
    EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// The sanitizer returns the text "key=value" to write, or nullopt to drop the detail; identifier
// keys become the first 16 hex characters of the value's SHA-256.
TEST(SanitizeLogDetail, Rules) {
    // The value's digest, cut the same way the sanitizer cuts it, so that the identifier cases can
    // be compared byte for byte.
    const std::string digest = sha256_hex("abc").substr(0, 16);
    struct Case {
        std::string key;
        std::optional<std::string> value;
        std::optional<std::string> written;
    };
    // The boundaries traced here: turns takes 18446744073709551615 (the largest 64-bit unsigned
    // value) but not one more; seconds takes 1e15 but not 1e16, and takes 1e-400 but not 1e400; a
    // 1024-byte session is hashed while a 1025-byte one drops.
    const std::vector<Case> cases = {
        // Identifiers become a short digest, whatever they hold.
        {"session", "abc", "session=" + digest},
        {"key", "abc", "key=" + digest},
        {"sha", "abc", "sha=" + digest},
        {"receipt", "abc", "receipt=" + digest},
        {"session_id", "abc", "session_id=" + digest},
        {"session", "has spaces/and paths", "session=" + sha256_hex("has spaces/and paths").substr(0, 16)},
        {"session", std::nullopt, std::nullopt},
        // Fixed value sets, compared exactly.
        {"ok", "True", "ok=True"},
        {"ok", "false", "ok=false"},
        {"ok", "yes", std::nullopt},
        {"ok", "TRUE", std::nullopt},
        {"agent", "claude-code", "agent=claude-code"},
        {"agent", "claude_code", "agent=claude_code"},
        {"agent", "gemini", "agent=gemini"},
        {"agent", "copilot", std::nullopt},
        {"effort", "xhigh", "effort=xhigh"},
        {"effort", "max", std::nullopt},
        // Words.
        {"reason", "codex_paused", "reason=codex_paused"},
        {"status", "session-start", "status=session-start"},
        {"result", "Timeout", "result=Timeout"},
        {"step", "boom", std::nullopt},
        {"reason", "rate limited", std::nullopt},
        {"linked_by", "manual", "linked_by=manual"},
        // error: a word, then a number.
        {"error", "timeout", "error=timeout"},
        {"error", "2", "error=2"},
        {"error", "boom", std::nullopt},
        // Turn ranges.
        {"turns", "3-7", "turns=3-7"},
        {"turns", "+3-+7", "turns=+3-+7"},
        {"turns", "7", std::nullopt},
        {"turns", "-3-7", std::nullopt},
        {"turns", "3-", std::nullopt},
        {"turns", "3-7-9", std::nullopt},
        {"turns", "3 -7", std::nullopt},
        {"turns", "18446744073709551615-1", "turns=18446744073709551615-1"},
        {"turns", "18446744073709551616-1", std::nullopt},
        {"turns", "1-" + std::string(24, '1'), std::nullopt},  // over 25 bytes
        // Versions.
        {"version", "0.14.1", "version=0.14.1"},
        {"version", "7", "version=7"},
        {"version", "1..2", std::nullopt},
        {"version", ".1", std::nullopt},
        {"version", "1.", std::nullopt},
        {"version", "1.2-beta", std::nullopt},
        {"version", std::string(33, '1'), std::nullopt},
        // Counters.
        {"seconds", "12.5", "seconds=12.5"},
        {"seconds", "-1", std::nullopt},
        {"seconds", "inf", std::nullopt},
        {"seconds", "nan", std::nullopt},
        {"seconds", "1e16", std::nullopt},
        {"seconds", "1e15", "seconds=1e15"},
        {"seconds", "1E3", "seconds=1E3"},
        {"seconds", "+.5", "seconds=+.5"},
        {"seconds", "5.", "seconds=5."},
        {"seconds", "-0", "seconds=-0"},
        {"seconds", "1e-400", "seconds=1e-400"},
        {"seconds", "1e400", std::nullopt},
        {"seconds", "0x10", std::nullopt},
        {"seconds", " 1", std::nullopt},
        {"seconds", "", std::nullopt},
        {"seconds", ".", std::nullopt},
        {"seconds", "1e", std::nullopt},
        {"hours", "24", "hours=24"},
        {"cost", "0.0123", "cost=0.0123"},
        {"tokens", std::string(33, '1'), std::nullopt},
        {"message", "some text", std::nullopt},
        {"not_found", "3", "not_found=3"},
        // Unknown keys, and keys compared with their case.
        {"path", "/home/ann", std::nullopt},
        {"Agent", "codex", std::nullopt},
        {"detail", "ok", std::nullopt},
        // Long values are dropped whatever the key.
        {"session", std::string(1024, 'a'), "session=" + sha256_hex(std::string(1024, 'a')).substr(0, 16)},
        {"session", std::string(1025, 'a'), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_log_detail({c.key, c.value}), c.written) << c.key << "=" << c.value.value_or("<none>");
    }
}

// Of the five details, message (an unknown key) and ok=yes (outside the fixed set) drop, and
// session is hashed. An event without details still gets the space after its name.
TEST(LogEvent, LineFormat) {
    FakeContext fake;
    log_event(*fake, "capture",
              {{"agent", "codex"}, {"session", "abc"}, {"message", "free text"}, {"turns", "1-4"}, {"ok", "yes"}});
    log_event(*fake, "hook_stop", {});
    std::string text = read(fake.state_path("client.log"));
    std::regex expected(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) safe-v1 capture agent=codex session=)" +
                        sha256_hex("abc").substr(0, 16) +
                        R"( turns=1-4\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ safe-v1 hook_stop \n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // The state directory and the log file must both be readable by their owner alone.
    EXPECT_TRUE(testing::is_owner_only(fake.state_dir()));
    EXPECT_TRUE(testing::is_owner_only(fake.state_path("client.log")));
}

TEST(LogEvent, UnknownEventTouchesNothing) {
    FakeContext fake;
    // Each name here differs from a known event by spelling, case, a trailing space or being
    // empty, and none of them creates the state directory.
    for (const char* event : {"hook_start", "Capture", "capture ", ""}) log_event(*fake, event, {{"ok", "true"}});
    EXPECT_FALSE(path_exists(fake.state_dir()));

    // Not even pruning runs for it.
    write_state(fake.state_path("client.log"), "worker output\n");
    // For a known event this foreign content would be rotated away, as ForeignFileIsNeverContinued
    // shows, so an unchanged file proves that the unknown event never reached rotation.
    log_event(*fake, "hook_start", {});
    EXPECT_EQ(read(fake.state_path("client.log")), "worker output\n");
}

TEST(LogEvent, OnlyTheFirst32DetailsAreLookedAt) {
    FakeContext fake;
    std::vector<LogDetail> details;
    // Dropped details still use up slots: 31 path details plus count fill the 32 places, so
    // commits, the 33rd detail, is never looked at even though it would be kept.
    for (int i = 0; i < 31; ++i) details.push_back({"path", "dropped"});
    details.push_back({"count", "32"});
    details.push_back({"commits", "33"});
    log_event(*fake, "watch_pass", details);
    std::string text = read(fake.state_path("client.log"));
    EXPECT_NE(text.find(" watch_pass count=32\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("commits"), std::string::npos);
}

TEST(LogEvent, KnownEventsAndDetailsSurviveAndUnknownOnesAreDropped) {
    FakeContext fake;
    // signed_in keeps agent and drops path, hook_start drops as a whole, update_manifest_replayed
    // keeps ok=False and drops the capitalised Agent, and HOOK_STOP drops for its case.
    log_event(*fake, "signed_in", {{"agent", "codex"}, {"path", "/home/ann"}});
    log_event(*fake, "hook_start", {{"agent", "codex"}});
    log_event(*fake, "update_manifest_replayed", {{"ok", "False"}, {"Agent", "codex"}});
    log_event(*fake, "HOOK_STOP", {});
    const std::string text = read(fake.state_path("client.log"));
    EXPECT_NE(text.find(" safe-v1 signed_in agent=codex\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" safe-v1 update_manifest_replayed ok=False\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hook_start"), std::string::npos) << text;
    EXPECT_EQ(text.find("HOOK_STOP"), std::string::npos) << text;
    EXPECT_EQ(text.find("/home/ann"), std::string::npos) << text;
    // Only the two known events leave a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// What the later subsystems log: the update results, the watch pass's
// counters and outcomes, foreign hook events, the pre-tool hook, the update
// target, deploys and Codex pauses. Closed sets of words and numbers are
// written as given, identifiers as digests, and anything else still drops.
TEST(LogEvent, TheDetailsOfTheLaterSubsystemsSurvive) {
    // Identifiers appear in the log as their cut SHA-256, so each expected line is built from the
    // same digest.
    const auto digest = [](const std::string& text) { return sha256_hex(text).substr(0, 16); };
    struct Case {
        const char* event;
        std::vector<LogDetail> details;
        std::string written;
    };
    // Whether a detail drops depends on its value as well as its key: event=pre-tool stays under
    // hook_error but post-tool drops, and an event whose details all drop still writes its name
    // and a trailing space, as in "update_result ".
    const std::vector<Case> cases = {
        {"update_result", {{"result", "update_checksum"}, {"version", "0.15.0"}},
         "update_result result=update_checksum version=0.15.0"},
        {"update_result", {{"result", "update_bad_signature"}, {"version", "unknown"}},
         "update_result result=update_bad_signature version=unknown"},
        {"update_result", {{"result", "update_not_writable"}}, "update_result result=update_not_writable"},
        {"update_result", {{"result", "update_smoke_test"}}, "update_result result=update_smoke_test"},
        {"update_result", {{"result", "update_rolled_back"}}, "update_result result=update_rolled_back"},
        {"update_result", {{"result", "update_exploded"}, {"version", "later"}}, "update_result "},
        {"watch_pass",
         {{"busy", "1"}, {"capture_delivered", "2"}, {"capture_excluded", "1"}, {"capture_pending", "3"},
          {"listed_in_several_workspaces", "1"}, {"not_a_git_repository", "4"}, {"up_to_date", "5"},
          {"capture_exploded", "1"}},
         "watch_pass busy=1 capture_delivered=2 capture_excluded=1 capture_pending=3 listed_in_several_workspaces=1 "
         "not_a_git_repository=4 up_to_date=5"},
        {"hook_foreign", {{"agent", "gemini"}, {"event", "stop"}}, "hook_foreign agent=gemini event=stop"},
        {"hook_foreign", {{"agent", "cursor"}, {"event", "stop"}}, "hook_foreign agent=cursor event=stop"},
        {"hook_error", {{"agent", "codex"}, {"event", "pre-tool"}, {"error", "ClientError"}},
         "hook_error agent=codex event=pre-tool error=ClientError"},
        {"hook_error", {{"agent", "codex"}, {"event", "post-tool"}, {"error", "ClientError"}},
         "hook_error agent=codex error=ClientError"},
        {"watch", {{"agent", "claude_code"}, {"session", "abc"}, {"status", "busy"}},
         "watch agent=claude_code session=" + digest("abc") + " status=busy"},
        {"watch", {{"status", "error"}}, "watch status=error"},
        {"watch", {{"status", "exploded"}}, "watch "},
        {"update_no_file", {{"target", "windows-x86_64"}}, "update_no_file target=windows-x86_64"},
        {"update_no_file", {{"target", "linux-x86_64"}}, "update_no_file target=linux-x86_64"},
        {"update_no_file", {{"target", "../x"}}, "update_no_file "},
        {"deploy", {{"environment", "prod"}, {"sha", "0123456"}, {"commits", "3"}, {"http", "201"}},
         "deploy environment=" + digest("prod") + " sha=" + digest("0123456") + " commits=3 http=201"},
        {"codex_paused", {{"hours", "24"}, {"reason", std::string(codex_activity_pause_reason)}},
         "codex_paused hours=24 reason=OpenAI_reported_unusual_activity_from_this_device"},
        {"codex_paused", {{"hours", "inf"}, {"reason", std::string(paused_by_you_reason)}},
         "codex_paused hours=inf reason=paused_by_you"},
        {"codex_paused", {{"hours", "nan"}, {"reason", "paused by someone"}}, "codex_paused "},
        {"skip", {{"reason", "extractor_recovery_required"}, {"minutes", std::nullopt}},
         "skip reason=extractor_recovery_required"},
        {"skip",
         {{"reason", "repository_not_listed"}, {"repository", "github.com/acme/shop"}, {"workspaces", "a,b"}},
         "skip reason=repository_not_listed repository=" + digest("github.com/acme/shop") +
             " workspaces=" + digest("a,b")},
        {"edit_warning", {{"tool", "apply_patch"}, {"moment", "before_edit"}, {"decisions", "2"}},
         "edit_warning tool=apply_patch moment=before_edit decisions=2"},
        {"edit_warning", {{"tool", "Delete"}, {"moment", "later"}}, "edit_warning "},
        {"digest", {{"workspace", "acme"}, {"status", "recorded"}, {"project", "shop"}, {"version", "3"}},
         "digest workspace=" + digest("acme") + " status=recorded project=" + digest("shop") + " version=3"},
        {"capture", {{"model", "sonnet"}, {"task", "12"}, {"linked_by", "handle"}},
         "capture model=" + digest("sonnet") + " task=" + digest("12") + " linked_by=handle"},
        {"handoff", {{"status", "failed"}, {"error", "cli_error"}, {"detail", "\"exit 1\""}},
         "handoff status=failed error=cli_error"},
    };
    for (const Case& c : cases) {
        // A fresh context for each case leaves exactly one event in the log, which the
        // single-element vector checks.
        FakeContext fake;
        log_event(*fake, c.event, c.details);
        // The expected text starts at "safe-v1", so the lines from client_log_events are compared
        // without their stamps.
        EXPECT_EQ(testing::client_log_events(fake.state_dir()), std::vector<std::string>{"safe-v1 " + c.written});
    }
}

TEST(LogEvent, RotatesYesterdaysFile) {
    FakeContext fake;
    // The first stamp is a day and a minute old, so the file counts as yesterday's.
    const std::string old = line_from(86400 + 60) + line_from(86400);
    write_state(fake.state_path("client.log"), old);
    write_state(fake.state_path("client.log.1"), line_from(2 * 86400, "skip "));
    // log_event moves yesterday's client.log to client.log.1, which drops the two-day-old file,
    // and then starts a new client.log that holds only the deploy line.
    log_event(*fake, "deploy", {});
    EXPECT_EQ(read(fake.state_path("client.log.1")), old) << "the older client.log.1 is replaced";
    std::string current = read(fake.state_path("client.log"));
    EXPECT_EQ(current.size(), deploy_line) << current;
    EXPECT_NE(current.find(" safe-v1 deploy \n"), std::string::npos);
}

TEST(LogEvent, AppendsToTodaysFile) {
    FakeContext fake;
    // Today's first line, even when written a second ago.
    std::string today = utc_timestamp().substr(0, 10) + "T00:00:00Z safe-v1 capture \n";
    write_state(fake.state_path("client.log"), today);
    log_event(*fake, "deploy", {});
    std::string text = read(fake.state_path("client.log"));
    EXPECT_EQ(text.substr(0, today.size()), today);
    // The search starts after the old text, so the deploy line must come after it and not replace
    // it.
    EXPECT_NE(text.find(" safe-v1 deploy \n", today.size()), std::string::npos);
    // No rotation happened, because the first stamp is today's.
    EXPECT_FALSE(path_exists(fake.state_path("client.log.1")));
}

TEST(LogEvent, RotatesPastTheSizeLimit) {
    FakeContext fake;
    std::string today = utc_timestamp().substr(0, 10) + "T00:00:00Z safe-v1 capture \n";
    std::string big = today;
    // Exactly at the limit with the new line would still fit; one byte more
    // rotates.
    big.append(log_size_limit - deploy_line - big.size() - 1, 'x');
    big.push_back('\n');
    write_state(fake.state_path("client.log"), big);
    log_event(*fake, "deploy", {});
    EXPECT_FALSE(path_exists(fake.state_path("client.log.1")));
    EXPECT_EQ(read(fake.state_path("client.log")).size(), log_size_limit);

    // Another 37 bytes would pass the limit, so the full file moves to client.log.1 and the new
    // client.log holds only this line.
    log_event(*fake, "deploy", {});
    EXPECT_EQ(read(fake.state_path("client.log.1")).size(), log_size_limit);
    EXPECT_EQ(read(fake.state_path("client.log")).size(), deploy_line);
}

TEST(LogEvent, ForeignFileIsNeverContinued) {
    FakeContext fake;
    // The first word is not a stamp, so log_event rotates the file instead of appending to it.
    write_state(fake.state_path("client.log"), "Traceback: worker output /home/ann/secret\n");
    log_event(*fake, "deploy", {});
    std::string current = read(fake.state_path("client.log"));
    EXPECT_EQ(current.size(), deploy_line) << current;
    // The foreign text, with its home path, does not reappear in client.log.1 either.
    EXPECT_EQ(read(fake.state_path("client.log.1")).find("secret"), std::string::npos);

    // A foreign client.log.1 goes with the next pruning.
    write_state(fake.state_path("client.log.1"), "raw output\n");
    // Pruning removes the foreign client.log.1 and leaves the valid current file untouched.
    maintain_client_log(*fake);
    EXPECT_FALSE(path_exists(fake.state_path("client.log.1")));
    EXPECT_EQ(read(fake.state_path("client.log")), current);
}

TEST(LogEvent, DropsTheEventWhileAnotherWriterHoldsTheLock) {
    FakeContext fake;
    log_event(*fake, "deploy", {});
    // Opens the same private state directory that log_event uses, so that the test can take its
    // lock from outside.
    auto dir = open_private_dir(fake.state_dir(), DirCreation::OpenExisting, DirRule::Private);
    ASSERT_TRUE(dir.has_value());
    // With a zero timeout the lock is either taken at once or refused, so a success means this
    // test now holds the writer lock.
    auto held = lock_file_in_dir(*dir, ".quorvanel-log.lock", std::chrono::nanoseconds(0));
    ASSERT_TRUE(held.has_value());
    // log_event drops the event while the lock is held, rather than waiting for it.
    log_event(*fake, "capture", {});
    EXPECT_EQ(read(fake.state_path("client.log")).find("capture"), std::string::npos);
    // Releasing the lock lets the next event through.
    held->close();
    log_event(*fake, "capture", {});
    EXPECT_NE(read(fake.state_path("client.log")).find("capture"), std::string::npos);
}

// Each case runs once as client.log and once as client.log.1. A file is removed when its first
// stamp or its last write is at least log_max_age_seconds old, when it is foreign, or when it is
// oversized. A file stamped exactly log_max_age_seconds ago is already removed.
TEST(MaintainClientLog, Pruning) {
    struct Case {
        const char* what;
        std::string contents;
        // Seconds since the last write, when it is to be set back.
        std::int64_t written_ago;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"yesterday", line_from(86400), 0, true},
        {"six days old", line_from(6 * 86400), 0, true},
        {"eight days old by its first stamp", line_from(8 * 86400), 0, false},
        {"exactly a week old", line_from(log_max_age_seconds), 0, false},
        {"a week old by its last write", line_from(3600), log_max_age_seconds + 60, false},
        {"written five days ago", line_from(5 * 86400), 5 * 86400, true},
        {"foreign", "raw worker output\n", 0, false},
        {"empty", "", 0, true},
        {"oversized", line_from(60) + std::string(log_size_limit, 'x'), 0, false},
        {"first word not a stamp", "yesterday safe-v1 capture \n", 0, true},
    };
    for (const auto& c : cases) {
        for (const char* name : {"client.log", "client.log.1"}) {
            FakeContext fake;
            const std::string path = fake.state_path(name);
            write_state(path, c.contents);
            if (c.written_ago > 0) {
                // Sets the file's modification time back, on the filesystem clock, so that its age
                // by last write differs from its age by stamp.
                std::filesystem::last_write_time(
                    std::filesystem::path(path),
                    std::filesystem::file_time_type::clock::now() - std::chrono::seconds(c.written_ago));
            }
            maintain_client_log(*fake);
            EXPECT_EQ(path_exists(path), c.kept) << c.what << " " << name;
        }
    }
}

TEST(WorkerLog, OwnerOnlyAndRotatedPastTheLimit) {
    FakeContext fake;
    {
        // Each block closes the log handle when it ends, so the writes are flushed before the file
        // is read back.
        auto log = open_worker_log(*fake);
        ASSERT_TRUE(log.has_value()) << log.error().message;
        ASSERT_TRUE(log->write_all("first\n").has_value());
    }
    EXPECT_TRUE(testing::is_owner_only(fake.state_dir()));
    EXPECT_TRUE(testing::is_owner_only(fake.state_path("worker.log")));
    {
        auto log = open_worker_log(*fake);
        ASSERT_TRUE(log.has_value());
        ASSERT_TRUE(log->write_all("second\n").has_value());
    }
    EXPECT_EQ(read(fake.state_path("worker.log")), "first\nsecond\n");
    // Opening the worker log leaves client.log alone.
    EXPECT_FALSE(path_exists(fake.state_path("client.log")));

    // One byte over log_size_limit makes the next open move the whole file to worker.log.1 and
    // start an empty worker.log.
    std::string full(log_size_limit + 1, 'w');
    write_state(fake.state_path("worker.log"), full);
    {
        auto log = open_worker_log(*fake);
        ASSERT_TRUE(log.has_value());
        ASSERT_TRUE(log->write_all("fresh\n").has_value());
    }
    EXPECT_EQ(read(fake.state_path("worker.log")), "fresh\n");
    EXPECT_EQ(read(fake.state_path("worker.log.1")), full);
}

}  // namespace
}  // namespace quorvanel
