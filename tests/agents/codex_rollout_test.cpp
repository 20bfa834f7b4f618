/*
 * Exercises the Codex rollout reader, which turns a JSON-lines session file into a Transcript.
 * Each test writes records into a temporary folder and parses them through read_lines and
 * read_rollout. It then compares the Transcript's fields and the "ROLE: text" strings that
 * turn_texts builds from its turns. clean_codex_user_text, apply_patch_paths, unwrap_shell_command
 * and is_record_decision_tool are also called directly, on both small and very large inputs. The
 * last two tests read real rollouts and session indexes from a shared fixtures folder and skip
 * when those are absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/codex_rollout.hpp"
#include "base/pypath.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::TempDir;
using testing::write_test_file;

// Parses a JSON literal for the direct helper calls. A parse failure is reported along with the
// text, and a default JsonValue is returned, so the test goes on without dereferencing an empty
// optional.
JsonValue json(std::string_view text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : JsonValue();
}

// "ROLE: text" per turn, with the turn's number checked on the way.
std::vector<std::string> turn_texts(const Transcript& transcript) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < transcript.turns.size(); ++i) {
        const TranscriptTurn& turn = transcript.turns[i];
        // Turn numbers must be 1-based and gap-free: index 0 expects number 1. So any record the
        // reader drops (a context block or a bad line) must not use up a number.
        EXPECT_EQ(turn.number, i + 1);
        EXPECT_EQ(turn.messages.size(), 1u);
        // The size expectation above already flags an empty turn; skipping it keeps messages[0]
        // from being read out of range.
        if (turn.messages.empty()) continue;
        texts.push_back(std::string(message_role_label(turn.messages[0].role)) + ": " + turn.messages[0].text);
    }
    return texts;
}

Transcript read_rollout(const std::string& path) {
    auto transcript = parse_codex_rollout(path);
    // The error is only touched when the result holds one; on success an empty string is streamed
    // instead.
    EXPECT_TRUE(transcript.has_value()) << (transcript ? "" : transcript.error().message);
    // Falls back to an empty Transcript, so callers fail on their size assertions rather than on
    // undefined access.
    return transcript ? *transcript : Transcript{};
}

// Rewrites the same file name on each call, so a later read sees only the newest content.
// ModeFlipRenumbersTheTurns relies on this.
Transcript read_lines(const TempDir& dir, const std::string& lines, const std::string& name = "rollout.jsonl") {
    write_test_file(dir.file(name), lines);
    return read_rollout(dir.file(name));
}

// Shared records: a user message with a millisecond timestamp, a shell call whose arguments are a
// JSON string, an assistant message with no timestamp and padded text, and a completed-item event.
constexpr const char* user_message =
    R"({"timestamp":"2025-05-07T17:24:21.123Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Use SQLite?"}]}})";
constexpr const char* shell_call =
    R"({"timestamp":"2025-05-07T17:25:00Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls -la\"]}","call_id":"c1"}})";
constexpr const char* assistant_message =
    R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"  Yes.  "}]}})";
constexpr const char* item_event =
    R"({"timestamp":"2025-05-07T18:00:00Z","type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"Text","text":"From items"}]}}})";

TEST(CodexRollout, ResponseModeOneMessagePerTurn) {
    TempDir dir;
    // Mixes CRLF and LF endings, a non-JSON line, a bare array, a later turn_context and an
    // unterminated final record. Only the three well-formed response items become turns.
    const std::string lines = std::string(R"({"type":"session_meta","payload":{"id":"s-1","cwd":"/w","git":{"branch":"main"}}})") +
                              "\n" + user_message + "\r\n" + shell_call + "\nnot json\n[1]\n" + assistant_message + "\n" +
                              R"({"type":"turn_context","payload":{"cwd":"/w2"}})" + "\n{\"type\":\"response_item\"";
    Transcript t = read_lines(dir, lines);
    EXPECT_EQ(t.agent, "codex");
    EXPECT_EQ(t.session_id, "s-1");
    // The later turn_context cwd overrides the one from session_meta.
    EXPECT_EQ(t.cwd, "/w2");
    EXPECT_EQ(t.path, dir.file("rollout.jsonl"));
    // The shell call's bash -lc wrapper is unwrapped to its script and labelled Bash. The
    // assistant text loses its surrounding spaces.
    EXPECT_EQ(turn_texts(t), (std::vector<std::string>{"USER: Use SQLite?", "TOOL_USE: Bash: ls -la", "ASSISTANT: Yes."}));
    ASSERT_EQ(t.turns.size(), 3u);
    // minute is the timestamp cut to minutes, with the T replaced by a space. timestamp keeps the
    // raw string, milliseconds included.
    EXPECT_EQ(t.turns[0].minute, "2025-05-07 17:24");
    EXPECT_EQ(t.turns[0].timestamp, "2025-05-07T17:24:21.123Z");
    // The branch comes from session_meta's git.branch.
    EXPECT_EQ(t.turns[0].branch, "main");
    // A record without a timestamp still makes a turn.
    EXPECT_EQ(t.turns[2].minute, "");
    EXPECT_EQ(t.turns[2].timestamp, std::nullopt);
}

TEST(CodexRollout, ModeFlipRenumbersTheTurns) {
    // Read once in response mode, then again after Codex appended its first
    // completed-item event: the second read is in item mode and every
    // response item, outputs included, stops counting.
    TempDir dir;
    const std::string before = std::string(user_message) + "\n" + shell_call + "\n" + assistant_message + "\n";
    Transcript first = read_lines(dir, before);
    ASSERT_EQ(first.turns.size(), 3u);
    // Appending one completed-item event reduces three turns to one, and that turn's minute comes
    // from the event's own timestamp.
    Transcript second = read_lines(dir, before + item_event + "\n");
    EXPECT_EQ(turn_texts(second), (std::vector<std::string>{"ASSISTANT: From items"}));
    EXPECT_EQ(second.turns[0].minute, "2025-05-07 18:00");
}

TEST(CodexRollout, DefaultSessionIds) {
    TempDir dir;
    // With no session_meta, the id comes from the file name. Repeated .jsonl suffixes are all
    // stripped, but .json is kept. When there are more than five dash-separated parts, the last
    // five are kept: "x-1-2-3-4-5" gives "1-2-3-4-5", while "a-b" stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x-1-2-3-4-5.jsonl", "1-2-3-4-5"},
        {"notes.jsonl", "notes"},
        {"a.jsonl.jsonl", "a"},
        {"a-b.json", "a-b.json"},
        {"rollout-2026-05-11T11-26-55-019e1625-789d-76c0-80ab-3724b5ddb799.jsonl",
         "019e1625-789d-76c0-80ab-3724b5ddb799"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(read_lines(dir, user_message, name).session_id, id) << name;
    const std::string meta = R"({"type":"session_meta","payload":{"id":"meta-id"}})";
    // A session_meta id wins over the id derived from the file name.
    EXPECT_EQ(read_lines(dir, meta, "x-1-2-3-4-5.jsonl").session_id, "meta-id");
}

TEST(CodexRollout, UserTextCleaning) {
    struct Case {
        const char* text;
        const char* cleaned;
    };
    // A text whose trimmed start is a context marker is emptied. After a "## My request" heading
    // line, only the text following the last such heading is kept, trimmed, and a heading with
    // nothing after it gives empty. Reply tags are removed and their content kept. A marker in
    // mid-text is left alone.
    const std::vector<Case> cases = {
        {"  \n<environment_context>\n<cwd>/w</cwd>", ""},
        {"# AGENTS.md instructions for /w", ""},
        {"<turn_aborted>\nThe user interrupted", ""},
        {"<app-context>x", ""},
        {"Intro\n## My request for Codex:\n  Pick a cache  ", "Pick a cache"},
        {"Intro\n## My request", ""},
        {"## My request 1\nold\n## My request 2\nnew", "new"},
        {"<send_user_message_question_reply>yes</send_user_message_question_reply>", "yes"},
        {"say <environment_context> later", "say <environment_context> later"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_codex_user_text(c.text), c.cleaned) << c.text;

    // A dropped context block uses no turn number.
    TempDir dir;
    const std::string context =
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":" <environment_context>x"}]}})";
    // The first record's text is a space followed by a context tag; it is dropped, so the real
    // message is turn 1.
    Transcript t = read_lines(dir, context + "\n" + user_message + "\n");
    EXPECT_EQ(turn_texts(t), (std::vector<std::string>{"USER: Use SQLite?"}));
}

// Large inputs built from a small one give what the small one gives, repeated:
// each path and tag is looked at once.
TEST(CodexRollout, LargeAdversarialPatchesAndReplies) {
    // The expected outputs are exactly the small-case results repeated 40,000 times, so the size
    // changes nothing about what is produced.
    constexpr int count = 40'000;
    std::string patch = "*** Begin Patch\n";
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        const std::string name = "src/file-" + std::to_string(i) + ".txt";
        patch += "*** Add File: " + name + "\n+x\n";
        expected.push_back(name);
    }
    // Every even-numbered file is also updated. The expected list still names each path once, in
    // first-seen order, so repeated paths must be dropped.
    for (int i = 0; i < count; i += 2) patch += "*** Update File: src/file-" + std::to_string(i) + ".txt\n";
    patch += "*** End Patch";
    EXPECT_EQ(apply_patch_paths(patch), expected);

    const std::string open = "<send_user_message_question_reply>";
    const std::string close = "</send_user_message_question_reply>";
    std::string reply;
    for (int i = 0; i < count; ++i) reply += open + "y" + close;
    // Each open-y-close group reduces to y, so 40,000 groups give 40,000 y characters.
    EXPECT_EQ(clean_codex_user_text(reply), std::string(count, 'y'));
    // A tag that only forms once another is taken out stays, as it does in
    // a small text.
    const std::string nested = "<send_user_" + open + "message_question_reply>";
    // Removing the inner open tag joins "<send_user_" and "message_question_reply>" into exactly
    // the open tag. That new tag is left in place, so the result is one open tag.
    EXPECT_EQ(clean_codex_user_text(nested), open);
    std::string nested_many;
    for (int i = 0; i < count; ++i) nested_many += nested;
    std::string nested_expected;
    for (int i = 0; i < count; ++i) nested_expected += open;
    EXPECT_EQ(clean_codex_user_text(nested_many), nested_expected);
}

TEST(CodexRollout, ToolCallTexts) {
    TempDir dir;
    // A string arguments value is shown as is, null as None, and an object in Python-style form. A
    // missing name is shown empty, and a namespaced call shows only its own name with empty
    // arguments. A reasoning record produces no turn.
    const std::string lines =
        R"({"type":"response_item","payload":{"type":"function_call","name":"view","arguments":"{\"path\":\"a\"}"}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"f","arguments":null}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","arguments":{"k":true}}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"js","namespace":"mcp__node_repl__"}})" "\n"
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch\n*** Add File: a.txt\n*** Update File: b.txt  \n *** Delete File: c.txt\n*** Update File: a.txt\n*** Move to: d.txt\n*** End Patch"}})" "\n"
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"nothing"}})" "\n"
        R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"other","input":"raw"}})" "\n"
        R"({"type":"response_item","payload":{"type":"reasoning"}})" "\n";
    // The patch list gives a.txt once despite its later Update. b.txt has its trailing spaces
    // trimmed. c.txt is skipped because its line starts with a space, and the Move to target d.txt
    // is included. Input without patch markers gives an empty list.
    EXPECT_EQ(turn_texts(read_lines(dir, lines)),
              (std::vector<std::string>{"TOOL_USE: view: {\"path\":\"a\"}", "TOOL_USE: f: None", "TOOL_USE: : {'k': True}",
                                        "TOOL_USE: js: ", "TOOL_USE: apply_patch: a.txt, b.txt, d.txt",
                                        "TOOL_USE: apply_patch: ", "TOOL_USE: other: raw"}));

    // A three-element bash -lc list gives its script. Other lists are joined with spaces, and the
    // non-string element 1 is dropped. A plain string is returned as is, and an object gives
    // empty.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {R"(["powershell","-Command","dir"])", "powershell -Command dir"},
        {R"(["bash","-c"])", "bash -c"},
        {R"(["bash","-lc","ls -la"])", "ls -la"},
        {R"(["git",1,"status"])", "git status"},
        {R"("echo hi")", "echo hi"},
        {R"({"a":1})", ""},
    };
    for (const auto& [command, text] : commands) {
        const JsonValue value = json(command);
        EXPECT_EQ(unwrap_shell_command(&value), text) << command;
    }
    // A null pointer yields an empty string.
    EXPECT_EQ(unwrap_shell_command(nullptr), "");
}

TEST(CodexRollout, CompletedItems) {
    TempDir dir;
    // Wraps an item in an item_completed event with a fixed timestamp, one record per line.
    auto event = [](const std::string& item) {
        return R"({"timestamp":"2025-05-07T18:00:00Z","type":"event_msg","payload":{"type":"item_completed","item":)" +
               item + "}}\n";
    };
    const std::string lines =
        event(R"({"type":"UserMessage","content":[{"type":"text","text":"## My request\nDo it"}]})") +
        event(R"({"type":"CommandExecution","command":["bash","-lc","make"]})") +
        event(R"({"type":"CommandExecution","command":[]})") +
        event(R"({"type":"FileChange","changes":{"a.txt":{"type":"add"},"b.txt":{}}})") +
        event(R"({"type":"FileChange","changes":{}})") +
        event(R"({"type":"McpToolCall","server":"quorvanel","tool":"search","arguments":{"q":"café"}})") +
        event(R"({"type":"Reasoning"})") + event("7") +
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"ignored"}]}})" "\n";
    EXPECT_EQ(turn_texts(read_lines(dir, lines)),
              (std::vector<std::string>{"USER: Do it", "TOOL_USE: Bash: make", "TOOL_USE: apply_patch: add a.txt, update b.txt",
                                        "TOOL_USE: mcp__quorvanel__search: {\"q\": \"café\"}"}));
}

TEST(CodexRollout, RecordedDecisions) {
    TempDir dir;
    // The doubled space in the question is expected to collapse to one.
    const std::string call_args = R"(\"question\":\"Which  cache?\",\"choice\":\"SQLite\")";
    const std::string lines =
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"record_decision","arguments":"{)" + call_args + R"(}","call_id":"a"}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"record_decision","namespace":"quorvanel","arguments":"broken","call_id":"b"}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call","name":"other_tool","call_id":"c"}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"b","output":[{"type":"text","text":"D-13 recorded"}]}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"a","output":"D-12 recorded."}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"a","output":"D-14 recorded."}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c","output":"D-15 recorded."}})" "\n"
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"never","output":"D-16 recorded."}})" "\n";
    Transcript t = read_lines(dir, lines);
    ASSERT_EQ(t.recorded_decisions.size(), 2u);
    // Decisions follow the order of the outputs, so b comes before a. The last two values match
    // the call's turn (call a is turn 2, call b turn 3) and the number after D- in the output. b's
    // output is given as a text array.
    EXPECT_EQ(t.recorded_decisions[0], (RecordedDecisionRef{"", "", 3, 13}));
    EXPECT_EQ(t.recorded_decisions[1], (RecordedDecisionRef{"Which cache?", "SQLite", 2, 12}));

    const std::string mcp =
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"McpToolCall","server":"s","tool":"record_decision","arguments":{"question":"Q","choice":"C"},"result":{"content":[{"type":"text","text":"D-7 recorded"}]}}}})" "\n"
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"McpToolCall","server":"s","tool":"x__record_decision","result":{"isError":true,"content":"D-8 recorded"}}}})" "\n"
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"McpToolCall","server":"s","tool":"record_decision","result":"D-9 recorded"}}})" "\n";
    Transcript items = read_lines(dir, mcp);
    ASSERT_EQ(items.recorded_decisions.size(), 1u);
    EXPECT_EQ(items.recorded_decisions[0], (RecordedDecisionRef{"Q", "C", 1, 7}));

    // The bare name and a name ending in __record_decision both match. An extra trailing s, or a
    // prefix without the double underscore, does not.
    EXPECT_TRUE(is_record_decision_tool("record_decision"));
    EXPECT_TRUE(is_record_decision_tool("mcp__quorvanel__record_decision"));
    EXPECT_FALSE(is_record_decision_tool("record_decisions"));
    EXPECT_FALSE(is_record_decision_tool("xrecord_decision"));
}

TEST(CodexRollout, SessionIndexTitle) {
    TempDir dir;
    std::filesystem::create_directories(std::filesystem::path(dir.file("a/b/c")));
    const std::string rollout = dir.file("a/b/c/x-1-2-3-4-5.jsonl");
    write_test_file(rollout, user_message);
    // An unreadable index (not UTF-8) nearest, a readable one two folders up.
    write_test_file(dir.file("a/b/c/session_index.jsonl"), "\xff\xfe");
    write_test_file(dir.file("a/session_index.jsonl"),
                    "{\"id\":\"1-2-3-4-5\",\"thread_name\":\"First\"}\n{\"id\":\"other\",\"thread_name\":\"No\"}\n"
                    "{\"id\":\"1-2-3-4-5\",\"thread_name\":\"Second\"}\nbroken\n");
    EXPECT_EQ(read_rollout(rollout).title, "Second");
    write_test_file(dir.file("a/session_index.jsonl"),
                    "{\"id\":\"1-2-3-4-5\",\"thread_name\":\"First\"}\n{\"id\":\"1-2-3-4-5\"}\n");
    // When the later matching line has no thread_name, the title is none; it does not fall back to
    // First.
    EXPECT_EQ(read_rollout(rollout).title, std::nullopt);
    // The nearest readable index is the only one used.
    write_test_file(dir.file("a/b/session_index.jsonl"), "{\"id\":\"other\",\"thread_name\":\"x\"}\n");
    EXPECT_EQ(read_rollout(rollout).title, std::nullopt);
}

TEST(CodexRollout, ReadFailures) {
    TempDir dir;
    auto missing = parse_codex_rollout(dir.file("missing.jsonl"));
    ASSERT_FALSE(missing.has_value());
    // A missing file yields an Error whose message starts with the path and ": ".
    EXPECT_EQ(missing.error().kind, CommandErrorKind::Error);
    EXPECT_EQ(missing.error().message.rfind(dir.file("missing.jsonl") + ": ", 0), 0u) << missing.error().message;
    // One line that is not valid UTF-8 fails the whole read, unlike a non-JSON line, which is just
    // skipped.
    write_test_file(dir.file("bad.jsonl"), std::string(user_message) + "\n\xc3\x28\n");
    auto bad = parse_codex_rollout(dir.file("bad.jsonl"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, dir.file("bad.jsonl") + ": not UTF-8");
}

// ---- Real rollouts -------------------------------------------------------------------

std::vector<std::string> real_rollouts() {
    const std::string shared = testing::shared_fixtures_dir();
    std::vector<std::string> files;
    // An empty fixtures path gives an empty list, which the caller treats as a skip.
    if (shared.empty()) return files;
    for (const char* folder : {"codex-rollouts/codemie", "codex-rollouts/felictycf-archived",
                               "codex-rollouts/localpush-redacted", "agent-samples/codex-live"}) {
        const std::string path = shared + "/" + folder;
        if (!is_dir(path)) continue;
        for (const std::string& name : list_dir(path)) {
            // The folders also hold other JSON-lines samples (exec event streams).
            if (name.rfind("rollout-", 0) == 0 && name.substr(name.size() - 6) == ".jsonl") {
                files.push_back(path + "/" + name);
            }
        }
    }
    return files;
}

// Returns a pointer into all, valid while the vector is unchanged. nullptr lets each session check
// below run only when that fixture exists.
const Transcript* find_by_id(const std::vector<Transcript>& all, std::string_view id) {
    for (const Transcript& t : all) {
        if (t.session_id == id) return &t;
    }
    return nullptr;
}

TEST(CodexRolloutFixtures, RealFilesRead) {
    const std::vector<std::string> files = real_rollouts();
    if (files.empty()) GTEST_SKIP() << "the shared Codex rollouts are absent";
    std::vector<Transcript> all;
    for (const std::string& file : files) {
        auto t = parse_codex_rollout(file);
        // gtest evaluates the streamed message only on failure, so t.error() is never read after a
        // successful parse.
        ASSERT_TRUE(t.has_value()) << file << ": " << t.error().message;
        EXPECT_FALSE(t->turns.empty()) << file;
        for (const TranscriptTurn& turn : t->turns) {
            ASSERT_EQ(turn.messages.size(), 1u);
            const std::string& text = turn.messages[0].text;
            EXPECT_FALSE(text.empty()) << file;
            // Context blocks never become turns.
            for (const char* block : {"<environment_context>", "# AGENTS.md instructions", "<user_instructions>",
                                      "<turn_aborted>"}) {
                // rfind at position 0 is a prefix test: no turn may start with a context marker.
                EXPECT_NE(text.rfind(block, 0), 0u) << file << ": " << text.substr(0, 80);
            }
        }
        // Moved into all so the id lookups below can inspect every parsed transcript.
        all.push_back(std::move(*t));
    }

    if (const Transcript* namespaced = find_by_id(all, "019e1695-0522-7c83-8b39-0dd379793f80")) {
        // Calls of a namespaced tool ("mcp__node_repl__" / "js") show the tool's own name.
        std::size_t js_calls = 0;
        for (const TranscriptTurn& turn : namespaced->turns) {
            if (turn.messages[0].text.rfind("js: ", 0) == 0) ++js_calls;
        }
        // The count of three is tied to that fixture's content.
        EXPECT_EQ(js_calls, 3u);
    }
    if (const Transcript* aborted = find_by_id(all, "019cc664-17d5-7341-9b53-d7a55ffab84b")) {
        // The first surviving turn in that session must be the user's.
        EXPECT_EQ(aborted->turns.front().messages[0].role, MessageRole::User);
    }
    if (const Transcript* unanswered = find_by_id(all, "019cc670-966a-7b41-80e1-20b5016d8353")) {
        // A session that never got an answer: user turns only, on its branch.
        for (const TranscriptTurn& turn : unanswered->turns) {
            EXPECT_EQ(turn.messages[0].role, MessageRole::User);
            EXPECT_EQ(turn.branch, "new_breach");
        }
        // The cwd must match the one recorded in that fixture.
        EXPECT_EQ(unanswered->cwd, "/Users/felicity/code/agent/csv_rule_agent_back2");
    }
    if (const Transcript* live = find_by_id(all, "01a274f2-f652-7192-a1cf-cd00f2baeadc")) {
        // The newest Codex writes completed items: read in item mode.
        EXPECT_EQ(turn_texts(*live),
                  (std::vector<std::string>{"USER: say hi", "ASSISTANT: Stub: we keep the SQLite cache."}));
        // The minute comes from the item event's timestamp in that fixture.
        EXPECT_EQ(live->turns[0].minute, "2026-12-14 14:26");
    }
}

TEST(CodexRolloutFixtures, RealSessionIndexLaterLineWins) {
    const std::string shared = testing::shared_fixtures_dir();
    const std::string index = shared + "/codex-rollouts/session-index/rileyschuit-session_index.jsonl";
    if (shared.empty() || !is_file(index)) GTEST_SKIP() << "the shared session indexes are absent";
    TempDir dir;
    // The index is read under its own name beside a rollout of ours.
    std::filesystem::copy_file(std::filesystem::path(index), std::filesystem::path(dir.file("session_index.jsonl")));
    write_test_file(dir.file("rollout.jsonl"),
                    R"({"type":"session_meta","payload":{"id":"01a0ad4d-b085-7c80-a058-0ffe55fbd671"}})" "\n");
    EXPECT_EQ(read_rollout(dir.file("rollout.jsonl")).title, "Check GitHub repository access");

    for (const char* other : {"felictycf-session_index.jsonl", "katamor1-session_index.jsonl"}) {
        const std::string path = shared + "/codex-rollouts/session-index/" + other;
        if (!is_file(path)) continue;
        // overwrite_existing is needed because the same destination was written above. These
        // indexes are expected to give no title for this id.
        std::filesystem::copy_file(std::filesystem::path(path), std::filesystem::path(dir.file("session_index.jsonl")),
                                   std::filesystem::copy_options::overwrite_existing);
        auto t = parse_codex_rollout(dir.file("rollout.jsonl"));
        ASSERT_TRUE(t.has_value()) << other;
        EXPECT_EQ(t->title, std::nullopt) << other;
    }
}

}  // namespace
}  // namespace quorvanel
