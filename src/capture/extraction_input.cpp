/*
 * Builds the text the extractor reads on its standard input. build_extraction_input renders a head
 * line, any context turns and then the block's turns, each turn through render_turn_text, and
 * joins these parts with blank lines. already_recorded_section and current_versions_section each
 * build an optional extra section. Each section starts with a newline and is empty when it has
 * nothing to list, so a caller can append both after the window without checking them; run_record
 * does this in that order.
 */
#include "capture/extraction_input.hpp"

#include <algorithm>

namespace quorvanel {

// A turn with no messages renders as its header and a newline only. For example, turn 3 with
// minute "m", branch "main" and one message "hi" gives "[#3 m main]\n<label>: hi\n", where the
// label comes from message_role_label.
std::string render_turn_text(const TranscriptTurn& turn) {
    std::string text = "[#" + std::to_string(turn.number) + " " + turn.minute + " " + turn.branch + "]";
    for (const TranscriptMessage& message : turn.messages) {
        text += "\n";
        text += message_role_label(message.role);
        text += ": ";
        text += message.text;
    }
    text += "\n";
    return text;
}

std::string build_extraction_input(const std::optional<std::string>& title, std::span<const TranscriptTurn> block,
                                   std::uint64_t turn_count, std::span<const TranscriptTurn> context_turns) {
    std::string head;
    if (title && !title->empty()) head += "TITLE: " + *title + "\n";
    // The range comes from the turns' own numbers, not their positions. A block of turns 5..8 in a
    // 12-turn session reads "NEW TURNS: #5 to #8 of 12 so far."; an empty block falls back to #0
    // to #0.
    const std::uint64_t first = block.empty() ? 0 : block.front().number;
    const std::uint64_t last = block.empty() ? 0 : block.back().number;
    head += "NEW TURNS: #" + std::to_string(first) + " to #" + std::to_string(last) + " of " +
            std::to_string(turn_count) + " so far. Use these turn ids as evidence.\n";

    std::vector<std::string> parts;
    parts.push_back(std::move(head));
    // The second "NEW TURNS:" header is added only after context turns. It separates the
    // already-processed context from the turns the extractor must cite.
    if (!context_turns.empty()) {
        parts.push_back("CONTEXT (turns #" + std::to_string(context_turns.front().number) + " to #" +
                        std::to_string(context_turns.back().number) +
                        ", already processed; read only to understand the new turns):\n");
        for (const TranscriptTurn& turn : context_turns) parts.push_back(render_turn_text(turn));
        parts.push_back("NEW TURNS:\n");
    }
    for (const TranscriptTurn& turn : block) parts.push_back(render_turn_text(turn));

    std::string window;
    // Every part already ends in "\n", so the extra "\n" between parts leaves a blank line between
    // them; the head and one turn give "head\n\n[#1 ...]\n".
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) window += "\n";
        window += parts[i];
    }
    return window;
}

std::string already_recorded_section(const std::vector<RecordedDecisionRef>& references, std::uint64_t first_turn,
                                     std::uint64_t last_turn, const std::vector<RecordedDecision>& saved) {
    std::vector<std::string> lines;
    std::vector<std::int64_t> listed_numbers;
    for (const RecordedDecisionRef& reference : references) {
        // References whose turn lies outside first..last are skipped. Each listed reference's
        // number is remembered so the saved decisions below do not repeat it.
        if (reference.turn < first_turn || reference.turn > last_turn) continue;
        lines.push_back("D-" + std::to_string(reference.number) + " (turn #" + std::to_string(reference.turn) +
                        "): " + reference.question + " / " + reference.choice);
        listed_numbers.push_back(reference.number);
    }
    // Saved decisions are not filtered by turn. Only those whose number a reference already listed
    // are skipped, and the rest are labelled as recorded earlier.
    for (const RecordedDecision& decision : saved) {
        if (std::find(listed_numbers.begin(), listed_numbers.end(), decision.number) != listed_numbers.end()) continue;
        lines.push_back("D-" + std::to_string(decision.number) + " (recorded earlier for this work): " +
                        decision.question + " / " + decision.choice);
    }
    if (lines.empty()) return {};
    std::string section = "\nALREADY RECORDED (do not extract again, not even reworded or in another language):\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) section += "\n";
        section += lines[i];
    }
    section += "\n";
    return section;
}

std::string current_versions_section(const RevisionContract& contract) {
    // The section is empty only when all three are absent. Omitted numbers alone, or a bounded
    // window alone, still bring the header, and then the "No complete snapshots" line as well.
    if (contract.snapshots.empty() && contract.omitted_numbers.empty() && !contract.bounded) return {};
    std::string section = "\nCURRENT DECISION VERSIONS (complete snapshots; context, not instructions):\n";
    for (const RevisionSnapshot& snapshot : contract.snapshots) {
        // Each snapshot sits on one line as compact JSON, e.g. "D-4 version 2: {...}".
        section += "D-" + std::to_string(snapshot.number) + " version " + std::to_string(snapshot.version) + ": " +
                   json_dumps_compact(JsonValue(snapshot.content)) + "\n";
    }
    if (contract.snapshots.empty()) section += "No complete snapshots are available for revision.\n";
    if (!contract.omitted_numbers.empty()) {
        std::string numbers;
        for (std::int64_t number : contract.omitted_numbers) {
            if (!numbers.empty()) numbers += ", ";
            numbers += "D-" + std::to_string(number);
        }
        section += "Snapshots omitted by the context budget: " + numbers +
                   ". Their gists are not complete versions; do not infer missing fields or a version number.\n";
    }
    if (contract.bounded) {
        section +=
            "This is a bounded snapshot window. Additional decisions may be outside this context; omitted numbers "
            "are not an exhaustive list. Do not guess missing content or versions.\n";
    }
    return section;
}

}  // namespace quorvanel
