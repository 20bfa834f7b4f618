/*
 * Tests for the anchors sync job, which refreshes a stale anchor index, reports each repository's
 * edit-check record from edit_checks.json, subtracts what it sent, gathers citations from a
 * session transcript and prunes old warning ledgers. SyncHarness builds on SessionHarness with a
 * fake service whose index and report answers each test sets, plus helpers that seed and read the
 * state files. Each test builds a fresh harness, writes the files it needs, calls sync one or more
 * times and then checks three things: the request paths recorded so far, the report bodies, and
 * what is left in edit_checks.json. The three pure helpers, copy_truthy_key,
 * edit_checks_report_body and subtract_reported, are also tested directly.
 */
#include "anchors/anchors_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "hooks/edit_counters.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"
#include "hooks/session_context.hpp"
#include "hooks/session_fixture.hpp"
#include "service/identity.hpp"
#include "service/routing.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;
using testing::RecordedRequest;
using testing::SessionHarness;

// This identity is both the record key in edit_checks.json and, combined with a sign-in, the basis
// of the key in anchors.json.
constexpr const char* kRepository = "github.com/acme/shop";
// The fake's handler matches this as a prefix, and paths() cuts any query string off, so an index
// request compares equal to this constant whatever it carries after '?'.
constexpr const char* kIndexPath = "/api/v1/repository/anchors";
constexpr const char* kReportPath = "/api/v1/edit_checks";

// Expected literals go through the same parser and dumper as the actual values, so spacing in the
// test's raw strings does not affect the comparisons.
std::string compact(const std::string& text) { return json_dumps_compact(parse_json(text)); }

// Sign-ins, a service whose index and report answers the test sets, and the
// state files the job reads and writes.
struct SyncHarness : SessionHarness {
    // This is the status for every request that is not an index fetch. The tests show that 2xx and
    // 404 remove the records, while 500 keeps them.
    std::uint16_t report_status = 200;
    // When this is set, report requests fail with it instead of answering. It is checked after
    // during_report runs, so the hook's rewrite still lands.
    std::optional<CommandError> report_failure;
    // For the index, this failure is checked before index_status, so a set failure wins over any
    // status.
    std::optional<CommandError> index_failure;
    std::uint16_t index_status = 200;
    // Runs while a report is "in flight", as a concurrent hook would.
    std::function<void()> during_report;

    // Starts with one sign-in holding token t1. Any path starting with kIndexPath is an index
    // fetch that answers captured true; every other request counts as a report.
    SyncHarness() {
        save_sign_ins({make_sign_in("https://q.example", "t1")});
        fake.set_request_handler([this](const RecordedRequest& request) -> ApiResult {
            if (request.path.starts_with(kIndexPath)) {
                if (index_failure) return unexpected(*index_failure);
                return ApiResponse{index_status, parse_json(R"({"captured": true})")};
            }
            // The checks file is rewritten here, while the job is between sending and updating.
            // This exposes whether the job subtracts from the current file or writes back its own
            // snapshot.
            if (during_report) during_report();
            if (report_failure) return unexpected(*report_failure);
            return ApiResponse{report_status, JsonValue(JsonObject())};
        });
    }

    std::string checks_path() const { return fake.state_path("edit_checks.json"); }
    void write_checks(const std::string& text) {
        ASSERT_TRUE(write_json_file_atomic(checks_path(), parse_json(text)).has_value());
    }
    std::string checks() const {
        auto value = read_json_file(checks_path());
        return value ? json_dumps_compact(*value) : "<none>";
    }
    // Replaces anchors.json as a whole with a single entry, so each call drops the entries written
    // by earlier calls.
    void store_index(const SignIn& sign_in, const std::string& entry) {
        const std::string key = sign_in_repository_key(sign_in, kRepository);
        ASSERT_TRUE(write_json_file_atomic(fake.state_path("anchors.json"),
                                           parse_json(R"({")" + key + R"(": )" + entry + "}")).has_value());
    }
    // Lists paths in request order across every sync of the harness. Later runs therefore extend
    // the list, which is why multi-run tests expect cumulative vectors.
    std::vector<std::string> paths() const {
        std::vector<std::string> found;
        for (const RecordedRequest& request : fake.requests()) found.push_back(request.path.substr(0, request.path.find('?')));
        return found;
    }
    // Collects only report requests that carry a body, compacted for string comparison.
    std::vector<std::string> report_bodies() const {
        std::vector<std::string> found;
        for (const RecordedRequest& request : fake.requests()) {
            if (request.path == kReportPath && request.body) found.push_back(json_dumps_compact(*request.body));
        }
        return found;
    }
    // The default sets only the first option to kRepository, which enables an index refresh. Tests
    // pass four empty fields to skip the refresh entirely; the third and fourth fields carry the
    // transcript path and the session id.
    Expected<void, CommandError> sync(AnchorsSyncOptions options = {std::string(kRepository), {}, {}, {}}) {
        return run_anchors_sync(fake.context(), options, clock);
    }
    std::vector<std::string> events() const { return testing::client_log_events(fake.state_dir()); }
};

// A non-object input, a missing key and a falsy value (empty list, 0, null) all give an empty
// list. A truthy list or string comes back as it is.
TEST(CopyTruthyKey, CopiesOnlyTruthyMembersOfObjects) {
    EXPECT_EQ(json_dumps_compact(copy_truthy_key(parse_json(R"({"a": [1, 2]})"), "a")), "[1, 2]");
    EXPECT_EQ(json_dumps_compact(copy_truthy_key(parse_json(R"({"a": "x"})"), "a")), "\"x\"");
    for (const char* value : {R"({"a": []})", R"({"a": 0})", R"({"a": null})", R"({})", R"([["a"]])", "7"}) {
        EXPECT_EQ(json_dumps_compact(copy_truthy_key(parse_json(value), "a")), "[]") << value;
    }
}

// The body always has the same nine keys. The unknown "other" key is dropped, missing lists and
// the non-list reedited become [], and absent strings become null. A non-object record, or an
// empty repository, yields null and empty defaults.
TEST(EditChecksReportBody, CopiesTheRecordInTheReportOrder) {
    EXPECT_EQ(json_dumps_compact(JsonValue(edit_checks_report_body(
                  kRepository, parse_json(R"({"broad": [3], "cited": ["w"], "counters": {"edits_checked": 2},
                                             "client_version": "1.0", "agent": "codex", "fetch_ms": [],
                                             "reedited": 0, "other": 1})")))),
              compact(R"({"repository": "github.com/acme/shop", "agent": "codex", "client_version": "1.0",
                          "counters": {"edits_checked": 2}, "fetch_ms": [], "fallback_age_s": [], "cited": ["w"],
                          "reedited": [], "broad": [3]})"));
    EXPECT_EQ(json_dumps_compact(JsonValue(edit_checks_report_body("", parse_json("[1]")))),
              compact(R"({"repository": null, "agent": null, "client_version": null, "counters": {}, "fetch_ms": [],
                          "fallback_age_s": [], "cited": [], "reedited": [], "broad": []})"));
}

// The function returns false when nothing is left worth keeping, meaning the caller removes the
// record. Otherwise it rewrites the record in place and fills in any missing list keys with [].
TEST(SubtractReported, TakesAwayOnlyWhatWasSent) {
    struct Case {
        const char* name;
        const char* stored;
        const char* sent;
        // A null here means the record is expected to be removed entirely.
        const char* left;  // null: the record is removed
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::string huge = std::to_string(max);
    // In the first case, 5 - 3 leaves 2 and "kept" is untouched, while cited a and b go and c
    // stays. In the second, the broad list [1, 2] minus [2, 1] is empty even though the order
    // differs. In the third, the string "4" minus true gives 3, the zero counter z is dropped, a
    // longer sent list just empties fetch_ms, and non-number broad items vanish.
    const std::vector<Case> cases = {
        {"a hook added meanwhile", R"({"agent": "claude_code", "counters": {"edits_checked": 5, "kept": 1}, "cited": ["a", "b", "c"]})",
         R"({"counters": {"edits_checked": 3}, "cited": ["a", "b"]})",
         R"({"agent": "claude_code", "counters": {"edits_checked": 2, "kept": 1}, "cited": ["c"], "fetch_ms": [],
             "reedited": [], "fallback_age_s": [], "broad": []})"},
        {"everything sent", R"({"counters": {"a": 1}, "fetch_ms": [5], "broad": [1, 2]})",
         R"({"counters": {"a": 1}, "fetch_ms": [5], "broad": [2, 1]})", nullptr},
        {"lists shorter than sent and odd kinds", R"({"counters": {"a": "4", "z": 0}, "fetch_ms": [1], "reedited": "x", "broad": [1, true, "2", 5]})",
         R"({"counters": {"a": true}, "fetch_ms": [1, 2, 3], "broad": [1]})",
         R"({"counters": {"a": 3}, "fetch_ms": [], "reedited": [], "broad": [5], "cited": [], "fallback_age_s": []})"},
    };
    for (const Case& c : cases) {
        JsonObject record = parse_json(c.stored).as_object();
        const bool kept = subtract_reported(record, parse_json(c.sent).as_object());
        EXPECT_EQ(kept, c.left != nullptr) << c.name;
        if (c.left != nullptr) {
            EXPECT_EQ(json_dumps_compact(JsonValue(record)), compact(c.left)) << c.name;
        }
    }
    // -5 - max would wrap to a large positive count that is sent forever.
    JsonObject record = parse_json(R"({"counters": {"a": -5, "b": )" + huge + "}}").as_object();
    // Counter a (-5 - max) falls below zero and is dropped. Counter b (max - -1) must stay at max
    // rather than wrapping, and a remaining counter keeps the record alive.
    EXPECT_TRUE(subtract_reported(record, parse_json(R"({"counters": {"a": )" + huge + R"(, "b": -1}})").as_object()));
    EXPECT_EQ(json_dumps_compact(*json_object_get(record, "counters")), R"({"b": )" + huge + "}");
}

// One index fetch comes first, then one report per record. The second request is the first report,
// posted with the saved sign-in's token. Both records are taken, so the file ends as an empty
// object.
TEST(RunAnchorsSync, ReportsEachRecordAndRemovesWhatWasTaken) {
    SyncHarness h;
    h.write_checks(R"({"github.com/acme/shop": {"agent": "claude_code", "client_version": "1.0",
                                                "counters": {"edits_checked": 3}, "cited": ["w1"]},
                       "github.com/acme/other": {"counters": {"edits_checked": 1}}})");
    ASSERT_TRUE(h.sync().has_value());
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kIndexPath, kReportPath, kReportPath}));
    ASSERT_EQ(h.report_bodies().size(), 2u);
    EXPECT_EQ(h.report_bodies()[0],
              compact(R"({"repository": "github.com/acme/shop", "agent": "claude_code", "client_version": "1.0",
                          "counters": {"edits_checked": 3}, "fetch_ms": [], "fallback_age_s": [], "cited": ["w1"],
                          "reedited": [], "broad": []})"));
    EXPECT_EQ(h.fake.requests()[1].token, std::optional<std::string>("t1"));
    EXPECT_EQ(h.fake.requests()[1].method, "POST");
    EXPECT_EQ(h.checks(), "{}");
}

// The job sent edits_checked 3 and cited a, b, while the hook raised the file to 5 and a, b, c.
// Subtracting leaves 2 and c, where an overwrite from the snapshot would lose the hook's
// additions.
TEST(RunAnchorsSync, SubtractsFromTheFileAsAHookLeftItMeanwhile) {
    SyncHarness h;
    h.write_checks(R"({"github.com/acme/shop": {"counters": {"edits_checked": 3}, "cited": ["a", "b"]}})");
    h.during_report = [&] {
        h.write_checks(R"({"github.com/acme/shop": {"counters": {"edits_checked": 5}, "cited": ["a", "b", "c"]}})");
    };
    ASSERT_TRUE(h.sync().has_value());
    EXPECT_EQ(h.checks(), compact(R"({"github.com/acme/shop": {"counters": {"edits_checked": 2}, "cited": ["c"],
                                       "fetch_ms": [], "reedited": [], "fallback_age_s": [], "broad": []}})"));
}

// All cases use empty options, so no index request is made and only reports count. A client error
// or time-out stops after the first report but still succeeds; only the Error kind fails the run.
// 500 keeps both records yet still sends the second.
TEST(RunAnchorsSync, StatusesAndFailuresOfTheReport) {
    const std::string two = R"({"r/one": {"counters": {"a": 1}}, "r/two": {"counters": {"b": 1}}})";
    struct Case {
        const char* name;
        std::uint16_t status;
        std::optional<CommandError> failure;
        std::size_t reports;
        bool removed;
        bool error;
    };
    const std::vector<Case> cases = {
        {"201 takes the records", 201, std::nullopt, 2, true, false},
        {"404 takes the records", 404, std::nullopt, 2, true, false},
        {"500 leaves them and goes on", 500, std::nullopt, 2, false, false},
        {"a client error stops the report", 200, CommandError{CommandErrorKind::ClientError, "Could not reach q.example"}, 1, false, false},
        {"a time-out stops the report", 200, CommandError{CommandErrorKind::TimedOut, "Could not reach q.example: timed out"}, 1, false, false},
        {"an Error ends the run", 200, CommandError{CommandErrorKind::Error, "Quorvanel answered with invalid JSON."}, 1, false, true},
    };
    for (const Case& c : cases) {
        SyncHarness h;
        h.write_checks(two);
        h.report_status = c.status;
        h.report_failure = c.failure;
        auto result = h.sync({{}, {}, {}, {}});
        EXPECT_EQ(!result.has_value(), c.error) << c.name;
        EXPECT_EQ(h.report_bodies().size(), c.reports) << c.name;
        EXPECT_EQ(h.checks(), c.removed ? "{}" : compact(two)) << c.name;
    }
}

// With no checks file, the only possible request is the index fetch, so one path means refreshed.
// A stamp 30 s old still counts as fresh. A stamp ahead of the clock is tolerated somewhere
// between 200 and 301 s.
TEST(RunAnchorsSync, RefreshesOnlyIndexesOlderThanThirtySecondsOrStampedAhead) {
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    struct Case {
        const char* name;
        std::optional<double> fetched_ago;
        bool fetched;
    };
    const std::vector<Case> cases = {
        {"20 s old", 20.0, false},
        {"30 s old", 30.0, false},
        {"31 s old", 31.0, true},
        {"no fetched", std::nullopt, true},
        {"200 s ahead", -200.0, false},
        {"301 s ahead of the clock", -301.0, true},
    };
    for (const Case& c : cases) {
        SyncHarness h;
        // The stamp is written as a Python-style float, and a negative age places it ahead of the
        // harness clock.
        h.store_index(sign_in, c.fetched_ago ? R"({"captured": true, "fetched": )" + py_float_repr_json(kNow - *c.fetched_ago) + "}"
                                             : std::string(R"({"captured": true})"));
        ASSERT_TRUE(h.sync().has_value()) << c.name;
        EXPECT_EQ(h.paths().size(), c.fetched ? 1u : 0u) << c.name;
    }
}

// An empty remote skips the index entirely, but the records are still reported.
TEST(RunAnchorsSync, WithoutARemoteOnlyReports) {
    SyncHarness h;
    h.write_checks(R"({"r/one": {"counters": {"a": 1}}})");
    ASSERT_TRUE(h.sync({std::string(), {}, {}, {}}).has_value());
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kReportPath}));
}

// A 401 on refresh is logged as a NotSignedIn event and the report still goes out. An Error-kind
// refresh failure ends the run before any report is made.
TEST(RunAnchorsSync, AFailedRefreshIsLoggedUnlessItIsAnError) {
    {
        SyncHarness h;
        h.index_status = 401;
        h.write_checks(R"({"r/one": {"counters": {"a": 1}}})");
        ASSERT_TRUE(h.sync().has_value());
        EXPECT_EQ(h.paths(), (std::vector<std::string>{kIndexPath, kReportPath}));
        ASSERT_EQ(h.events().size(), 1u);
        EXPECT_NE(h.events()[0].find("anchors_refresh_failed error=NotSignedIn"), std::string::npos) << h.events()[0];
    }
    {
        SyncHarness h;
        h.index_failure = CommandError{CommandErrorKind::Error, "Quorvanel answered with invalid JSON."};
        h.write_checks(R"({"r/one": {"counters": {"a": 1}}})");
        auto result = h.sync();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, CommandErrorKind::Error);
        EXPECT_EQ(h.paths(), (std::vector<std::string>{kIndexPath}));
    }
}

// A client error on refresh still lets the counts be reported and removed. The record then shrinks
// to a refresh_failed stamp set from the harness clock.
TEST(RunAnchorsSync, AFailedRefreshIsKeptInTheRecordUntilARefreshGoesThrough) {
    SyncHarness h;
    h.index_failure = CommandError{CommandErrorKind::ClientError, "Could not reach q.example"};
    h.write_checks(R"({"github.com/acme/shop": {"counters": {"a": 1}}})");
    ASSERT_TRUE(h.sync().has_value());
    // The counts were taken; the failure's time outlives them.
    EXPECT_EQ(h.report_bodies().size(), 1u);
    EXPECT_EQ(h.checks(), compact(R"({"github.com/acme/shop": {"refresh_failed": )" + py_float_repr_json(kNow) + "}}"));

    // A run started by hand tries again at once; a record holding only the
    // failure's time has nothing to report.
    h.epoch_now += 5.0;
    ASSERT_TRUE(h.sync().has_value());
    // This list is cumulative: the second run repeats the index fetch but makes no report.
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kIndexPath, kReportPath, kIndexPath}));
    EXPECT_EQ(h.checks(), compact(R"({"github.com/acme/shop": {"refresh_failed": )" + py_float_repr_json(kNow + 5.0) + "}}"));

    // Counts a hook adds meanwhile are reported, and the time stays with them.
    h.write_checks(R"({"github.com/acme/shop": {"refresh_failed": 1.5, "counters": {"a": 2}}})");
    h.index_failure.reset();
    h.index_status = 500;
    // An index answer of 500 also counts as a failed refresh.
    ASSERT_TRUE(h.sync().has_value());
    EXPECT_EQ(h.report_bodies().size(), 2u);
    // The stamp of 1.5 left by the hook is replaced with this run's failure time. Meanwhile the
    // hook's counts were reported.
    EXPECT_EQ(h.checks(), compact(R"({"github.com/acme/shop": {"refresh_failed": )" + py_float_repr_json(kNow + 5.0) + "}}"));

    // The first refresh that goes through forgets it.
    h.index_status = 200;
    ASSERT_TRUE(h.sync().has_value());
    // A successful refresh removes the stamp, and with no counts left the whole record goes.
    EXPECT_EQ(h.checks(), "{}");
}

TEST(RunAnchorsSync, ChoosesTheSignInOfEachRecord) {
    const SignIn first = make_sign_in("https://a.example", "ta");
    const SignIn second = make_sign_in("https://b.example", "tb");
    {
        // With one sign-in its index is not consulted.
        SyncHarness h;
        // With a single sign-in, even a repository with no index entry is reported through it. The
        // empty options mean this report is the only request.
        h.save_sign_ins({first});
        h.write_checks(R"({"r/unknown": {"counters": {"a": 1}}})");
        ASSERT_TRUE(h.sync({{}, {}, {}, {}}).has_value());
        ASSERT_EQ(h.fake.requests().size(), 1u);
        EXPECT_EQ(h.fake.requests()[0].origin, "https://a.example");
    }
    {
        // With two, only where exactly one index says the repository is captured.
        SyncHarness h;
        // Only the second sign-in's index entry says the shop is captured, so the shop is sent
        // through b.example. Since no index names r/unknown, that record is neither sent nor
        // removed.
        h.save_sign_ins({first, second});
        const std::string key = sign_in_repository_key(second, kRepository);
        ASSERT_TRUE(write_json_file_atomic(h.fake.state_path("anchors.json"),
                                           parse_json(R"({")" + key + R"(": {"captured": true, "fetched": 1700000000.0}})")));
        h.write_checks(R"({"r/unknown": {"counters": {"a": 1}}, "github.com/acme/shop": {"counters": {"a": 1}}})");
        ASSERT_TRUE(h.sync({{}, {}, {}, {}}).has_value());
        ASSERT_EQ(h.fake.requests().size(), 1u);
        EXPECT_EQ(h.fake.requests()[0].origin, "https://b.example");
        EXPECT_EQ(h.checks(), compact(R"({"r/unknown": {"counters": {"a": 1}}})"));
    }
}

TEST(RunAnchorsSync, EndsAtOnceWhileAnotherRunHoldsTheLock) {
    SyncHarness h;
    h.write_checks(R"({"r/one": {"counters": {"a": 1}}})");
    // The test itself holds the job's lock, so the run must return success without making any
    // request.
    auto held = state_lock(h.context(), "anchors-sync", LockMode::Wait);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(h.sync().has_value());
    EXPECT_TRUE(h.fake.requests().empty());
}

TEST(RunAnchorsSync, WithoutSignInItFailsNotSignedIn) {
    SyncHarness h;
    h.save_sign_ins({});
    auto result = h.sync();
    ASSERT_FALSE(result.has_value());
    // No saved sign-ins makes the run fail before any request, with the init hint in the message.
    EXPECT_EQ(result.error(), (CommandError{CommandErrorKind::NotSignedIn,
                                            "This machine is not signed in to Quorvanel. Run: quorvanel init"}));
}

TEST(RunAnchorsSync, RecordsTheCitationsOfTheSessionTranscript) {
    SyncHarness h;
    h.store_index(make_sign_in("https://q.example", "t1"), R"({"captured": true, "fetched": 1700000000.0})");
    auto session = load_session_context(h.context(), "s-1", make_sign_in("https://q.example", "t1"),
                                        std::string(kRepository), h.clock);
    ASSERT_TRUE(session.has_value());
    const LedgerSession ledger_session = session;
    // The ledger shows warning w-9 for decision 12 on src/a.py. The transcript's "D-12" therefore
    // maps to w-9, which becomes a citation.
    ASSERT_TRUE(set_ledger_file_key(h.context(), ledger_session, "src/a.py",
                                    parse_json(R"({"warning_id": "w-9", "shown": [12], "at": 0})").as_object(), h.clock));
    testing::TempDir folder;
    const std::string transcript = folder.path() + "/t.jsonl";
    testing::write_test_file(
        transcript, R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "As D-12 says."}]}})" "\n");
    ASSERT_TRUE(h.sync({std::string(kRepository), {}, transcript, std::string("s-1")}).has_value());
    // The citation was appended and then reported in the same run.
    ASSERT_EQ(h.report_bodies().size(), 1u);
    EXPECT_NE(h.report_bodies()[0].find(R"("cited": ["w-9"])"), std::string::npos) << h.report_bodies()[0];
    EXPECT_EQ(h.checks(), "{}");
}

// The Stop hook's run in the minute after a failed refresh: the turn's
// citations are counted (the scan goes on from where it stopped, so a turn
// skipped would be lost for good), but the service is not asked for the
// index until the minute is over.
TEST(RunAnchorsSync, AStopWithinAMinuteOfAFailedRefreshCountsCitationsWithoutRefreshing) {
    SyncHarness h;
    const SignIn sign_in = make_sign_in("https://q.example", "t1");
    // The index is 120 s old, well past the 30 s window. Only the failure stamp written below, 10
    // s earlier, holds the refresh back.
    h.store_index(sign_in, R"({"captured": true, "fetched": )" + py_float_repr_json(kNow - 120.0) + "}");
    auto session = load_session_context(h.context(), "s-1", sign_in, std::string(kRepository), h.clock);
    ASSERT_TRUE(session.has_value());
    const LedgerSession ledger_session = session;
    ASSERT_TRUE(set_ledger_file_key(h.context(), ledger_session, "src/a.py",
                                    parse_json(R"({"warning_id": "w-9", "shown": [12], "at": 0})").as_object(), h.clock));
    ASSERT_TRUE(set_ledger_file_key(h.context(), ledger_session, "src/b.py",
                                    parse_json(R"({"warning_id": "w-7", "shown": [7], "at": 0})").as_object(), h.clock));
    h.write_checks(R"({"github.com/acme/shop": {"refresh_failed": )" + py_float_repr_json(kNow - 10.0) + "}}");
    // Reports fail with a client error, so the citations stay in the file where the test can read
    // them.
    h.report_failure = CommandError{CommandErrorKind::ClientError, "Could not reach q.example"};
    testing::TempDir folder;
    const std::string transcript = folder.path() + "/t.jsonl";
    const std::string first_turn =
        R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "As D-12 says."}]}})" "\n";
    testing::write_test_file(transcript, first_turn);
    const AnchorsSyncOptions stop_run{std::string(kRepository), {}, transcript, std::string("s-1")};

    ASSERT_TRUE(h.sync(stop_run).has_value());
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kReportPath}));
    EXPECT_NE(h.checks().find(R"("cited": ["w-9"])"), std::string::npos) << h.checks();

    // A later turn, still within the minute.
    h.epoch_now += 30.0;
    testing::write_test_file(transcript, first_turn +
        R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "Keeping D-7 in mind."}]}})" "\n");
    ASSERT_TRUE(h.sync(stop_run).has_value());
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kReportPath, kReportPath}));
    EXPECT_NE(h.checks().find(R"("cited": ["w-9", "w-7"])"), std::string::npos) << h.checks();

    // Past the minute the index is asked for again.
    h.epoch_now += 31.0;
    h.report_failure.reset();
    ASSERT_TRUE(h.sync(stop_run).has_value());
    EXPECT_EQ(h.paths(), (std::vector<std::string>{kReportPath, kReportPath, kIndexPath, kReportPath}));
    EXPECT_EQ(h.checks(), "{}");
}

// Backdates the file's modification time by the given age on the filesystem clock.
void set_age(const std::string& path, std::chrono::hours age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

TEST(RunAnchorsSync, DeletesLedgersNotWrittenForSevenDays) {
    SyncHarness h;
    // The harness clock is moved to real time because the ledger ages are set against the
    // filesystem's real clock.
    h.epoch_now = epoch_seconds_now();
    const std::string folder = h.fake.state_path("warnings");
    // Only the eight-day-old .json file with a name before the extension should go. Younger files,
    // other extensions and a bare ".json" all stay.
    const std::vector<std::pair<std::string, std::chrono::hours>> files = {
        {"v3-old.json", std::chrono::hours(24 * 8)},
        {"v3-young.json", std::chrono::hours(24 * 6)},
        {"v3-old.txt", std::chrono::hours(24 * 8)},
        {".json", std::chrono::hours(24 * 8)},
    };
    for (const auto& [name, age] : files) {
        ASSERT_TRUE(write_json_file_atomic(folder + "/" + name, JsonValue(JsonObject())));
        set_age(folder + "/" + name, age);
    }
    ASSERT_TRUE(h.sync({{}, {}, {}, {}}).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder + "/v3-old.json"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/v3-young.json"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/v3-old.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.json"));

    // A run that ends with an Error prunes nothing.
    set_age(folder + "/v3-young.json", std::chrono::hours(24 * 8));
    h.write_checks(R"({"r/one": {"counters": {"a": 1}}})");
    h.report_failure = CommandError{CommandErrorKind::Error, "Quorvanel answered with invalid JSON."};
    ASSERT_FALSE(h.sync({{}, {}, {}, {}}).has_value());
    EXPECT_TRUE(std::filesystem::exists(folder + "/v3-young.json"));
}

}  // namespace
}  // namespace quorvanel
