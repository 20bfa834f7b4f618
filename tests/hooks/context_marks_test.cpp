/*
 * Tests how delivered context is marked in a session file so that it is not sent twice.
 * context_already_delivered reads the session record named by the request's profile and compares
 * the mark stored under a given key with the current text's digest, origin and epoch, and with a
 * seven-day time window. Its result is then passed to record_context_delivery, which writes a mark
 * stamped with the clock's time. record_instruction_receipt stores a delivered instruction profile
 * in that record, or removes the record when the answered scope changes. Each write is allowed
 * only while the record still carries the epoch the check saw.
 */
#include "hooks/context_marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/session_fixture.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::kNow;
using testing::make_scope;
using testing::make_sign_in;
using testing::parse_json;
using testing::profile_json;
using testing::record_json;
using testing::scope_json;
using testing::SessionHarness;

// The session-file member under which the mark is stored, beside the record "k".
constexpr const char* kMark = "references-v2:mark";
// An epoch that differs from kEpoch, used both for marks from an earlier epoch and for records
// that another process started over.
constexpr const char* kOtherEpoch = "12345678-1234-4234-8234-123456789abc";

// Builds a composed context whose profile points at the record "k" in epoch kEpoch and whose
// markdown is the context text followed by "Automation." as a second paragraph. With no project,
// the composition scope has no project member.
ComposedContext composed_with(const std::string& context_text, const std::optional<std::string>& project = std::string(testing::kProject)) {
    ComposedContext composed;
    composed.request.sign_in = make_sign_in("https://q.example", "t1");
    composed.request.profile = SessionProfile{SessionContext{"k", kEpoch, {}}, std::nullopt, "prompt_automation"};
    composed.origin = "https://q.example";
    composed.markdown = join_paragraphs({context_text, "Automation."});
    composed.composition = Composition{make_scope(project), context_text, "Automation.", "automation-1"};
    return composed;
}

// The delivery key that is expected for the default scope: a versioned prefix, the service origin,
// then member, workspace and project as a JSON-style list.
std::string composition_origin() {
    return std::string("composition-v1:https://q.example|[\"") + testing::kMember + "\", \"" + testing::kWorkspace + "\", \"" +
           testing::kProject + "\"]";
}

// Builds a mark in its stored form. The value of "at" is inserted as raw JSON, so that tests can
// store numbers, strings, booleans or null there.
std::string mark_json(const std::string& text, const std::string& origin, const std::string& epoch, const std::string& at) {
    return R"({"digest": ")" + sha256_hex(text) + R"(", "origin": )" + json_dumps_compact(json_string(origin)) + R"(, "epoch": ")" +
           epoch + R"(", "at": )" + at + "}";
}

// Writes a file holding the record "k", written five seconds before kNow, and the given mark. A
// different record_epoch stands for a record that was replaced after the mark was written.
void write_record_and_mark(SessionHarness& h, const std::string& mark, const std::string& record_epoch = kEpoch) {
    h.write_file_text(R"({"k": )" + record_json(record_epoch, kNow - 5) + R"(, ")" + kMark + R"(": )" + mark + "}");
}

TEST(ContextDeliveryKey, NamesOriginAndScope) {
    // With no project the last list member is written as null, and a context without a composition
    // has no key at all.
    EXPECT_EQ(context_delivery_key(composed_with("Text.")), composition_origin());
    EXPECT_EQ(context_delivery_key(composed_with("Text.", std::nullopt)),
              std::string("composition-v1:https://q.example|[\"") + testing::kMember + "\", \"" + testing::kWorkspace + "\", null]");
    ComposedContext plain = composed_with("Text.");
    plain.composition.reset();
    EXPECT_EQ(context_delivery_key(plain), std::nullopt);
}

TEST(ContextAlreadyDelivered, MarkWindowAndItsTimeForms) {
    struct Case {
        const char* name;
        std::string at;
        bool delivered;
    };
    // The window runs back seven days, which is 604800 s: 1700000000 − 604800 = 1699395200, so a
    // mark at exactly that time still counts and one half a second earlier does not. A time later
    // than now does not count. A numeric string, even with spaces around it, and an integer are
    // read as times, while other strings, booleans and null are not.
    const std::vector<Case> cases = {
        {"just written", "1700000000.0", true},
        {"exactly seven days ago", "1699395200.0", true},
        {"a moment more", "1699395199.5", false},
        {"in the future", "1700000001.0", false},
        {"a number between spaces", R"(" 1699999000.5 ")", true},
        {"a text that is no number", R"("soon")", false},
        {"an integer", "1699999000", true},
        {"a boolean", "true", false},
        {"null", "null", false},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        write_record_and_mark(h, mark_json("Text.", composition_origin(), kEpoch, c.at));
        auto check = context_already_delivered(h.context(), composed_with("Text."), kMark, ContextMarkMode::Composition, h.clock);
        // A result is returned whether or not the mark matches, so ASSERT guards the dereferences
        // below.
        ASSERT_TRUE(check) << c.name;
        EXPECT_EQ(check->already_delivered, c.delivered) << c.name;
        // The returned check carries everything record_context_delivery later needs: origin,
        // digest, text, mark key and the epoch of the record it was read from.
        EXPECT_EQ(check->origin, composition_origin());
        EXPECT_EQ(check->digest, sha256_hex("Text."));
        EXPECT_EQ(check->text, "Text.");
        EXPECT_EQ(check->mark_key, kMark);
        EXPECT_EQ(check->record.epoch, kEpoch);
    }
}

TEST(ContextAlreadyDelivered, EpochOriginScopeAndTextMustAllMatch) {
    struct Case {
        const char* name;
        std::string mark;
        std::string record_epoch;
        bool delivered;
    };
    // Equal to composition_origin() except that the project is kOtherProject.
    const std::string other_scope_origin = std::string("composition-v1:https://q.example|[\"") + testing::kMember + "\", \"" +
                                           testing::kWorkspace + "\", \"" + testing::kOtherProject + "\"]";
    // Each case differs from "all equal" in exactly one element, which shows that every element of
    // the mark must match. The last case shows that a mark that is not an object counts as absent.
    const std::vector<Case> cases = {
        {"all equal", mark_json("Text.", composition_origin(), kEpoch, "1699999999.0"), kEpoch, true},
        {"another text", mark_json("Other.", composition_origin(), kEpoch, "1699999999.0"), kEpoch, false},
        {"another service origin", mark_json("Text.", "composition-v1:https://other.example|[]", kEpoch, "1699999999.0"), kEpoch, false},
        {"another composition scope", mark_json("Text.", other_scope_origin, kEpoch, "1699999999.0"), kEpoch, false},
        {"an earlier epoch", mark_json("Text.", composition_origin(), kOtherEpoch, "1699999999.0"), kEpoch, false},
        {"the record was started over", mark_json("Text.", composition_origin(), kEpoch, "1699999999.0"), kOtherEpoch, false},
        {"a mark that is no object", "[1]", kEpoch, false},
    };
    for (const Case& c : cases) {
        SessionHarness h;
        write_record_and_mark(h, c.mark, c.record_epoch);
        auto check = context_already_delivered(h.context(), composed_with("Text."), kMark, ContextMarkMode::Composition, h.clock);
        ASSERT_TRUE(check) << c.name;
        EXPECT_EQ(check->already_delivered, c.delivered) << c.name;
    }
}

TEST(ContextAlreadyDelivered, PlainModeUsesTheWholeTextAndTheLegacyOrigin) {
    SessionHarness h;
    ComposedContext composed = composed_with("Text.");
    // Plain mode needs no matching mark. It digests the whole markdown, both paragraphs, and
    // prefixes the origin with "legacy:".
    auto check = context_already_delivered(h.context(), composed, kMark, ContextMarkMode::Plain, h.clock);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->origin, "legacy:" + composition_origin());
    EXPECT_EQ(check->text, "Text.\n\nAutomation.");

    composed.composition.reset();
    check = context_already_delivered(h.context(), composed, kMark, ContextMarkMode::Plain, h.clock);
    ASSERT_TRUE(check);
    // Without a composition, the plain origin is just "legacy".
    EXPECT_EQ(check->origin, "legacy");
    // Composition mode needs a composition, and both need a session record.
    EXPECT_FALSE(context_already_delivered(h.context(), composed, kMark, ContextMarkMode::Composition, h.clock));
    ComposedContext anonymous = composed_with("Text.");
    // Without a profile, no session record can be found, so even plain mode returns nothing.
    anonymous.request.profile.reset();
    EXPECT_FALSE(context_already_delivered(h.context(), anonymous, kMark, ContextMarkMode::Plain, h.clock));
}

TEST(ContextAlreadyDelivered, AnEmptyCompositionTextRemovesItsMark) {
    {
        SessionHarness h;
        write_record_and_mark(h, mark_json("Text.", composition_origin(), kEpoch, "1699999999.0"));
        // With an empty composition text the check reports nothing delivered and deletes the stale
        // mark, while the record "k" is kept.
        auto check = context_already_delivered(h.context(), composed_with(""), kMark, ContextMarkMode::Composition, h.clock);
        ASSERT_TRUE(check);
        EXPECT_FALSE(check->already_delivered);
        EXPECT_EQ(json_object_get(h.file(), kMark), nullptr);
        EXPECT_NE(json_object_get(h.file(), "k"), nullptr);
    }
    {
        // The record was replaced by another process: its marks are not ours
        // to remove.
        SessionHarness h;
        write_record_and_mark(h, mark_json("Text.", composition_origin(), kEpoch, "1699999999.0"), kOtherEpoch);
        // The file text is compared byte for byte, which shows that the check did not rewrite the
        // file at all.
        const std::string before = h.file_text();
        (void)context_already_delivered(h.context(), composed_with(""), kMark, ContextMarkMode::Composition, h.clock);
        EXPECT_EQ(h.file_text(), before);
    }
}

TEST(RecordContextDelivery, WritesOnlyWhatIsDueWhileTheRecordIsCurrent) {
    SessionHarness h;
    // A record with no mark yet, so the first check reports that nothing has been delivered.
    h.write_file_text(R"({"k": )" + record_json(kEpoch, kNow - 5) + "}");
    auto check = context_already_delivered(h.context(), composed_with("Text."), kMark, ContextMarkMode::Composition, h.clock);
    ASSERT_TRUE(check);
    ASSERT_FALSE(check->already_delivered);
    record_context_delivery(*check, h.context(), ForceMark::No, h.clock);
    // The mark takes the clock's current time, 1700000000.0, and the record's epoch.
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.file(), kMark)), mark_json("Text.", composition_origin(), kEpoch, "1700000000.0"));

    // Already delivered: only a forced mark is written again.
    h.epoch_now += 60;
    auto again = context_already_delivered(h.context(), composed_with("Text."), kMark, ContextMarkMode::Composition, h.clock);
    ASSERT_TRUE(again && again->already_delivered);
    record_context_delivery(*again, h.context(), ForceMark::No, h.clock);
    // An unforced record call on an already delivered check leaves the time at 1700000000.0.
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.file(), kMark)), mark_json("Text.", composition_origin(), kEpoch, "1700000000.0"));
    record_context_delivery(*again, h.context(), ForceMark::Yes, h.clock);
    // A forced call rewrites the mark with the new time, 1700000060.0.
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.file(), kMark)), mark_json("Text.", composition_origin(), kEpoch, "1700000060.0"));

    // An empty text is never marked, forced or not.
    auto empty = context_already_delivered(h.context(), composed_with(""), kMark, ContextMarkMode::Composition, h.clock);
    ASSERT_TRUE(empty);
    const std::string before = h.file_text();
    record_context_delivery(*empty, h.context(), ForceMark::Yes, h.clock);
    EXPECT_EQ(h.file_text(), before);

    // A record started over meanwhile gets no mark of the old epoch.
    SessionHarness replaced;
    replaced.write_file_text(R"({"k": )" + record_json(kOtherEpoch, kNow - 5) + "}");
    // The check from the first harness carries kEpoch, while this file's record has kOtherEpoch,
    // so the epochs differ and no mark is written.
    record_context_delivery(*check, replaced.context(), ForceMark::Yes, replaced.clock);
    EXPECT_EQ(json_object_get(replaced.file(), kMark), nullptr);
}

// Adds a delivered instruction answer with receipt "receipt-9" for the project's scope, under a
// profile name that the caller can choose.
ComposedContext delivered_receipt(const std::optional<std::string>& project, std::string profile_name = "prompt_automation") {
    ComposedContext composed = composed_with("Text.", project);
    composed.request.profile->profile_name = std::move(profile_name);
    composed.instruction = InstructionAnswer{make_scope(project), "receipt-9", InstructionStatus::Delivered};
    return composed;
}

TEST(RecordInstructionReceipt, StoresTheProfileOrVoidsTheRecordOnAScopeChange) {
    SessionHarness h;
    // An existing "session_notes" profile written 50 s before kNow, which must survive the update.
    const std::string notes = R"({"session_notes": )" + profile_json(scope_json(), "r1", kNow - 50) + "}";
    h.write_file_text(R"({"k": )" + record_json(kEpoch, kNow - 50, notes) + R"(, "other": {"at": 1699999999.0}})");
    record_instruction_receipt(delivered_receipt(std::string(testing::kProject)), h.context(), h.clock);
    // The new profile is stored under its profile name with the scope, the receipt and the time
    // now, and the record's "at" moves from kNow − 50 to 1700000000.0.
    EXPECT_EQ(json_dumps_compact(*json_object_get(h.file(), "k")),
              R"({"format": 1, "epoch": ")" + std::string(kEpoch) + R"(", "at": 1700000000.0, "profiles": {"session_notes": )" +
                  profile_json(scope_json(), "r1", kNow - 50) + R"(, "prompt_automation": )" +
                  profile_json(scope_json(), "receipt-9", kNow) + "}}");

    // The service now answers for another project: the record goes.
    record_instruction_receipt(delivered_receipt(std::string(testing::kOtherProject), "session_notes"), h.context(), h.clock);
    EXPECT_EQ(json_object_get(h.file(), "k"), nullptr);
    // Only the record "k" is removed; other top-level members of the file stay.
    EXPECT_NE(json_object_get(h.file(), "other"), nullptr);

    // Nothing without a delivered receipt, or for a record of another epoch.
    SessionHarness quiet;
    quiet.write_file_text(R"({"k": )" + record_json(kEpoch, kNow - 50) + "}");
    ComposedContext unchanged = delivered_receipt(std::string(testing::kProject));
    // An Unchanged answer carries no receipt, and the file is left byte for byte as it was.
    unchanged.instruction = InstructionAnswer{make_scope(), std::nullopt, InstructionStatus::Unchanged};
    const std::string before = quiet.file_text();
    record_instruction_receipt(unchanged, quiet.context(), quiet.clock);
    EXPECT_EQ(quiet.file_text(), before);
    SessionHarness replaced;
    replaced.write_file_text(R"({"k": )" + record_json(kOtherEpoch, kNow - 50) + "}");
    record_instruction_receipt(delivered_receipt(std::string(testing::kProject)), replaced.context(), replaced.clock);
    // The record of another epoch is kept, but its profiles object stays empty.
    EXPECT_TRUE(json_object_get(json_object_get(replaced.file(), "k")->as_object(), "profiles")->as_object().empty());
}

}  // namespace
}  // namespace quorvanel
