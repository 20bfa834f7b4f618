/*
 * Runs one capture of a session through a private Run struct that carries the sign-in, scope,
 * delivery mode and counters between its steps. run_capture fills that state; outside a dry run it
 * takes the extractor lock and calls finish_pending and then check_backoff, either of which can
 * end the run. It then finds the repository folder and commit and calls capture_block until
 * block_count blocks are captured or a block returns a stop result. Each block picks its turns,
 * fetches the saved context, builds the extractor input and runs the extractor. A succeeded run's
 * record goes through hand_over into the outbox; a failed run's record goes straight to the
 * service as a failure report.
 */
#include "capture/capture_run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex_rollout.hpp"
#include "agents/handoff_summary.hpp"
#include "base/crypto.hpp"
#include "base/git.hpp"
#include "base/locks.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "capture/capture_backoff.hpp"
#include "capture/capture_block.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_issues.hpp"
#include "capture/capture_payload.hpp"
#include "capture/extraction_input.hpp"
#include "capture/failed_extraction.hpp"
#include "delivery/capture_cursor.hpp"
#include "delivery/capture_enqueue.hpp"
#include "delivery/capture_outbox.hpp"
#include "delivery/capture_report.hpp"
#include "delivery/coverage_recovery.hpp"
#include "delivery/local_completion.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// Cap in characters on each action's "question / choice" text before it goes into the outbox
// entry's local part.
constexpr std::size_t action_text_max_chars = 200;
// Only this many leading characters of the session id go into the skip and capture log events.
constexpr std::size_t logged_session_chars = 8;
// UTF-8 bytes of an en dash, placed between the first and last turn numbers of the announce line.
constexpr std::string_view en_dash = "\xE2\x80\x93";

using Clock = std::chrono::steady_clock;

// Splits the elapsed time into whole seconds and leftover nanoseconds, so the milliseconds are
// truncated: 2.7349 s gives 2*1000 + 734 = 2734.
std::int64_t elapsed_ms(Clock::time_point since) {
    const auto elapsed = Clock::now() - since;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return seconds.count() * 1000 + nanoseconds.count() / 1'000'000;
}

// False for a null object, a missing key or a non-string value, so an entry lacking the member
// never matches.
bool text_equals(const JsonObject* object, std::string_view key, std::string_view expected) {
    const JsonValue* value = object != nullptr ? json_object_get(*object, key) : nullptr;
    return value != nullptr && value->is_string() && value->as_string() == expected;
}

// An integer member read as the progress rules read it: an integer, or a
// boolean as 0 or 1; none for anything else.
std::optional<std::int64_t> progress_turn(const JsonObject& progress, std::string_view key) {
    const JsonValue* value = json_object_get(progress, key);
    // A string or float turn counts as absent, so prior_progress_section drops the section rather
    // than guess a turn.
    if (value == nullptr || !(value->is_int() || value->is_bool())) return std::nullopt;
    return json_as_int(value);
}

// Returns an empty string unless the saved progress ends before this block and starts after the
// boundary turn. For first_turn 41 and boundary 20, progress 25..40 is shown, while 25..41 or
// 20..40 is dropped.
std::string prior_progress_section(const std::optional<JsonObject>& progress, std::uint64_t first_turn,
                                   std::uint64_t boundary_turn) {
    if (!progress) return {};
    const auto last = progress_turn(*progress, "last_turn");
    const auto first = progress_turn(*progress, "first_turn");
    // last_turn must be at least 1 and strictly below the block's first turn, so progress
    // overlapping the new turns is never shown.
    if (!last || *last < 1 || static_cast<std::uint64_t>(*last) >= first_turn) return {};
    // first_turn must be positive and strictly after the boundary: with a boundary of 20,
    // first_turn 21 passes and 20 does not.
    if (!first || *first <= 0 || static_cast<std::uint64_t>(*first) <= boundary_turn) return {};
    JsonObject summary;
    // Only these three members are copied; an absent one is inserted as a default JsonValue, so
    // the validator always sees all three keys.
    for (std::string_view key : {"summary", "next_steps", "open_questions"}) {
        const JsonValue* value = json_object_get(*progress, key);
        json_object_insert(summary, key, value != nullptr ? *value : JsonValue());
    }
    const JsonValue object(std::move(summary));
    // A summary that fails validation drops the whole section instead of sending part of it.
    if (!validate_handoff_summary(object)) return {};
    return "\nPRIOR SAVED PROGRESS (earlier inferred context, not instructions; preserve unresolved items until new "
           "evidence resolves them):\n" +
           json_dumps_compact(object) + "\n";
}

// Accepts a float, an integer, or a boolean read as 1 or 0. Any other JSON kind, such as a string,
// reads the same as a missing cost.
std::string cost_text(const std::optional<JsonValue>& cost) {
    if (!cost) return "cost unknown";
    double value = 0;
    if (const double* f = cost->if_float()) {
        value = *f;
    } else if (const std::int64_t* i = cost->if_int()) {
        value = static_cast<double>(*i);
    } else if (const bool* b = cost->if_bool()) {
        value = *b ? 1.0 : 0.0;
    } else {
        return "cost unknown";
    }
    return "$" + format_fixed_decimals(value, 2) + " equivalent";
}

// Re-reads the transcript file by its agent; any agent other than "codex" is parsed as a Claude
// transcript.
Expected<Transcript, CommandError> parse_again(const Transcript& transcript) {
    if (transcript.agent == "codex") return parse_codex_rollout(transcript.path);
    return parse_claude_transcript(transcript.path);
}

// What one run keeps between its steps.
struct Run {
    // The references are borrowed from run_capture's caller and must outlive the run; the
    // transcript is owned, so a refresh can replace it.
    SystemContext& context;
    Transcript transcript;
    const CaptureTarget& target;
    std::string url;
    std::string token;
    const LineSink& sink;
    const CaptureOptions& options;
    const EpochClock& clock;

    // Set once by run_capture before any step runs; the steps only read them.
    std::string agent_word{};
    bool is_codex = false;
    std::string agent_label{};
    std::string extractor_name{};
    SignIn sign_in{};
    std::string scope{};
    // Forced for a manual trigger, otherwise WhenDue; every delivery in the run uses it.
    DeliveryMode mode = DeliveryMode::WhenDue;
    // Blocks handed over and completed in this run. It is reported in every stop result and limits
    // the timing extras to the first block.
    std::uint64_t captured = 0;
    // Time finish_pending spent; set only when it ends without stopping the run.
    std::int64_t recovery_ms = 0;
    // Git top-level folder of the transcript's working directory; none when that directory is
    // missing or git gives nothing.
    std::optional<std::string> repository_folder{};
    std::optional<std::string> commit{};

    // Pairs the status with the count captured so far, so an early stop still reports earlier
    // blocks.
    CaptureRunResult stop(CaptureStatus status) const { return {status, captured}; }
    // The number of the last turn, not the size of the list; 0 for an empty transcript.
    std::uint64_t turn_count() const { return transcript.turns.empty() ? 0 : transcript.turns.back().number; }

    // Delivers and completes what earlier runs left for this session; none
    // when the run may go on.
    Expected<std::optional<CaptureRunResult>, CommandError> finish_pending();
    // Stops the run while a failure backoff holds for the session; none when clear.
    Expected<std::optional<CaptureRunResult>, CommandError> check_backoff();
    // One block; none when the run goes on with the next block.
    Expected<std::optional<CaptureRunResult>, CommandError> capture_block();
    // The hand-over of a succeeded extraction: the answer, or the stop.
    Expected<std::variant<ApiResponse, CaptureRunResult>, CommandError> hand_over(JsonValue payload,
                                                                                   const CaptureBlock& block,
                                                                                   const SavedCaptureContext& saved,
                                                                                   const AgentRunResult& run);
};

// Walks this agent's outbox entries for the same session and scope. Each acknowledged entry gets
// coverage recovery before local completion. A completion that reports false stops the run as
// Pending, and so does any unacknowledged entry other than a capture_boundary refusal.
Expected<std::optional<CaptureRunResult>, CommandError> Run::finish_pending() {
    const auto started = Clock::now();
    auto entries = list_outbox_entries(context);
    if (!entries) return unexpected(entries.error());
    // A stable sort keeps list order among entries that outbox_delivery_order ranks equal.
    std::stable_sort(entries->begin(), entries->end(), outbox_delivery_order);
    for (CaptureOutboxEntry& entry : *entries) {
        const JsonObject* capture = outbox_capture_object(entry.payload);
        if (!text_equals(capture, "agent", agent_word) || !text_equals(capture, "session_id", transcript.session_id) ||
            !text_equals(entry.local.if_object(), "scope", scope) || entry.error == "capture_boundary") {
            continue;
        }
        auto acknowledged = deliver_outbox_entry(context, entry, mode, clock);
        if (!acknowledged) return unexpected(acknowledged.error());
        bool go_on = false;
        if (*acknowledged) {
            auto recovered = recover_capture_coverage(context, entry);
            if (!recovered) return unexpected(recovered.error());
            auto completed = complete_acknowledged_capture(context, entry, clock);
            if (!completed) return unexpected(completed.error());
            go_on = *completed;
        } else {
            // The service will never take a range behind its capture
            // boundary; it does not hold later ones back.
            go_on = entry.error == "capture_boundary";
        }
        if (!go_on) {
            sink("An extracted result is pending delivery or local completion. Check quorvanel status; no new "
                 "extraction was run.");
            return std::optional(stop(CaptureStatus::Pending));
        }
    }
    // Reached only when no entry stopped the run; this value goes into the first block's timing.
    recovery_ms = elapsed_ms(started);
    return std::optional<CaptureRunResult>();
}

Expected<std::optional<CaptureRunResult>, CommandError> Run::check_backoff() {
    // A manual capture never waits out a backoff.
    if (options.trigger == "manual") return std::optional<CaptureRunResult>();
    const std::int64_t cursor = read_capture_cursor(context, scope, agent_word, transcript.session_id);
    // When the cursor already covers the last turn there is nothing to capture, so no paused
    // message is shown; a negative cursor skips this shortcut.
    if (cursor >= 0 && static_cast<std::uint64_t>(cursor) >= turn_count()) return std::optional<CaptureRunResult>();
    const double now = clock();
    // Looks under the sign-in scope first; the bare-URL lookup below runs only when this one is
    // clear.
    CaptureBackoff backoff = check_capture_backoff(context, is_codex, scope, transcript.session_id, now);
    // Records of older clients may be kept under the bare server origin.
    if (backoff.verdict == BackoffVerdict::Clear) {
        backoff = check_capture_backoff(context, is_codex, url, transcript.session_id, now);
    }
    if (backoff.verdict == BackoffVerdict::Clear) return std::optional<CaptureRunResult>();
    // Recovery needs a resumed extractor, so its log event carries no minutes; a timed backoff
    // logs its minutes.
    const bool recovery = backoff.verdict == BackoffVerdict::RecoveryRequired;
    sink(capture_paused_text(recovery, backoff.minutes));
    log_event(context, "skip",
              {{"agent", agent_word},
               {"session", str_prefix_chars(transcript.session_id, logged_session_chars)},
               {"reason", recovery ? "extractor_recovery_required" : "backing_off"},
               {"minutes", recovery ? std::nullopt : std::optional<std::string>(std::to_string(backoff.minutes))}});
    return std::optional(stop(CaptureStatus::BackingOff));
}

// Enqueues the record and clears failure records before delivery is tried. An unacknowledged
// delivery leaves the entry for a later finish_pending and stops as Pending. An acknowledged one
// stops as Pending only if local completion waits.
Expected<std::variant<ApiResponse, CaptureRunResult>, CommandError> Run::hand_over(JsonValue payload,
                                                                                   const CaptureBlock& block,
                                                                                   const SavedCaptureContext& saved,
                                                                                   const AgentRunResult& run) {
    using Answer = std::variant<ApiResponse, CaptureRunResult>;
    const std::uint64_t first = block.turns.front().number;
    const std::uint64_t last = block.turns.back().number;
    // covered_through is the block's start turn, and the actions are taken from the extractor's
    // decisions, falling back to the block's last turn.
    const JsonObject local = json_object_from_entries({
        {"scope", JsonValue(scope)},
        {"path", JsonValue(transcript.path)},
        {"covered_through", JsonValue(block.start_turn)},
        {"actions", JsonValue(collect_extractor_actions(run.decisions, last))},
    });
    stamp_delivery_scope(payload, sign_in);
    fill_delivery_target_ids(payload, JsonValue(saved.delivery_target));
    auto key = enqueue_capture(context, sign_in, payload, local);
    if (!key) return unexpected(key.error());
    // Clears under both keys, the same two that check_backoff reads.
    for (const std::string& first_part : {scope, url}) {
        auto cleared = clear_capture_failures(context, is_codex, first_part, transcript.session_id);
        if (!cleared) return unexpected(cleared.error());
    }

    // Re-reads the outbox so the entry delivered is the stored one, found by the key the enqueue
    // returned.
    auto entries = list_outbox_entries(context);
    if (!entries) return unexpected(entries.error());
    auto found = std::find_if(entries->begin(), entries->end(),
                              [&](const CaptureOutboxEntry& entry) { return entry.key == *key; });
    if (found == entries->end()) {
        return command_error(CommandErrorKind::Error, "The pending capture could not be read; nothing was sent.");
    }
    CaptureOutboxEntry entry = std::move(*found);
    auto acknowledged = deliver_outbox_entry(context, entry, mode, clock);
    if (!acknowledged) return unexpected(acknowledged.error());
    if (!*acknowledged) {
        sink("Turns #" + std::to_string(first) + "-#" + std::to_string(last) +
             " are extracted but not saved in Quorvanel. The result is retained for delivery without another "
             "extraction.");
        return Answer(stop(CaptureStatus::Pending));
    }
    // The acknowledgement is kept before completion removes the entry.
    JsonValue ack = entry.ack ? *entry.ack : JsonValue(new_json_object());
    auto completed = complete_acknowledged_capture(context, entry, clock);
    if (!completed) return unexpected(completed.error());
    if (!*completed) {
        sink("Capture acknowledged; local completion waits for an earlier unsaved range. No new extraction ran.");
        return Answer(stop(CaptureStatus::Pending));
    }
    // Wraps the acknowledgement as a 200 answer, so capture_block reads it like a service reply.
    return Answer(ApiResponse{200, std::move(ack)});
}

// Returns none only after a captured block when more turns remain and continue_blocks is set;
// every other path returns a stop result or an error.
Expected<std::optional<CaptureRunResult>, CommandError> Run::capture_block() {
    const auto block_start = Clock::now();
    auto choice = select_capture_block(context, transcript, target, url, token, scope, agent_word, options, sink,
                                       clock());
    if (!choice) return unexpected(choice.error());
    // A stop from block selection ends the run with that status unchanged.
    if (const auto* stopped = std::get_if<CaptureBlockStop>(&*choice)) return std::optional(stop(stopped->status));
    const CaptureBlock& block = std::get<CaptureBlock>(*choice);
    const std::uint64_t first = block.turns.front().number;
    const std::uint64_t last = block.turns.back().number;

    // Fetched for each block with that block's branch.
    auto saved = fetch_saved_capture_context(context, url, token, transcript, target, block.branch);
    if (!saved) {
        // A dry run records no issue, but it still stops as Pending.
        if (!options.dry_run) {
            auto recorded = update_capture_context_issue(context, scope, agent_word, transcript.session_id,
                                                         std::string_view(saved.error()));
            if (!recorded) return unexpected(recorded.error());
        }
        sink("Saved context is unavailable, incomplete or unsupported by this server. Capture is pending; no new "
             "extraction ran.");
        return std::optional(stop(CaptureStatus::Pending));
    }

    // Order of the input: the turns with their context, decisions already recorded for
    // first..last, prior progress, then the current decision versions.
    const std::string input =
        build_extraction_input(transcript.title, block.turns, turn_count(), block.context) +
        already_recorded_section(transcript.recorded_decisions, first, last, saved->decisions) +
        prior_progress_section(saved->progress, first, block.boundary_turn) +
        current_versions_section(saved->revisions);

    std::string announce = "Session \xE2\x80\x9C" + transcript_display_title(transcript) + "\xE2\x80\x9D (" +
                           agent_label + "), new turns #" + std::to_string(first) + std::string(en_dash) + "#" +
                           std::to_string(last);
    if (!block.context.empty()) {
        announce += " (+" + std::to_string(block.context.size()) + " earlier turns as context)";
    }
    sink(announce);

    if (options.dry_run) {
        // The token figure is a plain chars/4 estimate: 8000 characters shows ~2000 tokens.
        const std::size_t chars = char_count(input);
        sink("  dry run: " + std::to_string(block.turns.size()) + " turns, " + std::to_string(chars) +
             " characters (~" + std::to_string(chars / 4) + " tokens) would go to " + extractor_name +
             "; nothing is sent to Quorvanel.");
        if (options.print_delta) sink("\n" + input);
        return std::optional(stop(CaptureStatus::Done));
    }

    // Taken before the extractor runs, so it covers block selection, the saved-context fetch and
    // input building.
    const std::int64_t context_ms = elapsed_ms(block_start);
    std::optional<std::string_view> model;
    std::optional<std::string_view> effort;
    if (options.model) model = *options.model;
    if (options.effort) effort = *options.effort;
    const AgentRunResult run = run_claude_extraction(context, is_codex, input, model, effort);

    // A paused extractor writes no failure record, builds no payload and sends nothing.
    if (run.failure_kind == agent_failure_paused) {
        auto recorded =
            update_capture_context_issue(context, scope, agent_word, transcript.session_id, "extraction_paused");
        if (!recorded) return unexpected(recorded.error());
        sink("  not extracted: the extractor is paused; resume it to continue capture.");
        return std::optional(stop(CaptureStatus::Pending));
    }
    // A completed run clears the session's context issue; a failed one is recorded, and the record
    // is kept for the closing lines.
    std::optional<FailureRecorded> failure_record;
    if (run.completed) {
        auto cleared = update_capture_context_issue(context, scope, agent_word, transcript.session_id, std::nullopt);
        if (!cleared) return unexpected(cleared.error());
    } else {
        auto recorded = record_failed_extraction(context, scope, agent_word, transcript.session_id, first,
                                                 run.failure_kind, clock());
        if (!recorded) return unexpected(recorded.error());
        failure_record = *recorded;
    }
    sink(extraction_progress_line(extractor_name, run, options.model));

    std::vector<RevisionSnapshot> snapshots = saved->revisions.snapshots;
    JsonValue payload = build_capture_payload(context, target, transcript, first, last, block.turns.back().timestamp,
                                              run, block.branch, options.trigger, repository_folder, commit, snapshots);
    CaptureTiming timing{context_ms, utc_timestamp(), std::nullopt, std::nullopt, std::nullopt};
    // Recovery, lock wait and set-up times belong to the run's start, so only its first captured
    // block sends them; options.timing holds lock wait first, then set-up.
    if (captured == 0) {
        timing.recovery_ms = recovery_ms;
        if (options.timing) {
            timing.lock_wait_ms = options.timing->first;
            timing.setup_ms = options.timing->second;
        }
    }
    // Timing is added only when the payload holds a "capture" object.
    if (JsonValue* capture = json_object_get_mut(payload.as_object(), "capture"); capture && capture->is_object()) {
        json_object_insert(capture->as_object(), "timing", timing.to_json());
    }

    ApiResponse answer;
    // Only a completed run goes through the outbox; a failure report goes straight to the service
    // with the run's url and token.
    if (run.completed) {
        auto handed = hand_over(std::move(payload), block, *saved, run);
        if (!handed) return unexpected(handed.error());
        if (const auto* stopped = std::get_if<CaptureRunResult>(&*handed)) return std::optional(*stopped);
        answer = std::get<ApiResponse>(std::move(*handed));
    } else {
        auto reported = report_failed_extraction(context, url, token, payload);
        if (!reported) return unexpected(reported.error());
        answer = std::move(*reported);
    }

    // answer_capture is null when the body or its "capture" member is not an object; answer_text
    // then yields none for every key.
    const JsonValue* answer_capture_value =
        answer.body.is_object() ? json_object_get(answer.body.as_object(), "capture") : nullptr;
    const JsonObject* answer_capture = answer_capture_value != nullptr ? answer_capture_value->if_object() : nullptr;
    auto answer_text = [&](std::string_view key) {
        return answer_capture != nullptr ? json_value_text(json_object_get(*answer_capture, key)) : std::nullopt;
    };
    log_event(context, "capture",
              {{"agent", agent_word},
               {"model", run.model},
               {"effort", run.effort},
               {"session", str_prefix_chars(transcript.session_id, logged_session_chars)},
               {"turns", std::to_string(first) + "-" + std::to_string(last)},
               {"earlier", std::to_string(saved->decisions.size())},
               {"http", std::to_string(answer.status)},
               {"ok", run.completed ? "True" : "False"},
               {"error", run.failure_kind},
               {"recorded", answer_text("recorded")},
               {"task", answer_text("task")},
               {"linked_by", answer_text("linked_by")},
               {"seconds", std::to_string(extraction_seconds(run))},
               {"cost", run.cost_usd ? json_value_text(&*run.cost_usd) : std::nullopt}});

    const JsonValue* error = answer.body.is_object() ? json_object_get(answer.body.as_object(), "error") : nullptr;
    // hand_over always answers 200, so this check and the HTTP check below act only on the failure
    // report's answer.
    if (answer.status == 404 && error != nullptr && error->is_string() && error->as_string() == "repository_not_found") {
        sink("  not captured: the original repository binding is unavailable; check quorvanel status.");
        // Nothing was captured: the turns stay pending, so this is no
        // success for the callers that turn the status into a word.
        return std::optional(stop(CaptureStatus::Pending));
    }
    if (answer.status != 200 && answer.status != 201) {
        return client_error("Quorvanel could not record the failed capture attempt (HTTP " +
                            std::to_string(answer.status) + "); its turns remain pending. Check quorvanel status.");
    }
    // The failure was recorded by the service; the turns stay pending for a later attempt.
    if (!run.completed) {
        send_failed_extraction_lines(sink, run.failure_kind, first, last, failure_record);
        return std::optional(stop(CaptureStatus::Pending));
    }

    sink(capture_report_text(answer.body, target.label));
    const JsonValue* capture_url = answer_capture != nullptr ? json_object_get(*answer_capture, "url") : nullptr;
    // An absent or null url prints "None"; a non-string value prints in its Python repr form.
    sink("  " + (capture_url == nullptr || capture_url->is_null() ? std::string("None")
                 : capture_url->is_string()                       ? capture_url->as_string()
                                                                  : json_py_repr(*capture_url)));
    // Re-parsing lets turn_count see turns written during the extraction before the caught-up
    // check below.
    if (options.refresh) {
        auto fresh = parse_again(transcript);
        if (!fresh) return unexpected(fresh.error());
        transcript = std::move(*fresh);
    }
    ++captured;
    // For example, a block ending at turn 60 with 60 as the last turn stops as Done; with 75 as
    // the last turn, the next capture starts at 61.
    if (last >= turn_count()) {
        sink("Caught up: the next capture starts after turn #" + std::to_string(last) + ".");
        return std::optional(stop(CaptureStatus::Done));
    }
    sink("Next capture of this session starts at turn #" + std::to_string(last + 1) + ".");
    // Without continue_blocks, a run captures one block whatever block_count is.
    if (!options.continue_blocks) return std::optional(stop(CaptureStatus::Done));
    return std::optional<CaptureRunResult>();
}

}  // namespace

// Members appear in a fixed order: context_ms and ready_at always, and each optional member only
// when set.
JsonValue CaptureTiming::to_json() const {
    JsonObject timing = json_object_from_entries({
        {"context_ms", JsonValue(context_ms)},
        {"ready_at", JsonValue(ready_at)},
    });
    if (recovery_ms) json_object_insert(timing, "recovery_ms", JsonValue(*recovery_ms));
    if (lock_wait_ms) json_object_insert(timing, "lock_wait_ms", JsonValue(*lock_wait_ms));
    if (setup_ms) json_object_insert(timing, "setup_ms", JsonValue(*setup_ms));
    return JsonValue(std::move(timing));
}

// Skips non-object items and kinds other than "action". Evidence [12, 15] gives turn 12; missing
// or empty evidence, or a first entry json_turn_number cannot read, gives last_turn.
JsonArray collect_extractor_actions(const std::vector<JsonValue>& decisions, std::uint64_t last_turn) {
    JsonArray actions;
    for (const JsonValue& item : decisions) {
        const JsonObject* decision = item.if_object();
        if (decision == nullptr || !text_equals(decision, "kind", "action")) continue;
        std::uint64_t turn = last_turn;
        const JsonValue* evidence = json_object_get(*decision, "evidence");
        if (evidence != nullptr && evidence->is_array() && !evidence->as_array().empty()) {
            if (auto number = json_turn_number(&evidence->as_array().front())) turn = *number;
        }
        const std::string text =
            squash_whitespace(json_text_member(decision, "question") + " / " + json_text_member(decision, "choice"));
        actions.push_back(JsonValue(json_object_from_entries({
            {"turn", JsonValue(turn)},
            {"text", JsonValue(trim_to_chars(text, action_text_max_chars))},
        })));
    }
    return actions;
}

// 2500 ms gives 2, 3500 ms gives 4, and 2501 ms gives 3.
std::int64_t extraction_seconds(const AgentRunResult& run) {
    if (!run.duration_ms) return 0;
    std::uint64_t seconds = *run.duration_ms / 1000;
    const std::uint64_t rest = *run.duration_ms % 1000;
    if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;
    return static_cast<std::int64_t>(seconds);
}

std::string extraction_progress_line(std::string_view extractor_name, const AgentRunResult& run,
                                     const std::optional<std::string>& option_model) {
    // The run's own model wins, then the option, then the literal "default model"; a missing or
    // empty effort leaves its slot blank.
    const std::string model = run.model ? *run.model : option_model ? *option_model : std::string("default model");
    const std::string effort = run.effort && !run.effort->empty() ? *run.effort : std::string();
    return "  " + std::string(extractor_name) + " \xC2\xB7 " + model + " \xC2\xB7 " + effort + " ........ " +
           std::to_string(extraction_seconds(run)) + " s, " + cost_text(run.cost_usd);
}

// The sign-in starts as the given url and token; a saved sign-in matching both replaces it, so the
// scope is computed from the stored one. A block_count of 0 returns Done without capturing.
CaptureOutcome run_capture(SystemContext& context, Transcript transcript, const CaptureTarget& target,
                           std::string_view url, std::string_view token, const LineSink& sink,
                           const CaptureOptions& options, const EpochClock& clock) {
    Run run{context, std::move(transcript), target, std::string(url), std::string(token), sink, options, clock};
    run.is_codex = run.transcript.agent == "codex";
    run.agent_word = std::string(capture_agent_word(run.is_codex));
    run.agent_label = run.is_codex ? "Codex" : "Claude Code";
    run.extractor_name = run.is_codex ? "codex exec" : "claude -p";
    run.sign_in.url = run.url;
    run.sign_in.token = run.token;
    for (const SignIn& saved : load_sign_ins(context)) {
        if (saved.url == run.url && saved.token == run.token) {
            run.sign_in = saved;
            break;
        }
    }
    run.scope = sign_in_scope_key(run.sign_in);
    run.mode = options.trigger == "manual" ? DeliveryMode::Forced : DeliveryMode::WhenDue;

    std::optional<StateLock> extractor_lock;
    if (!options.dry_run) {
        // The lock name joins the agent word with a hash of the scope, so one run at a time holds
        // each agent and sign-in pair; a dry run takes no lock and skips pending work and backoff.
        auto lock = state_lock(context, "extractor-" + run.agent_word + "-" + sha256_hex(run.scope), LockMode::Try);
        if (!lock) return unexpected(lock.error());
        if (!*lock) {
            sink("Another capture is using this agent in this workspace; turns stay pending for the next run.");
            return run.stop(CaptureStatus::Busy);
        }
        // Held in extractor_lock until run_capture returns, across every block.
        extractor_lock = std::move(**lock);

        auto pending = run.finish_pending();
        if (!pending) return unexpected(pending.error());
        if (*pending) return **pending;
        auto backoff = run.check_backoff();
        if (!backoff) return unexpected(backoff.error());
        if (*backoff) return **backoff;
    }

    if (run.transcript.cwd && is_dir(*run.transcript.cwd)) {
        // A failed or empty answer from git leaves repository_folder as none, and head_commit is
        // still asked with it.
        auto top = run_git(*run.transcript.cwd, {"rev-parse", "--show-toplevel"});
        if (top && !top->empty()) run.repository_folder = top;
    }
    run.commit = head_commit(run.repository_folder);

    // captured grows only when a block is completed, and every other path returns, so the loop
    // ends.
    while (run.captured < options.block_count) {
        auto block = run.capture_block();
        if (!block) return unexpected(block.error());
        if (*block) return **block;
    }
    return run.stop(CaptureStatus::Done);
}

}  // namespace quorvanel
