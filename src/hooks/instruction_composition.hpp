// The service's composed context: the session notes (GET /api/v1/notes) and
// the automatic context of a prompt (POST /api/v1/sessions/<id>/context).
//
// A request carries the session's context epoch and, when the agent already
// holds the service's instructions, their receipt. The answer is checked
// strictly: a composition counts only when every part of it agrees with the
// request and with itself, and an instruction answer only when it names this
// session's epoch and profile and the composition's scope. The whole exchange,
// a repeat included, lives within 2.0 s of the caller's start instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "hooks/session_context.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

inline constexpr double composed_context_budget_seconds = 2.0;

enum class ComposedContextKind {
    // The workspace's session notes; composition version 2 adds a business part.
    Notes,
    // The automatic context of a prompt.
    Context,
};

// "notes" or "context": the first component's kind.
std::string_view composed_context_kind_word(ComposedContextKind kind);

struct ComposedContextRequest {
    std::optional<double> timeout_override;
    SignIn sign_in;
    // With its query.
    std::string path;
    // The session's record for this sign-in; without one no instruction
    // headers or body fields are sent.
    std::optional<SessionProfile> profile;
    // An object for POST; the instruction fields go into a copy when sent.
    std::optional<JsonObject> body;
    // The budget counts from here.
    SteadyTime start;
    std::string method;
    ComposedContextKind kind = ComposedContextKind::Context;
};

struct Composition {
    ContextScope scope;
    // The component's own text (for the notes: the notes and business texts
    // joined), before the automation text.
    std::string context_markdown;
    std::string automation_markdown;
    std::string identity;
};

enum class InstructionStatus { Delivered, Unchanged };

struct InstructionAnswer {
    ContextScope scope;
    // Present for Delivered.
    std::optional<std::string> receipt;
    InstructionStatus status = InstructionStatus::Delivered;
};

// A usable answer; parts that failed their checks are absent.
struct ComposedContext {
    ComposedContextRequest request;
    // The answer's "markdown" text, also when the composition was refused.
    std::string markdown;
    // Kind Context only; empty unless every consultation rule holds.
    std::string consultation;
    // The sign-in's server origin in canonical form (empty when it is not an
    // acceptable one).
    std::string origin;
    std::optional<Composition> composition;
    std::optional<InstructionAnswer> instruction;
    std::int64_t notes = 0;
    bool has_instruction_member = false;
    // The answer asks to be fetched again without the receipt.
    bool repeat = false;
};

// Whether the held receipt is sent.
enum class SendReceipt { No, Yes };
// Whether the request's own time-out override replaces the budget.
enum class UseTimeoutOverride { No, Yes };

// Sends the request and reads the answer. None when the budget is used up
// before anything is sent or the status is not 200; the request layer's error
// when the time-out is refused or the transport fails.
Expected<std::optional<ComposedContext>, CommandError> fetch_composed_context(
    SystemContext& context, ComposedContextRequest request, SendReceipt receipt, UseTimeoutOverride use_override,
    const ServiceClock& clock = system_service_clock());

// The previous answer, or, when it asks for that, the answer of the same
// request sent again without the receipt (within the first request's
// budget); a repeat that gives nothing leaves the previous answer.
ComposedContext fetch_hook_composition(SystemContext& context, const ComposedContext& previous,
                                       const ServiceClock& clock = system_service_clock());

// Reads a 200 answer of the request (exposed for the checks' own tests).
ComposedContext read_composed_context(ComposedContextRequest request, const JsonValue& answer, SendReceipt receipt);

}  // namespace quorvanel
