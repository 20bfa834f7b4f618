/*
 * Chooses the next block of transcript turns for one extractor run, or a stop that ends the run
 * with a status after one line to the sink. It first fetches the capture settings: for a
 * repository target the answer must confirm that capture is on and give a readable boundary time,
 * which turn_at_or_before maps to a turn. The start is the largest of the local cursor, the
 * service's coverage and that boundary turn. New turns follow up to the size and character limits,
 * and earlier turns after the boundary are added as context. Capture issues are written or cleared
 * only outside dry runs.
 */
#include "capture/capture_block.hpp"

#include <algorithm>
#include <cmath>

#include "agents/claude_transcript_platform.hpp"
#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "capture/capture_boundary.hpp"
#include "capture/capture_context.hpp"
#include "capture/capture_issues.hpp"
#include "capture/extraction_input.hpp"
#include "delivery/capture_cursor.hpp"

namespace quorvanel {

namespace {

// Returned as a client error when a repository target's answer lacks a boolean `captured`, so an
// unreadable answer is never taken as capture being on or off.
constexpr std::string_view settings_unconfirmed_text =
    "Quorvanel could not confirm automatic capture settings; nothing was extracted.";
// Used both as the logged skip reason and as the session's issue when the boundary time cannot be
// read.
constexpr std::string_view invalid_boundary_reason = "invalid_capture_boundary";
// Characters of the session id a log event names (written as a digest).
constexpr std::size_t logged_session_chars = 8;

// The block and context limits both measure a turn by its rendered text, the same text the
// extractor is given.
std::size_t turn_chars(const TranscriptTurn& turn) { return char_count(render_turn_text(turn)); }

std::string quoted_title(const Transcript& transcript) {
    return "\xE2\x80\x9C" + transcript_display_title(transcript) + "\xE2\x80\x9D";
}

// The covered turn of a `coverage` member: an object of contract 1 whose
// `through` is an integer of at least 0 (booleans, floats and texts are no
// integers); none when it is not usable.
std::optional<std::int64_t> valid_coverage_through(const JsonValue& coverage) {
    // Example: {"contract":1,"through":12} gives 12, while contract 2, a `through` of -1 or a
    // `through` of 12.0 each give none.
    const JsonObject* object = coverage.if_object();
    if (object == nullptr) return std::nullopt;
    const JsonValue* contract = json_object_get(*object, "contract");
    const JsonValue* through = json_object_get(*object, "through");
    if (contract == nullptr || !contract->is_int() || contract->as_int() != 1) return std::nullopt;
    if (through == nullptr || !through->is_int() || through->as_int() < 0) return std::nullopt;
    return through->as_int();
}

std::string turn_text(std::uint64_t number) { return std::to_string(number); }

}  // namespace

Expected<CaptureBlockChoice, CommandError> select_capture_block(SystemContext& context, const Transcript& transcript,
                                                                const CaptureTarget& target, std::string_view url,
                                                                std::string_view token, std::string_view scope_key,
                                                                std::string_view agent_word,
                                                                const CaptureOptions& options, const LineSink& sink,
                                                                double now) {
    const std::vector<TranscriptTurn>& turns = transcript.turns;
    // The number of the last turn, not how many turns there are; 0 for an empty transcript.
    const std::uint64_t turn_count = turns.empty() ? 0 : turns.back().number;
    const std::int64_t cursor = read_capture_cursor(context, scope_key, agent_word, transcript.session_id);

    std::optional<std::string> settings_branch;
    // The branch is sent only for a repository target and is taken at the transcript's last turn.
    if (target.repository) settings_branch = branch_at_turn(turns, turn_count);
    auto settings = fetch_capture_settings(context, url, std::string(token), agent_word, transcript.session_id,
                                           target.repository, settings_branch);
    if (!settings) return unexpected(settings.error());
    // A body that is not an object leaves `answer` null: a repository target then fails the
    // `captured` check, and any other target gets no coverage.
    const JsonObject* answer = settings->if_object();

    std::int64_t boundary = 0;
    if (target.repository) {
        const JsonValue* target_member = answer != nullptr ? json_object_get(*answer, "target") : nullptr;
        const JsonObject* target_object = target_member != nullptr ? target_member->if_object() : nullptr;
        const JsonValue* captured = target_object != nullptr ? json_object_get(*target_object, "captured") : nullptr;
        // Only repository targets are checked here; for other targets `captured` is not read and
        // the boundary stays 0.
        if (captured == nullptr || !captured->is_bool()) return client_error(std::string(settings_unconfirmed_text));
        if (!captured->as_bool()) {
            sink("Automatic capture is off or paused; nothing was extracted.");
            return CaptureBlockChoice(CaptureBlockStop{CaptureStatus::Done});
        }
        const JsonValue* after = json_object_get(*target_object, "capture_after");
        // A string `capture_after` is passed on. A missing or non-string one gives no time, which
        // turn_at_or_before maps to turn 0, so no turn lies before the boundary.
        const std::optional<std::int64_t> found =
            turn_at_or_before(turns, after != nullptr && after->is_string()
                                         ? std::optional<std::string>(after->as_string())
                                         : std::nullopt);
        if (!found) {
            // Taking every turn as before an unreadable boundary would clear
            // the session's issue and never look at it again; it stays
            // pending instead, and is tried again on the next run.
            log_event(context, "skip",
                      {{"agent", std::string(agent_word)},
                       {"session", str_prefix_chars(transcript.session_id, logged_session_chars)},
                       {"reason", std::string(invalid_boundary_reason)}});
            // A dry run still logs and tells the user, but writes no issue.
            if (!options.dry_run) {
                auto recorded = update_capture_context_issue(context, scope_key, agent_word, transcript.session_id,
                                                             invalid_boundary_reason);
                if (!recorded) return unexpected(recorded.error());
            }
            sink("The service's capture boundary is not a time Quorvanel can read; no new extraction ran. Check "
                 "quorvanel status.");
            return CaptureBlockChoice(CaptureBlockStop{CaptureStatus::Pending});
        }
        boundary = *found;
    }

    std::optional<std::int64_t> covered;
    if (answer != nullptr) {
        // A `coverage` member, when present, decides alone; `last_captured_turn` is read only when
        // `coverage` is absent.
        if (const JsonValue* coverage = json_object_get(*answer, "coverage")) {
            covered = valid_coverage_through(*coverage);
            if (!covered) {
                // Coverage the service sends but that cannot be read must
                // stop the session: falling back to `last_captured_turn`
                // could extract turns the service already holds.
                if (!options.dry_run) {
                    auto recorded = update_capture_context_issue(context, scope_key, agent_word,
                                                                 transcript.session_id, "invalid_saved_coverage");
                    if (!recorded) return unexpected(recorded.error());
                }
                sink("Saved turn coverage is invalid or unsupported; no new extraction ran. Check quorvanel status.");
                return CaptureBlockChoice(CaptureBlockStop{CaptureStatus::Pending});
            }
        } else if (const JsonValue* last = json_object_get(*answer, "last_captured_turn");
                   last != nullptr && json_truthy(*last)) {
            covered = json_as_int(last);
        }
    }
    // Example: cursor 4, coverage 7 and boundary 5 give a start of 7, so the block begins at turn
    // 8. The 0 in the list keeps negative values from reaching the unsigned cast below.
    const std::int64_t start_signed = std::max({cursor, covered.value_or(0), std::int64_t{0}, boundary});
    const std::uint64_t start = static_cast<std::uint64_t>(start_signed);

    CaptureBlock block;
    block.start_turn = start;
    block.boundary_turn = static_cast<std::uint64_t>(boundary);
    // The first new turn is always taken, so a size of 0 acts as 1.
    const std::uint64_t size_limit = std::max<std::uint64_t>(options.block_size, 1);
    std::size_t chars = 0;
    std::size_t first_index = turns.size();
    // The first turn after the start is always taken, even when it alone passes block_max_chars;
    // after that the loop stops at the first turn that would pass either limit. Example: a size
    // limit of 3 with new turns 8 to 11 gives turns 8 to 10.
    for (std::size_t i = 0; i < turns.size(); ++i) {
        if (turns[i].number <= start) continue;
        if (first_index == turns.size()) first_index = i;
        const std::size_t more = turn_chars(turns[i]);
        if (!block.turns.empty() && (block.turns.size() >= size_limit || chars + more > block_max_chars)) break;
        block.turns.push_back(turns[i]);
        chars += more;
    }

    // Nothing follows the start, so the session counts as fully covered and its issue is cleared.
    if (block.turns.empty()) {
        if (!options.dry_run) {
            auto cleared =
                update_capture_context_issue(context, scope_key, agent_word, transcript.session_id, std::nullopt);
            if (!cleared) return unexpected(cleared.error());
        }
        sink("Session " + quoted_title(transcript) + ": nothing new after turn #" + turn_text(start) + ".");
        return CaptureBlockChoice(CaptureBlockStop{CaptureStatus::Done});
    }

    const std::uint64_t first = block.turns.front().number;
    const std::uint64_t last = block.turns.back().number;
    // Wait-idle holds back only a short block that ends at the transcript's last turn; a full
    // block, or one with later turns behind it, runs at once.
    if (options.wait_idle && block.turns.size() < size_limit && last == turn_count) {
        const double modified = transcript_platform::file_modified_seconds(transcript.path);
        // A modification time of 0 or less is taken as unknown and does not hold the block back.
        if (modified > 0.0 && now - modified < capture_idle_seconds) {
            // A file time ahead of the clock still means "just written";
            // the age shown never goes below zero.
            const double age = std::max(0.0, std::trunc(now - modified));
            sink("Session " + quoted_title(transcript) + " is active (last turn " +
                 std::to_string(static_cast<std::int64_t>(age)) + " s ago): turns #" + turn_text(first) + "\xE2\x80\x93#" +
                 turn_text(last) + " wait until it has been idle 10 min.");
            return CaptureBlockChoice(CaptureBlockStop{CaptureStatus::Done});
        }
    }

    // The block's branch is the one at its own last turn, which can differ from the settings
    // branch taken at the transcript's end.
    if (target.repository) block.branch = branch_at_turn(turns, last);

    // At most context_max_turns turns before the block are scanned. Example: first_index 40 scans
    // indices 39 down to 10, and first_index 12 scans 11 down to 0.
    const std::size_t earlier_begin = first_index > context_max_turns ? first_index - context_max_turns : 0;
    std::size_t context_chars = 0;
    for (std::size_t i = first_index; i > earlier_begin; --i) {
        const TranscriptTurn& turn = turns[i - 1];
        // Characters count even for turns that are not kept, and the turn that passes
        // context_max_chars is itself left out.
        context_chars += turn_chars(turn);
        if (context_chars > context_max_chars) break;
        // Turns at or before the boundary are never given as context.
        if (turn.number > block.boundary_turn) block.context.push_back(turn);
    }
    // Context is gathered newest first and reversed here into transcript order.
    std::reverse(block.context.begin(), block.context.end());
    return CaptureBlockChoice(std::move(block));
}

}  // namespace quorvanel
