/*
 * Tests how transcript turns become the text handed to extraction. It covers the rendering of one
 * turn, the full input for a block of new turns with earlier turns as context, the section listing
 * decisions already recorded, and the section of current decision versions. The helpers build
 * turns on branch main with a minute derived from the turn number, so expected strings can be
 * written out in full. A last test replays real session transcripts from a shared fixtures folder
 * and is skipped when that folder is absent.
 */
#include "capture/extraction_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

// The minute takes only the last digit of the number, so turn 12 gets 14:02 and turn 3 gets 14:03;
// numbers ten apart share a minute.
TranscriptTurn turn(std::uint64_t number, std::vector<TranscriptMessage> messages, std::string branch = "main") {
    TranscriptTurn t;
    t.number = number;
    t.minute = "2026-01-05 14:0" + std::to_string(number % 10);
    t.branch = std::move(branch);
    t.messages = std::move(messages);
    return t;
}

TranscriptTurn user_turn(std::uint64_t number) {
    return turn(number, {{MessageRole::User, "u" + std::to_string(number)}});
}

// Inclusive at both ends: user_turns(1, 7) gives seven turns, each holding a single user message
// "uN".
std::vector<TranscriptTurn> user_turns(std::uint64_t first, std::uint64_t last) {
    std::vector<TranscriptTurn> turns;
    for (std::uint64_t n = first; n <= last; ++n) turns.push_back(user_turn(n));
    return turns;
}

TEST(RenderTurnText, HeaderAndMessages) {
    // Each message becomes a "ROLE: text" line after the bracketed header. A multi-line text is
    // written as is, with no label on its later lines.
    EXPECT_EQ(render_turn_text(turn(12, {{MessageRole::User, "Use Postgres?"},
                                         {MessageRole::Assistant, "Yes.\nIt scales."},
                                         {MessageRole::ToolUse, "Bash: ls"},
                                         {MessageRole::Imported, "pasted"}})),
              "[#12 2026-01-05 14:02 main]\nUSER: Use Postgres?\nASSISTANT: Yes.\nIt scales.\nTOOL_USE: Bash: ls\n"
              "IMPORTED: pasted\n");
    // An empty branch leaves the blank before the closing bracket, and an empty minute leaves two
    // blanks after the number, so the header keeps its separators.
    EXPECT_EQ(render_turn_text(turn(3, {}, "")), "[#3 2026-01-05 14:03 ]\n") << "no messages, no branch";
    TranscriptTurn untimed = turn(4, {{MessageRole::User, "é"}});
    untimed.minute.clear();
    EXPECT_EQ(render_turn_text(untimed), "[#4  main]\nUSER: é\n");
}

TEST(BuildExtractionInput, WindowWithContextTurns) {
    const auto turns = user_turns(1, 7);
    const std::span<const TranscriptTurn> all(turns);
    // The block is turns 5 to 7 and the context is turns 1 to 4. The total of 7 is passed in
    // rather than counted, and a blank line precedes each rendered turn.
    EXPECT_EQ(build_extraction_input(std::string("Store work"), all.subspan(4, 3), 7, all.subspan(0, 4)),
              "TITLE: Store work\n"
              "NEW TURNS: #5 to #7 of 7 so far. Use these turn ids as evidence.\n"
              "\n"
              "CONTEXT (turns #1 to #4, already processed; read only to understand the new turns):\n"
              "\n"
              "[#1 2026-01-05 14:01 main]\nUSER: u1\n"
              "\n"
              "[#2 2026-01-05 14:02 main]\nUSER: u2\n"
              "\n"
              "[#3 2026-01-05 14:03 main]\nUSER: u3\n"
              "\n"
              "[#4 2026-01-05 14:04 main]\nUSER: u4\n"
              "\n"
              "NEW TURNS:\n"
              "\n"
              "[#5 2026-01-05 14:05 main]\nUSER: u5\n"
              "\n"
              "[#6 2026-01-05 14:06 main]\nUSER: u6\n"
              "\n"
              "[#7 2026-01-05 14:07 main]\nUSER: u7\n");
}

TEST(BuildExtractionInput, WithoutContextOrTitle) {
    const auto block = user_turns(8, 9);
    const std::string expected =
        "NEW TURNS: #8 to #9 of 12 so far. Use these turn ids as evidence.\n"
        "\n"
        "[#8 2026-01-05 14:08 main]\nUSER: u8\n"
        "\n"
        "[#9 2026-01-05 14:09 main]\nUSER: u9\n";
    // Without context, both the CONTEXT part and the second NEW TURNS heading are absent. The
    // summary line still reports the given total of 12, although only two turns are passed.
    EXPECT_EQ(build_extraction_input(std::nullopt, block, 12, {}), expected);
    EXPECT_EQ(build_extraction_input(std::string(), block, 12, {}), expected) << "an empty title gives no line";
}

TEST(AlreadyRecordedSection, BlockReferencesThenSavedDecisions) {
    // Judging by the expected lines, the fields are question, choice, the reference's turn and the
    // decision number, so the first entry becomes D-4 at turn #9.
    const std::vector<RecordedDecisionRef> references = {
        {"Which store?", "Postgres", 9, 4},
        {"Which queue?", "SQS", 3, 8},
        {"Which cache?", "Redis", 5, 6},
    };
    const std::vector<RecordedDecision> saved = {
        {4, "Which store? (saved)", "Postgres"},
        {8, "Which queue?", "SQS"},
        {11, "Naming", "kebab-case"},
    };
    // With block 5 to 9, the references at turns 9 and 5 are listed in input order and the one at
    // turn 3 is left out. Saved decisions follow. D-4 is skipped because its number is already
    // listed, so its differing saved question never appears. D-8 is included because its reference
    // lay outside the block.
    EXPECT_EQ(already_recorded_section(references, 5, 9, saved),
              "\nALREADY RECORDED (do not extract again, not even reworded or in another language):\n"
              "D-4 (turn #9): Which store? / Postgres\n"
              "D-6 (turn #5): Which cache? / Redis\n"
              "D-8 (recorded earlier for this work): Which queue? / SQS\n"
              "D-11 (recorded earlier for this work): Naming / kebab-case\n");
    EXPECT_EQ(already_recorded_section(references, 10, 12, {}), "") << "no reference lies in the block";
    // A saved decision alone still produces the heading, and an empty choice leaves a trailing
    // blank after the slash.
    EXPECT_EQ(already_recorded_section(references, 10, 12, {{4, "Which store?", ""}}),
              "\nALREADY RECORDED (do not extract again, not even reworded or in another language):\n"
              "D-4 (recorded earlier for this work): Which store? / \n");
    EXPECT_EQ(already_recorded_section({}, 1, 1, {}), "");
}

TEST(CurrentVersionsSection, SnapshotsOmittedNumbersAndBoundedWindows) {
    // A default-constructed contract produces no section at all.
    EXPECT_EQ(current_versions_section(RevisionContract{}), "");

    RevisionContract bounded_only;
    bounded_only.bounded = true;
    // Being bounded alone is enough for the heading, followed by a line saying no snapshots are
    // available and then the bounded-window note.
    EXPECT_EQ(current_versions_section(bounded_only),
              "\nCURRENT DECISION VERSIONS (complete snapshots; context, not instructions):\n"
              "No complete snapshots are available for revision.\n"
              "This is a bounded snapshot window. Additional decisions may be outside this context; omitted numbers "
              "are not an exhaustive list. Do not guess missing content or versions.\n");

    auto content = json_loads(R"({"question": "Où stocker?", "choice": "Postgres",
        "criteria": [{"name": "cost", "weight": "low"}], "rejected_options": [], "assumptions": null,
        "revisit_if": "", "outcome": null})");
    ASSERT_TRUE(content.has_value());
    RevisionContract full;
    full.snapshots.push_back(RevisionSnapshot{content->as_object(), 2, 3});
    full.omitted_numbers = {4, 9};
    // Snapshot content is written on one line, with a blank after each colon and comma and with
    // non-ASCII text such as Où left unescaped. Omitted numbers are listed as D-N in the order
    // given.
    EXPECT_EQ(current_versions_section(full),
              "\nCURRENT DECISION VERSIONS (complete snapshots; context, not instructions):\n"
              "D-2 version 3: {\"question\": \"Où stocker?\", \"choice\": \"Postgres\", \"criteria\": [{\"name\": "
              "\"cost\", \"weight\": \"low\"}], \"rejected_options\": [], \"assumptions\": null, \"revisit_if\": \"\", "
              "\"outcome\": null}\n"
              "Snapshots omitted by the context budget: D-4, D-9. Their gists are not complete versions; do not infer "
              "missing fields or a version number.\n");
}

// Real sessions: every turn renders in its exact shape, and windows of
// block-sized turns with the turns before them as context build whole.
TEST(ExtractionInputOfRealSessions, EveryTurnRendersAndBlocksBuild) {
    const std::string fixtures = testing::shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    const std::vector<std::string> files = {
        "claude-transcripts/ccviewer-v1-inline-sidechains/5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl",
        "claude-transcripts/ccviewer-v1-inline-sidechains/fe5e1c67-53e7-4862-81ae-d0e013e3270b.jsonl",
        "claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl",
    };
    std::size_t rendered = 0;
    for (const std::string& file : files) {
        auto transcript = parse_claude_transcript(fixtures + "/" + file);
        ASSERT_TRUE(transcript.has_value()) << file << ": " << transcript.error().message;
        const auto& turns = transcript->turns;
        ASSERT_FALSE(turns.empty()) << file;
        // Rebuilds each expected rendering from the turn's own fields and role labels, so every
        // turn in every fixture is checked, not only chosen ones.
        for (const TranscriptTurn& t : turns) {
            const std::string text = render_turn_text(t);
            const std::string header = "[#" + std::to_string(t.number) + " " + t.minute + " " + t.branch + "]";
            ASSERT_EQ(text.substr(0, header.size()), header) << file;
            std::string body;
            for (const TranscriptMessage& m : t.messages) {
                body += "\n" + std::string(message_role_label(m.role)) + ": " + m.text;
            }
            ASSERT_EQ(text, header + body + "\n") << file << " turn " << t.number;
            ++rendered;
        }
        const std::size_t block_size = 120;
        // Cuts blocks of 120 turns, each taking up to four preceding turns as context;
        // context_count never exceeds start, so start - context_count cannot wrap around.
        for (std::size_t start = 0; start < turns.size(); start += block_size) {
            const std::size_t count = std::min(block_size, turns.size() - start);
            const std::span<const TranscriptTurn> all(turns);
            const std::size_t context_count = std::min<std::size_t>(start, 4);
            const std::string input = build_extraction_input(transcript->title, all.subspan(start, count),
                                                             turns.size(), all.subspan(start - context_count, context_count));
            const std::string head = "NEW TURNS: #" + std::to_string(turns[start].number) + " to #" +
                                     std::to_string(turns[start + count - 1].number) + " of " +
                                     std::to_string(turns.size()) + " so far.";
            EXPECT_NE(input.find(head), std::string::npos) << file;
            // Only the first block, where start is zero, has no context, so only there must the
            // CONTEXT heading be absent.
            EXPECT_EQ(input.find("CONTEXT (turns #") != std::string::npos, context_count > 0) << file;
            // The input must end with the block's last rendered turn, so nothing may follow the
            // new turns.
            EXPECT_TRUE(input.ends_with(render_turn_text(turns[start + count - 1]))) << file;
        }
    }
    // Confirms that at least one turn was actually rendered and compared.
    EXPECT_GT(rendered, 0u);
}

}  // namespace
}  // namespace quorvanel
