// Prompt automation: the service's automatic context for a prompt.
//
// The prompt is scanned for references to pull requests and issue keys, and
// the service is asked (POST /api/v1/sessions/<id>/context) for the session's
// composed context with them; the request goes out also when the prompt names
// nothing. The hooks mark what they delivered under the key given here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"
#include "hooks/instruction_composition.hpp"
#include "hooks/session_context.hpp"
#include "service/sign_in.hpp"

namespace quorvanel {

// GitHub's web origin and "/": a word that starts with it can only be a
// pull-request reference.
inline constexpr std::string_view pull_request_prefix = "https://github.com/";
inline constexpr std::string_view automatic_context_unavailable_text = "Automatic context unavailable.";

struct PromptAutomation {
    ComposedContext composed;
    std::string mark_key;
};

// At most three references, each under 256 bytes, in the order found and
// without repeats: pull-request URLs (normalised to the prefix and
// owner/repository/pull/number), short issue references "path#N" and issue
// keys "KEY-N" (both as written).
std::vector<std::string> find_prompt_references(std::string_view prompt);

// "references-v2:" + sha256 of [generation key, agent, session, repository]
// as compact JSON.
std::string prompt_automation_mark_key(const SignIn& sign_in, std::string_view agent, std::string_view session_id,
                                       std::string_view repository);

// The composed context of the prompt. None when there is nothing to ask: no
// sign-in, no repository identity, a repository no single sign-in serves, or
// no session id. The routing or request error as it comes, or "Automatic
// context unavailable." (kind Error) when the service gave no usable answer.
Expected<std::optional<PromptAutomation>, CommandError> run_prompt_automation(
    SystemContext& context, const JsonValue& event, SessionContextStart& start,
    const ServiceClock& clock = system_service_clock());

}  // namespace quorvanel
