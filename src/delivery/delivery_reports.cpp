/*
 * Builds the notices a hook shows for one agent session, and the texts of capture receipts and
 * pending-capture issues. capture_notices_for_hook runs three sections in turn: receipts from the
 * last day not yet shown, outbox entries whose delivery state changed since last told, and issues
 * not yet shown. Each section reads and rewrites its state file under a waiting lock and marks
 * what it reported, so a notice is told once. A failing section marks delivery as unavailable.
 * update_health records that per agent and session, so the unavailable line appears once until a
 * run without failures clears it.
 */
#include "delivery/delivery_reports.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "base/timestamps.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/capture_report.hpp"
#include "delivery/local_completion.hpp"
#include "delivery/outbox_delivery.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view issues_file_name = "capture_context_issues.json";
// Receipts older than this many seconds, measured from their "at" time, are no longer shown.
constexpr double receipt_shown_seconds = 86400.0;

// Added to an issue notice only when manual_required is true.
constexpr std::string_view manual_suffix =
    " Automatic retries are paused after three failed attempts; manual recovery is required.";

// One row of the table from an issue's reason code to the sentence shown for it.
struct IssueReason {
    std::string_view reason;
    std::string_view text;
};

constexpr std::string_view extraction_failed_text =
    "extraction failed; the hooks and watcher retry with backoff, or run quorvanel capture to retry now";
constexpr std::string_view default_reason_text = "saved progress could not be read";

// Searched by exact reason match in pending_capture_notice; the three extraction failures share
// one text.
constexpr IssueReason issue_reasons[] = {
    {"timeout", extraction_failed_text},
    {"cli_error", extraction_failed_text},
    {"invalid_output", extraction_failed_text},
    {"cli_missing",
     "the agent CLI is missing; automatic capture uses bounded backoff; install its CLI and run quorvanel capture to "
     "retry now"},
    {"not_logged_in",
     "the agent CLI reported an authentication problem; automatic capture uses bounded backoff; sign in to that "
     "agent and run quorvanel capture to retry now"},
    {"not_signed_in", "authorization is unavailable; run quorvanel init with the original account and workspace"},
    {"extraction_paused", "the extractor is paused; resume it when you want capture to continue"},
    {"server_update_required", "the server must support incremental progress before capture resumes"},
    {"invalid_saved_progress", "the saved progress response was invalid"},
    {"invalid_saved_coverage", "saved turn coverage is invalid or unsupported; check compatible app/client versions"},
    {"invalid_capture_boundary",
     "the server's capture boundary is not a readable time; check compatible app/client versions"},
    {"invalid_revision_context", "the decision revision snapshots were incomplete or invalid"},
    {"revision_server_update_required",
     "the server must support versioned decision revisions before capture resumes"},
    {"delivery_server_update_required",
     "the server must support scoped capture recovery before extraction resumes; update the app first"},
    {"candidate_server_update_required",
     "the server must support retained ambiguous decision candidates before capture resumes; check compatible "
     "app/client versions"},
};

// Values compared through json_values_equal in member_equals and is_empty_receipt.
const JsonValue zero(static_cast<std::int64_t>(0));
const JsonValue json_true(true);

// The member's text; empty when it is missing or not a string.
std::string text_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool member_equals(const JsonObject& object, std::string_view key, const JsonValue& expected) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && json_values_equal(*value, expected);
}

// Only a member equal to true counts as notified; a missing or other value leaves the item to be
// shown.
bool not_yet_notified(const JsonObject& object) { return !member_equals(object, "notified", json_true); }

// A count from the service as a sum term: integers as they are (a number too
// large for 64 bits at the limit of its sign), booleans 0 or 1, else 0.
std::int64_t dropped_count(const JsonValue& value) {
    if (const std::int64_t* i = value.if_int()) return *i;
    if (const bool* b = value.if_bool()) return *b ? 1 : 0;
    if (const std::string* digits = value.if_big_int()) {
        return !digits->empty() && digits->front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                                           : std::numeric_limits<std::int64_t>::max();
    }
    return 0;
}

// Sums every dropped count with saturation; negative values lower the sum here, unlike in
// sum_positive_integers.
std::int64_t dropped_sum(const JsonObject& receipt) {
    const JsonValue* dropped = json_object_get(receipt, "dropped");
    if (dropped == nullptr || !dropped->is_object()) return 0;
    std::int64_t sum = 0;
    for (const JsonEntry& entry : dropped->as_object()) sum = saturating_add(sum, dropped_count(entry.value));
    return sum;
}

// Revisions that add nothing to tell: none, or no items and nothing discarded.
bool revisions_empty(const JsonValue* revisions) {
    if (revisions == nullptr || revisions->is_null()) return true;
    const JsonObject* object = revisions->if_object();
    // A non-null value of another kind counts as something to tell, so the receipt is not treated
    // as empty.
    if (object == nullptr) return false;
    const JsonValue* items = json_object_get(*object, "items");
    if (items == nullptr || !items->is_array() || !items->as_array().empty()) return false;
    // discarded must be present and equal to 0; a missing discarded keeps the revisions worth
    // telling.
    return member_equals(*object, "discarded", zero);
}

// Empty only when everything is zero: recorded and duplicates 0, progress "empty", every dropped
// count 0, revisions saying nothing, and candidates absent, null or an empty array. A missing
// dropped object makes the receipt non-empty.
bool is_empty_receipt(const JsonObject& receipt) {
    if (!member_equals(receipt, "recorded", zero) || !member_equals(receipt, "duplicates", zero)) return false;
    const JsonValue* progress = json_object_get(receipt, "progress");
    if (progress == nullptr || !progress->is_string() || progress->as_string() != "empty") return false;
    const JsonValue* dropped = json_object_get(receipt, "dropped");
    if (dropped == nullptr || !dropped->is_object()) return false;
    for (const JsonEntry& entry : dropped->as_object()) {
        if (!json_values_equal(entry.value, zero)) return false;
    }
    if (!revisions_empty(json_object_get(receipt, "revisions"))) return false;
    const JsonValue* candidates = json_object_get(receipt, "candidates");
    return candidates == nullptr || candidates->is_null() ||
           (candidates->is_array() && candidates->as_array().empty());
}

// Any progress value other than "empty" or "recorded", including none, says that only delivery is
// confirmed.
std::string_view progress_text(const JsonObject& receipt) {
    const JsonValue* progress = json_object_get(receipt, "progress");
    const std::string* word = progress != nullptr ? progress->if_string() : nullptr;
    if (word != nullptr && *word == "empty") return "This block contained no new progress.";
    if (word != nullptr && *word == "recorded") return "Progress for this block was also saved.";
    return "This confirms capture delivery only; progress and handoffs may still be pending.";
}

bool belongs_to(const JsonObject& object, std::string_view agent_key, std::string_view session_key,
                std::string_view agent, std::string_view session_id) {
    return text_member(object, agent_key) == agent && text_member(object, session_key) == session_id;
}

// The named lock of a state file, waiting; none when it cannot be had.
std::optional<StateLock> lock_state_file(const SystemContext& context, std::string_view name) {
    // A failed attempt and a result without a lock both give none; callers treat either as a
    // failed section.
    auto lock = state_lock(context, name, LockMode::Wait);
    if (!lock || !lock->has_value()) return std::nullopt;
    return std::move(**lock);
}

// A section's lines, or none when the section failed.
using Section = std::optional<std::vector<std::string>>;

// Collects receipt lines for this session and marks each one notified, then rewrites the whole
// file. A missing receipts file gives no lines and is no failure. A failed state check, lock, read
// or write fails the section.
Section receipt_section(SystemContext& context, std::string_view agent, std::string_view session_id,
                        const ServiceClock& clock) {
    if (!check_local_capture_state(context)) return std::nullopt;
    const std::string path = state_file_path(context, capture_receipts_file_name);
    if (!path_exists(path)) return std::vector<std::string>();
    auto lock = lock_state_file(context, capture_receipts_file_name);
    if (!lock) return std::nullopt;
    // A file that turned unreadable since the check is left as it is.
    auto receipts = read_json_object_for_update(path);
    if (!receipts) return std::nullopt;

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < receipts->size(); ++i) {
        JsonObject* receipt = receipts->value_at(i).if_object();
        if (receipt == nullptr || !belongs_to(*receipt, "agent", "session", agent, session_id)) continue;
        if (!not_yet_notified(*receipt)) continue;
        // Age is taken against the service clock; receipts older than a day are skipped without
        // being marked.
        const double age = clock.epoch_seconds() - json_as_float(json_object_get(*receipt, "at"));
        if (age > receipt_shown_seconds) continue;
        // An empty receipt gives no line but is still marked notified, so it is not looked at
        // again.
        if (auto text = capture_receipt_lines(JsonValue(*receipt))) lines.push_back(std::move(*text));
        json_object_insert(*receipt, "notified", JsonValue(true));
    }
    if (!write_json_file_atomic(path, JsonValue(std::move(*receipts)))) return std::nullopt;
    return lines;
}

const JsonObject* capture_of(const CaptureOutboxEntry& entry) {
    const JsonObject* payload = entry.payload.if_object();
    if (payload == nullptr) return nullptr;
    const JsonValue* capture = json_object_get(*payload, "capture");
    return capture != nullptr ? capture->if_object() : nullptr;
}

// Reports this session's outbox entries whose delivery state code differs from the one last told,
// and stores the new code under each entry key.
Section outbox_section(SystemContext& context, std::string_view agent, std::string_view session_id,
                       const ServiceClock&) {
    auto entries = list_outbox_entries(context);
    if (!entries) return std::nullopt;
    std::vector<const CaptureOutboxEntry*> own;
    for (const CaptureOutboxEntry& entry : *entries) {
        const JsonObject* capture = capture_of(entry);
        if (capture != nullptr && belongs_to(*capture, "agent", "session_id", agent, session_id)) {
            own.push_back(&entry);
        }
    }
    const std::string path = state_file_path(context, capture_delivery_notices_file_name);
    // With no own entries and no notices file there is nothing to tell or prune, so no lock is
    // taken.
    if (own.empty() && !path_exists(path)) return std::vector<std::string>();
    auto lock = lock_state_file(context, capture_delivery_notices_file_name);
    if (!lock) return std::nullopt;
    auto told = read_json_object_for_update(path);
    if (!told) return std::nullopt;

    // Only notices whose key still names an outbox entry are kept, from any session; the rest are
    // pruned when the file is written.
    JsonObject kept;
    for (const JsonEntry& member : *told) {
        for (const CaptureOutboxEntry& entry : *entries) {
            if (entry.key == member.key) {
                json_object_insert(kept, member.key, member.value);
                break;
            }
        }
    }
    std::vector<std::string> lines;
    for (const CaptureOutboxEntry* entry : own) {
        const DeliveryState state = delivery_state(*entry);
        const JsonValue* last = json_object_get(kept, entry->key);
        // The same code as last time is not told again.
        if (last != nullptr && last->is_string() && last->as_string() == state.code) continue;
        json_object_insert(kept, entry->key, json_string(state.code));
        // Not null: own holds only entries with a capture object.
        const JsonObject& capture = *capture_of(*entry);
        const std::string first = std::to_string(json_as_int(json_object_get(capture, "first_turn")));
        const std::string last_turn = std::to_string(json_as_int(json_object_get(capture, "last_turn")));
        // Unacknowledged entries are described by their delivery state; acknowledged ones are
        // waiting only for local context updates.
        if (!entry->ack) {
            lines.push_back("Quorvanel capture for turns #" + first + "-#" + last_turn + " is " + state.message +
                            " (" + state.code + "). Do not report it as saved.");
        } else {
            lines.push_back("Quorvanel acknowledged capture for turns #" + first + "-#" + last_turn +
                            ", but its local context updates are still pending. Check quorvanel status; the "
                            "retained receipt will finish without another extraction.");
        }
    }
    if (!write_json_file_atomic(path, JsonValue(std::move(kept)))) return std::nullopt;
    return lines;
}

Section issue_section(SystemContext& context, std::string_view agent, std::string_view session_id,
                      const ServiceClock&) {
    // The lock is taken and the file read without first checking that the file exists.
    auto lock = lock_state_file(context, issues_file_name);
    if (!lock) return std::nullopt;
    const std::string path = state_file_path(context, issues_file_name);
    auto issues = read_json_object_for_update(path);
    if (!issues) return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < issues->size(); ++i) {
        JsonObject* issue = issues->value_at(i).if_object();
        if (issue == nullptr || !belongs_to(*issue, "agent", "session", agent, session_id)) continue;
        if (!not_yet_notified(*issue)) continue;
        // Each issue of this session not yet notified gives one pending notice and is then marked,
        // so it is told once.
        lines.push_back(pending_capture_notice(JsonValue(*issue)));
        json_object_insert(*issue, "notified", JsonValue(true));
    }
    if (!write_json_file_atomic(path, JsonValue(std::move(*issues)))) return std::nullopt;
    return lines;
}

// Whether the unavailable line is to be shown now.
bool update_health(SystemContext& context, std::string_view agent, std::string_view session_id, bool unavailable) {
    const std::string key = std::string(agent) + ":" + std::string(session_id);
    const std::string path = state_file_path(context, capture_delivery_health_file_name);
    if (!unavailable) {
        // A run without failures and no health file has nothing to clear; lock, read or write
        // failures on this path never show the line.
        if (!path_exists(path)) return false;
        auto lock = lock_state_file(context, capture_delivery_health_file_name);
        if (!lock) return false;
        auto health = read_json_object_for_update(path);
        if (!health) return false;
        json_object_remove(*health, key);
        (void)write_json_file_atomic(path, JsonValue(std::move(*health)));
        return false;
    }
    auto lock = lock_state_file(context, capture_delivery_health_file_name);
    // Without the lock nothing can record that the line was told, so it is shown.
    if (!lock) return true;
    JsonObject health = read_json_object_file(path);
    const bool told = member_equals(health, key, json_true);
    json_object_insert(health, key, JsonValue(true));
    (void)write_json_file_atomic(path, JsonValue(std::move(health)));
    // The write result is ignored; a true already stored means the line was shown before.
    return !told;
}

}  // namespace

// Turns a stored receipt into its notice: a headline with turn range and counts, then revision and
// candidate sentences when they have something to say. None for a non-object or empty receipt.
std::optional<std::string> capture_receipt_lines(const JsonValue& value) {
    const JsonObject* receipt = value.if_object();
    if (receipt == nullptr || is_empty_receipt(*receipt)) return std::nullopt;
    auto integer = [&](std::string_view key) { return std::to_string(json_as_int(json_object_get(*receipt, key))); };
    std::string text = "Quorvanel acknowledged capture for turns #" + integer("first") + "-#" + integer("last") +
                       ": " + integer("recorded") + " new decisions, " + integer("duplicates") + " duplicates, " +
                       std::to_string(dropped_sum(*receipt)) + " discarded. " + std::string(progress_text(*receipt));
    const JsonValue* revisions = json_object_get(*receipt, "revisions");
    // This check keeps revisions with no items and 0 discarded from adding the "No decision
    // revisions in this block." sentence.
    if (!revisions_empty(revisions)) {
        if (auto revision_text = revisions_receipt_text(revisions)) text += "\n" + *revision_text;
    }
    if (const JsonValue* candidates = json_object_get(*receipt, "candidates")) {
        if (auto candidate_text = pending_candidates_notice(*candidates)) text += "\n" + *candidate_text;
    }
    return text;
}

// A missing or non-text agent or session leaves that part empty; the session is shortened with
// str_prefix_chars to 8 characters.
std::string pending_capture_notice(const JsonValue& issue) {
    std::string agent;
    std::string session;
    std::string_view reason_text = default_reason_text;
    bool manual = false;
    if (const JsonObject* object = issue.if_object()) {
        agent = text_member(*object, "agent");
        session = str_prefix_chars(text_member(*object, "session"), 8);
        const std::string reason = text_member(*object, "reason");
        for (const IssueReason& row : issue_reasons) {
            // Exact match only; an unknown reason keeps the default text.
            if (row.reason == reason) reason_text = row.text;
        }
        manual = member_equals(*object, "manual_required", json_true);
    }
    return "Quorvanel capture is pending for " + agent + " session " + session + ": " + std::string(reason_text) +
           ". No new capture was saved." + (manual ? std::string(manual_suffix) : std::string());
}

std::string capture_notices_for_hook(SystemContext& context, std::string_view agent, std::string_view session_id,
                                     const ServiceClock& clock) {
    bool unavailable = false;
    std::vector<std::string> lines;
    // The sections run in this fixed order, and each runs even after an earlier one fails, so
    // lines from working sections still appear.
    for (auto section : {receipt_section, outbox_section, issue_section}) {
        Section result = section(context, agent, session_id, clock);
        if (!result) {
            unavailable = true;
            continue;
        }
        for (std::string& line : *result) lines.push_back(std::move(line));
    }
    // The unavailable line comes after every section's lines.
    if (update_health(context, agent, session_id, unavailable)) {
        lines.emplace_back(capture_delivery_unavailable_text);
    }
    // Lines are joined by newlines without a final one; with no lines the result is an empty
    // string.
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out.push_back('\n');
        out += line;
    }
    return out;
}

}  // namespace quorvanel
