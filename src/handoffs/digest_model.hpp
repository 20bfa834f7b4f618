// Writing a project digest with the user's own Claude Code: one `claude -p`
// run with the built-in digest prompt and schema over the input that the
// service leased. Leases, checks and delivery are digest_run's business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/claude_run.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The version word sent with every digest, naming the prompt and schema the
// digest was written with.
inline constexpr std::string_view digest_prompt_version = "digest-v7";

// File names in prompts/.
inline constexpr std::string_view digest_prompt_file = "digest_prompt.md";
inline constexpr std::string_view digest_schema_file = "digest.schema.json";

// The system prompt of a digest run: plain ASCII, CR LF line ends.
std::string_view digest_prompt();
// The JSON schema of a digest, "digest.schema.json": one compact line and
// CR LF.
std::string_view digest_schema();

// An accepted digest: an object with an object `status` and an array
// `topics` (nothing else is checked here), and the run's model, time, tokens
// and cost.
struct DigestDraft {
    JsonValue digest;
    AgentRunResult run;
};

// Why no digest came: a failure kind of AgentRunResult ("cli_missing",
// "timeout", "invalid_output", "cli_error", "not_logged_in") and a message.
struct DigestModelFailure {
    std::string kind;
    std::string message;

    friend bool operator==(const DigestModelFailure&, const DigestModelFailure&) = default;
};

using DigestModelResult = Expected<DigestDraft, DigestModelFailure>;

// Runs Claude Code once over the input (handed over on standard input as
// JSON with non-ASCII characters kept), with the model and effort given or
// "sonnet" and "medium", in the state folder's "run" folder, for at most
// 600 s. Without a Claude Code program nothing is started. Every problem is
// a failure; nothing is written or logged.
DigestModelResult run_digest_model(SystemContext& context, const JsonValue& input,
                                   std::optional<std::string_view> model, std::optional<std::string_view> effort);

}  // namespace quorvanel
