/*
 * Prints the capture sections of the status report using only local state files, plus the
 * latest-session section, which also asks the service for capture settings.
 * report_capture_delivery prints four things in order: capture issues, outbox entries, unverified
 * handoffs and recent receipts. If the outbox or receipt state cannot be read, one fixed notice
 * replaces that part instead of an error. report_latest_session finds a Claude Code transcript and
 * compares its turn count with the higher of the local cursor and the service's last captured
 * turn. For a listed repository, it makes a second settings request that includes the repository
 * identity and branch, to name where the next block is filed.
 */
#include "cli/status_delivery.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/core.hpp"
#include "base/locations.hpp"
#include "base/pyjson.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "capture/capture_backoff.hpp"
#include "capture/capture_context.hpp"
#include "delivery/capture_cursor.hpp"
#include "delivery/capture_identity.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/capture_report.hpp"
#include "delivery/delivery_reports.hpp"
#include "delivery/handoff_records.hpp"
#include "delivery/local_completion.hpp"
#include "delivery/outbox_delivery.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {
namespace {

// Printed instead of every outbox line whenever outbox_lines gives up, so no partial list is
// shown.
constexpr std::string_view outbox_unavailable_line =
    "Capture delivery: local state is unavailable; pending results were kept. Check local permissions; capture "
    "remains unverified.";
// The single line receipt_lines returns when the local capture state check fails; no receipts are
// read in that case.
constexpr std::string_view receipts_unreadable_line =
    "Capture receipts: local state is unreadable; retained acknowledgements remain pending. Check local "
    "permissions and quorvanel status.";
// Shown for an acknowledged entry that is not the earliest pending range, in place of its delivery
// state.
constexpr std::string_view waits_for_earlier_range_text =
    "saved; local completion waits for an earlier unsaved range; do not skip its coverage";
// Receipts whose "at" time is more than this many seconds (24 hours) before `now` are left out of
// the report.
constexpr double receipt_window_seconds = 86400.0;

// Makes a service word readable, e.g. "branch_name" becomes "branch name"; used for the "linked
// by" reason.
std::string underscores_as_blanks(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// Session ids are shown by their first 8 characters only, in both outbox and receipt lines.
std::string short_session(std::string_view session_id) { return str_prefix_chars(session_id, 8); }

// Reads one named JSON object file from the state directory.
JsonObject state_object(const SystemContext& context, std::string_view name) {
    return read_json_object_file(state_file_path(context, name));
}

// Gives an empty string when the key is missing or not a string, so the receipt line still prints
// with a blank field.
std::string string_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value && value->is_string() ? value->as_string() : std::string();
}

// The outbox lines, or none when any entry cannot be shown: a partial list
// would hide a range that is still waiting.
std::optional<std::vector<std::string>> outbox_lines(SystemContext& context) {
    // A failure to list the outbox makes the whole section unavailable, not empty.
    auto entries = list_outbox_entries(context);
    if (!entries) return std::nullopt;
    std::vector<std::string> lines;
    for (const CaptureOutboxEntry& entry : *entries) {
        std::optional<CaptureIdentity> identity = capture_identity(entry.payload);
        // An entry whose payload has no readable capture identity also makes the whole section
        // unavailable.
        if (!identity) return std::nullopt;
        std::string state;
        // An unacknowledged entry shows its delivery state directly; an acknowledged one first
        // needs the ordering check below.
        if (!entry.ack) {
            state = delivery_state(entry).message;
        } else {
            // This check can itself fail to read state, and that failure also drops the section.
            auto earliest = is_earliest_pending_range(context, entry);
            if (!earliest) return std::nullopt;
            state = *earliest ? delivery_state(entry).message : std::string(waits_for_earlier_range_text);
        }
        // For example: "Capture delivery: <agent> session abcdefgh turns #3-#7: <state>."
        lines.push_back("Capture delivery: " + identity->agent + " session " + short_session(identity->session_id) +
                        " turns #" + std::to_string(identity->first_turn) + "-#" +
                        std::to_string(identity->last_turn) + ": " + state + ".");
    }
    return lines;
}

// Counts handoff records that have no string "capture_scope" and whose captured_turn is greater
// than their handoff_turn. Entries that are not objects are skipped.
std::size_t unverified_handoffs(const SystemContext& context) {
    std::size_t count = 0;
    for (const JsonEntry& entry : state_object(context, handoffs_file_name)) {
        const JsonObject* handoff = entry.value.if_object();
        if (!handoff) continue;
        const JsonValue* scope = json_object_get(*handoff, "capture_scope");
        // A handoff with a string capture_scope is not counted.
        if (scope && scope->is_string()) continue;
        if (json_as_int(json_object_get(*handoff, "captured_turn")) >
            json_as_int(json_object_get(*handoff, "handoff_turn"))) {
            ++count;
        }
    }
    return count;
}

// Maps the receipt's "progress" word to report text; anything other than "empty" or "recorded",
// including a missing value, reports the delivery as unverified.
std::string progress_text(const JsonObject& receipt) {
    const JsonValue* progress = json_object_get(receipt, "progress");
    if (progress && progress->is_string()) {
        if (progress->as_string() == "empty") return "no new progress";
        if (progress->as_string() == "recorded") return "progress saved";
    }
    return "separate progress/handoff delivery is unverified";
}

// The dropped count as text: an integer as is, a boolean as 1 or 0, and any other value as 0.
std::string dropped_count_text(const JsonValue& count) {
    if (count.is_int()) return std::to_string(count.as_int());
    if (count.is_bool()) return count.as_bool() ? "1" : "0";
    return "0";
}

// Appends the main receipt line, then up to three optional lines: discarded proposals by reason,
// revisions, and pending candidates.
void add_receipt_lines(const JsonObject& receipt, std::vector<std::string>& lines) {
    // Every numeric field of the receipt is converted with json_as_int.
    auto int_text = [&](std::string_view key) { return std::to_string(json_as_int(json_object_get(receipt, key))); };
    lines.push_back("Capture receipt: " + string_member(receipt, "agent") + " session " +
                    short_session(string_member(receipt, "session")) + " turns #" + int_text("first") + "-#" +
                    int_text("last") + ": " + int_text("recorded") + " new decisions, " + int_text("duplicates") +
                    " duplicates; " + progress_text(receipt) + ".");

    JsonObject dropped = count_dropped_proposals(JsonValue(receipt));
    if (!dropped.empty()) {
        std::vector<std::string> parts;
        // Each reason is written as key=count and joined with ", ".
        for (const JsonEntry& entry : dropped) parts.push_back(entry.key + "=" + dropped_count_text(entry.value));
        lines.push_back("Decision proposals discarded: " + py_join(", ", parts) +
                        ". No decision was created from these items.");
    }
    if (auto revisions = revisions_receipt_text(json_object_get(receipt, "revisions"))) lines.push_back(*revisions);
    if (const JsonValue* candidates = json_object_get(receipt, "candidates")) {
        if (auto notice = pending_candidates_notice(*candidates)) lines.push_back(*notice);
    }
}

std::vector<std::string> receipt_lines(SystemContext& context, double now) {
    if (!check_local_capture_state(context)) return {std::string(receipts_unreadable_line)};
    std::vector<std::string> lines;
    for (const JsonEntry& entry : state_object(context, capture_receipts_file_name)) {
        const JsonObject* receipt = entry.value.if_object();
        if (!receipt) continue;
        // Receipts older than the 24-hour window are skipped; entries that are not objects were
        // already skipped above.
        if (now - update_time_value(json_object_get(*receipt, "at")) > receipt_window_seconds) continue;
        add_receipt_lines(*receipt, lines);
    }
    return lines;
}

}  // namespace

void report_capture_delivery(SystemContext& context, double now) {
    // Capture issues are printed first, one notice per entry of the issues file.
    for (const JsonEntry& entry : state_object(context, capture_issues_file_name)) {
        print_line(context, pending_capture_notice(entry.value));
    }

    if (auto lines = outbox_lines(context)) {
        for (const std::string& line : *lines) print_line(context, line);
    } else {
        print_line(context, outbox_unavailable_line);
    }

    // The handoff line appears only when at least one handoff is counted.
    if (std::size_t pending = unverified_handoffs(context); pending > 0) {
        print_line(context, "Handoff delivery: " + std::to_string(pending) +
                                " pending with unverified original identity; no account was guessed.");
    }

    // Receipts come last, so the report shows problems and pending work before what has already
    // been saved.
    for (const std::string& line : receipt_lines(context, now)) print_line(context, line);
}

Expected<void, CommandError> report_latest_session(SystemContext& context, const std::optional<std::string>& session,
                                                   std::string_view folder, const SignInStore& sign_ins,
                                                   const std::optional<ListedRepository>& listed) {
    std::optional<std::string_view> session_value;
    // Converts the owned string to a view for the transcript search; without a session, the search
    // picks the folder's latest transcript.
    if (session) session_value = *session;
    auto path = find_claude_transcript(context, session_value, folder);
    if (!path) {
        // Every client error of the search says which session is missing:
        // nothing to report is not a failure of the report.
        if (path.error().kind != CommandErrorKind::ClientError) return unexpected(path.error());
        print_line(context, path.error().message);
        return {};
    }
    auto transcript = parse_claude_transcript(*path);
    // A transcript that was found but cannot be parsed is an error of the report, unlike a missing
    // one.
    if (!transcript) return unexpected(transcript.error());

    // A listed repository brings its own sign-in; otherwise the first saved sign-in is used, so
    // `sign_ins` must not be empty here.
    const SignIn& sign_in = listed ? listed->sign_in : sign_ins.front();
    // This first request has no repository identity or branch; it only gives the service's last
    // captured turn.
    auto settings = fetch_capture_settings(context, sign_in.url, sign_in.token, transcript->agent,
                                           transcript->session_id, std::nullopt, std::nullopt);
    if (!settings) return unexpected(settings.error());

    const std::int64_t cursor =
        read_capture_cursor(context, sign_in_scope_key(sign_in), "claude_code", transcript->session_id);
    const std::int64_t service_turn = json_as_int(json_get_truthy(*settings, "last_captured_turn"));
    // The higher of the two counts wins. For example, a local cursor of 9 and a service turn of 7
    // give "captured through #9".
    const std::int64_t captured = std::max(cursor, service_turn);

    print_line(context, "Latest session here: \xE2\x80\x9C" + transcript_display_title(*transcript) +
                            "\xE2\x80\x9D (Claude Code)");
    const auto turns = static_cast<std::int64_t>(transcript->turns.size());
    // Never negative: with 12 turns and 9 captured, 3 are new; if the captured count exceeds the
    // turn count, 0 are new.
    const std::int64_t fresh = turns > captured ? turns - captured : 0;
    print_line(context, "  turns " + std::to_string(turns) + " \xC2\xB7 captured through #" +
                            std::to_string(captured) + " \xC2\xB7 " + std::to_string(fresh) + " new");
    // Without a listed repository, the section ends after the turns line and no second request is
    // made.
    if (!listed) return {};

    // Uses the branch at the last turn of the transcript, for routing.
    std::optional<std::string> branch = branch_at_turn(transcript->turns, transcript->turns.size());
    auto routed = fetch_capture_settings(context, sign_in.url, sign_in.token, transcript->agent,
                                         transcript->session_id, listed->identity, branch);
    if (!routed) return unexpected(routed.error());

    // Stands in when the answer has no truthy "target", so both branches below read from an
    // object.
    const JsonValue empty_target{JsonObject{}};
    const JsonValue* target = json_get_truthy(*routed, "target");
    if (!target) target = &empty_target;
    std::string destination;
    // A truthy task means the block goes to that task, along with the reason it was linked;
    // otherwise it goes to the project inbox.
    if (const JsonValue* task = json_get_truthy(*target, "task")) {
        const JsonValue* linked_by = target->is_object() ? json_object_get(target->as_object(), "linked_by") : nullptr;
        destination = "#" + json_py_str_opt(task) + " (linked by " +
                      underscores_as_blanks(json_py_str_opt(linked_by)) + ")";
    } else {
        const JsonValue* project = target->is_object() ? json_object_get(target->as_object(), "project") : nullptr;
        destination = json_py_str_opt(project) + " inbox (no #handle, no matching branch)";
    }
    print_line(context, "  next block goes to " + destination);
    return {};
}

}  // namespace quorvanel
