/*
 * Reads the fields hook handlers use from an agent's event object and builds the compact one-line
 * JSON answers for each hook event. Parsing keeps only values of the expected kind and brings
 * paths into forward-slash form. The folder and the tool's file go through agent_path_form
 * instead. The answer builders share specific_output for the hookSpecificOutput object, and
 * write_context_hook_output prints one answer and turns any write failure into one fixed error.
 */
#include "hooks/hook_input.hpp"

#include "base/pypath.hpp"

namespace quorvanel {

namespace {

// An empty string counts as absent here. Prompt and command, which are read directly, keep empty
// text.
std::optional<std::string> non_empty_string(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return value->as_string();
}

using PathForm = std::string (*)(std::string_view);

// The transcript uses the plain forward-slash form. The folder and tool files pass
// agent_path_form.
std::optional<std::string> non_empty_path(const JsonObject& object, std::string_view key,
                                          PathForm form = to_forward_slashes) {
    auto text = non_empty_string(object, key);
    if (!text) return std::nullopt;
    return form(*text);
}

JsonValue specific_output(std::string_view event_name, std::string_view context_text) {
    return JsonValue(json_object_from_entries({
        {"hookEventName", json_string(event_name)},
        {"additionalContext", json_string(context_text)},
    }));
}

}  // namespace

HookInput parse_hook_input(const JsonValue& event) {
    HookInput input;
    if (!event.is_object()) return input;
    const JsonObject& object = event.as_object();
    input.session_id = non_empty_string(object, "session_id");
    input.transcript_path = non_empty_path(object, "transcript_path");
    // The folder and the files a tool names are joined and judged by where
    // they lead: a long form of a share or a volume keeps its place instead of
    // turning into a path relative to the folder.
    input.cwd = non_empty_path(object, "cwd", agent_path_form);
    // A prompt that is not a string leaves the empty default.
    if (const JsonValue* prompt = json_object_get(object, "prompt"); prompt != nullptr && prompt->is_string()) {
        input.prompt = prompt->as_string();
    }
    input.tool_name = non_empty_string(object, "tool_name");
    if (const JsonValue* tool_input = json_object_get(object, "tool_input");
        tool_input != nullptr && tool_input->is_object()) {
        const JsonObject& tool = tool_input->as_object();
        input.file_path = non_empty_path(tool, "file_path", agent_path_form);
        // notebook_path is consulted only when file_path is missing, empty or not a string.
        if (!input.file_path) input.file_path = non_empty_path(tool, "notebook_path", agent_path_form);
        if (const JsonValue* command = json_object_get(tool, "command");
            command != nullptr && command->is_string()) {
            input.command = command->as_string();
        }
    }
    // Any kind is copied, null included, so presence alone tells that the key was sent.
    if (const JsonValue* response = json_object_get(object, "tool_response"); response != nullptr) {
        input.tool_response = *response;
    }
    input.source = non_empty_string(object, "source");
    return input;
}

std::string post_tool_hook_output_json(std::string_view context_text, std::string_view message) {
    // systemMessage is always present, even with an empty message. The context object is added
    // only for non-empty text.
    JsonObject document = json_object_from_entries({{"systemMessage", json_string(message)}});
    if (!context_text.empty()) {
        json_object_insert(document, "hookSpecificOutput", specific_output("PostToolUse", context_text));
    }
    return json_dumps_compact(JsonValue(std::move(document)));
}

std::string pre_tool_hook_context_output_json(std::string_view context_text, std::string_view message) {
    // Unlike the PostToolUse answer, both keys are written even when the context is empty.
    return json_dumps_compact(JsonValue(json_object_from_entries({
        {"systemMessage", json_string(message)},
        {"hookSpecificOutput", specific_output("PreToolUse", context_text)},
    })));
}

std::string pre_tool_hook_deny_output_json(std::string_view reason) {
    // A refusal carries no systemMessage, only the decision and its reason inside
    // hookSpecificOutput.
    return json_dumps_compact(JsonValue(json_object_from_entries({
        {"hookSpecificOutput", JsonValue(json_object_from_entries({
                                   {"hookEventName", json_string("PreToolUse")},
                                   {"permissionDecision", json_string("deny")},
                                   {"permissionDecisionReason", json_string(reason)},
                               }))},
    })));
}

std::string context_hook_output_json(std::string_view event_name, std::string_view context_text,
                                     std::string_view message) {
    return json_dumps_compact(JsonValue(json_object_from_entries({
        {"hookSpecificOutput", specific_output(event_name, context_text)},
        {"systemMessage", json_string(message)},
    })));
}

Expected<void, CommandError> write_context_hook_output(SystemContext& context, std::string_view event_name,
                                                       std::string_view context_text, std::string_view message) {
    // print_line_checked writes and flushes the one line, and any failure is replaced by the fixed
    // text below.
    if (auto written = print_line_checked(context, context_hook_output_json(event_name, context_text, message));
        !written) {
        return unexpected(hook_output_failed_text(written.error()));
    }
    return {};
}

// The write error's own text is dropped, so the user always sees the same message.
CommandError hook_output_failed_text(std::string_view) {
    return CommandError{CommandErrorKind::Error, "Could not deliver hook output."};
}

// For example, {"a", "", "b"} gives "a\n\nb", and a list of only empty texts gives "".
std::string join_paragraphs(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        if (text.empty()) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += text;
    }
    return joined;
}

}  // namespace quorvanel
