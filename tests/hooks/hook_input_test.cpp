/*
 * Checks how raw hook events become a HookInput, how each hook answer is written as JSON text, and
 * how a context answer reaches the output writer. parse_text feeds parse_hook_input whatever JSON
 * the text holds. FailingWriter fails one chosen call so each delivery step's error can be seen.
 * join_paragraphs is checked on empty entries.
 */
#include "hooks/hook_input.hpp"

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

// Text that does not parse falls back to a default JsonValue, so bad JSON and non-object JSON
// reach parse_hook_input the same way.
HookInput parse_text(std::string_view text) {
    auto value = json_loads(text);
    return parse_hook_input(value ? *value : JsonValue());
}

TEST(ParseHookInput, NonObjectInputHasEveryFieldAbsent) {
    for (const char* text : {"[1, 2]", "null", "not json", "\"s\""}) {
        HookInput input = parse_text(text);
        EXPECT_FALSE(input.session_id || input.transcript_path || input.cwd || input.tool_name ||
                     input.file_path || input.command || input.tool_response || input.source)
            << text;
        // prompt is a plain string, not optional, so a missing prompt reads as "" while every
        // optional field stays absent.
        EXPECT_EQ(input.prompt, "") << text;
    }
}

TEST(ParseHookInput, KindsAndPathForms) {
    HookInput input = parse_text(R"({"session_id": "s1", "cwd": "", "prompt": 5,
        "transcript_path": "/c/Users/a/s.jsonl", "source": "resume",
        "tool_input": {"file_path": "", "notebook_path": "C:\\w\\n.ipynb", "command": ""},
        "tool_response": null, "hook_event_name": "Stop"})");
    EXPECT_EQ(input.session_id, "s1");
    // An empty cwd counts as absent, yet an empty command below is kept as "", so emptiness is
    // handled field by field.
    EXPECT_FALSE(input.cwd);
    EXPECT_EQ(input.prompt, "");
    EXPECT_EQ(input.transcript_path, "C:/Users/a/s.jsonl");
    // file_path is empty here, so notebook_path supplies the file and its backslashes become
    // forward slashes.
    EXPECT_EQ(input.file_path, "C:/w/n.ipynb");
    EXPECT_EQ(input.command, "");
    ASSERT_TRUE(input.tool_response);
    // A JSON null tool_response is present, holding null, not absent.
    EXPECT_TRUE(input.tool_response->is_null());
    EXPECT_EQ(input.source, "resume");

    // "\\?\C:\p" drops its long-path prefix to "C:/p", and "\\?\UNC\srv\..." becomes "//srv/...".
    EXPECT_EQ(parse_text(R"({"transcript_path": "\\\\?\\C:\\p"})").transcript_path, "C:/p");
    EXPECT_EQ(parse_text(R"({"cwd": "\\\\?\\UNC\\srv\\share\\f"})").cwd, "//srv/share/f");
    // The folder and the tool's file keep the place of a long form.
    const HookInput long_forms = parse_text(
        R"({"cwd": "\\\\?\\unc\\srv\\share\\repo",)"
        R"( "tool_input": {"file_path": "\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\x.py"}})");
    EXPECT_EQ(long_forms.cwd, "//srv/share/repo");
    EXPECT_EQ(long_forms.file_path, "//./Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}/x.py");
    EXPECT_EQ(parse_text(R"({"tool_input": {"notebook_path": "//?/GLOBALROOT/Device/Mup/h/s/n.ipynb"}})").file_path,
              "//h/s/n.ipynb");
    HookInput string_tool = parse_text(R"({"tool_input": "x", "prompt": ""})");
    // A tool_input that is a string, not an object, yields neither a file nor a command.
    EXPECT_FALSE(string_tool.file_path || string_tool.command);
}

TEST(HookAnswers, KeyOrderAndPresence) {
    // An empty context drops hookSpecificOutput after a tool, but before a tool it is still
    // written with an empty additionalContext.
    EXPECT_EQ(post_tool_hook_output_json("", "m"), R"({"systemMessage": "m"})");
    EXPECT_EQ(post_tool_hook_output_json("c", "m"),
              R"({"systemMessage": "m", "hookSpecificOutput": {"hookEventName": "PostToolUse", "additionalContext": "c"}})");
    EXPECT_EQ(pre_tool_hook_context_output_json("", "m"),
              R"({"systemMessage": "m", "hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": ""}})");
    EXPECT_EQ(pre_tool_hook_deny_output_json("r"),
              R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "deny", "permissionDecisionReason": "r"}})");
    // The quote is escaped, the non-ASCII bytes pass through unescaped, and here
    // hookSpecificOutput comes before systemMessage.
    EXPECT_EQ(context_hook_output_json("SessionStart", "c\"x", "Gr\xc3\xbc\xc3\x9f"),
              "{\"hookSpecificOutput\": {\"hookEventName\": \"SessionStart\", \"additionalContext\": \"c\\\"x\"}, "
              "\"systemMessage\": \"Gr\xc3\xbc\xc3\x9f\"}");
}

// Fails the given step: 0 the first write, 1 the line feed, 2 the flush.
class FailingWriter : public OutputWriter {
public:
    explicit FailingWriter(int failing_step) : failing_step_(failing_step) {}
    // step_ counts write and flush calls together; only the call whose count equals failing_step_
    // fails, and text keeps only the bytes of writes that succeeded.
    IoResult write(std::string_view bytes) override {
        if (step_++ == failing_step_) return unexpected(std::string("The pipe is being closed. (os error 232)"));
        text += bytes;
        return {};
    }
    IoResult flush() override {
        if (step_++ == failing_step_) return unexpected(std::string("The pipe is being closed. (os error 232)"));
        return {};
    }
    std::string text;

private:
    int failing_step_;
    int step_ = 0;
};

TEST(HookAnswers, WrittenAsOneLineOrTheDeliveryError) {
    // Step 3 is past the three steps, so that run is the one that succeeds.
    for (int failing_step : {3, 0, 1, 2}) {
        SystemContext context;
        auto writer = std::make_unique<FailingWriter>(failing_step);
        FailingWriter& written = *writer;
        context.output_writer = std::move(writer);
        auto outcome = write_context_hook_output(context, "UserPromptSubmit", "ctx", "Gr\xc3\xbc\xc3\x9f" "e");
        if (failing_step == 3) {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_EQ(written.text,
                      "{\"hookSpecificOutput\": {\"hookEventName\": \"UserPromptSubmit\", \"additionalContext\": "
                      "\"ctx\"}, \"systemMessage\": \"Gr\xc3\xbc\xc3\x9f" "e\"}\n");
            continue;
        }
        // Whichever step fails, the caller gets the same Error kind and message.
        ASSERT_FALSE(outcome.has_value()) << failing_step;
        EXPECT_EQ(outcome.error().kind, CommandErrorKind::Error);
        EXPECT_EQ(outcome.error().message, "Could not deliver hook output.");
    }
}

TEST(JoinParagraphs, SkipsEmptyTexts) {
    // Empty texts are dropped before joining, so no blank paragraph is left at the start.
    EXPECT_EQ(join_paragraphs({"", "b", "c"}), "b\n\nc");
    EXPECT_EQ(join_paragraphs({"", ""}), "");
    EXPECT_EQ(join_paragraphs({"a"}), "a");
}

}  // namespace
}  // namespace quorvanel
