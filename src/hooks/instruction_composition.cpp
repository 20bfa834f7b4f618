/*
 * Sends the composed-context request within what is left of the hook's time and reads the answer
 * into a ComposedContext. Depending on method and profile, the request carries instruction
 * version, epoch and receipt as headers or as body members. A composition is kept only when its
 * version, scope and components fit the request kind and rebuild the whole markdown exactly. An
 * instruction is kept only when its profile, epoch and scope match the request and its status
 * agrees with what was sent. The `repeat` flag lets fetch_hook_composition ask once more without a
 * receipt.
 */
#include "hooks/instruction_composition.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/pystr.hpp"
#include "hooks/hook_input.hpp"
#include "service/origins.hpp"
#include "service/request.hpp"

namespace quorvanel {

namespace {

// A longer consultation is dropped as a whole, not shortened.
constexpr std::size_t max_consultation_bytes = 4096;

const JsonValue* member(const JsonObject& object, std::string_view key) { return json_object_get(object, key); }

bool is_int_equal(const JsonValue* value, std::int64_t expected) {
    return value != nullptr && value->if_int() != nullptr && value->as_int() == expected;
}

bool is_text(const JsonValue* value) { return value != nullptr && value->is_string(); }

bool is_text_equal(const JsonValue* value, std::string_view expected) {
    return is_text(value) && value->as_string() == expected;
}

// A component object: exactly `size` members, the given kind and a text
// markdown.
const JsonObject* component(const JsonValue& item, std::size_t size, std::string_view kind) {
    if (!item.is_object() || item.as_object().size() != size) return nullptr;
    const JsonObject& object = item.as_object();
    if (!is_text_equal(member(object, "kind"), kind) || !is_text(member(object, "markdown"))) return nullptr;
    return &object;
}

std::optional<Composition> read_composition(const ComposedContextRequest& request, const JsonObject& answer) {
    const JsonValue* markdown = member(answer, "markdown");
    if (!is_text(markdown)) return std::nullopt;
    // Version 2 counts only for Notes requests. A version-2 answer to a Context request falls to
    // the version-1 test and is rejected.
    const bool version_two =
        is_int_equal(member(answer, "composition_version"), 2) && request.kind == ComposedContextKind::Notes;
    if (!version_two) {
        if (!is_int_equal(member(answer, "composition_version"), 1)) return std::nullopt;
        // Under version 1, a Context answer also needs status "ready". A Notes answer does not.
        if (request.kind == ComposedContextKind::Context && !is_text_equal(member(answer, "status"), "ready")) {
            return std::nullopt;
        }
    }
    auto scope = parse_context_scope(member(answer, "composition_scope"));
    if (!scope) return std::nullopt;
    const JsonValue* components = member(answer, "components");
    // Version 2 holds [own, business, automation] and version 1 holds [own, automation]. The own
    // part must carry the request's kind word, and the automation part must also hold a non-empty
    // identity.
    const std::size_t expected_items = version_two ? 3 : 2;
    if (components == nullptr || !components->is_array() || components->as_array().size() != expected_items) {
        return std::nullopt;
    }
    const JsonArray& items = components->as_array();
    const JsonObject* own = component(items.front(), 2, composed_context_kind_word(request.kind));
    const JsonObject* automation = component(items.back(), 3, "automation");
    if (own == nullptr || automation == nullptr) return std::nullopt;
    const JsonValue* identity = member(*automation, "identity");
    if (!is_text(identity) || identity->as_string().empty()) return std::nullopt;

    std::string context_markdown = member(*own, "markdown")->as_string();
    if (version_two) {
        const JsonObject* business = component(items[1], 2, "business");
        if (business == nullptr) return std::nullopt;
        // The business text joins the context part, so a mark on that part covers both. For
        // example, own "A" with an empty business text stays "A".
        context_markdown = join_paragraphs({context_markdown, member(*business, "markdown")->as_string()});
    }
    std::string automation_markdown = member(*automation, "markdown")->as_string();
    // The whole text must be exactly what the parts make, or the parts
    // cannot stand for it (a mark on the context part would then hide text).
    if (join_paragraphs({context_markdown, automation_markdown}) != markdown->as_string()) return std::nullopt;
    return Composition{std::move(*scope), std::move(context_markdown), std::move(automation_markdown),
                       identity->as_string()};
}

std::string read_consultation(const std::optional<Composition>& composition, const JsonObject& answer) {
    // A consultation needs a ready answer, a kept composition with a project scope, and version 1
    // or `true`.
    if (!is_text_equal(member(answer, "status"), "ready")) return {};
    if (!composition || !composition->scope.project) return {};
    const JsonValue* consultation = member(answer, "consultation");
    if (consultation == nullptr || !consultation->is_object()) return {};
    const JsonValue* version = member(consultation->as_object(), "version");
    const bool version_one = is_int_equal(version, 1) || (version != nullptr && version->if_bool() && version->as_bool());
    if (!version_one) return {};
    const JsonValue* markdown = member(consultation->as_object(), "markdown");
    if (!is_text(markdown)) return {};
    const std::string& text = markdown->as_string();
    // Empty, blank or oversized texts give no consultation at all.
    if (text.empty() || text.size() > max_consultation_bytes || is_blank_unicode(text)) return {};
    return text;
}

std::optional<InstructionAnswer> read_instruction(const ComposedContextRequest& request,
                                                  const std::optional<Composition>& composition,
                                                  const JsonObject& answer, SendReceipt receipt) {
    // A request without a session profile reads no instruction, whatever the answer holds.
    if (!request.profile) return std::nullopt;
    const SessionProfile& profile = *request.profile;
    const JsonValue* value = member(answer, "instruction");
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const JsonObject& instruction = value->as_object();
    if (!is_int_equal(member(instruction, "version"), 1)) return std::nullopt;
    if (!is_text_equal(member(instruction, "profile"), profile.profile_name)) return std::nullopt;
    if (!is_text_equal(member(instruction, "epoch"), profile.record.epoch)) return std::nullopt;
    auto scope = parse_context_scope(member(instruction, "scope"));
    // The instruction's scope must equal the composition's, so an instruction without a kept
    // composition is rejected.
    if (!scope || !composition || !context_scope_equal(composition->scope, *scope)) return std::nullopt;

    const JsonValue* status = member(instruction, "status");
    if (is_text_equal(status, "delivered")) {
        // A delivered instruction has exactly six members and a receipt that is_receipt_text
        // accepts.
        if (instruction.size() != 6) return std::nullopt;
        auto receipt_text = is_receipt_text(member(instruction, "receipt"));
        if (!receipt_text) return std::nullopt;
        return InstructionAnswer{std::move(*scope), std::move(receipt_text), InstructionStatus::Delivered};
    }
    if (is_text_equal(status, "unchanged")) {
        // "Unchanged" only means something for instructions the request said
        // it holds, and then no new text may come with it.
        if (instruction.size() != 5 || receipt != SendReceipt::Yes) return std::nullopt;
        if (!profile.held || !context_scope_equal(profile.held->scope, *scope)) return std::nullopt;
        if (!composition->automation_markdown.empty()) return std::nullopt;
        // For the notes profile the context part must also be empty, since it cannot be left out
        // of an unchanged answer.
        if (profile.profile_name == session_notes_profile && !composition->context_markdown.empty()) {
            return std::nullopt;
        }
        return InstructionAnswer{std::move(*scope), std::nullopt, InstructionStatus::Unchanged};
    }
    return std::nullopt;
}

// A repeat is asked for when the status says "unchanged", even if the instruction was rejected
// above. It is also asked for when a receipt was sent for a held profile, an instruction member
// came back and no automation text arrived. The repeat then goes without a receipt.
bool asks_for_repeat(const ComposedContext& composed, const JsonObject& answer, SendReceipt receipt) {
    const JsonValue* instruction = member(answer, "instruction");
    if (instruction != nullptr && instruction->is_object() &&
        is_text_equal(member(instruction->as_object(), "status"), "unchanged")) {
        return true;
    }
    const ComposedContextRequest& request = composed.request;
    return instruction != nullptr && receipt == SendReceipt::Yes && request.profile && request.profile->held &&
           composed.composition && composed.composition->automation_markdown.empty();
}

std::vector<std::pair<std::string, std::string>> request_headers(const ComposedContextRequest& request,
                                                                 SendReceipt receipt) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Notes requests always announce composition version 2, whatever the method.
    if (request.kind == ComposedContextKind::Notes) headers.emplace_back("Quorvanel-Composition-Version", "2");
    // Only GET carries the instruction in headers. POST carries the same values as body members in
    // request_body.
    if (request.method == "GET" && request.profile) {
        headers.emplace_back("Quorvanel-Instruction-Version", "1");
        headers.emplace_back("Quorvanel-Context-Epoch", request.profile->record.epoch);
        if (receipt == SendReceipt::Yes && request.profile->held) {
            headers.emplace_back("Quorvanel-Instruction-Receipt", request.profile->held->receipt);
        }
    }
    return headers;
}

std::optional<JsonValue> request_body(const ComposedContextRequest& request, SendReceipt receipt) {
    // Other methods send their body unchanged, with no instruction members.
    if (request.method != "POST") {
        if (!request.body) return std::nullopt;
        return JsonValue(*request.body);
    }
    // A POST without a body starts from an empty object, so the instruction members still have a
    // place.
    JsonObject body = request.body.value_or(JsonObject{});
    if (request.profile) {
        json_object_insert(body, "instruction_version", JsonValue(1));
        json_object_insert(body, "context_epoch", json_string(request.profile->record.epoch));
        if (receipt == SendReceipt::Yes && request.profile->held) {
            json_object_insert(body, "instruction_receipt", json_string(request.profile->held->receipt));
        }
    }
    return JsonValue(std::move(body));
}

}  // namespace

std::string_view composed_context_kind_word(ComposedContextKind kind) {
    return kind == ComposedContextKind::Notes ? "notes" : "context";
}

ComposedContext read_composed_context(ComposedContextRequest request, const JsonValue& answer, SendReceipt receipt) {
    ComposedContext composed;
    // The origin is read before `request` is moved into the result.
    composed.origin = normalize_server_origin(request.sign_in.url);
    composed.request = std::move(request);
    // An answer that is not an object leaves every field at its default.
    if (!answer.is_object()) return composed;
    const JsonObject& object = answer.as_object();
    if (const JsonValue* markdown = member(object, "markdown"); is_text(markdown)) composed.markdown = markdown->as_string();
    composed.composition = read_composition(composed.request, object);
    if (composed.request.kind == ComposedContextKind::Context) {
        composed.consultation = read_consultation(composed.composition, object);
    }
    composed.instruction = read_instruction(composed.request, composed.composition, object, receipt);
    composed.notes = json_as_int(member(object, "notes"));
    composed.has_instruction_member = member(object, "instruction") != nullptr;
    // `repeat` is worked out last because it reads the composition already stored in `composed`.
    composed.repeat = asks_for_repeat(composed, object, receipt);
    return composed;
}

Expected<std::optional<ComposedContext>, CommandError> fetch_composed_context(
    SystemContext& context, ComposedContextRequest request, SendReceipt receipt, UseTimeoutOverride use_override,
    const ServiceClock& clock) {
    const double elapsed = std::chrono::duration<double>(clock.monotonic() - request.start).count();
    const double budget = composed_context_budget_seconds - elapsed;
    // When the hook has already used up its budget, nothing is sent. The result is none, not an
    // error.
    if (budget <= 0.0) return std::optional<ComposedContext>();
    double wanted = budget;
    // The override replaces the remaining budget only when the caller allows it.
    // bounded_request_timeout then bounds either value.
    if (use_override == UseTimeoutOverride::Yes && request.timeout_override) wanted = *request.timeout_override;
    auto timeout = bounded_request_timeout(request.sign_in.url, wanted);
    if (!timeout) return unexpected(std::move(timeout.error()));

    const std::optional<JsonValue> body = request_body(request, receipt);
    ApiResult answer = [&]() -> ApiResult {
        if (context.send_request_with_options) {
            HttpRequestOptions options{request_headers(request, receipt), *timeout};
            return context.send_request_with_options(context, request.method, request.sign_in.url,
                                                     request.sign_in.token, request.path, body, options);
        }
        // A transport without extra headers still gets a time-out cut to
        // what is left of the hook's time now.
        auto again = bounded_request_timeout(request.sign_in.url, *timeout);
        if (!again) return unexpected(std::move(again.error()));
        return context.send_request(context, request.method, request.sign_in.url, request.sign_in.token,
                                    request.path, body, *again);
    }();
    if (!answer) return unexpected(std::move(answer.error()));
    // Any status other than 200 gives none rather than an error.
    if (answer->status != 200) return std::optional<ComposedContext>();
    return std::optional<ComposedContext>(read_composed_context(std::move(request), answer->body, receipt));
}

ComposedContext fetch_hook_composition(SystemContext& context, const ComposedContext& previous,
                                       const ServiceClock& clock) {
    // Without a repeat, the first answer stands.
    if (!previous.repeat) return previous;
    ComposedContextRequest request = previous.request;
    // The retry drops the override and the receipt, so its time comes only from the hook's
    // remaining budget.
    request.timeout_override.reset();
    auto repeated = fetch_composed_context(context, std::move(request), SendReceipt::No, UseTimeoutOverride::No, clock);
    // A failed, late or non-200 retry keeps the first answer.
    if (!repeated || !repeated->has_value()) return previous;
    return std::move(**repeated);
}

}  // namespace quorvanel
