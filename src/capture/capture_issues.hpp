// Capture context issues: the one current reason why a session's turns stay
// uncaptured (a failed or paused extractor, saved context or coverage the
// service cannot give), kept in `capture_context_issues.json` so that the
// hooks can tell the agent once and `status` can list them.
#pragma once

#include <optional>
#include <string_view>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/result.hpp"

namespace quorvanel {

// Sets the session's issue to the reason, or removes it without one. An
// issue the hooks already showed stays shown while its reason and its
// manual-recovery flag stay the same. The file is written in every case.
// Errors (kind Error): the lock or write failure.
Expected<void, CommandError> update_capture_context_issue(const SystemContext& context, std::string_view scope_key,
                                                          std::string_view agent_word, std::string_view session_id,
                                                          const std::optional<std::string_view>& reason);

}  // namespace quorvanel
