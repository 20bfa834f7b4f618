/*
 * Builds a SystemContext that shares another's operations, environment and override fields, copied
 * one by one; output_writer and input_reader are not copied, so they start out as a fresh context
 * has them.
 */
#include "support/context_copy.hpp"

namespace quorvanel::testing {

// A field added to SystemContext and not listed here keeps its default in the copy.
SystemContext copy_of_context(const SystemContext& context) {
    SystemContext copy;
    copy.program_path = context.program_path;
    copy.working_folder = context.working_folder;
    copy.send_request = context.send_request;
    copy.spawn_background = context.spawn_background;
    copy.run_captured = context.run_captured;
    copy.which = context.which;
    copy.sleep = context.sleep;
    copy.open_browser = context.open_browser;
    copy.prompt = context.prompt;
    copy.environment = context.environment;
    copy.send_request_with_options = context.send_request_with_options;
    copy.remote_url_override = context.remote_url_override;
    copy.branch_override = context.branch_override;
    copy.extractor_override = context.extractor_override;
    copy.claude_program_override = context.claude_program_override;
    copy.claude_hook_counts = context.claude_hook_counts;
    copy.prepare_http = context.prepare_http;
    copy.codex_agent = context.codex_agent;
    return copy;
}

}  // namespace quorvanel::testing
