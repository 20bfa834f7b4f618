/*
 * Tests the transcript citation scan. The lower-level checks cover pulling D-n decision numbers
 * out of reply text, pulling agent reply texts out of one JSONL transcript line, and choosing
 * ledger warnings that still wait for a citation. The full scan reads new transcript bytes, sets
 * `cited` on matching records in the session's edit-warnings ledger, and adds their warning ids to
 * the repository's `cited` list in edit_checks.json. ScanHarness sets up the session record,
 * ledger and transcript path, and each scan test then checks `cited` flags, `scanned_bytes` and
 * the counted list. Each scan resumes at the stored `scanned_bytes`, so tests that scan again
 * rewrite the whole transcript with its earlier bytes kept.
 */
#include "anchors/citation_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hooks/edit_counters.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "hooks/session_context.hpp"
#include "hooks/session_fixture.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::kEpoch;
using testing::kNow;
using testing::parse_json;
using testing::read_test_file;
using testing::record_json;
using testing::SessionHarness;
using testing::write_test_file;

// Keys the repository entry in edit_checks.json and is passed to every scan.
constexpr const char* kRepository = "github.com/acme/shop";
// Differs from kEpoch and is used to make the stored session record stale.
constexpr const char* kOtherEpoch = "12345678-1234-4234-8234-123456789abc";

// The cases fix the rule: a capital "D-" followed by one to seven digits, with word boundaries on
// both sides. "D-1234567" is read and "D-12345678" is not. "D-0012" gives 12. Letters, digits,
// underscore and non-ASCII letters or digits on either side reject the match, but an em dash does
// not. In "D-D-5" the first "D-" has no digits and the second D follows '-', so only 5 is found.
// Repeats are kept in order, as {3, 3, 4} shows.
TEST(CitedDecisionNumbers, FindsCitationsOnlyBetweenWordBoundaries) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> numbers;
    };
    const std::vector<Case> cases = {
        {"see D-12.", {12}},
        {"(D-7)", {7}},
        {"D-12-D-13", {12, 13}},
        {"D-0012", {12}},
        {"D-1234567 is the largest", {1234567}},
        {"xD-12", {}},
        {"2D-12", {}},
        {"_D-12", {}},
        {"D-12a", {}},
        {"D-12_", {}},
        {"D-_1", {}},
        {"D-", {}},
        {"D-12345678", {}},
        {"d-12", {}},
        {"\xC3\xA9" "D-12", {}},         // é before the D
        {"D-12\xC3\xA9", {}},            // é after the digits
        {"D-12\xD9\xA3", {}},            // an Arabic-Indic digit after the digits
        {"\xE2\x80\x94" "D-12", {12}},   // an em dash is no word character
        {"D-D-5", {5}},
        {"D-3, D-3 and D-4", {3, 3, 4}},
    };
    // Streaming the text names the failing case in the test output.
    for (const Case& c : cases) EXPECT_EQ(cited_decision_numbers(c.text), c.numbers) << c.text;
}

// Only "assistant" lines without isSidechain, or event_msg lines whose payload is item_completed
// with an AgentMessage item, yield texts. isMeta does not exclude a line. Entries must be typed
// "text" or "Text" ("TEXT" is skipped) and non-empty. String content, malformed JSON, a non-object
// line and invalid UTF-8 all yield nothing.
TEST(TranscriptLineReplies, KeepsOnlyTheAgentsOwnReplyTexts) {
    struct Case {
        const char* name;
        std::string line;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"claude reply", R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "D-12"}]}})", {"D-12"}},
        {"claude meta reply is read",
         R"({"type": "assistant", "isMeta": true, "message": {"content": [{"type": "text", "text": "a"}]}})", {"a"}},
        {"claude sidechain",
         R"({"type": "assistant", "isSidechain": true, "message": {"content": [{"type": "text", "text": "a"}]}})", {}},
        {"claude tool use and empty text",
         R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "text": "D-1"}, {"type": "text", "text": ""}, {"type": "text", "text": "b"}]}})",
         {"b"}},
        {"claude string content", R"({"type": "assistant", "message": {"content": "D-12"}})", {}},
        {"user line", R"({"type": "user", "message": {"content": [{"type": "text", "text": "D-12"}]}})", {}},
        {"codex reply",
         R"({"type": "event_msg", "payload": {"type": "item_completed", "item": {"type": "AgentMessage", "content": [{"type": "Text", "text": "x"}, {"type": "TEXT", "text": "y"}, {"type": "text", "text": "z"}]}}})",
         {"x", "z"}},
        {"codex user message",
         R"({"type": "event_msg", "payload": {"type": "item_completed", "item": {"type": "UserMessage", "content": [{"type": "Text", "text": "x"}]}}})",
         {}},
        {"codex other payload",
         R"({"type": "event_msg", "payload": {"type": "agent_message", "item": {"type": "AgentMessage", "content": [{"type": "Text", "text": "x"}]}}})",
         {}},
        {"not json", R"({"type": "assistant", )", {}},
        {"not an object", R"([{"type": "assistant"}])", {}},
        {"not utf-8", "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"text\", \"text\": \"\xFF D-1\"}]}}", {}},
    };
    for (const Case& c : cases) {
        // A fresh time per case keeps one case's timestamp from leaking into the next.
        std::optional<double> time;
        EXPECT_EQ(transcript_line_replies(c.line, time), c.texts) << c.name;
    }
    // A timestamp is read even from a user line that has no replies.
    std::optional<double> time;
    transcript_line_replies(R"({"type": "user", "timestamp": "2023-11-14T22:13:20.500Z"})", time);
    // The input carries a .500 fraction yet the result is exactly 1'700'000'000.0, so the fraction
    // is dropped.
    EXPECT_EQ(time, std::optional<double>(1'700'000'000.0));
    // The same optional is reused: a numeric timestamp is not read as a time and resets it to
    // nullopt rather than keeping the earlier value.
    transcript_line_replies(R"({"type": "user", "timestamp": 1700000000})", time);
    EXPECT_EQ(time, std::nullopt);
}

// "b" has a null id, "c" shows nothing, "d" is already cited and "f" is not an object, so only "a"
// and "e" remain. "e" shows that `cited: false` and a non-number entry in `shown` still qualify.
TEST(UncitedShownWarnings, TakesRecordsWithAnIdAndShownDecisionsNotYetCited) {
    const JsonObject files = parse_json(R"({
        "a": {"warning_id": "w1", "shown": [12]},
        "b": {"warning_id": null, "shown": [12]},
        "c": {"warning_id": "w3", "shown": []},
        "d": {"warning_id": "w4", "shown": [12], "cited": true},
        "e": {"warning_id": "w5", "shown": [true], "cited": false},
        "f": "not a record"
    })").as_object();
    std::vector<std::string> paths;
    for (const PendingWarning& warning : uncited_shown_warnings(files)) paths.push_back(warning.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "e"}));
}

// A current session record "k1" with kEpoch, its ledger, and a transcript file.
struct ScanHarness : SessionHarness {
    // Filled in the constructor; ledger_path() and scan() derive from it.
    LedgerSession session;
    testing::TempDir folder;
    // Depends on `folder`, which is declared before it and is therefore constructed first.
    std::string transcript = folder.path() + "/session.jsonl";

    ScanHarness() {
        LoadedSessionContext loaded;
        loaded.session.record = SessionContext{"k1", kEpoch, {}};
        loaded.repository = std::string(kRepository);
        session = loaded;
        // Stores a k1 record with the same epoch as `session`, so the session counts as current
        // until a test overwrites it.
        write_file_text(R"({"k1": )" + record_json(kEpoch, kNow - 10) + "}");
    }

    // Dereferences the optional, assuming a ledger path exists for this session.
    std::string ledger_path() { return *edit_warnings_ledger_path(fake.context(), session); }
    // `scanned` defaults to 0 so the next scan starts at the file's beginning. The epoch always
    // matches the session.
    void write_ledger(const std::string& files, std::int64_t scanned = 0) {
        const std::string text = R"({"files": )" + files + R"(, "epoch": ")" + kEpoch +
                                 R"(", "scanned_bytes": )" + std::to_string(scanned) + "}";
        // An ASSERT failure here returns only from this helper, not from the calling test.
        ASSERT_TRUE(write_json_file_atomic(ledger_path(), parse_json(text)).has_value());
    }
    JsonObject ledger() { return read_json_object_file(ledger_path()); }
    std::int64_t scanned() { return json_as_int(json_object_get(ledger(), "scanned_bytes")); }
    // Returns false when the ledger, the record or the flag is missing, and otherwise follows JSON
    // truthiness.
    bool cited(const std::string& path) {
        const JsonObject stored = ledger();
        const JsonValue* files = json_object_get(stored, "files");
        const JsonValue* record = files && files->is_object() ? json_object_get(files->as_object(), path) : nullptr;
        const JsonValue* flag = record && record->is_object() ? json_object_get(record->as_object(), "cited") : nullptr;
        return flag != nullptr && json_truthy(*flag);
    }
    // The repository's `cited` list in edit_checks.json, compactly.
    std::string counted() {
        const JsonObject file = read_json_object_file(fake.state_path("edit_checks.json"));
        const JsonValue* record = json_object_get(file, kRepository);
        const JsonValue* list = record && record->is_object() ? json_object_get(record->as_object(), "cited") : nullptr;
        return list ? json_dumps_compact(*list) : "<none>";
    }
    Expected<void, CommandError> scan() {
        return scan_transcript_citations(fake.context(), transcript, session, kRepository, clock);
    }
};

// Builds one compact "assistant" line. An empty timestamp leaves the field out. The default is the
// same instant as kNow.
std::string claude_reply(const std::string& text, const std::string& timestamp = "2023-11-14T22:13:20Z") {
    JsonObject line = parse_json(R"({"type": "assistant", "message": {"content": []}})").as_object();
    if (!timestamp.empty()) json_object_insert(line, "timestamp", JsonValue(timestamp));
    JsonObject& message = json_object_get_mut(line, "message")->as_object();
    json_object_get_mut(message, "content")
        ->as_array()
        .push_back(JsonValue(json_object_from_entries({{"type", JsonValue("text")}, {"text", JsonValue(text)}})));
    return json_dumps_compact(JsonValue(std::move(line)));
}

// a shows 12 and 13, b shows 40, c shows 13. "D-12" cites a, and "D-13" cites a again and also c,
// while b stays open. Since `first` ends with a line feed, the position reaches its full length.
TEST(ScanTranscriptCitations, MarksTheCitedWarningAndCountsItOnceAcrossScans) {
    ScanHarness h;
    h.write_ledger(R"({"src/a.py": {"warning_id": "w-a", "shown": [12, 13], "at": 1699999990.0},
                       "src/b.py": {"warning_id": "w-b", "shown": [40], "at": 1699999990.0},
                       "src/c.py": {"warning_id": "w-c", "shown": [13], "at": 1699999990.0}})");
    const std::string first = claude_reply("Per D-12 I kept it.") + "\n" + claude_reply("D-13 again") + "\n";
    write_test_file(h.transcript, first);
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_TRUE(h.cited("src/a.py"));
    EXPECT_FALSE(h.cited("src/b.py"));
    EXPECT_TRUE(h.cited("src/c.py"));
    EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(first.size()));
    EXPECT_EQ(h.counted(), R"(["w-a", "w-c"])");

    // A later reply naming the same decisions adds nothing.
    write_test_file(h.transcript, first + claude_reply("D-12, D-13") + "\n");
    // The scan resumes at first.size() and reads only the new line. a and c are already cited, so
    // nothing more is counted.
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_EQ(h.counted(), R"(["w-a", "w-c"])");
}

// The last line has no line feed, so the position stops at done.size() and its D-12 is left
// unread.
TEST(ScanTranscriptCitations, LeavesAnUnfinishedLastLineForTheNextScan) {
    ScanHarness h;
    h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})");
    const std::string done = claude_reply("nothing here") + "\n";
    const std::string partial = claude_reply("D-12");
    write_test_file(h.transcript, done + partial);
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(done.size()));
    EXPECT_FALSE(h.cited("a"));

    write_test_file(h.transcript, done + partial + "\n");
    // The scan resumes at done.size() and now reads the finished line, which ends at done.size() +
    // partial.size() + 1.
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_TRUE(h.cited("a"));
    EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(done.size() + partial.size() + 1));
}

// With the position at line.size() there is nothing new to read, so the earlier citation is
// skipped.
TEST(ScanTranscriptCitations, ReadsOnlyPastTheStoredPositionAndAgainFromZeroWhenTheFileShrank) {
    ScanHarness h;
    const std::string line = claude_reply("D-12") + "\n";
    write_test_file(h.transcript, line);
    // The citation lies before the stored position: not read again.
    h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})", static_cast<std::int64_t>(line.size()));
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_FALSE(h.cited("a"));

    // A transcript shorter than the position was replaced: scanned from 0.
    h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})", 100000);
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_TRUE(h.cited("a"));
    EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(line.size()));
}

// A lone "\r", "\r\n" and blank lines all end a line. Broken JSON, invalid bytes and an array line
// are skipped without failing the scan. The text ends with "\n", so the position covers every
// byte.
TEST(ScanTranscriptCitations, SplitsLinesAtLineFeedCarriageReturnAndBoth) {
    ScanHarness h;
    h.write_ledger(R"({"a": {"warning_id": "wa", "shown": [1], "at": 0},
                       "b": {"warning_id": "wb", "shown": [2], "at": 0},
                       "c": {"warning_id": "wc", "shown": [3], "at": 0},
                       "d": {"warning_id": "wd", "shown": [4], "at": 0}})");
    const std::string text = claude_reply("D-1") + "\r" + claude_reply("D-2") + "\r\n\r\n" + claude_reply("D-3") +
                             "\n" + "{broken\n" + "\xFF\xFE\n" + "[1, 2]\n" + claude_reply("D-4") + "\n";
    write_test_file(h.transcript, text);
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_EQ(h.counted(), R"(["wa", "wb", "wc", "wd"])");
    EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(text.size()));
}

// "early" has an `at` one second after the reply, so it is not cited. "exact" is cited by a reply
// at the same second even though its `at` is a string. "untimed" is cited by D-7, whose line has
// no timestamp, even though its `at` lies later. "odd" is cited by D-1 under an unreadable
// timestamp, so a `true` in `shown` matches 1 and a null `at` sets no bound.
TEST(ScanTranscriptCitations, AReplyOlderThanTheWarningDoesNotCiteIt) {
    ScanHarness h;
    // kNow is 2023-11-14T22:13:20Z.
    h.write_ledger(R"({"early": {"warning_id": "w1", "shown": [5], "at": 1700000001.0},
                       "exact": {"warning_id": "w2", "shown": [6], "at": "1700000000"},
                       "untimed": {"warning_id": "w3", "shown": [7], "at": 1800000000.0},
                       "odd": {"warning_id": "w4", "shown": [true], "at": null}})");
    write_test_file(h.transcript, claude_reply("D-5 D-6") + "\n" + claude_reply("D-7", "") + "\n" +
                                      claude_reply("D-1", "yesterday") + "\n");
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_FALSE(h.cited("early"));
    EXPECT_TRUE(h.cited("exact"));
    EXPECT_TRUE(h.cited("untimed"));
    EXPECT_TRUE(h.cited("odd"));
}

// With no transcript file the scan still succeeds and creates no ledger.
TEST(ScanTranscriptCitations, ChangesNothingWithoutTranscriptOrSessionRecord) {
    {
        ScanHarness h;
        ASSERT_TRUE(h.scan().has_value());
        EXPECT_FALSE(std::filesystem::exists(h.ledger_path()));
    }
    {
        ScanHarness h;
        write_test_file(h.transcript, claude_reply("D-12") + "\n");
        // Without a session record the scan succeeds but writes neither the ledger nor the counted
        // list.
        ASSERT_TRUE(scan_transcript_citations(h.fake.context(), h.transcript, std::nullopt, kRepository, h.clock));
        EXPECT_FALSE(std::filesystem::exists(h.ledger_path()));
        EXPECT_EQ(h.counted(), "<none>");
    }
}

// The record now carries another epoch. The ledger stays byte-for-byte unchanged, flags and
// position alike, yet the warning id is still counted.
TEST(ScanTranscriptCitations, AStaleSessionRecordKeepsThePositionButStillCounts) {
    ScanHarness h;
    h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})");
    write_test_file(h.transcript, claude_reply("D-12") + "\n");
    // Another process started a new epoch for the session meanwhile.
    h.write_file_text(R"({"k1": )" + record_json(kOtherEpoch, kNow - 5) + "}");
    const std::string before = read_test_file(h.ledger_path());
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_EQ(read_test_file(h.ledger_path()), before);
    EXPECT_EQ(h.counted(), R"(["w"])");
}

// Each fixture transcript is scanned against a warning for D-12. None may cite it, and the
// position must end just past the last line feed.
TEST(ScanTranscriptCitations, RealTranscriptsCiteNothingAndEndAfterTheirLastLineFeed) {
    const std::string fixtures = testing::shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures are absent";
    std::vector<std::string> files;
    for (const char* sub : {"claude-transcripts", "agent-samples/claude-code-live", "codex-rollouts",
                            "agent-samples/codex-live"}) {
        const std::filesystem::path root = std::filesystem::path(fixtures) / sub;
        if (!std::filesystem::exists(root)) continue;
        for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
            if (item.is_regular_file() && item.path().extension() == ".jsonl") files.push_back(item.path().string());
        }
    }
    if (files.empty()) GTEST_SKIP() << "no transcripts among the shared fixtures";
    std::size_t replies = 0;
    for (const std::string& file : files) {
        ScanHarness h;
        h.transcript = file;
        h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})");
        ASSERT_TRUE(h.scan().has_value()) << file;
        const std::string bytes = read_test_file(file);
        EXPECT_FALSE(h.cited("a")) << file;
        // With no line feed, rfind gives npos and npos + 1 wraps to 0, so the expected position is
        // 0.
        EXPECT_EQ(h.scanned(), static_cast<std::int64_t>(bytes.rfind('\n') + 1)) << file;
        std::optional<double> time;
        // Only lines ended by "\n" are read, matching the scan's rule for an unfinished last line.
        for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            replies += transcript_line_replies(std::string_view(bytes).substr(start, end - start), time).size();
        }
    }
    // Ensures the parser found replies in the fixtures, so "cites nothing" is not vacuous.
    EXPECT_GT(replies, 0u);

    // The live Codex rollout, copied with one more agent reply that names D-12.
    const std::string codex = fixtures + "/agent-samples/codex-live/rollout-2026-12-14T14-26-49-01a274f2-f652-7192-a1cf-cd00f2baeadc.jsonl";
    // This check is optional: a missing fixture ends the test quietly.
    if (!std::filesystem::exists(codex)) return;
    ScanHarness h;
    h.write_ledger(R"({"a": {"warning_id": "w", "shown": [12], "at": 0}})");
    write_test_file(h.transcript,
                    read_test_file(codex) +
                        R"({"timestamp": "2026-12-14T14:30:00.000Z", "type": "event_msg", "payload": {"type": "item_completed", "item": {"type": "AgentMessage", "content": [{"type": "Text", "text": "Following D-12."}]}}})" +
                        "\n");
    ASSERT_TRUE(h.scan().has_value());
    EXPECT_TRUE(h.cited("a"));
    EXPECT_EQ(h.counted(), R"(["w"])");
}

}  // namespace
}  // namespace quorvanel
