/*
 * Takes a session's background-capture receipt out of the receipts file under that file's state
 * lock and turns it into a notice naming how many records were saved and their decision numbers.
 * Entries are keyed by agent and session, and expiry follows `expired_entry_keys` with the
 * caller's clock. The file is rewritten before the session's own entry is judged, so a receipt is
 * consumed whether or not it is told.
 */
#include "hooks/capture_receipts.hpp"

#include <optional>
#include <utility>

#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/pyjson.hpp"
#include "base/state_files.hpp"
#include "delivery/local_completion.hpp"

namespace quorvanel {

namespace {

// Agent "a" and session "s1" give the key "a:s1".
std::string receipt_key(std::string_view agent, std::string_view session_id) {
    return std::string(agent) + ":" + std::string(session_id);
}

// "D-12, D-13" from the receipt's decision numbers; integers and booleans count.
std::string decision_numbers_text(const JsonValue* numbers) {
    // A missing or non-array member gives an empty text, and the notice then has no parenthesis.
    if (numbers == nullptr || !numbers->is_array()) return {};
    std::string out;
    for (const JsonValue& item : numbers->as_array()) {
        std::string number;
        if (const std::int64_t* i = item.if_int()) {
            number = std::to_string(*i);
        } else if (const std::string* digits = item.if_big_int()) {
            number = *digits;
        } else if (const bool* b = item.if_bool()) {
            number = *b ? "1" : "0";
        } else {
            // Strings, floats and other kinds are skipped, so they do not leave an empty slot in
            // the list.
            continue;
        }
        if (!out.empty()) out += ", ";
        out += "D-" + number;
    }
    return out;
}

std::string receipt_notice_text(const JsonObject& entry) {
    const std::string numbers = decision_numbers_text(json_object_get(entry, "numbers"));
    return "Quorvanel background capture saved " + std::to_string(json_as_int(json_object_get(entry, "recorded"))) +
           " new decision records" + (numbers.empty() ? std::string() : " (" + numbers + ")") +
           ". Capture alone is not human confirmation; check each record's provenance. This receipt is separate "
           "from your MCP calls: tell the person what was actually saved.";
}

}  // namespace

std::string take_capture_receipt_notice(SystemContext& context, std::string_view agent, std::string_view session_id,
                                        const ServiceClock& clock) {
    auto lock = state_lock(context, background_capture_receipts_file_name, LockMode::Wait);
    // A failed lock, or one that was not taken, yields no notice, and the file is left untouched.
    if (!lock || !lock->has_value()) return {};
    const std::string path = state_file_path(context, background_capture_receipts_file_name);
    // A file that cannot be read is left as it is rather than replaced.
    auto receipts = read_json_object_for_update(path);
    if (!receipts) return {};

    const EpochClock now = [&clock] { return clock.epoch_seconds(); };
    // Expired entries are dropped before this session's entry is removed, so every write also
    // prunes other sessions' old receipts.
    for (const std::string& expired : expired_entry_keys(*receipts, now)) json_object_remove(*receipts, expired);
    std::optional<JsonValue> own = json_object_remove(*receipts, receipt_key(agent, session_id));
    // A failed write gives no notice, even though the entry was already removed from the in-memory
    // copy.
    if (!write_json_file_atomic(path, JsonValue(std::move(*receipts)))) return {};
    // Only a receipt still young enough is told; an older one is consumed all the same.
    if (!own || !own->is_object()) return {};
    JsonObject single;
    // The entry is wrapped in a one-member object so that the same expiry rule as the pruning
    // decides whether it is too old to tell.
    json_object_insert(single, "own", *own);
    if (!expired_entry_keys(single, now).empty()) return {};
    return receipt_notice_text(own->as_object());
}

}  // namespace quorvanel
