#include "anchors/anchors_sync.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "anchors/anchor_index.hpp"
#include "anchors/citation_scan.hpp"
#include "hooks/edit_counters.hpp"
#include "anchors/warnings_ledger.hpp"
#include "base/core.hpp"
#include "base/file_status.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/safe_files.hpp"
#include "base/saturating.hpp"
#include "base/state_files.hpp"
#include "hooks/session_context.hpp"
#include "service/identity.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

constexpr std::string_view sync_lock_name = "anchors-sync";
constexpr std::string_view edit_checks_path = "/api/v1/edit_checks";
constexpr double request_seconds = 10.0;
constexpr const char* reported_lists[] = {"fetch_ms", "cited", "reedited", "fallback_age_s"};

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

// Whether the stored index is recent enough to skip. One stamped further
// ahead of the clock than an index ever lives comes from a clock since set
// back or a damaged file; it would never age, so it is refreshed.
bool stored_index_fresh(const AnchorIndexEntry& entry, double now) {
    const double fetched = anchor_entry_fetched(entry);
    const double age = now - fetched;
    if (std::isnan(age)) return true;
    if (-age > anchor_index_refresh_seconds) return false;
    return age <= anchors_sync_refresh_seconds;
}

// The refresh of each sign-in's index; only an Error ends the run. A failed
// refresh is kept in the repository's record of edit_checks.json, so that
// the hooks refresh nothing for the repository for a while; a run whose
// refreshes all went through forgets it, whoever started the run.
Expected<void, CommandError> refresh_indexes(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                             std::string_view remote, const ServiceClock& clock) {
    bool failed = false;
    for (const SignIn& sign_in : sign_ins) {
        if (auto stored = load_anchor_entry(context, sign_in, remote);
            stored && stored_index_fresh(*stored, clock.epoch_seconds())) {
            continue;
        }
        auto fetched = fetch_anchor_index(context, sign_in, remote, request_seconds, clock);
        if (fetched) continue;
        if (fetched.error().kind == CommandErrorKind::Error) return unexpected(fetched.error());
        failed = true;
        log_event(context, "anchors_refresh_failed",
                  {{"error", std::string(reported_kind_name(fetched.error().kind))}});
    }
    // A mark that cannot be written only lets the next hook start a sync.
    (void)note_anchors_refresh(context, remote, failed ? std::optional<double>(clock.epoch_seconds()) : std::nullopt);
    return {};
}

Expected<void, CommandError> scan_citations(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                            const std::string& remote, const std::string& transcript,
                                            const std::string& session_id, const ServiceClock& clock) {
    const AnchorIndexSelection selection = select_anchor_index(context, sign_ins, remote, clock.epoch_seconds());
    if (!selection.chosen) return {};
    const LedgerSession session = load_session_context(context, session_id, selection.chosen->sign_in, remote, clock);
    return scan_transcript_citations(context, transcript, session, remote, clock);
}

// Takes away what was sent from the record as it is stored now.
Expected<void, CommandError> subtract_from_file(const SystemContext& context, const std::string& key,
                                                const JsonObject& sent) {
    const std::string path = state_file_path(context, edit_checks_file_name);
    auto lock = state_lock(context, path_basename(path), LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    JsonObject file = read_json_object_file(path);
    if (JsonValue* record = json_object_get_mut(file, key); record != nullptr && record->is_object()) {
        if (!subtract_reported(record->as_object(), sent)) {
            // The time of a failed refresh outlives the counts.
            const JsonValue* failed = json_object_get(record->as_object(), refresh_failed_key);
            if (failed != nullptr) {
                *record = JsonValue(json_object_from_entries({{std::string(refresh_failed_key), *failed}}));
            } else {
                json_object_remove(file, key);
            }
        }
    }
    return write_json_file_atomic(path, JsonValue(std::move(file)));
}

enum class ReportEnd { Done, Stopped };

Expected<ReportEnd, CommandError> report_edit_checks(SystemContext& context, const std::vector<SignIn>& sign_ins,
                                                     const ServiceClock& clock) {
    auto stored = read_json_file(state_file_path(context, edit_checks_file_name));
    if (!stored || !stored->is_object()) return ReportEnd::Done;
    for (const JsonEntry& entry : stored->as_object()) {
        // Nothing counted, only a failed refresh kept.
        if (only_refresh_failure(entry.value)) continue;
        std::optional<SignIn> sign_in;
        if (sign_ins.size() == 1) {
            sign_in = sign_ins.front();
        } else if (auto selection = select_anchor_index(context, sign_ins, entry.key, clock.epoch_seconds());
                   selection.chosen) {
            sign_in = selection.chosen->sign_in;
        }
        if (!sign_in) continue;

        const JsonObject body = edit_checks_report_body(entry.key, entry.value);
        auto timeout = bounded_request_timeout(sign_in->url, request_seconds);
        if (!timeout) {
            if (timeout.error().kind == CommandErrorKind::Error) return unexpected(timeout.error());
            return ReportEnd::Stopped;
        }
        auto answer = context.send_request(context, "POST", sign_in->url, sign_in->token, edit_checks_path,
                                           JsonValue(body), *timeout);
        if (!answer) {
            if (answer.error().kind == CommandErrorKind::Error) return unexpected(answer.error());
            return ReportEnd::Stopped;
        }
        // A 404 takes the record too: the service does not know the
        // repository, and the counts would otherwise be sent forever.
        if (answer->status != 200 && answer->status != 201 && answer->status != 404) continue;
        if (auto subtracted = subtract_from_file(context, entry.key, body); !subtracted) {
            return unexpected(subtracted.error());
        }
    }
    return ReportEnd::Done;
}

bool has_json_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// Deletes the ledgers last written before the cut-off; whatever cannot be
// listed, examined or deleted is left for a later run.
void prune_warnings_ledgers(const SystemContext& context, double now) {
    const std::string folder = state_file_path(context, edit_warnings_folder_name);
    auto dir = open_private_dir(folder, DirCreation::OpenExisting, DirRule::Private);
    if (!dir) return;
    auto items = list_dir_items(*dir);
    if (!items) return;
    const double cutoff = now - warnings_ledger_max_age_seconds;
    for (const DirItem& item : *items) {
        if (!item.valid_name || item.directory || !has_json_extension(item.name)) continue;
        auto modified = file_modified_epoch_seconds(path_join(folder, item.name));
        if (!modified || !(*modified < cutoff)) continue;
        (void)delete_file_in_dir(*dir, item.name);
    }
}

// The front items removed from the stored list: as many as were sent.
JsonArray remaining_list(const JsonValue* stored, const JsonValue* sent) {
    JsonArray items = stored != nullptr && stored->is_array() ? stored->as_array() : JsonArray();
    if (sent != nullptr && sent->is_array() && !sent->as_array().empty()) {
        const std::size_t sent_count = std::min(sent->as_array().size(), items.size());
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(sent_count));
    }
    return items;
}

}  // namespace

JsonValue copy_truthy_key(const JsonValue& value, std::string_view key) {
    if (value.is_object()) {
        const JsonValue* member = json_object_get(value.as_object(), key);
        if (member != nullptr && json_truthy(*member)) return *member;
    }
    return JsonValue(JsonArray());
}

JsonObject edit_checks_report_body(std::string_view repository, const JsonValue& record) {
    const JsonValue* agent = nullptr;
    const JsonValue* client_version = nullptr;
    const JsonValue* counters = nullptr;
    if (record.is_object()) {
        agent = json_object_get(record.as_object(), "agent");
        client_version = json_object_get(record.as_object(), "client_version");
        counters = json_object_get(record.as_object(), "counters");
    }
    return json_object_from_entries({
        {"repository", repository.empty() ? JsonValue() : JsonValue(repository)},
        {"agent", agent != nullptr ? *agent : JsonValue()},
        {"client_version", client_version != nullptr ? *client_version : JsonValue()},
        {"counters", counters != nullptr && json_truthy(*counters) ? *counters : JsonValue(JsonObject())},
        {"fetch_ms", copy_truthy_key(record, "fetch_ms")},
        {"fallback_age_s", copy_truthy_key(record, "fallback_age_s")},
        {"cited", copy_truthy_key(record, "cited")},
        {"reedited", copy_truthy_key(record, "reedited")},
        {"broad", copy_truthy_key(record, "broad")},
    });
}

bool subtract_reported(JsonObject& record, const JsonObject& sent) {
    const JsonValue* stored_counters = json_object_get(record, "counters");
    JsonObject counters = stored_counters != nullptr && stored_counters->is_object() ? stored_counters->as_object()
                                                                                      : JsonObject();
    const JsonValue* sent_counters = json_object_get(sent, "counters");
    if (sent_counters != nullptr && sent_counters->is_object()) {
        for (const JsonEntry& counter : sent_counters->as_object()) {
            // Saturated: stored and sent counts come from a file anyone may
            // have damaged, and may be as large as a JSON integer gets.
            const std::int64_t left =
                saturating_sub(json_as_int(json_object_get(counters, counter.key)), json_as_int(counter.value));
            json_object_insert(counters, counter.key, JsonValue(left));
        }
    }
    JsonObject kept;
    for (const JsonEntry& counter : counters) {
        if (json_as_int(counter.value) >= 1) json_object_insert(kept, counter.key, counter.value);
    }
    bool anything_left = !kept.empty();
    json_object_insert(record, "counters", JsonValue(std::move(kept)));

    for (const char* name : reported_lists) {
        JsonArray items = remaining_list(json_object_get(record, name), json_object_get(sent, name));
        anything_left = anything_left || !items.empty();
        json_object_insert(record, name, JsonValue(std::move(items)));
    }

    std::vector<std::int64_t> broad = json_int_set(json_object_get(record, "broad"));
    const JsonValue* sent_broad = json_object_get(sent, "broad");
    if (sent_broad != nullptr && json_truthy(*sent_broad)) {
        const std::vector<std::int64_t> taken = json_int_set(*sent_broad);
        std::erase_if(broad, [&](std::int64_t number) { return std::binary_search(taken.begin(), taken.end(), number); });
    }
    anything_left = anything_left || !broad.empty();
    json_object_insert(record, "broad", JsonValue(json_int_values(broad)));
    return anything_left;
}

Expected<void, CommandError> run_anchors_sync(SystemContext& context, const AnchorsSyncOptions& options,
                                              const ServiceClock& clock) {
    auto lock = state_lock(context, sync_lock_name, LockMode::Try);
    if (!lock) return unexpected(lock.error());
    if (!*lock) return {};

    const std::vector<SignIn> sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return command_error(CommandErrorKind::NotSignedIn, std::string(not_signed_in_init_text));

    std::optional<std::string> remote = non_empty(options.remote);
    if (!remote) {
        if (auto cwd = non_empty(options.cwd)) remote = repository_remote_identity(context, *cwd);
    }
    if (remote) {
        const auto transcript = non_empty(options.transcript);
        const auto session_id = non_empty(options.session_id);
        // A run with a transcript is the Stop hook's, which starts one in every
        // turn however the service fares, because only it counts the turn's
        // citations. Its refresh keeps to the hook's minute of rest after a
        // failed one; a run started otherwise (by hand, or on the service's
        // own refresh request) tries at once.
        const bool turn_run = transcript && session_id;
        if (!turn_run || !anchors_refresh_held_back(context, *remote, clock.epoch_seconds())) {
            if (auto refreshed = refresh_indexes(context, sign_ins, *remote, clock); !refreshed) return refreshed;
        }
        if (transcript && session_id) {
            if (auto scanned = scan_citations(context, sign_ins, *remote, *transcript, *session_id, clock); !scanned) {
                return scanned;
            }
        }
    }

    auto reported = report_edit_checks(context, sign_ins, clock);
    if (!reported) return unexpected(reported.error());

    prune_warnings_ledgers(context, clock.epoch_seconds());
    return {};
}

}  // namespace quorvanel
