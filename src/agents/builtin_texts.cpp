/*
 * Each accessor hands its file-name constant to embedded_file and returns the compiled-in bytes of
 * that prompts/ file, with no parsing or copying here.
 */
#include "agents/builtin_texts.hpp"

#include "base/embedded.hpp"

namespace quorvanel {

std::string_view decision_extraction_prompt() { return embedded_file(decision_extraction_prompt_file); }

std::string_view decisions_schema() { return embedded_file(decisions_schema_file); }

std::string_view handoff_prompt() { return embedded_file(handoff_prompt_file); }

std::string_view handoff_schema() { return embedded_file(handoff_schema_file); }

}  // namespace quorvanel
