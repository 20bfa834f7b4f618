// The `update` command (a forced check, or `--rollback` to the kept previous
// client) and the hidden `post-update` self-test.
#pragma once

#include <string>
#include <vector>

#include "base/core.hpp"
#include "base/parsed_args.hpp"
#include "watcher/update_settings.hpp"

namespace quorvanel {

// `update [--rollback]`: prints the check's progress and one line for its
// outcome; exit 1 when the check was busy, failed, could not complete, met a
// replayed manifest or this build trusts no release key. Rollback refusals
// are ClientErrors.
CommandResult run_update_command(SystemContext& context, const std::vector<std::string>& flags);
// The same with the settings given (their release keys among them).
CommandResult run_update_command(SystemContext& context, const std::vector<std::string>& flags,
                                 const UpdateSettings& settings);

// `update --rollback` with the settings given: stages the kept previous
// client and starts it as the rollback helper. Every refusal is a
// ClientError.
CommandResult run_update_rollback(SystemContext& context, const UpdateSettings& settings);

// `post-update --from V --expect NAMES`: the state-file self-test of a new
// binary; prints "post-update V → <own>: ok" and exits 0, or writes the
// failure to standard error and exits 1.
CommandResult run_post_update_command(SystemContext& context, const ParsedArgs& args);

// The names of an `--expect` value: split at ",", empty items dropped.
std::vector<std::string> parse_expect_names(std::string_view value);

}  // namespace quorvanel
