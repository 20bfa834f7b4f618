/*
 * Tests the per-session context records kept in session_context.json: how a record's key is built,
 * which stored records and profiles count as valid, the UUID and timestamp helpers, pruning, and
 * the calls that start, look up, load, check, reset and remove records. Every test reads and
 * writes the file through a SessionHarness whose clock is fixed at kNow. start_session_context
 * decides whether the session gets a new epoch and returns a SessionContextStart. Later
 * lookup_session_profile calls take that same start and keep the records it already read. This is
 * why a fresh start is needed before the file is read again.
 */
#include "hooks/session_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/safe_files.hpp"
#include "hooks/session_fixture.hpp"
#include "support/random_failure.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::kNow;
using testing::make_sign_in;
using testing::parse_json;
using testing::profile_json;
using testing::record_json;
using testing::scope_json;
using testing::SessionHarness;

// The token feeds the generation part of every key built from this sign-in. Changing it to "t2"
// gives different keys, as checked below and again further down.
const SignIn kSignIn = make_sign_in("https://q.example", "t1");

// A key is the scoped digest of agent and session, followed by a generation taken from the
// sign-in. The golden strings pin the exact digest, so any change to the hashed input or its
// encoding fails here.
TEST(SessionContextKey, GoldenKeysHashTheSessionAndTheCredentialGeneration) {
    // The same generation ends both keys below, even though agent and session differ, so it
    // depends on the sign-in alone.
    const std::string generation =
        "4359493653169485aae138651cc7ccf30f0ebffcbdd1c64cc185c8a40761260e";
    EXPECT_EQ(session_context_key(kSignIn, "claude_code", "s1"),
              "instructions-v1:scoped:7c96e160dcd08e4760d1fcf6f0d5fcd8fc552153d6dfdfe0bc6e42b57120a81e:" + generation);
    // The session id is hashed with its non-ASCII characters as they are.
    EXPECT_EQ(session_context_key(kSignIn, "codex", "s\xC3\xA9"),
              "instructions-v1:scoped:fa41be7eb0c71f8285d04a682c74fc10a77cc9aad9cd73766b6a993b69353dfa:" + generation);
    // The digest is exactly the key with its generation cut off, trailing colon included. One
    // agent and session pair therefore shares this prefix under every token of the sign-in.
    EXPECT_EQ(scoped_identity_digest("claude_code", "s1"),
              "instructions-v1:scoped:7c96e160dcd08e4760d1fcf6f0d5fcd8fc552153d6dfdfe0bc6e42b57120a81e:");
    // A new token is a new credential generation, so a new record.
    EXPECT_NE(session_context_key(make_sign_in("https://q.example", "t2"), "claude_code", "s1"),
              session_context_key(kSignIn, "claude_code", "s1"));
}

// The table pins down what counts as a stored record. A record has exactly format, epoch, at and
// profiles. Format must be the integer 1, epoch a lower-case UUID, and at a number no more than
// seven days old and not in the future. A profile has exactly scope, receipt and at.
TEST(SessionContextValidation, RecordAndProfileRules) {
    const std::string scope = scope_json();
    // Ten seconds old, well inside the freshness window, so it only fails where another rule is
    // broken.
    const std::string notes = profile_json(scope, "r1", kNow - 10);
    struct Case {
        const char* name;
        std::string json;
        bool valid;
    };
    // Worked age bounds: kNow - 604800.0 is exactly seven days and passes; kNow - 604800.5 is half
    // a second past and fails; kNow + 0.001 lies in the future and fails. Profiles are checked
    // too: a stale profile, a name other than session_notes or prompt_automation, a receipt with a
    // space, an empty receipt or one over 4096 bytes, or two profiles with different scopes each
    // make the whole record invalid. An upper-case scope id and a null project are accepted, but
    // the project member itself must be present.
    const std::vector<Case> cases = {
        {"plain record", record_json(kEpoch, kNow), true},
        {"integer at", R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000, "profiles": {}})", true},
        {"fifth member", R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": {}, "x": 1})", false},
        {"float format", R"({"format": 1.0, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": {}})", false},
        {"boolean format", R"({"format": true, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": {}})", false},
        {"exactly seven days old", record_json(kEpoch, kNow - 604800.0), true},
        {"a little older", record_json(kEpoch, kNow - 604800.5), false},
        {"a millisecond ahead", record_json(kEpoch, kNow + 0.001), false},
        {"boolean at", R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": true, "profiles": {}})", false},
        {"text at", R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": "1700000000", "profiles": {}})", false},
        {"upper-case epoch", record_json("0F0E0D0C-0B0A-4908-8706-050403020100", kNow), false},
        {"profiles not an object", R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": []})", false},
        {"one profile", record_json(kEpoch, kNow, R"({"session_notes": )" + notes + "}"), true},
        {"unknown profile name", record_json(kEpoch, kNow, R"({"tasks": )" + notes + "}"), false},
        {"stale profile", record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope, "r1", kNow - 604801) + "}"), false},
        {"profile with a fourth member",
         record_json(kEpoch, kNow, R"({"session_notes": {"scope": )" + scope + R"(, "receipt": "r", "at": 1700000000.0, "x": 1}})"),
         false},
        {"upper-case scope ids",
         record_json(kEpoch, kNow,
                     R"({"session_notes": )" +
                         profile_json(scope_json(std::string("99999999-8888-4777-8666-55555555555A"), "11111111-2222-4333-8444-55555555555B"),
                                      "r1", kNow) +
                         "}"),
         true},
        {"null project", record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope_json(std::nullopt), "r1", kNow) + "}"), true},
        {"scope without project",
         record_json(kEpoch, kNow,
                     R"({"session_notes": {"scope": {"member": ")" + std::string(testing::kMember) + R"(", "workspace": ")" +
                         testing::kWorkspace + R"("}, "receipt": "r", "at": 1700000000.0}})"),
         false},
        {"receipt with a space", record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope, "r 1", kNow) + "}"), false},
        {"empty receipt", record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope, "", kNow) + "}"), false},
        {"receipt of 4096 bytes",
         record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope, std::string(4096, 'r'), kNow) + "}"), true},
        {"receipt of 4097 bytes",
         record_json(kEpoch, kNow, R"({"session_notes": )" + profile_json(scope, std::string(4097, 'r'), kNow) + "}"), false},
        {"two profiles of one scope",
         record_json(kEpoch, kNow, R"({"session_notes": )" + notes + R"(, "prompt_automation": )" + profile_json(scope, "r2", kNow) + "}"),
         true},
        {"two profiles of different scopes",
         record_json(kEpoch, kNow,
                     R"({"session_notes": )" + notes + R"(, "prompt_automation": )" +
                         profile_json(scope_json(std::string(testing::kOtherProject)), "r2", kNow) + "}"),
         false},
    };
    // Each case is validated against the same clock, so only the JSON decides the outcome.
    for (const Case& c : cases) {
        const JsonValue value = parse_json(c.json);
        // The key "k" comes from the argument and not from the JSON, which is why a valid record
        // reports it back unchanged.
        auto record = validate_session_context("k", &value, kNow);
        EXPECT_EQ(record.has_value(), c.valid) << c.name;
        if (record) {
            EXPECT_EQ(record->key, "k");
            EXPECT_EQ(record->epoch, kEpoch);
        }
    }
}

// uuid_v4_text forces the version and variant bits and prints lower-case hex in the 8-4-4-4-12
// layout.
TEST(SessionContextValues, UuidsAndTimestamps) {
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    // Byte 6 (0x06) keeps its low nibble and gains version 4, giving 0x46. Byte 8 (0x08) gets its
    // top two bits set to 10, giving 0x88.
    EXPECT_EQ(uuid_v4_text(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    // With all bytes 0xFF, byte 6 becomes 0x4F and byte 8 becomes 0xBF, so only those bits change.
    EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    auto a = new_uuid_v4();
    auto b = new_uuid_v4();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_uuid_text(*a));
    EXPECT_NE(*a, *b);
    // Index 14 is the first character of the third group (8 characters, dash, 4 characters, dash),
    // where the version digit sits.
    EXPECT_EQ(a->at(14), '4');
    {
        // While this object is alive the random source fails, and new_uuid_v4 returns an empty
        // optional instead of a weak id.
        testing::ScopedRandomFailure failing;
        EXPECT_FALSE(new_uuid_v4()) << "a UUID without random bytes";
    }

    // A boolean is read as the number 1. At kNow that is decades old, so it is not fresh. The type
    // check on at therefore lives in validation, which rejects a boolean at, not in this helper.
    const JsonValue stale(true);
    EXPECT_FALSE(is_fresh_timestamp(&stale, kNow));
    const JsonValue infinite(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(is_fresh_timestamp(&infinite, kNow));
    // A null pointer, as for a missing member, is never fresh.
    EXPECT_FALSE(is_fresh_timestamp(nullptr, kNow));
    // Early in 1970 a boolean is a fresh time like any other number.
    EXPECT_TRUE(is_fresh_timestamp(&stale, 10.0));
}

// Pruning is done in place. It keeps only object entries whose at is a fresh number: a and f, f
// being an integer. It drops b as too old, c as a non-object, d as having no at, and e as having a
// text at. Survivors keep their file order.
TEST(SessionContextPruning, DropsStaleRecordsMarksAndNonObjectsKeepingOrder) {
    JsonObject file = parse_json(R"({"a": {"at": 1699999000.0}, "b": {"at": 1600000000.0}, "c": 5,
        "d": {"digest": "x"}, "e": {"at": "1699999999"}, "f": {"at": 1699999999}})").as_object();
    // This runs against kNow, so the cut-off is kNow minus seven days.
    prune_stale_session_entries(file, kNow);
    std::vector<std::string> keys;
    for (const JsonEntry& entry : file) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "f"}));
}

// Startup, compact and clear always give a new epoch. Resume never does. Any other or absent
// source gives one only when the flag is Yes. Without a new epoch nothing is written, so the file
// is not even created.
TEST(StartSessionContext, EpochDecisionTable) {
    struct Case {
        std::optional<std::string> source;
        NewEpochOnStart flag;
        bool new_epoch;
    };
    const std::vector<Case> cases = {
        {"startup", NewEpochOnStart::No, true},  {"startup", NewEpochOnStart::Yes, true},
        {"compact", NewEpochOnStart::No, true},  {"clear", NewEpochOnStart::No, true},
        {"resume", NewEpochOnStart::No, false},  {"resume", NewEpochOnStart::Yes, false},
        {"other", NewEpochOnStart::No, false},   {"other", NewEpochOnStart::Yes, true},
        {std::nullopt, NewEpochOnStart::No, false}, {std::nullopt, NewEpochOnStart::Yes, true},
    };
    for (const Case& c : cases) {
        // A fresh harness per case, so the file's existence reflects this case alone.
        SessionHarness h;
        h.save_sign_ins({kSignIn});
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), c.source, c.flag, h.clock);
        const std::string label = c.source.value_or("(absent)") + (c.flag == NewEpochOnStart::Yes ? " on" : " off");
        EXPECT_EQ(start.session_id, std::optional<std::string>("s1")) << label;
        EXPECT_EQ(start.agent, "claude_code");
        // One sign-in is saved, so a new epoch yields exactly one record.
        EXPECT_EQ(start.records.size(), c.new_epoch ? 1u : 0u) << label;
        EXPECT_EQ(std::filesystem::exists(h.file_path()), c.new_epoch) << label;
        if (c.new_epoch) {
            const JsonObject file = h.file();
            // A newly started record must validate at kNow and begin with no profiles.
            auto stored = validate_session_context(start.records[0].key, h.stored(file, kSignIn, "s1"), kNow);
            ASSERT_TRUE(stored) << label;
            EXPECT_EQ(stored->epoch, start.records[0].epoch);
            EXPECT_TRUE(stored->profiles.empty());
        }
    }

    // No session id: nothing happens whatever the source.
    SessionHarness h;
    h.save_sign_ins({kSignIn});
    // Even startup with the flag set does nothing without a session id: no id is reported and no
    // file is made.
    SessionContextStart none = start_session_context(h.context(), std::nullopt, std::string("startup"),
                                                     NewEpochOnStart::Yes, h.clock);
    EXPECT_FALSE(none.session_id);
    EXPECT_FALSE(std::filesystem::exists(h.file_path()));
}

// The file starts with this session's record under an old token, the same session id under codex,
// another session, and two marks. These show what a new start removes and what it leaves.
TEST(StartSessionContext, NewStartGivesEverySignInItsOwnEpochAndDropsTheSessionsOldRecords) {
    SessionHarness h;
    const SignIn other = make_sign_in("https://other.example", "t9", "ws");
    const SignIn old_token = make_sign_in("https://q.example", "t0");
    h.save_sign_ins({kSignIn, other});
    const std::string old_key = session_context_key(old_token, "claude_code", "s1");
    const std::string other_session = session_context_key(kSignIn, "claude_code", "s2");
    const std::string codex_session = session_context_key(kSignIn, "codex", "s1");
    // The marks are not records. The one at 1600000000 is past the window and is pruned; the one
    // ten seconds old stays.
    h.write_file_text("{\"" + old_key + "\": " + record_json(kEpoch, kNow - 5) + ", \"" + other_session + "\": " +
                      record_json(kEpoch, kNow - 5) + ", \"" + codex_session + "\": " + record_json(kEpoch, kNow - 5) +
                      R"(, "references-v2:old": {"at": 1600000000.0}, "references-v2:new": {"at": 1699999990.0}})");

    SessionContextStart start =
        start_session_context(h.context(), std::string("s1"), std::string("clear"), NewEpochOnStart::No, h.clock);
    // One record per saved sign-in, in the order the sign-ins were saved, each with its own epoch.
    ASSERT_EQ(start.records.size(), 2u);
    EXPECT_NE(start.records[0].epoch, start.records[1].epoch);
    EXPECT_EQ(start.records[0].key, session_context_key(kSignIn, "claude_code", "s1"));
    EXPECT_EQ(start.records[1].key, session_context_key(other, "claude_code", "s1"));

    const JsonObject file = h.file();
    std::vector<std::string> keys;
    for (const JsonEntry& entry : file) keys.push_back(entry.key);
    // The old token's record of this session goes, a stale mark is pruned,
    // other sessions (and the same id under another agent) stay.
    EXPECT_EQ(keys, (std::vector<std::string>{other_session, codex_session, "references-v2:new", start.records[0].key,
                                              start.records[1].key}));
    // New records are appended after the surviving entries and stored with at written as a float
    // (1700000000.0) and empty profiles.
    EXPECT_EQ(json_dumps_compact(*json_object_get(file, start.records[0].key)),
              R"({"format": 1, "epoch": ")" + start.records[0].epoch + R"(", "at": 1700000000.0, "profiles": {}})");
}

// With no sign-ins no record is made, and no file is created when none exists.
TEST(StartSessionContext, WithoutSignInsOnlyAnExistingFileIsCleaned) {
    SessionHarness h;
    SessionContextStart nothing =
        start_session_context(h.context(), std::string("s1"), std::string("startup"), NewEpochOnStart::Yes, h.clock);
    EXPECT_TRUE(nothing.records.empty());
    EXPECT_FALSE(std::filesystem::exists(h.file_path()));

    const std::string key = session_context_key(kSignIn, "claude_code", "s1");
    // The record for s1 is fresh, yet it goes because the session starts anew. The mark m at 1.0
    // is pruned, and only n survives.
    h.write_file_text("{\"" + key + "\": " + record_json(kEpoch, kNow) + R"(, "m": {"at": 1.0}, "n": {"at": 1699999999.0}})");
    SessionContextStart cleaned =
        start_session_context(h.context(), std::string("s1"), std::string("startup"), NewEpochOnStart::Yes, h.clock);
    EXPECT_TRUE(cleaned.records.empty());
    // Unlike a failed start, a start that made nothing still reports the session id.
    EXPECT_EQ(cleaned.session_id, std::optional<std::string>("s1"));
    EXPECT_EQ(json_dumps_compact(JsonValue(h.file())), R"({"n": {"at": 1699999999.0}})");
}

// A valid record is kept as it is, except that its at is refreshed to the clock. The profile
// inside keeps its own older at.
TEST(LookupSessionProfile, KeepsAValidRecordAndRefreshesItsTime) {
    SessionHarness h;
    const std::string key = session_context_key(kSignIn, "claude_code", "s1");
    const std::string profiles = R"({"prompt_automation": )" + profile_json(scope_json(), "receipt-1", kNow - 100) + "}";
    h.write_file_text("{\"" + key + "\": " + record_json(kEpoch, kNow - 100, profiles) + "}");

    // The source is absent and the flag is No, so this start makes no epoch and leaves the reading
    // to the lookup.
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto automation = lookup_session_profile(start, h.context(), kSignIn, "prompt_automation", h.clock);
    ASSERT_TRUE(automation);
    EXPECT_EQ(automation->record.epoch, kEpoch);
    EXPECT_EQ(automation->profile_name, "prompt_automation");
    // A held profile is the stored scope together with its receipt.
    EXPECT_EQ(automation->held, (HeldProfile{testing::make_scope(), "receipt-1"}));
    // The other profile is not held; the record is the same.
    auto notes = lookup_session_profile(start, h.context(), kSignIn, "session_notes", h.clock);
    ASSERT_TRUE(notes);
    EXPECT_FALSE(notes->held);
    EXPECT_EQ(notes->record.epoch, kEpoch);

    // The record's at is now kNow, rewritten from kNow - 100, while the profiles text is byte for
    // byte what was stored.
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.file(), key)),
              R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": )" + profiles + "}");
}

TEST(LookupSessionProfile, InvalidOrMissingRecordsAreReplacedWithANewEpoch) {
    // Each stored value fails validation: a future at, an upper-case epoch, a float format, and
    // null. The lookup must replace each with a new record.
    for (const std::string& stored : {record_json(kEpoch, kNow + 0.001), record_json("0F0E0D0C-0B0A-4908-8706-050403020100", kNow),
                                      std::string(R"({"format": 1.0, "epoch": ")") + kEpoch + R"(", "at": 1.0, "profiles": {}})",
                                      std::string("null")}) {
        SessionHarness h;
        const std::string key = session_context_key(kSignIn, "claude_code", "s1");
        h.write_file_text("{\"" + key + "\": " + stored + "}");
        SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        auto profile = lookup_session_profile(start, h.context(), kSignIn, "session_notes", h.clock);
        ASSERT_TRUE(profile) << stored;
        // The replacement epoch is a newly generated UUID, never the old one copied over, and it
        // holds no profile.
        EXPECT_TRUE(is_uuid_text(profile->record.epoch));
        EXPECT_NE(profile->record.epoch, kEpoch) << stored;
        EXPECT_FALSE(profile->held);
        // The replacement is written to the file and validates there with the epoch returned.
        auto written = validate_session_context(key, json_object_get(h.file(), key), kNow);
        ASSERT_TRUE(written) << stored;
        EXPECT_EQ(written->epoch, profile->record.epoch);
    }
}

// The first lookup caches its record in start.records. Later lookups through the same start use
// that copy, not the file.
TEST(LookupSessionProfile, TwoLookupsInOneRunReadTheFileOnce) {
    SessionHarness h;
    const std::string key = session_context_key(kSignIn, "claude_code", "s1");
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto first = lookup_session_profile(start, h.context(), kSignIn, "session_notes", h.clock);
    ASSERT_TRUE(first);
    // The lookup added its record to the start it was given, which is what the second lookup
    // reuses.
    ASSERT_EQ(start.records.size(), 1u);

    // Another process starts the session over; this run keeps what it read.
    const std::string replaced = "12345678-1234-4234-8234-123456789abc";
    // The file is overwritten with another epoch behind this run's back.
    h.write_file_text("{\"" + key + "\": " + record_json(replaced, kNow) + "}");
    auto second = lookup_session_profile(start, h.context(), kSignIn, "prompt_automation", h.clock);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->record.epoch, first->record.epoch);
    EXPECT_EQ(start.records.size(), 1u);

    // A new run reads the file again.
    SessionContextStart next = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto third = lookup_session_profile(next, h.context(), kSignIn, "session_notes", h.clock);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->record.epoch, replaced);
}

// Keys and epochs are per sign-in, so two sign-ins in one session never share a record.
TEST(LookupSessionProfile, EachSignInAndEachTokenHasItsOwnEpoch) {
    SessionHarness h;
    const SignIn other = make_sign_in("https://other.example", "t9");
    SessionContextStart start = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    auto a = lookup_session_profile(start, h.context(), kSignIn, "session_notes", h.clock);
    auto b = lookup_session_profile(start, h.context(), other, "session_notes", h.clock);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->record.epoch, b->record.epoch);
    EXPECT_NE(a->record.key, b->record.key);

    // The token changes: a new record with a new epoch; the old one stays.
    const SignIn renewed = make_sign_in("https://q.example", "t2");
    SessionContextStart later = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
    // The renewed token has a different key, so it misses the old record and a third one is made.
    // Because the source is absent, no new start drops the old-token record, unlike the clear
    // start above.
    auto c = lookup_session_profile(later, h.context(), renewed, "session_notes", h.clock);
    ASSERT_TRUE(c);
    EXPECT_NE(c->record.epoch, a->record.epoch);
    // The file holds kSignIn, other and renewed.
    EXPECT_EQ(h.file().size(), 3u);
}

// Without a session id a lookup gives nothing and never creates the file.
TEST(LookupSessionProfile, NoSessionIdGivesNone) {
    SessionHarness h;
    SessionContextStart start = start_session_context(h.context(), std::nullopt, std::nullopt, NewEpochOnStart::No, h.clock);
    EXPECT_FALSE(lookup_session_profile(start, h.context(), kSignIn, "session_notes", h.clock));
    EXPECT_FALSE(std::filesystem::exists(h.file_path()));
}

// Each breakage must make every entry point fail: a start, a lookup and a load.
TEST(SessionContextFailures, LockAndWriteFailuresGiveNone) {
    struct Case {
        const char* name;
        std::function<void(SessionHarness&)> breakage;
        bool generator_fails = false;
    };
    const std::vector<Case> cases = {
        {"the lock folder's place is taken by a file",
         [](SessionHarness& h) { ASSERT_TRUE(write_file_atomic(h.fake.state_path("locks"), "x").has_value()); }},
        {"the file's place is taken by a folder: it reads as empty and cannot be replaced",
         [](SessionHarness& h) { std::filesystem::create_directories(h.file_path() + "/inside"); }},
        {"the system's random generator fails: no epoch, and no temporary file to write through",
         [](SessionHarness&) {}, true},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        h.save_sign_ins({kSignIn});
        // The failure lasts for the whole case, but only when the case asks for it.
        std::optional<testing::ScopedRandomFailure> failing;
        if (c.generator_fails) failing.emplace();
        // The breakage is applied after the sign-ins are saved, so the sign-ins themselves are
        // unaffected.
        c.breakage(h);
        SessionContextStart start =
            start_session_context(h.context(), std::string("s1"), std::string("startup"), NewEpochOnStart::Yes, h.clock);
        // A failed start clears session_id, which tells it apart from the no-sign-in start that
        // keeps it.
        EXPECT_FALSE(start.session_id) << c.name;
        EXPECT_TRUE(start.records.empty()) << c.name;
        // A lookup on a plain start still touches the file. It must fail and must not cache a
        // record.
        SessionContextStart plain = start_session_context(h.context(), std::string("s1"), std::nullopt, NewEpochOnStart::No, h.clock);
        EXPECT_FALSE(lookup_session_profile(plain, h.context(), kSignIn, "session_notes", h.clock)) << c.name;
        EXPECT_TRUE(plain.records.empty()) << c.name;
        EXPECT_FALSE(load_session_context(h.context(), "s1", kSignIn, std::nullopt, h.clock)) << c.name;
    }
}

// Loading a valid record leaves the file text unchanged, unlike a lookup, which refreshes at. A
// missing record is made and written.
TEST(LoadSessionContext, ReadsAValidRecordWithoutWritingAndMakesOneOtherwise) {
    SessionHarness h;
    const std::string key = session_context_key(kSignIn, "claude_code", "s1");
    const std::string profiles = R"({"prompt_automation": )" + profile_json(scope_json(), "receipt-1", kNow - 100) + "}";
    h.write_file_text("{\"" + key + "\": " + record_json(kEpoch, kNow - 100, profiles) + "}");
    const std::string before = h.file_text();

    auto loaded = load_session_context(h.context(), "s1", kSignIn, std::string("host/o/r"), h.clock);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->session.record.epoch, kEpoch);
    EXPECT_FALSE(loaded->session.held);
    // The profile is reported as prompt_automation with nothing held, even though the stored
    // record has that profile.
    EXPECT_EQ(loaded->session.profile_name, "prompt_automation");
    // The repository argument is passed through unchanged.
    EXPECT_EQ(loaded->repository, std::optional<std::string>("host/o/r"));
    EXPECT_EQ(h.file_text(), before);

    // No record exists for s2, so load makes one, and it validates in the file.
    auto made = load_session_context(h.context(), "s2", kSignIn, std::nullopt, h.clock);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->repository);
    auto stored = validate_session_context(made->session.record.key, json_object_get(h.file(), made->session.record.key), kNow);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->epoch, made->session.record.epoch);
}

// A record is still current only if the file has a valid entry at its key with the same epoch,
// judged by the harness clock. A different epoch, a stale entry or a missing key each give false.
TEST(SessionContextStillCurrent, NeedsAValidRecordOfTheSameEpoch) {
    // Only the key and epoch matter here; the profiles are left empty.
    const SessionContext record{"k", kEpoch, {}};
    SessionHarness h;
    EXPECT_TRUE(session_context_still_current(record, parse_json(R"({"k": )" + record_json(kEpoch, kNow) + "}").as_object(), h.clock));
    EXPECT_FALSE(session_context_still_current(
        record, parse_json(R"({"k": )" + record_json("12345678-1234-4234-8234-123456789abc", kNow) + "}").as_object(), h.clock));
    EXPECT_FALSE(session_context_still_current(record, parse_json(R"({"k": )" + record_json(kEpoch, kNow - 604801) + "}").as_object(), h.clock));
    EXPECT_FALSE(session_context_still_current(record, JsonObject{}, h.clock));
}

// Reset and remove work from records held in memory. They change a file entry only when its epoch
// matches the one held.
TEST(ResetAndRemoveSessionRecords, TouchOnlyRecordsOfTheSameEpoch) {
    SessionHarness h;
    const std::string profiles = R"({"session_notes": )" + profile_json(scope_json(), "r1", kNow - 50) + "}";
    const std::string replaced = "12345678-1234-4234-8234-123456789abc";
    h.write_file_text(R"({"a": )" + record_json(kEpoch, kNow - 10, profiles) + R"(, "b": )" +
                      record_json(replaced, kNow - 10, profiles) + R"(, "mark": {"at": 1699999999.0}})");
    // b is held with kEpoch, but the file has another epoch for it. missing has no file entry at
    // all.
    const std::vector<SessionContext> records = {
        {"a", kEpoch, parse_json(profiles).as_object()},
        {"b", kEpoch, parse_json(profiles).as_object()},
        {"missing", kEpoch, {}},
    };

    // Records held in memory without profiles: the file is not touched.
    const std::string before = h.file_text();
    // When the held record already has no profiles there is nothing to reset, and the file stays
    // byte for byte the same.
    reset_session_profiles({{"a", kEpoch, {}}}, h.context());
    EXPECT_EQ(h.file_text(), before);

    // a loses its profiles but keeps its at of kNow - 10. missing is not added, so the file still
    // has three entries.
    reset_session_profiles(records, h.context());
    JsonObject file = h.file();
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file.entry_at(0).key, "a");
    EXPECT_EQ(json_dumps_compact(file.entry_at(0).value),
              R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1699999990.0, "profiles": {}})");
    // Another epoch was made meanwhile: its profiles stay.
    EXPECT_FALSE(json_object_get(json_object_get(file, "b")->as_object(), "profiles")->as_object().empty());

    // Only a matches its epoch and is removed. b, from another epoch, and the mark stay, in their
    // order.
    remove_session_records(records, h.context());
    file = h.file();
    std::vector<std::string> keys;
    for (const JsonEntry& entry : file) keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "mark"}));
}

}  // namespace
}  // namespace quorvanel
