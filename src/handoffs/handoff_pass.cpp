/*
 * Decides which saved handoff records are due and hands them off. run_handoff_pass reads the
 * handoffs state file once, orders its records with captured_at_sort_key, and filters each one by
 * scope, transcript presence, age, pending work, quiet time, failure backoff, the per-pass run
 * cap, agent readiness and a matching sign-in. hand_off then works on one due record. It takes the
 * session's lock, confirms the record is unchanged, trims the transcript to turns after the
 * service's capture boundary, runs the model, and posts to the service. It writes the result back
 * through update_handoffs_entry against the pass's snapshot. Records whose transcript is gone or
 * that are too old are pruned at the end, but only where they still match that snapshot.
 */
#include "handoffs/handoff_pass.hpp"

#include <algorithm>
#include <optional>

#include "agents/discovery.hpp"
#include "base/client_state.hpp"
#include "base/file_status.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "base/state_files.hpp"
#include "capture/capture_boundary.hpp"
#include "capture/capture_context.hpp"
#include "capture/extraction_input.hpp"
#include "capture/session_capture.hpp"
#include "delivery/handoff_records.hpp"
#include "handoffs/handoff_model.hpp"
#include "service/identity.hpp"
#include "service/request.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// Only this many of the newest turns are rendered into the model's input.
constexpr std::size_t input_window_turns = 60;
constexpr double handoff_post_timeout_seconds = 30.0;
constexpr std::string_view handoffs_path = "/api/v1/handoffs";

// The returned pointer points into `record`, so it is only valid while that record lives
// unchanged.
const std::string* string_member(const JsonObject& record, std::string_view key) {
    const JsonValue* value = json_object_get(record, key);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

std::string string_or_empty(const JsonObject& record, std::string_view key) {
    const std::string* value = string_member(record, key);
    return value != nullptr ? *value : std::string();
}

// Linear search over a short list; a new outcome name is appended, so names keep the order in
// which they were first seen.
void count_outcome(HandoffOutcomeCounts& counts, std::string_view word) {
    for (auto& [name, count] : counts) {
        if (name == word) {
            ++count;
            return;
        }
    }
    counts.emplace_back(std::string(word), 1);
}

// Whether a failure at `failed_at` still holds the record back. A time more
// than a little ahead of now cannot be a failure of this machine's clock
// (it was set back, or the file was copied from elsewhere): waiting for it
// could hold the session back for years.
bool failed_recently(double now, double failed_at) {
    // A failure stamped further ahead of now than the allowed skew is ignored instead of waited
    // out.
    if (failed_at - now > handoff_failure_clock_skew_seconds) return false;
    return now - failed_at < handoff_failure_backoff_seconds;
}

// The agent of a record that may be handed off now: "codex" or
// "claude_code", or none when its program is missing or Codex is paused.
std::optional<std::string> ready_agent(SystemContext& context, const JsonObject& record, double now) {
    const std::string* agent = string_member(record, "agent");
    if (agent == nullptr) return std::nullopt;
    if (*agent == "codex") {
        // A Codex record needs both the CLI and no active pause; either one missing simply leaves
        // the record due.
        if (!find_codex_cli(context) || codex_pause_state_at(context, now)) return std::nullopt;
        return std::string("codex");
    }
    // Both spellings are accepted, and both are normalised to "claude_code" for the lock name, the
    // post body and the logs.
    if (*agent == "claude_code" || *agent == "claude-code") {
        if (!find_claude_cli(context)) return std::nullopt;
        return std::string("claude_code");
    }
    return std::nullopt;
}

// The saved sign-in that made the record's captures, with the same token.
std::optional<SignIn> record_sign_in(const SignInStore& sign_ins, const JsonObject& record) {
    const std::string url = string_or_empty(record, "url");
    const std::string* scope = string_member(record, "capture_scope");
    // Without a capture scope no sign-in can be matched.
    if (scope == nullptr) return std::nullopt;
    for (const SignIn& sign_in : sign_ins) {
        // The first saved sign-in with the same url and scope key decides the result.
        if (sign_in.url != url || sign_in_scope_key(sign_in) != *scope) continue;
        // A replaced token may belong to another account now.
        const std::string* generation = string_member(record, "credential_generation");
        // A record without a credential generation matches any token. One with a different
        // generation returns none here, without looking at later sign-ins.
        if (generation != nullptr && *generation != sign_in_generation_key(sign_in)) return std::nullopt;
        return sign_in;
    }
    return std::nullopt;
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Reads turns.front(), so it needs at least one turn; hand_off returns before this whenever the
// trimmed transcript is empty.
JsonObject handoff_body(const JsonObject& record, std::string_view agent, const Transcript& transcript,
                        const std::string& summary, const std::string& next_steps,
                        const std::string& open_questions, const SignIn& sign_in) {
    const std::optional<std::string>& first_turn_at = transcript.turns.front().timestamp;
    JsonObject body = json_object_from_entries({
        {"session_id", JsonValue(string_or_empty(record, "session_id"))},
        {"agent", JsonValue(agent)},
        {"first_turn_at", first_turn_at ? JsonValue(*first_turn_at) : JsonValue()},
        {"summary", JsonValue(summary)},
        {"next_steps", JsonValue(next_steps)},
        {"open_questions", JsonValue(open_questions)},
    });
    // The delivery scope is sent only when workspace, email and device id are all non-empty;
    // otherwise the body carries neither delivery member.
    if (non_empty(sign_in.workspace) && non_empty(sign_in.email) && non_empty(sign_in.device_id)) {
        json_object_insert(body, "delivery_contract", JsonValue(1));
        json_object_insert(body, "delivery_scope", JsonValue(json_object_from_entries({
                                                       {"workspace", JsonValue(*sign_in.workspace)},
                                                       {"account", JsonValue(*sign_in.email)},
                                                       {"device_id", JsonValue(*sign_in.device_id)},
                                                   })));
    }
    return body;
}

// A missing or non-string field becomes empty, and whitespace is trimmed, so an answer of only
// spaces counts as empty below.
std::string output_field(const JsonObject& output, std::string_view key) {
    const std::string* value = string_member(output, key);
    return value != nullptr ? trim_unicode_whitespace(*value) : std::string();
}

// The failure detail on one line, as a JSON string literal.
std::string event_detail(std::string_view detail) {
    // Collapses every whitespace run, newlines included, into one space and then quotes it. For
    // example, "bad\n  output" becomes "\"bad output\"", which keeps one event on one line.
    std::string line;
    for (const std::string& word : split_unicode_whitespace(detail)) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return json_dumps_compact(JsonValue(line));
}

// Removes the listed records that still hold what the pass saw. A file that
// cannot be read now is left as it is: rewriting it would drop every record.
Expected<void, CommandError> prune_records(SystemContext& context,
                                           const std::vector<const JsonEntry*>& stale) {
    const std::string path = state_file_path(context, handoffs_file_name);
    auto lock = state_lock(context, handoffs_file_name, LockMode::Wait);
    if (!lock) return unexpected(lock.error());
    // If the file cannot be read for update, the error ends the pass and nothing is pruned.
    auto handoffs = read_json_object_for_update(path);
    if (!handoffs) return unexpected(handoffs.error());
    for (const JsonEntry* entry : stale) {
        const JsonValue* stored = json_object_get(*handoffs, entry->key);
        const JsonObject* record = stored != nullptr ? stored->if_object() : nullptr;
        // A record that was rewritten after the pass read it is kept, for example one that has
        // captured new turns. Only exact matches are removed.
        if (record != nullptr && json_object_entries_equal(record->entries(), entry->value.as_object())) {
            json_object_remove(*handoffs, entry->key);
        }
    }
    return write_json_file_atomic(path, JsonValue(std::move(*handoffs)));
}

// Next moves on to the following record; EndLoop stops the loop but still lets stale records be
// pruned.
enum class Step { Next, EndLoop };

// Everything after the due checks for one record: the session lock, the
// record checked again, the transcript, the service's settings, the model
// run, the post and the outcome.
Expected<Step, CommandError> hand_off(SystemContext& context, double now, const JsonEntry& entry,
                                      const SignIn& sign_in, const std::string& agent, int& runs,
                                      HandoffOutcomeCounts& counts) {
    const JsonObject& snapshot = entry.value.as_object();
    const bool is_codex = agent == "codex";
    const std::string session_id = string_or_empty(snapshot, "session_id");
    const std::int64_t captured_turn = json_as_int(json_object_get(snapshot, "captured_turn"));

    // The same per-session lock guards the session elsewhere. If another process holds it, the
    // record is simply skipped in this pass.
    auto lock = state_lock(context, "session-" + agent + "-" + session_id, LockMode::Try);
    if (!lock) return unexpected(lock.error());
    if (!*lock) return Step::Next;

    // Re-read after taking the lock. A record that changed or vanished since the snapshot is left
    // alone, so this pass never writes over newer data.
    const JsonObject current = read_json_object_file(state_file_path(context, handoffs_file_name));
    const JsonValue* stored = json_object_get(current, entry.key);
    if (stored == nullptr || !stored->is_object() || !json_object_entries_equal(stored->as_object().entries(), snapshot)) {
        return Step::Next;
    }

    // A transcript that cannot be parsed leaves the record due for a later pass.
    auto parsed = parse_session_transcript(string_or_empty(snapshot, "path"), is_codex);
    if (!parsed) return Step::Next;
    Transcript transcript = std::move(*parsed);
    auto& turns = transcript.turns;
    // For incremental records, turns numbered past captured_turn are dropped, so only what was
    // captured is summarised.
    if (json_object_get(snapshot, "incremental_from") != nullptr) {
        std::erase_if(turns, [&](const TranscriptTurn& turn) {
            return static_cast<std::int64_t>(turn.number) > captured_turn;
        });
    }
    // A transcript still holding more turns than the record captured is left for a later pass.
    if (static_cast<std::int64_t>(turns.size()) > captured_turn) return Step::Next;

    std::optional<std::string> repository;
    // The repository identity is only looked up when the transcript names a working folder.
    if (transcript.cwd) repository = repository_remote_identity(context, *transcript.cwd);
    auto settings = fetch_capture_settings(context, sign_in.url, sign_in.token, transcript.agent,
                                           transcript.session_id, repository, std::nullopt);
    // A failed settings request ends the whole pass with its error.
    if (!settings) return unexpected(settings.error());
    const JsonObject* answer = settings->if_object();
    const JsonValue* target_value = answer != nullptr ? json_object_get(*answer, "target") : nullptr;
    const JsonObject* target = target_value != nullptr ? target_value->if_object() : nullptr;
    const JsonValue* captured = target != nullptr ? json_object_get(*target, "captured") : nullptr;
    // Only an explicit `captured: true` target is handed off; any other answer skips the record
    // and leaves it untouched.
    if (captured == nullptr || !json_values_equal(*captured, JsonValue(true))) return Step::Next;
    const std::string* capture_after = string_member(*target, "capture_after");
    const std::optional<std::int64_t> boundary =
        turn_at_or_before(turns, capture_after != nullptr ? std::optional<std::string>(*capture_after) : std::nullopt);
    // A boundary that cannot be read places no turn after it; the record
    // stays due and is looked at again on the next pass.
    if (!boundary) return Step::Next;
    // Turns at or before the boundary are dropped. If no turn remains, nothing new is left to hand
    // off.
    std::erase_if(turns, [&](const TranscriptTurn& turn) { return static_cast<std::int64_t>(turn.number) <= *boundary; });
    if (turns.empty()) return Step::Next;

    const std::string short_session = str_prefix_chars(session_id, 8);
    // The copy is edited and written back with the snapshot as the expected value, so
    // update_handoffs_entry can compare against what this pass saw.
    JsonObject record = snapshot;
    const JsonValue* stored_actions = json_object_get(snapshot, "actions");
    const std::vector<JsonValue> actions =
        stored_actions != nullptr && stored_actions->is_array() ? stored_actions->as_array() : std::vector<JsonValue>{};
    const HandoffModelResult model = run_handoff_model(context, is_codex, handoff_input_text(transcript, actions));
    // Counted before the result is known, so failed runs also use up handoff_runs_per_pass.
    ++runs;

    if (!model.produced()) {
        // failed_at drives failed_recently, which holds the record back until the backoff has
        // passed.
        json_object_insert(record, "failed_at", JsonValue(now));
        if (auto stored_outcome = update_handoffs_entry(context, entry.key, snapshot, std::move(record));
            !stored_outcome) {
            return unexpected(stored_outcome.error());
        }
        log_event(context, "handoff",
                  {{"agent", agent},
                   {"session", short_session},
                   {"status", "failed"},
                   {"error", model.failure_kind},
                   {"detail", event_detail(model.detail)}});
        count_outcome(counts, "handoff_failed");
        return Step::Next;
    }

    const std::string summary = output_field(*model.output, "summary");
    const std::string next_steps = output_field(*model.output, "next_steps");
    const std::string open_questions = output_field(*model.output, "open_questions");
    // When all three fields are empty, the record is marked handed off at captured_turn without
    // any post. It is logged as "empty" and not counted.
    if (summary.empty() && next_steps.empty() && open_questions.empty()) {
        json_object_insert(record, "handoff_turn", JsonValue(captured_turn));
        json_object_remove(record, "actions");
        if (auto stored_outcome = update_handoffs_entry(context, entry.key, snapshot, std::move(record));
            !stored_outcome) {
            return unexpected(stored_outcome.error());
        }
        log_event(context, "handoff", {{"agent", agent}, {"session", short_session}, {"status", "empty"}});
        return Step::Next;
    }

    const JsonObject body =
        handoff_body(snapshot, agent, transcript, summary, next_steps, open_questions, sign_in);
    auto posted = post_json(context, sign_in.url, sign_in.token, handoffs_path, JsonValue(body),
                            handoff_post_timeout_seconds);
    std::string outcome;
    std::uint16_t http = 0;
    if (posted) {
        http = posted->status;
        // On 401 nothing is written, logged or counted. The pass stops, and the record stays due.
        if (http == 401) return Step::EndLoop;
        if (http == 200 || http == 201) {
            json_object_insert(record, "handoff_turn", JsonValue(captured_turn));
            json_object_remove(record, "actions");
            outcome = "handoff";
        } else if (http == 404) {
            json_object_insert(record, "not_found_turn", JsonValue(captured_turn));
            outcome = "handoff_not_found";
        } else {
            json_object_insert(record, "failed_at", JsonValue(now));
            outcome = "handoff_failed";
        }
    } else if (posted.error().kind == CommandErrorKind::NotSignedIn) {
        return Step::EndLoop;
    } else if (posted.error().kind == CommandErrorKind::Error) {
        return unexpected(posted.error());
    } else {
        json_object_insert(record, "failed_at", JsonValue(now));
        outcome = "handoff_failed";
    }

    if (auto stored_outcome = update_handoffs_entry(context, entry.key, snapshot, std::move(record));
        !stored_outcome) {
        return unexpected(stored_outcome.error());
    }
    // http is logged as 0 when the request produced no response.
    log_event(context, "handoff",
              {{"agent", agent},
               {"session", short_session},
               {"status", outcome},
               {"http", std::to_string(http)},
               {"model", model.run.model}});
    count_outcome(counts, outcome);
    return Step::Next;
}

}  // namespace

Expected<HandoffOutcomeCounts, CommandError> run_handoff_pass(SystemContext& context, double now) {
    HandoffOutcomeCounts counts;
    auto file = read_json_file(state_file_path(context, handoffs_file_name));
    // A missing, unreadable, non-object or empty file means there is nothing to hand off and
    // nothing to prune.
    if (!file || !file->is_object() || file->as_object().empty()) return counts;

    const SignInStore sign_ins = load_sign_ins(context);
    std::vector<JsonEntry> snapshots = file->as_object().entries();
    // stable_sort keeps the file's order among records with equal sort keys.
    std::stable_sort(snapshots.begin(), snapshots.end(), captured_at_sort_key);
    int runs = 0;
    std::vector<const JsonEntry*> stale;

    for (const JsonEntry& entry : snapshots) {
        const JsonObject* record = entry.value.if_object();
        if (record == nullptr) continue;
        const std::int64_t captured_turn = json_as_int(json_object_get(*record, "captured_turn"));
        const std::int64_t handoff_turn = json_as_int(json_object_get(*record, "handoff_turn"));
        // A record of a capture whose sign-in is not known cannot be handed
        // off, and is kept until it can be told apart.
        if (string_member(*record, "capture_scope") == nullptr && captured_turn > handoff_turn) continue;
        const double captured_at = json_as_float(json_object_get(*record, "captured_at"));

        auto modified = file_modified_epoch_seconds(string_or_empty(*record, "path"));
        if (!modified) {
            // Only a transcript that is gone ends the record; one that could
            // not be examined now (a denied look-up, a drive not mounted) is
            // tried again in a later pass.
            if (modified.error().kind == FileErrorKind::NotFound) stale.push_back(&entry);
            continue;
        }
        // A record older than the maximum age is pruned even when it still has pending work.
        if (now - captured_at > handoff_record_max_age_seconds) {
            stale.push_back(&entry);
            continue;
        }

        const JsonValue* actions = json_object_get(*record, "actions");
        const bool has_actions = actions != nullptr && actions->is_array() && !actions->as_array().empty();
        // Only records with at least one decision or a non-empty actions list are worth a handoff.
        if (json_as_int(json_object_get(*record, "decisions")) <= 0 && !has_actions) continue;
        // Everything captured has already been handed off.
        if (handoff_turn >= captured_turn) continue;
        if (const JsonValue* not_found = json_object_get(*record, "not_found_turn");
            not_found != nullptr && (not_found->is_int() || not_found->is_bool()) &&
            json_as_int(not_found) == captured_turn) {
            continue;
        }
        const double failed_at = json_as_float(json_object_get(*record, "failed_at"));
        // A transcript modified within the quiet period belongs to a session that may still be
        // running, so it waits.
        if (now - *modified < handoff_quiet_seconds) continue;
        if (failed_recently(now, failed_at)) continue;
        // Breaking here also stops stale detection for the remaining records; they are pruned in a
        // later pass.
        if (runs >= handoff_runs_per_pass) break;

        const std::optional<std::string> agent = ready_agent(context, *record, now);
        if (!agent) continue;
        const std::optional<SignIn> sign_in = record_sign_in(sign_ins, *record);
        if (!sign_in) continue;

        auto step = hand_off(context, now, entry, *sign_in, *agent, runs, counts);
        if (!step) return unexpected(step.error());
        // An error from hand_off ends the pass before pruning; EndLoop does not.
        if (*step == Step::EndLoop) break;
    }

    if (stale.empty()) return counts;
    if (auto pruned = prune_records(context, stale); !pruned) return unexpected(pruned.error());
    return counts;
}

// Blocks are joined with single newlines in this order: title, turn range header, rendered turns,
// then the actions list.
std::string handoff_input_text(const Transcript& transcript, const std::vector<JsonValue>& actions) {
    std::vector<std::string> blocks;
    if (transcript.title && !transcript.title->empty()) blocks.push_back("TITLE: " + *transcript.title);

    const auto& turns = transcript.turns;
    // Worked example: with 100 turns, first is 40, so turns[40] to turns[99] are rendered. The
    // header still reports "of 100", the total, not the 60 rendered.
    const std::size_t first = turns.size() > input_window_turns ? turns.size() - input_window_turns : 0;
    std::int64_t lowest_turn = 0;
    if (!turns.empty()) {
        lowest_turn = static_cast<std::int64_t>(turns[first].number);
        blocks.push_back("TURNS: #" + std::to_string(turns[first].number) + " to #" +
                         std::to_string(turns.back().number) + " of " + std::to_string(turns.size()) +
                         " (the session's last turns).\n");
        std::string rendered;
        for (std::size_t i = first; i < turns.size(); ++i) rendered += render_turn_text(turns[i]);
        blocks.push_back(std::move(rendered));
    }

    std::string lines;
    for (const JsonValue& action : actions) {
        const JsonObject* item = action.if_object();
        // Actions from turns before the first rendered turn are left out, so the list matches the
        // window the model sees.
        if (item == nullptr || json_as_int(json_object_get(*item, "turn")) < lowest_turn) continue;
        const std::string* text = string_member(*item, "text");
        if (text == nullptr) continue;
        if (!lines.empty()) lines += '\n';
        lines += "- " + *text;
    }
    if (!lines.empty()) blocks.push_back("Actions the extractor found:\n" + lines + "\n");

    std::string input;
    for (const std::string& block : blocks) {
        if (!input.empty()) input += '\n';
        input += block;
    }
    return input;
}

}  // namespace quorvanel
