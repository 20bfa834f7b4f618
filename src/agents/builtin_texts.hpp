// The built-in prompts and JSON schemas handed to the agents' command-line
// programs. They live as plain files in prompts/ and are compiled into the
// executable; the texts here are those files byte for byte, because the
// agents receive them unchanged (the handoff prompt keeps its CR LF ends).
#pragma once

#include <string_view>

namespace quorvanel {

// The version word sent with every capture, naming the extraction prompt
// and schema the extractor ran with.
inline constexpr std::string_view decision_extraction_prompt_version = "prompt-v11";
// The version word of the handoff prompt; the Codex run names its schema
// file after it.
inline constexpr std::string_view handoff_prompt_version = "handoff-v2";

// File names in prompts/.
inline constexpr std::string_view decision_extraction_prompt_file = "decision_extraction_prompt.md";
inline constexpr std::string_view decisions_schema_file = "decisions.schema.json";
inline constexpr std::string_view handoff_prompt_file = "handoff_prompt.md";
inline constexpr std::string_view handoff_schema_file = "handoff.schema.json";

// The system prompt of decision extraction (first line
// "# Decision extraction prompt (v11: explicit imported evidence)").
std::string_view decision_extraction_prompt();
// The JSON schema of the extractor's output, "decisions.schema.json".
std::string_view decisions_schema();
// The prompt of a session handoff (first line
// "# Handoff prompt (v2: actions the extractor found)").
std::string_view handoff_prompt();
// The JSON schema of a handoff answer, "handoff.schema.json".
std::string_view handoff_schema();

}  // namespace quorvanel
