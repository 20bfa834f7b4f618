/*
 * Checks the text and JSON that the capture report functions build from a service answer.
 * capture_report_text writes a first line with the decision count, the target and counts in
 * parentheses. It then adds optional lines for decision keys, revisions, retained candidates,
 * progress, confirmations and replay, in that order. The helpers behind the revision, candidate
 * and dropped-proposal parts are also checked on their own. The cases cover members of the wrong
 * JSON type and 64-bit sums that would overflow.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "delivery/capture_report.hpp"
#include "support/json_text.hpp"

namespace quorvanel {
namespace {

JsonValue parse(std::string_view text) { return testing::parse_json_text(text); }

// When the text has no newline, find returns npos and substr keeps the whole string, so a one-line
// report compares as it is.
std::string first_line_of(const std::string& text) { return text.substr(0, text.find('\n')); }

// Byte sequence that every expected first line puts between the decision count and the target.
const std::string arrow = "\xE2\x86\x92";

// In the first case, 2 recorded plus 1 duplicate give 3 decisions, and the dropped values 2 and 1
// give 3 not recorded, with underscores in names turned to spaces. A linked_by of handle or null
// adds no linked part, and a count of 1 takes the singular. The parentheses hold only the new
// count when nothing was duplicated or dropped. With task 0 the project names the target; with
// neither task nor project, the label passed in does.
TEST(CaptureReport, FirstLineForms) {
    struct Case {
        const char* answer;
        std::string first_line;
    };
    // In the typed cases a string "2" still counts as 2, and a list or object prints in Python
    // form. Underscores change to spaces inside linked_by but not inside task. In dropped, a digit
    // string counts, a list counts as 0 yet is still named, and a dropped array adds no part.
    const Case cases[] = {
        {R"({"capture": {"recorded": 2, "duplicates": 1, "dropped": {"low_confidence": 2, "secret": 1},
             "task": 12, "linked_by": "prompt"}})",
         "  3 decisions " + arrow + " #12 (linked by prompt) (2 new, 1 already recorded, 3 not recorded: low confidence 2, secret 1)"},
        {R"({"capture": {"recorded": 1, "task": "ab-3", "linked_by": "handle"}})",
         "  1 decision " + arrow + " #ab-3 (1 new)"},
        {R"({"capture": {"recorded": 0, "duplicates": 1, "task": 4, "linked_by": "session_start_hook"}})",
         "  1 decision " + arrow + " #4 (linked by session start hook) (0 new, 1 already recorded)"},
        {R"({"capture": {"recorded": 0, "duplicates": 0, "task": 4, "linked_by": null}})",
         "  0 decisions " + arrow + " #4 (0 new)"},
        // Values are shown as Python's str shows them.
        {R"({"capture": {"recorded": "2", "task": true, "linked_by": false}})",
         "  2 decisions " + arrow + " #True (linked by False) (2 new)"},
        {R"({"capture": {"task": [1, "a_b"], "linked_by": {"x_y": null}}})",
         "  0 decisions " + arrow + " #[1, 'a_b'] (linked by {'x y': None}) (0 new)"},
        {R"({"capture": {"recorded": 1, "task": 0, "project": "Web"}})",
         "  1 decision " + arrow + " Web (captured without a task) (1 new)"},
        {R"({"capture": {"recorded": 1, "task": "", "project": ""}})", "  1 decision " + arrow + " the label (1 new)"},
        // A dropped object whose values add up to nothing adds no part.
        {R"({"capture": {"recorded": 1, "dropped": {"secret": 0}}})", "  1 decision " + arrow + " the label (1 new)"},
        {R"({"capture": {"recorded": 1, "dropped": {"a": 2, "b": -2}}})", "  1 decision " + arrow + " the label (1 new)"},
        {R"({"capture": {"recorded": 1, "dropped": {"not_decided": "3", "odd": [1]}}})",
         "  1 decision " + arrow + " the label (1 new, 3 not recorded: not decided 3, odd 0)"},
        {R"({"capture": {"recorded": 1, "dropped": [4]}})", "  1 decision " + arrow + " the label (1 new)"},
        {R"({"capture": "not an object", "decisions": []})", "  0 decisions " + arrow + " the label (0 new)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(first_line_of(capture_report_text(parse(c.answer), "the label")), c.first_line) << c.answer;
    }
}

// A null, a string and an array have no capture member, so the report is only the zero-count first
// line with the label, with no newline after it.
TEST(CaptureReport, AnswerThatIsNotAnObjectGivesOnlyTheFirstLine) {
    for (const JsonValue& answer : {JsonValue(), JsonValue("text"), parse("[1, 2]")}) {
        EXPECT_EQ(capture_report_text(answer, "#7"), "  0 decisions " + arrow + " #7 (0 new)");
    }
}

// The first line takes its counts from capture, not from the decisions list, which holds three
// recorded items while the line says 2. The keys line lists recorded decisions only, so the
// duplicate D-1 and the string junk are skipped. A missing key prints as None and the number 9 as
// 9. One conflict adds the sentence about inspecting saved proposals, and replayed 1 adds the last
// line.
TEST(CaptureReport, FullReportLinesInOrder) {
    const JsonValue answer = parse(R"({
        "capture": {"recorded": 2, "task": 5, "replayed": 1},
        "decisions": [{"status": "recorded", "key": "D-4"}, {"status": "duplicate", "key": "D-1"},
                      {"status": "recorded"}, "junk", {"status": "recorded", "key": 9}],
        "revisions": {"items": [{"status": "applied"}, {"status": "conflict"}], "dropped": {}},
        "decision_outcomes": {"items": [{"status": "retained", "index": 0,
                                         "candidate_id": "0f8fad5b-d9cb-469f-a165-70867728950e"}]},
        "progress": {"status": "recorded"},
        "confirmations": [{"status": "applied", "verdict": "confirmed", "key": "D-2"},
                          {"status": "applied", "verdict": "retired", "key": "D-3"},
                          {"status": "refused", "key": "D-8", "reason": "not_user_words"},
                          {"status": "refused", "key": "D-9"}]
    })");
    // Applied confirmations go to the your words line with their verdict. Refused ones go to the
    // not applied line with the reason in spaces, or None when the reason is missing.
    EXPECT_EQ(capture_report_text(answer, "label"),
              "  2 decisions " + arrow + " #5 (2 new)\n"
              "  D-4 None 9\n"
              "  Decision revisions: 1 applied, 0 unchanged, 1 conflicts saved for resolution, 0 refused proposals "
              "saved for inspection. Revisions do not confirm a decision. Use Quorvanel's list_revision_conflicts "
              "to inspect saved proposals.\n"
              "  1 ambiguous decision candidate retained privately for resolution. Retention does not create a new "
              "decision or apply a revision. Candidate IDs: 0f8fad5b-d9cb-469f-a165-70867728950e. Use Quorvanel's "
              "list_decision_candidates for all pending candidates, get_decision_candidate to inspect one, and "
              "resolve_decision_candidate when the evidence supports a resolution.\n"
              "  Progress saved.\n"
              "  your words: confirmed D-2, retired D-3\n"
              "  not applied: D-8 (not user words), D-9 (None)\n"
              "  replayed: this block was already recorded");
}

// Only the exact statuses empty and recorded add a progress line; the near miss recorde and a bare
// string add nothing.
TEST(CaptureReport, ProgressLineOnlyForKnownStatuses) {
    const struct {
        const char* progress;
        const char* tail;
    } cases[] = {
        {R"({"status": "empty"})", "\n  No new progress in this block."},
        {R"({"status": "recorded"})", "\n  Progress saved."},
        {R"({"status": "recorde"})", ""},
        {R"("recorded")", ""},
    };
    for (const auto& c : cases) {
        const JsonValue answer = parse(std::string(R"({"capture": {}, "progress": )") + c.progress + "}");
        EXPECT_EQ(capture_report_text(answer, "x"), "  0 decisions " + arrow + " x (0 new)" + c.tail) << c.progress;
    }
}

// The sums stop at the largest 64-bit value instead of wrapping. 9223372036854775807 recorded plus
// 1 duplicate gives that same number of decisions, and dropped a plus b gives it again as not
// recorded.
TEST(CaptureReport, SumsOfServiceNumbersSaturateInsteadOfOverflowing) {
    const JsonValue answer = parse(
        R"({"capture": {"recorded": 9223372036854775807, "duplicates": 1,
                        "dropped": {"a": 9223372036854775807, "b": 1}}})");
    EXPECT_EQ(capture_report_text(answer, "x"),
              "  9223372036854775807 decisions " + arrow +
                  " x (9223372036854775807 new, 1 already recorded, 9223372036854775807 not recorded: "
                  "a 9223372036854775807, b 1)");

    // The clamp holds downwards too: the smallest 64-bit value plus -1 stays the smallest value.
    const JsonValue negative = parse(R"({"capture": {"dropped": {"a": -9223372036854775808, "b": -1}}})");
    EXPECT_EQ(first_line_of(capture_report_text(negative, "x")),
              "  0 decisions " + arrow + " x (0 new, -9223372036854775808 not recorded: a -9223372036854775808, b -1)");

    // With no discarded member, revisions_receipt_text sums the dropped values, and that sum is
    // clamped the same way.
    const JsonValue revisions = parse(R"({"items": [], "dropped": {"a": 9223372036854775807, "b": 1}})");
    EXPECT_EQ(revisions_receipt_text(&revisions),
              "Decision revisions: 0 applied, 0 unchanged, 0 conflicts saved for resolution, 0 refused proposals "
              "saved for inspection. Revisions do not confirm a decision. 9223372036854775807 invalid revision "
              "proposals were discarded locally.");

    const JsonValue answer_revisions = parse(R"({"items": []})");
    const JsonValue local_dropped = parse(R"({"a": 9223372036854775807, "b": 1})");
    EXPECT_EQ(json_dumps_compact(revision_receipt_items(&answer_revisions, &local_dropped)),
              R"({"items": [], "discarded": 9223372036854775807})");

    // Names outside the known categories fold into other, so a and b clamp there, while secret and
    // action keep their negative values as given.
    EXPECT_EQ(json_dumps_compact(JsonValue(count_dropped_proposals(
                  parse(R"({"dropped": {"a": 9223372036854775807, "b": 1, "secret": -9223372036854775808, "action": -1}})")))),
              R"({"other": 9223372036854775807, "secret": -9223372036854775808, "action": -1})");
}

// The upper-case E passes as a valid ID and is printed as written.
TEST(CaptureReport, CandidateNotice) {
    const std::string valid = "0f8fad5b-d9cb-469f-a165-70867728950E";
    const std::string tail =
        " Use Quorvanel's list_decision_candidates for all pending candidates, get_decision_candidate to inspect "
        "one, and resolve_decision_candidate when the evidence supports a resolution.";

    // The six IDs differ only in their first character. Only 0 to 4 are listed, yet the count says
    // 6, so elements beyond the fifth are counted but not printed.
    JsonArray six;
    for (int i = 0; i < 6; ++i) {
        JsonObject item;
        std::string id = valid;
        id[0] = static_cast<char>('0' + i);
        json_object_insert(item, "candidate_id", JsonValue(id));
        six.emplace_back(std::move(item));
    }
    EXPECT_EQ(pending_candidates_notice(JsonValue(six)),
              "6 ambiguous decision candidates retained privately for resolution. Retention does not create a new "
              "decision or apply a revision. Candidate IDs: " +
                  std::string("0") + valid.substr(1) + ", 1" + valid.substr(1) + ", 2" + valid.substr(1) + ", 3" +
                  valid.substr(1) + ", 4" + valid.substr(1) + "." + tail);

    // Elements without a valid id count, but are not listed; no valid id leaves the sentence out.
    const JsonValue mixed = parse(R"([{"candidate_id": "0f8fad5b-d9cb-469f-a165-70867728950"}, 3, {},
                                      {"candidate_id": "0f8fad5bxd9cb-469f-a165-70867728950e"},
                                      {"candidate_id": "0f8fad5b-d9cb-469f-a165-70867728950g"}])");
    // The first ID is one character short, the fourth has x where a hyphen belongs, and the fifth
    // ends in g. With the number 3 and the empty object, all five elements still count.
    EXPECT_EQ(pending_candidates_notice(mixed),
              "5 ambiguous decision candidates retained privately for resolution. Retention does not create a new "
              "decision or apply a revision." +
                  tail);

    EXPECT_EQ(pending_candidates_notice(parse("[]")), std::nullopt);
    EXPECT_EQ(pending_candidates_notice(parse("{}")), std::nullopt);
    EXPECT_EQ(pending_candidates_notice(JsonValue()), std::nullopt);
}

// Only object items whose status is retained are kept, each cut to index then candidate_id. Other
// members such as extra are dropped, an item with neither member becomes an empty object, and a
// null index stays null.
TEST(CaptureReport, RetainedCandidateItems) {
    const JsonValue outcomes = parse(R"({"items": [
        {"status": "retained", "candidate_id": "c", "index": 2, "extra": 1},
        {"status": "recorded", "index": 3},
        {"status": "retained"},
        "retained",
        {"status": "retained", "index": null}]})");
    EXPECT_EQ(json_dumps_compact(retained_candidate_items(&outcomes)),
              R"([{"index": 2, "candidate_id": "c"}, {}, {"index": null}])");

    // Items that are not an array, or no outcomes at all, give null, unlike the empty array given
    // when no item is retained.
    const JsonValue no_items = parse(R"({"items": {}})");
    EXPECT_TRUE(retained_candidate_items(&no_items).is_null());
    EXPECT_TRUE(retained_candidate_items(nullptr).is_null());
    const JsonValue empty = parse(R"({"items": [{"status": "recorded"}]})");
    EXPECT_EQ(json_dumps_compact(retained_candidate_items(&empty)), "[]");
}

// A discarded member wins over the dropped counts, so discarded 0 hides the two invalid proposals.
// Item statuses match exactly, so Applied and the bare string applied count nowhere. A refused
// proposal alone adds the inspection sentence, and a digit string in discarded counts.
TEST(CaptureReport, RevisionsText) {
    const struct {
        const char* revisions;
        std::optional<std::string> text;
    } cases[] = {
        {R"({"items": [], "dropped": {"invalid": 2}})",
         "Decision revisions: 0 applied, 0 unchanged, 0 conflicts saved for resolution, 0 refused proposals saved "
         "for inspection. Revisions do not confirm a decision. 2 invalid revision proposals were discarded locally."},
        {R"({"items": [], "discarded": 0, "dropped": {"invalid": 2}})", "No decision revisions in this block."},
        {R"({"items": []})", "No decision revisions in this block."},
        // Only integers above 0 count towards the discarded proposals.
        {R"({"items": [], "dropped": {"a": true, "b": 1.5, "c": "3", "d": -4}})",
         "No decision revisions in this block."},
        {R"({"items": [{"status": "refused"}, {"status": "unchanged"}, "applied", {"status": "Applied"}],
             "discarded": "1"})",
         "Decision revisions: 0 applied, 1 unchanged, 0 conflicts saved for resolution, 1 refused proposals saved "
         "for inspection. Revisions do not confirm a decision. 1 invalid revision proposals were discarded locally. "
         "Use Quorvanel's list_revision_conflicts to inspect saved proposals."},
        {R"({"dropped": {"invalid": 2}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    // An object without items, and an array, give no text even with invalid proposals in dropped.
    for (const auto& c : cases) {
        const JsonValue value = parse(c.revisions);
        EXPECT_EQ(revisions_receipt_text(&value), c.text) << c.revisions;
    }
    EXPECT_EQ(revisions_receipt_text(nullptr), std::nullopt);
}

// Unknown names add into other, so mystery 2 plus other 3 give 5. For the repeated secret the
// parsed object keeps the later 4, and true counts as 1. Categories appear in the order they are
// first met, and a dropped array, a missing dropped or an array summary give an empty object.
TEST(CaptureReport, DroppedProposalsFoldIntoCategories) {
    const struct {
        const char* summary;
        const char* counts;
    } cases[] = {
        {R"({"dropped": {"mystery": 2, "other": 3}})", R"({"other": 5})"},
        {R"({"dropped": {"secret": 1, "action": true, "secret_x": 2, "secret": 4}})",
         R"({"secret": 4, "action": 1, "other": 2})"},
        // A category fed only by values that are not numbers is still present.
        {R"({"dropped": {"invalid": "7", "low_confidence": null, "incomplete": false}})",
         R"({"invalid": 0, "low_confidence": 0, "incomplete": 0})"},
        {R"({"dropped": {"superseded": 1, "not_decided": 2, "no_criteria": 3, "outside_block": 4}})",
         R"({"superseded": 1, "not_decided": 2, "no_criteria": 3, "outside_block": 4})"},
        {R"({"dropped": []})", "{}"},
        {R"({})", "{}"},
        {R"([{"dropped": {"secret": 1}}])", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_dumps_compact(JsonValue(count_dropped_proposals(parse(c.summary)))), c.counts) << c.summary;
    }
}

// Each object item keeps only id, index, number, expected_version, status and version, in that
// order, so note is dropped and 7 becomes an empty object. discarded sums the local values that
// are integers above 0: 2 and 3 give 5, while true and 0 add nothing. With no local counts,
// discarded is 0.
TEST(CaptureReport, RevisionReceiptItems) {
    const JsonValue revisions = parse(R"({"items": [
        {"status": "applied", "version": 4, "id": "r1", "note": "x", "number": 12, "expected_version": 3, "index": 0},
        7,
        {"status": "conflict"}]})");
    const JsonValue local = parse(R"({"invalid_changes": 2, "too_many": 3, "x": true, "y": 0})");
    EXPECT_EQ(json_dumps_compact(revision_receipt_items(&revisions, &local)),
              R"({"items": [{"id": "r1", "index": 0, "number": 12, "expected_version": 3, "status": "applied", )"
              R"("version": 4}, {}, {"status": "conflict"}], "discarded": 5})");
    EXPECT_EQ(json_dumps_compact(revision_receipt_items(&revisions, nullptr)),
              R"({"items": [{"id": "r1", "index": 0, "number": 12, "expected_version": 3, "status": "applied", )"
              R"("version": 4}, {}, {"status": "conflict"}], "discarded": 0})");
    const JsonValue no_items = parse(R"({"dropped": {}})");
    // Without an items member, or without revisions at all, the result is null whatever local
    // holds.
    EXPECT_TRUE(revision_receipt_items(&no_items, &local).is_null());
    EXPECT_TRUE(revision_receipt_items(nullptr, &local).is_null());
}

}  // namespace
}  // namespace quorvanel
