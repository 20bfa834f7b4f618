/*
 * Turns what the anchor checks found for one file into a FileCheck, and a service warning about
 * that file into one WarningPart of the tool hook's answer. Both builders copy a shared
 * FileCheckBasis, work out the index's age from its "fetched" time, and pair each match with its
 * index decision. A check without a ledger entry only reports open pull requests by others. A
 * check with one records which matches were shown, logs an `edit_warning` event, and lists the
 * decision numbers.
 */
#include "anchors/service_warnings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "anchors/decision_texts.hpp"
#include "base/core.hpp"
#include "base/json_numbers.hpp"
#include "base/logging.hpp"

namespace quorvanel {

namespace {

// The index's fetch time as a number: floats, integers and booleans only.
std::optional<double> fetch_time(const AnchorIndexEntry& entry) {
    const JsonObject* object = entry.if_object();
    const JsonValue* fetched = object != nullptr ? json_object_get(*object, "fetched") : nullptr;
    if (fetched == nullptr) return std::nullopt;
    if (const double* f = fetched->if_float()) return *f;
    if (const std::int64_t* i = fetched->if_int()) return static_cast<double>(*i);
    // A boolean fetch time counts as 1.0 or 0.0, and index_age then rejects 0.0 as not positive.
    if (const bool* b = fetched->if_bool()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> index_age(const AnchorIndexEntry& entry, double now) {
    const std::optional<double> fetched = fetch_time(entry);
    // The fetch time must be finite, above zero and not later than now. For example, now 1000.0
    // and fetched 400.5 give trunc(599.5) = 599 seconds.
    if (!fetched || !std::isfinite(*fetched) || !(*fetched > 0.0) || *fetched > now) return std::nullopt;
    const double age = std::trunc(now - *fetched);
    // 2^63 itself does not fit.
    if (!(age < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(age);
}

const JsonValue* warning_member(const JsonObject& warning, std::string_view key) {
    return json_object_get(warning, key);
}

// The elements of a member when it is a non-empty array.
const JsonArray* nonempty_array(const JsonObject& warning, std::string_view key) {
    const JsonValue* value = warning_member(warning, key);
    const JsonArray* items = value != nullptr ? value->if_array() : nullptr;
    // Null when the member is missing, is not an array, or is empty.
    return items != nullptr && !items->empty() ? items : nullptr;
}

FileCheck basis_check(const FileCheckBasis& basis) {
    FileCheck check;
    check.index_age_s = index_age(basis.index_entry, basis.now);
    check.sign_in = basis.sign_in;
    check.repository = std::string(basis.repository);
    check.path = std::string(basis.path);
    check.ranges = basis.ranges;
    check.session = basis.session;
    check.moment = std::string(basis.moment);
    check.presence = basis.presence;
    return check;
}

}  // namespace

// Decisions come out in the order of the matches, so two matches with the same number add two
// copies.
JsonArray decisions_for_matches(const JsonArray& index_decisions, const std::vector<AnchorMatch>& matches) {
    JsonArray found;
    for (const AnchorMatch& match : matches) {
        if (const JsonValue* decision = decision_numbered(index_decisions, match.number)) found.push_back(*decision);
    }
    return found;
}

FileCheck build_file_check(const FileCheckBasis& basis, std::vector<AnchorMatch> matches,
                           std::vector<std::int64_t> in_context, std::optional<JsonObject> ledger_entry) {
    FileCheck check = basis_check(basis);
    // This has to run before matches is moved into the check on the next line.
    check.decisions = decisions_for_matches(basis.index_decisions, matches);
    check.matches = std::move(matches);
    check.in_context = std::move(in_context);
    check.ledger_entry = std::move(ledger_entry);
    return check;
}

// With no ledger entry, edit_warnings_text takes its presence-only branch for this check.
FileCheck build_presence_file_check(const FileCheckBasis& basis) { return build_file_check(basis, {}, {}, {}); }

WarningPart edit_warnings_text(const SystemContext& context, const FileCheck& check, const JsonObject& warning,
                               std::string_view text, std::string_view tool_name, std::string_view session_id) {
    WarningPart part;
    part.context = std::string(text);
    part.session = check.session;

    if (!check.ledger_entry) {
        const JsonArray* presence = nonempty_array(warning, "presence");
        // An absent or empty "presence" still counts as one. For example, three items give "3 open
        // pull requests" and none gives "1 open pull request".
        const std::size_t n = presence != nullptr ? presence->size() : 1;
        part.message = "Quorvanel: " + std::to_string(n) + (n < 2 ? " open pull request" : " open pull requests") +
                       " by others on " + check.path;
        part.ledger_write = LedgerWrite::presence_write(check.path);
        return part;
    }

    // The entry is copied, so the check itself is left unchanged.
    JsonObject entry = *check.ledger_entry;
    std::vector<std::int64_t> union_set = json_int_set(warning_member(warning, "full"));
    for (std::int64_t number : json_int_set(warning_member(warning, "lines"))) union_set.push_back(number);
    JsonArray shown;
    // Only matches whose number is in "full" or "lines" are recorded as shown, and they keep the
    // order of the matches.
    for (const AnchorMatch& match : check.matches) {
        if (std::find(union_set.begin(), union_set.end(), match.number) != union_set.end()) {
            shown.emplace_back(match.number);
        }
    }
    const JsonValue* id = warning_member(warning, "id");
    // The warning id is null when the warning has none.
    json_object_insert(entry, "warning_id", id != nullptr ? *id : JsonValue());
    json_object_insert(entry, "shown", JsonValue(std::move(shown)));
    if (check.presence) json_object_insert(entry, "presence", JsonValue(true));

    std::vector<std::int64_t> listed;
    for (std::string_view key : {"full", "lines", "numbers_only", "in_context"}) {
        if (const JsonArray* items = nonempty_array(warning, key)) {
            for (const JsonValue& item : *items) listed.push_back(json_as_int(item));
        }
    }
    // Numbers are not deduplicated across keys. For example, "full" [3] with "lines" [3, 5] gives
    // k = 3.
    const std::size_t k = listed.size();

    // The log digests the session id itself; the first eight characters are
    // what the event has always carried.
    log_event(context, "edit_warning",
              {{"agent", std::string(context.codex_agent ? "codex" : "claude_code")},
               {"session", std::string(session_id.substr(0, 8))},
               {"tool", std::string(tool_name)},
               {"moment", check.moment},
               {"decisions", std::to_string(k)},
               {"tokens", json_value_text(warning_member(warning, "tokens"))}});

    // Only k == 1 takes the singular, so an empty list reads "0 decisions".
    part.message = "Quorvanel: " + std::to_string(k) + (k == 1 ? " decision" : " decisions") + " on " + check.path +
                   " (" + join_numbers_text(listed) + ")";
    part.ledger_write = LedgerWrite::entry_write(check.path, std::move(entry));
    return part;
}

}  // namespace quorvanel
