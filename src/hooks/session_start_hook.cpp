/*
 * Runs the session-start hook: it settles the session's epoch first, then fetches the notes
 * context and runs prompt automation, both through the same SessionContextStart so their lookups
 * reuse this run's records. It then reconciles the two answers' instruction states, keeping,
 * resetting or dropping the epoch's records, and prints one joined or concatenated context.
 * Delivery marks and instruction receipts are written only after the output was written; a failed
 * write removes the records instead.
 */
#include "hooks/session_start_hook.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/logging.hpp"
#include "base/pystr.hpp"
#include "delivery/delivery_reports.hpp"
#include "hooks/anchors_sync_launcher.hpp"
#include "hooks/context_marks.hpp"
#include "hooks/hook_input.hpp"
#include "hooks/instruction_composition.hpp"
#include "hooks/prompt_automation.hpp"
#include "hooks/repair_notices.hpp"
#include "hooks/session_context.hpp"
#include "service/http_warm_up.hpp"
#include "service/identity.hpp"
#include "service/origins.hpp"
#include "service/routing.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

namespace {

// The notes request: its sign-in, the moment its 2.0 s budget counts from,
// and the path. None when there is no notes request to make.
std::optional<ComposedContextRequest> notes_request(SystemContext& context, const HookInput& input,
                                                    SessionContextStart& start, std::string_view agent) {
    // With a single sign-in the moment is taken again after that sign-in is chosen. With several,
    // the time spent routing the repository counts against the notes budget.
    SteadyTime moment = SteadyClock::now();
    const SignInStore sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return std::nullopt;
    // A missing repository stops the request only when there are several sign-ins, since routing
    // needs it; with one sign-in the request is still built with it.
    const std::optional<RepositoryIdentity> repository = repository_remote_identity(context, *input.cwd);
    SignIn sign_in;
    if (sign_ins.size() == 1) {
        sign_in = sign_ins.front();
        moment = SteadyClock::now();
    } else {
        if (!repository) return std::nullopt;
        auto routed = resolve_repository_sign_in(context, *repository, RoutingRefresh::UseCache, RoutingBudget::Short);
        // Any routing failure or a result kind other than Listed means there is no notes request
        // at all.
        if (!routed || routed->kind != RepositorySignInKind::Listed) return std::nullopt;
        sign_in = routed->sign_in();
    }
    ComposedContextRequest request;
    request.sign_in = sign_in;
    request.path = "/api/v1/notes?" + encode_query({
                                          {"remote", repository},
                                          {"session_id", input.session_id},
                                          {"agent", std::string(agent)},
                                      });
    // This may be none (no session id, a lock or write failure); the request is made anyway, and
    // same_record then never matches it.
    request.profile = lookup_session_profile(start, context, sign_in, session_notes_profile);
    request.start = moment;
    request.method = "GET";
    request.kind = ComposedContextKind::Notes;
    return request;
}

bool same_record(const ComposedContext& a, const ComposedContext& b) {
    // An answer without a session profile shares no record with anything, so the two can never be
    // joined by instructions.
    if (!a.request.profile || !b.request.profile) return false;
    return a.request.profile->record.key == b.request.profile->record.key &&
           a.request.profile->record.epoch == b.request.profile->record.epoch;
}

bool same_composition(const ComposedContext& a, const ComposedContext& b) {
    // Both answers need a composition, and the compositions must come from the same origin, scope
    // and identity.
    return a.composition && b.composition && a.origin == b.origin &&
           context_scope_equal(a.composition->scope, b.composition->scope) &&
           a.composition->identity == b.composition->identity;
}

// Both answers carry instructions made for the same session record and
// composition, and neither changes what the agent holds differently.
bool instructions_agree(const ComposedContext& notes, const ComposedContext& automation) {
    if (!notes.instruction || !automation.instruction) return false;
    if (!same_record(notes, automation) || !same_composition(notes, automation)) return false;
    // An Unchanged status on either side leaves what the agent holds as it is, so agreement on the
    // record and composition is enough. Otherwise the automation markdown of both compositions
    // must be equal.
    if (notes.instruction->status == InstructionStatus::Unchanged ||
        automation.instruction->status == InstructionStatus::Unchanged) {
        return true;
    }
    return notes.composition->automation_markdown == automation.composition->automation_markdown;
}

}  // namespace

Expected<void, CommandError> run_session_start_hook(SystemContext& context, const JsonValue& event) {
    const HookInput input = parse_hook_input(event);
    const std::string agent(context_agent_word(context));
    // With NewEpochOnStart::Yes every source except "resume", including a missing or unknown one,
    // starts a new epoch.
    SessionContextStart start = start_session_context(context, input.session_id, input.source, NewEpochOnStart::Yes);

    std::optional<ComposedContext> notes;
    // Ends with the hook, so that every request of it waits for the library
    // no longer than the hook's deadline.
    std::optional<HttpClientWarmUp> warm_up;
    // The anchors sync, the HTTP warm-up and the notes request all need a working directory and at
    // least one sign-in.
    if (input.cwd && !load_sign_ins(context).empty()) {
        if (anchors_sync_wanted_in(context, input.cwd)) {
            spawn_anchors_sync(context, std::nullopt, input.cwd, std::nullopt, std::nullopt);
        }
        // The notes request follows the repository lookup (a git run); the
        // HTTP library loads meanwhile.
        warm_up.emplace(context, true);
        if (auto request = notes_request(context, input, start, agent)) {
            auto fetched = fetch_composed_context(context, std::move(*request), SendReceipt::Yes, UseTimeoutOverride::No);
            // Only a fetch that succeeded and gave an answer is kept; errors and empty answers
            // both leave notes unset.
            if (fetched && fetched->has_value()) notes = std::move(**fetched);
        }
    }
    if (notes && !notes->markdown.empty()) {
        log_event(context, "hook_session_notes",
                  {{"agent", agent},
                   {"session", str_prefix_chars(input.session_id.value_or(""), 8)},
                   {"notes", std::to_string(notes->notes)}});
    }

    std::optional<PromptAutomation> automation;
    // Prompt automation runs whether or not a working directory or sign-in exists, and it reuses
    // this run's records through `start`.
    if (auto found = run_prompt_automation(context, event, start); found && found->has_value()) {
        automation = std::move(**found);
    }

    // Reconcile the two answers: one instruction state per session epoch.
    bool joined = false;
    bool store_receipts = false;
    // Both answers are printed whole and each keeps its own instructions.
    bool separate_instructions = false;
    // Agreeing instructions let the two answers be printed as one, and both receipts are stored
    // afterwards.
    if (notes && automation && instructions_agree(*notes, automation->composed)) {
        joined = true;
        store_receipts = true;
    } else {
        const auto failed_instruction = [](const ComposedContext& answer) {
            return answer.has_instruction_member && !answer.instruction;
        };
        const bool instruction_member = (notes && notes->has_instruction_member) ||
                                        (automation && automation->composed.has_instruction_member);
        const bool instruction_failed =
            (notes && failed_instruction(*notes)) || (automation && failed_instruction(automation->composed));
        // An instruction member that failed to parse drops the epoch's records outright. When
        // neither answer has an instruction member at all, only the stored profiles are emptied.
        if (instruction_failed) {
            remove_session_records(start.records, context);
        } else if (!instruction_member) {
            reset_session_profiles(start.records, context);
        } else {
            // Sound instructions that merely differ between the two answers
            // (another composition, or only one answer) leave the epoch just
            // started in place: dropping it would make the session's first
            // prompt start another epoch and deliver everything again.
            separate_instructions = true;
        }
        // Each answer is replaced by the result of fetch_hook_composition, so the check for a
        // failed instruction is run again on these results.
        if (notes) notes = fetch_hook_composition(context, *notes);
        if (automation) automation->composed = fetch_hook_composition(context, automation->composed);
        if (separate_instructions &&
            ((notes && failed_instruction(*notes)) || (automation && failed_instruction(automation->composed)))) {
            remove_session_records(start.records, context);
            separate_instructions = false;
        }
        // Without any instructions, two answers from the same composition with equal automation
        // markdown are still joined.
        if (!instruction_member && notes && automation && same_composition(*notes, automation->composed) &&
            notes->composition->automation_markdown == automation->composed.composition->automation_markdown) {
            joined = true;
        }
    }

    std::optional<DeliveryCheck> check;
    if (automation) {
        // An automation answer with its own instructions is marked as the
        // prompt hook checks it, so the next prompt finds it delivered.
        const bool by_composition = joined || (separate_instructions && automation->composed.instruction);
        check = context_already_delivered(context, automation->composed, automation->mark_key,
                                          by_composition ? ContextMarkMode::Composition : ContextMarkMode::Plain);
    }
    std::string context_text;
    ForceMark force = ForceMark::Yes;
    // The joined text has the notes' context, then automation's own context unless it was already
    // delivered, then a single automation paragraph, preferring the notes' one. Marks are then not
    // forced.
    if (joined && check) {
        const Composition& own = *automation->composed.composition;
        const Composition& from_notes = *notes->composition;
        context_text = join_paragraphs({
            from_notes.context_markdown,
            check->already_delivered ? std::string() : own.context_markdown,
            !from_notes.automation_markdown.empty() ? from_notes.automation_markdown : own.automation_markdown,
        });
        force = ForceMark::No;
    } else {
        context_text = join_paragraphs({notes ? notes->markdown : std::string(),
                                        automation ? automation->composed.markdown : std::string()});
    }
    // Repair notices are captured only when the event carried a session id.
    if (input.session_id) {
        context_text = join_paragraphs({context_text, capture_notices_for_hook(context, agent, *input.session_id)});
    }

    std::string message;
    if (notes && !notes->markdown.empty()) {
        // The token figure is the character count divided by 4, so 1000 characters show as 250
        // tokens.
        message = "Quorvanel: your notes loaded (" + std::to_string(notes->notes) + ", " +
                  std::to_string(char_count(notes->markdown) / 4) + " tokens)";
    }
    message = take_pending_notices(context, message);
    // With nothing to print, the hook returns success without writing marks or receipts.
    if (context_text.empty() && message.empty()) return {};

    // If the output cannot be written, the epoch's records are removed, so nothing is remembered
    // for context the agent never received.
    if (auto written = write_context_hook_output(context, "SessionStart", context_text, message); !written) {
        remove_session_records(start.records, context);
        return unexpected(std::move(written.error()));
    }
    // Marks and receipts are recorded only after the output was written. Receipts are stored only
    // when the answers were joined by instructions or each kept its own.
    if (check) record_context_delivery(*check, context, force);
    if (store_receipts || separate_instructions) {
        if (notes) record_instruction_receipt(*notes, context);
        if (automation) record_instruction_receipt(automation->composed, context);
    }
    return {};
}

}  // namespace quorvanel
