#include "anchors/pre_edit_check.hpp"

#include "base/core.hpp"
#include "hooks/hook_input.hpp"

namespace quorvanel {

Expected<PreEditOutcome, CommandError> run_pre_edit_check(SystemContext& context,
                                                          const std::vector<FileTarget>& targets,
                                                          const std::optional<std::string>& session_id,
                                                          const std::vector<SignIn>& sign_ins,
                                                          const ServiceClock& clock) {
    return PreEditOutcome::Proceed;
}

std::string pre_tool_denial_output_json(std::string_view reason) { return pre_tool_hook_deny_output_json(reason); }

CommandError pre_edit_denial_failed_text() {
    return CommandError{CommandErrorKind::Error, "Could not deliver pre-edit denial."};
}

bool pre_edit_policy_enabled(const JsonValue& entry) { return false; }

std::string pre_edit_denial_text(const JsonValue& answer) { return std::string(pre_edit_unavailable_text); }

}  // namespace quorvanel
