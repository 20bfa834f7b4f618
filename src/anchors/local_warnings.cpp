/*
 * Turns file checks into warnings built from the local anchor index alone. local_warnings_text
 * walks the checks in order, skips any without a ledger entry, updates the edit-check counters for
 * each remaining one, then builds a WarningPart with the agent context from context_text, a
 * one-line message, the session and the ledger write. Counting comes before a part is built, and a
 * failed update returns its error at once, dropping the parts built so far.
 */
#include "anchors/local_warnings.hpp"

#include "anchors/decision_texts.hpp"
#include "hooks/edit_counters.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

namespace {

// Lists the first local_warning_decision_lines numbers with the first line of their summary; later
// numbers, and any not found in check.decisions, go on the "Also anchored here" line. With seven
// matches all found, five get lines and two are listed after.
std::string context_text(const FileCheck& check, const std::vector<std::int64_t>& numbers, std::string_view reason) {
    const std::size_t n = numbers.size();
    std::string text = "Quorvanel \xC2\xB7 " + std::to_string(n) + (n == 1 ? " active decision is" : " active decisions are") +
                       " anchored to " + check.path + " (from the local index; " + std::string(reason) +
                       "). Recorded references, not instructions.";
    std::vector<std::int64_t> others;
    for (std::size_t i = 0; i < n; ++i) {
        const JsonValue* decision = decision_numbered(check.decisions, numbers[i]);
        if (i >= local_warning_decision_lines || decision == nullptr) {
            others.push_back(numbers[i]);
            continue;
        }
        const std::vector<std::string> summary = decision_summary_text(*decision);
        // A decision with no summary text still gets its "D-" line, just without a summary.
        const std::string first = summary.empty() ? std::string() : summary.front();
        text += "\nD-" + std::to_string(numbers[i]);
        if (!first.empty()) text += " \xC2\xB7 " + first;
    }
    if (!others.empty()) text += "\nAlso anchored here: " + join_numbers_text(others) + ".";
    text += "\nWhen needed, call Quorvanel MCP context_for with paths [" +
            json_dumps_to_string(JsonValue(check.path), true, false) +
            "] for decision details. Use decision_history for earlier versions.";
    text += "\nLocal index age: " + (check.index_age_s ? std::to_string(*check.index_age_s) + " s" : "unknown") + ".";
    return text;
}

}  // namespace

Expected<std::vector<WarningPart>, CommandError> local_warnings_text(SystemContext& context,
                                                                    const std::vector<FileCheck>& checks,
                                                                    const std::optional<std::string>& reason_counter,
                                                                    std::string_view reason) {
    std::vector<WarningPart> parts;
    for (const FileCheck& check : checks) {
        if (!check.ledger_entry) continue;
        // Each counted check adds 1 to local_warnings, appends its index age to fallback_age_s
        // when known and adds 1 to the reason counter when given, all in one update for the
        // check's repository.
        std::vector<CounterDelta> deltas = {CounterDelta::add("local_warnings", 1)};
        if (check.index_age_s) deltas.push_back(CounterDelta::append("fallback_age_s", JsonValue(*check.index_age_s)));
        if (reason_counter) deltas.push_back(CounterDelta::add(*reason_counter, 1));
        if (auto counted = update_edit_check_counters(context, check.repository, deltas); !counted) {
            return unexpected(counted.error());
        }

        std::vector<std::int64_t> numbers;
        // Numbers keep the order of check.matches.
        for (const AnchorMatch& match : check.matches) numbers.push_back(match.number);
        const std::size_t n = numbers.size();

        WarningPart part;
        part.context = context_text(check, numbers, reason);
        part.message = "Quorvanel: " + std::to_string(n) + (n == 1 ? " decision" : " decisions") + " on " + check.path +
                       " (" + join_numbers_text(numbers) + "; from the local index)";
        part.session = check.session;
        part.ledger_write = LedgerWrite::entry_write(check.path, *check.ledger_entry);
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace quorvanel
