/*
 * Tests for reading agent session transcripts and for finding the session file to read.
 * `parse_claude_transcript` reads a JSON Lines file and turns each kept user or assistant record
 * into one numbered turn, whose messages are labelled U, A or T. Along the way it cleans and cuts
 * text, summarizes tool inputs, pairs decision-recording tool uses with their results, and takes
 * the session id, folder, title and branch from the records. The helpers near the top build record
 * lines as raw JSON, write them into a `TempDir` and parse them back. `shape` then condenses the
 * result into a string that can be compared directly. The finder tests point the projects folder
 * at a temporary folder through the environment, and the fixture tests run over shared sample
 * files, skipping when that folder is absent.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_transcript.hpp"
#include "base/core.hpp"
#include "base/pyjson.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::TempDir;
using testing::write_test_file;

// Builds the path from a `u8string`, so the bytes are read as UTF-8 rather than in the platform's
// narrow encoding. This matters for the non-ASCII folder names used below.
std::filesystem::path fs_path(const std::string& text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

// Every line gets `end` after it, the last one included, so a written file always ends with a line
// end. An empty vector gives an empty string. Tests that need a file without a final line end
// build the text themselves.
std::string join_lines(const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += end;
    }
    return text;
}

// On a parse failure the `EXPECT` reports the error message and an empty `Transcript` is returned,
// so the test goes on and its later checks fail visibly instead of crashing. The default name
// "abc.jsonl" is what makes the session id "abc" when no record carries one.
Transcript read_lines(const TempDir& dir, const std::vector<std::string>& lines, const std::string& name = "abc.jsonl") {
    const std::string path = dir.file(name);
    write_test_file(path, join_lines(lines));
    auto transcript = parse_claude_transcript(path);
    EXPECT_TRUE(transcript.has_value()) << (transcript ? "" : transcript.error().message);
    return transcript ? std::move(*transcript) : Transcript{};
}

// The labels of all messages, one letter each, turn after turn ("|" between turns).
std::string shape(const Transcript& t) {
    std::string out;
    for (const auto& turn : t.turns) {
        // A bar goes before every turn but the first; a transcript with no turns gives "".
        if (!out.empty()) out += '|';
        // Only the first letter of each role label is kept, which needs every label to be
        // non-empty.
        for (const auto& m : turn.messages) out += message_role_label(m.role).front();
    }
    return out;
}

// `extra` is spliced in raw ahead of "message", so it must be whole key/value pairs, each ending
// in a comma, such as `"cwd":"/w",`. `content_json` is raw JSON: a quoted string or an array of
// blocks.
std::string user(const std::string& content_json, const std::string& extra = "") {
    return R"({"type":"user",)" + extra + R"("message":{"role":"user","content":)" + content_json + "}}";
}
std::string assistant(const std::string& content_json, const std::string& extra = "") {
    return R"({"type":"assistant",)" + extra + R"("message":{"role":"assistant","content":)" + content_json + "}}";
}
// The text goes through `json_dumps_compact`, so quotes, backslashes and non-ASCII bytes still
// form a valid JSON string.
std::string text_block(const std::string& text) { return R"({"type":"text","text":)" + json_dumps_compact(JsonValue(text)) + "}"; }

TEST(ClaudeTranscript, RecordsBecomeNumberedTurns) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        user(R"("fix the cache")", R"("timestamp":"2025-05-07T17:24:21.123Z","gitBranch":"main","cwd":"/w",)"),
        "not json at all",
        "",
        R"({"type":"summary","summary":"earlier work","leafUuid":"x"})",
        assistant("[" + text_block("  Looking.  ") + "]"),
        assistant(R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}}])"),
        user(R"([{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}])"),
        assistant("[" + text_block("one") + R"(,{"type":"thinking","thinking":"hm"},)" +
                  R"({"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"a.txt"}},)" +
                  R"({"type":"tool_use","id":"t3","name":"Read","input":{"file_path":"b.txt"}}])"),
    });
    // The bad line, the empty line, the summary record and the record holding only a tool result
    // add no turn. The last assistant record is a single turn, "ATT": its text and its two tool
    // uses each give a message, while its thinking block gives none.
    EXPECT_EQ(shape(t), "U|A|T|ATT");
    ASSERT_EQ(t.turns.size(), 4u);
    for (std::size_t i = 0; i < t.turns.size(); ++i) EXPECT_EQ(t.turns[i].number, i + 1);
    EXPECT_EQ(t.turns[0].messages[0].text, "fix the cache");
    // The minute is the timestamp cut to the minute, with a space in place of the "T". A turn
    // whose record has no timestamp gets "" here and `nullopt` as its timestamp.
    EXPECT_EQ(t.turns[0].minute, "2025-05-07 17:24");
    EXPECT_EQ(t.turns[0].timestamp, "2025-05-07T17:24:21.123Z");
    EXPECT_EQ(t.turns[0].branch, "main");
    // The text is trimmed of its surrounding spaces.
    EXPECT_EQ(t.turns[1].messages[0].text, "Looking.");
    EXPECT_EQ(t.turns[1].minute, "");
    EXPECT_EQ(t.turns[1].timestamp, std::nullopt);
    // A tool use reads as its name, a colon, and the summary of its input; for Bash the summary is
    // the command.
    EXPECT_EQ(t.turns[2].messages[0].text, "Bash: ls -la");
    EXPECT_EQ(t.turns[3].messages[1].text, "Read: a.txt");
    EXPECT_EQ(t.turns[3].messages[2].text, "Read: b.txt");
    EXPECT_EQ(t.agent, "claude_code");
    // With no "sessionId" in any record, the id is the file name without ".jsonl".
    EXPECT_EQ(t.session_id, "abc");
    EXPECT_EQ(t.path, dir.file("abc.jsonl"));
    EXPECT_EQ(t.cwd, "/w");
    EXPECT_EQ(t.title, std::nullopt);
}

TEST(ClaudeTranscript, SideRecordsAndOtherContentMakeNoTurns) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        user(R"("kept")", R"("cwd":"/first",)"),
        user(R"("side")", R"("isSidechain":true,"cwd":"/side",)"),
        user(R"("meta")", R"("isMeta":1,)"),
        user(R"("summary")", R"("isCompactSummary":"yes",)"),
        user(R"("hidden")", R"("isVisibleInTranscriptOnly":[0],)"),
        user(R"("not flagged")", R"("isSidechain":false,"isMeta":0,"isCompactSummary":"","isVisibleInTranscriptOnly":null,)"),
        R"({"type":"user","message":{}})",
        R"({"type":"user","message":"hi"})",
        R"({"type":"user","message":{"content":{"type":"text","text":"x"}}})",
        user(R"([{"type":"image","source":{}},{"type":"tool_use","id":"u","name":"Bash","input":{}},"text",{"type":7}])"),
        assistant(R"([{"type":"tool_result","tool_use_id":"x","content":"r"},{"type":"text","text":"   "}])"),
        user(R"([{"type":"text","text":"<command-name>/clear</command-name>"}])"),
        R"({"type":"progress","data":{"type":"user","message":{"content":"nested"}}})",
        R"({"type":"attachment","attachment":{"type":"user"}})",
        R"({"type":"system","subtype":"compact_boundary","content":"x"})",
        R"({"type":["user"],"message":{"content":"array type"}})",
        R"(["type","user"])",
        user(R"("last")"),
    });
    // Only "kept", "not flagged" and "last" make turns. A flag counts when its value is true in
    // the loose sense: `true`, 1, a non-empty string or a non-empty array, but not `false`, 0, ""
    // or `null`. An empty or non-object message, content that is an object, blocks that give no
    // text, a user text that cleans to nothing, progress, attachment and system records, a
    // non-string type and a non-object line are all passed over.
    EXPECT_EQ(shape(t), "U|U|U");
    EXPECT_EQ(t.turns[1].messages[0].text, "not flagged");
    EXPECT_EQ(t.turns[2].messages[0].text, "last");
    // The flagged record came last among those naming a folder, so it wins.
    EXPECT_EQ(t.cwd, "/side");
}

TEST(ClaudeTranscript, RecordTypeIsReadAsTheParserReadsIt) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        R"({"t\u0079pe":"user","message":{"content":"escaped key"}})",
        R"({"type":"us\u0065r","message":{"content":"escaped value"}})",
        R"({"type":"progress","message":{"content":"later wins"},"type":"user"})",
        R"({"type":"user","message":{"content":"earlier loses"},"type":"progress"})",
        R"( { "message" : { "content" : "spaced \" \\ {[" } , "n" : [1, {"a": "}"}, -2.5e3, true, null] , "type" : "user" } )",
        R"({"type":"user","message":{"content":"trailing"}} x)",
        R"({"type":"user","message":{"content":"unterminated"})",
        R"({"type":"user","message":{"content":"bad escape \q"}})",
        R"({"type":"user","message":{"content":"nan ok"},"n":NaN})",
    });
    // Escapes in keys and values are decoded before the type is compared. With a duplicated key
    // the later value wins, so the third line is a user record and the fourth a progress record.
    // Spacing, and brackets or quotes inside strings, do not upset the parse. Trailing bytes, an
    // unclosed object and a bad escape reject their line, while `NaN` is accepted.
    EXPECT_EQ(shape(t), "U|U|U|U|U");
    ASSERT_EQ(t.turns.size(), 5u);
    EXPECT_EQ(t.turns[0].messages[0].text, "escaped key");
    EXPECT_EQ(t.turns[1].messages[0].text, "escaped value");
    EXPECT_EQ(t.turns[2].messages[0].text, "later wins");
    EXPECT_EQ(t.turns[3].messages[0].text, "spaced \" \\ {[");
    EXPECT_EQ(t.turns[4].messages[0].text, "nan ok");
}

TEST(ClaudeTranscript, LineEndsSplitTheSameWay) {
    const std::vector<std::string> lines = {
        user(R"("one")"), assistant("[" + text_block("two") + "]"), user(R"("three")"),
    };
    // Each of LF, CRLF and a bare CR must split the same three records.
    for (std::string_view end : {"\n", "\r\n", "\r"}) {
        TempDir dir;
        write_test_file(dir.file("s.jsonl"), join_lines(lines, end));
        auto t = parse_claude_transcript(dir.file("s.jsonl"));
        ASSERT_TRUE(t);
        EXPECT_EQ(shape(*t), "U|A|U") << (end == "\r" ? "CR" : end == "\n" ? "LF" : "CRLF");
    }
    // Without a final line end the last line still counts; a last line cut
    // mid-record (a file still being written) is passed over.
    TempDir dir;
    // The second record has no line end after it at all.
    write_test_file(dir.file("s.jsonl"), user(R"("one")") + "\r\n" + user(R"("two")"));
    EXPECT_EQ(shape(*parse_claude_transcript(dir.file("s.jsonl"))), "U|U");
    write_test_file(dir.file("s.jsonl"), user(R"("one")") + "\n" + user(R"("two")").substr(0, 30));
    EXPECT_EQ(shape(*parse_claude_transcript(dir.file("s.jsonl"))), "U");
}

// Lines longer than a read, and line ends on the edge of a read.
TEST(ClaudeTranscript, LongLinesAndLineEndsAcrossReads) {
    TempDir dir;
    // 200,000 bytes is several times a 64 KiB read, so this line has to be put together across
    // reads.
    const std::string long_text(200'000, 'x');
    std::string text;
    // The first line is 65,534 bytes long, so that with one leading line end
    // its "\r" ends the first 64 KiB read and its "\n" starts the next.
    const std::string bare = user(R"("first")", R"("pad":"",)");
    // `bare` measures the record with an empty pad. Filling the pad with `65,534 - bare.size()`
    // letters brings the record to exactly 65,534 bytes.
    const std::string first = user(R"("first")", R"("pad":")" + std::string(65'534 - bare.size(), 'p') + R"(",)");
    ASSERT_EQ(first.size(), 65'534u);
    text += first + "\r\n";
    text += user(json_dumps_compact(JsonValue("\xC3\xA9" + long_text))) + "\r\n";
    // The last record ends with a bare CR, which must still end its line.
    text += assistant("[" + text_block("after") + "]") + "\r";
    // The leading LFs make empty lines that give no turn, and they move the CRLF against the 64
    // KiB boundary. With shift 0 both bytes fall in the first read; with 1 they straddle it; with
    // 2 or 3 both fall in the second.
    for (std::size_t shift = 0; shift < 4; ++shift) {
        std::string shifted = std::string(shift, '\n') + text;
        write_test_file(dir.file("long.jsonl"), shifted);
        auto t = parse_claude_transcript(dir.file("long.jsonl"));
        ASSERT_TRUE(t);
        ASSERT_EQ(shape(*t), "U|U|A") << shift;
        const std::string& cut = t->turns[1].messages[0].text;
        // 8,000 characters are kept, then a space and a three-byte mark are added. Here that is
        // the one two-byte character plus 7,999 letters, so the limit counts characters, not
        // bytes.
        EXPECT_EQ(cut, "\xC3\xA9" + std::string(7999, 'x') + " \xE2\x80\xA6");
    }
}

TEST(ClaudeTranscript, UserTextIsCleanedAndCut) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        user(R"("  hi  ")"),
        user("[" + text_block("<system-reminder>x</system-reminder>Hello") + "]"),
        user("[" + text_block("   <command-name>/model</command-name>") + "," + text_block("kept") + "]"),
        assistant("[" + text_block(std::string(9000, 'a')) + "]"),
    });
    EXPECT_EQ(shape(t), "U|U|U|A");
    EXPECT_EQ(t.turns[0].messages[0].text, "hi");
    EXPECT_EQ(t.turns[1].messages[0].text, "Hello");
    // The first block holds only a command-name tag after spaces, so it cleans to nothing and
    // gives no message; the other block is kept.
    EXPECT_EQ(t.turns[2].messages[0].text, "kept");
    // Assistant text is cut at the same 8,000 characters as user text.
    EXPECT_EQ(t.turns[3].messages[0].text, std::string(8000, 'a') + " \xE2\x80\xA6");
}

TEST(ClaudeTranscript, CleanUserText) {
    struct Case {
        std::string text;
        std::string cleaned;
    };
    const Case cases[] = {
        {"<system-reminder>x</system-reminder>Hello", "Hello"},
        {"Hi <command-args>--fast</command-args> there", "Hi  there"},
        {"a<local-command-stdout>out</local-command-stdout>b<local-command-stderr>e</local-command-stderr>c", "abc"},
        {"<local-command-caveat>c</local-command-caveat><command-message>m</command-message>x", "x"},
        {"<system-reminder>never closed", "<system-reminder>never closed"},
        {"a < b and <b>bold</b>", "a < b and <b>bold</b>"},
        {"<system-reminder >x</system-reminder>", "<system-reminder >x</system-reminder>"},
        {"<command-args>x</command-message>y</command-args>z", "z"},
        {"  \n <command-name>/clear</command-name>", ""},
        {"<task-notification>done</task-notification>", ""},
        {"\t<bash-stdout>ok</bash-stdout>", ""},
        {"<bash-stderr>bad</bash-stderr>", ""},
        {"[Request interrupted by user for tool use]", ""},
        {"please <command-name>x</command-name>", "please <command-name>x</command-name>"},
        {"<system-reminder>only</system-reminder>", ""},
        {"  \xC3\xA9t\xC3\xA9  ", "\xC3\xA9t\xC3\xA9"},
    };
    // A closed pair of a known tag goes together with everything inside it, and only its own
    // closing tag ends it. Unclosed tags, unknown tags and a tag with a space before ">" stay as
    // they are. A text that starts, after whitespace, with a command-name, task-notification or
    // bash-output tag, or with the interrupt notice, cleans to "". The same tag after other text
    // stays. The result is trimmed, while spaces inside the text, as in "Hi  there", are kept.
    for (const auto& c : cases) EXPECT_EQ(clean_claude_user_text(c.text), c.cleaned) << c.text;
}

// Large texts built from a small one must clean to what the small one gives,
// repeated: the cleaning looks at each tag once, however many stay unclosed.
TEST(ClaudeTranscript, CleanUserTextOfLargeAdversarialTexts) {
    auto repeat = [](const std::string& unit, std::size_t count) {
        std::string text;
        text.reserve(unit.size() * count);
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    constexpr std::size_t count = 120'000;  // about 2 MB of tags
    {
        // Unclosed reminders are kept as they are.
        const std::string unit = "a<system-reminder>";
        EXPECT_EQ(clean_claude_user_text(unit), unit);
        EXPECT_EQ(clean_claude_user_text(repeat(unit, count)), repeat(unit, count));
    }
    {
        // Closed ones go; unclosed ones of another tag in between stay.
        const std::string unit = "x<command-args>y</command-args><local-command-caveat>";
        EXPECT_EQ(clean_claude_user_text(unit), "x<local-command-caveat>");
        // `count / 4` gives 30,000 units. Each loses its closed argument pair and keeps its caveat
        // tag, which has no closing tag anywhere to pair with.
        EXPECT_EQ(clean_claude_user_text(repeat(unit, count / 4)), repeat("x<local-command-caveat>", count / 4));
    }
    {
        // Every opening tag before one closing tag at the very end: the first
        // takes everything up to it.
        const std::string text = "keep " + repeat("<system-reminder>", count) + "</system-reminder> end";
        // All 120,000 opening tags lie inside the first pair, so they go as one; the spaces around
        // it are left, giving two.
        EXPECT_EQ(clean_claude_user_text(text), "keep  end");
    }
}

TEST(ClaudeTranscript, ToolInputSummaries) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> input_json;
        std::string summary;
    };
    // At 250 characters the command runs past the 200 kept for commands, while the Read path of
    // 300 stays whole.
    const std::string long_command(250, 'c');
    // Edit gives the path, " | new: " and the new string with line feeds turned to spaces, cut at
    // 120 characters. A missing path or a non-string new value shows as empty. Write counts the
    // characters of a string content, so "héllo" is 5 despite its two-byte letter. It counts the
    // items of an array or object, and gives 0 for anything else or for no content.
    const Case cases[] = {
        {"Edit", R"({"file_path":"a.txt","new_string":"x\ny"})", "a.txt | new: x y"},
        {"Edit", R"({"file_path":"a.txt","new_string":")" + std::string(130, 'n') + R"("})",
         "a.txt | new: " + std::string(120, 'n') + " \xE2\x80\xA6"},
        {"Edit", R"({"new_string":5})", " | new: "},
        {"Write", R"({"file_path":"a.txt","content":"h\u00e9llo"})", "a.txt | 5 chars"},
        {"Write", R"({"file_path":"a.txt","content":[1,2,3]})", "a.txt | 3 chars"},
        {"Write", R"({"file_path":"a.txt","content":{"k":1}})", "a.txt | 1 chars"},
        {"Write", R"({"file_path":"a.txt","content":12})", "a.txt | 0 chars"},
        {"Write", R"({"file_path":"a.txt"})", "a.txt | 0 chars"},
        {"Read", R"({"file_path":")" + std::string(300, 'f') + R"("})", std::string(300, 'f')},
        {"Read", R"({})", ""},
        {"NotebookEdit", R"({"notebook_path":"n.ipynb","file_path":"f"})", "f"},
        {"Bash", R"({"command":")" + long_command + R"("})", std::string(200, 'c') + " \xE2\x80\xA6"},
        {"PowerShell", R"({"command":"  Get-Item x  "})", "Get-Item x"},
        {"Bash", R"({"command":7})", ""},
        {"Task", R"({"description":"Find uses","prompt":"..."})", "Find uses"},
        {"Agent", R"({"description":"Review"})", "Review"},
        {"WebSearch", R"({"query":"c++ ranges","url":"u"})", "c++ ranges"},
        {"WebFetch", R"({"query":"","url":"https://x.test/"})", "https://x.test/"},
        {"WebFetch", R"({"query":5,"url":"https://x.test/"})", ""},
        {"WebFetch", R"({})", ""},
        {"bash", R"({"command":"ls"})", R"({"command": "ls"})"},
        {"Grep", R"({"pattern":"\u00e9","path":"src"})", "{\"pattern\": \"\xC3\xA9\", \"path\": \"src\"}"},
        {std::nullopt, R"({"k":"v"})", R"({"k": "v"})"},
        {"Bash", std::nullopt, "None"},
        {"Bash", "null", "None"},
        {"Bash", R"("  raw text  ")", "raw text"},
        {"Bash", R"([1,"a",true,null])", "[1, 'a', True, None]"},
        {"Bash", "2.5", "2.5"},
    };
    // Tool names match case included, so "bash" falls to the default. The default renders the
    // input as JSON with ", " and ": " separators and non-ASCII kept as raw bytes. A missing or
    // null input gives "None" and a string input is trimmed. Other values are written with None
    // and True and single-quoted strings. An empty WebFetch query falls back to the url, while a
    // non-string query gives "".
    for (const auto& c : cases) {
        std::optional<JsonValue> input;
        // Each case's JSON must parse, since the result is dereferenced without a check.
        if (c.input_json) input = *json_loads(*c.input_json);
        std::optional<std::string_view> name;
        if (c.name) name = *c.name;
        // A null pointer stands for no input at all, which is distinct from a JSON null, though
        // both give "None".
        EXPECT_EQ(summarize_tool_input(name, input ? &*input : nullptr), c.summary)
            << (c.name ? *c.name : "(no name)") << " " << (c.input_json ? *c.input_json : "(no input)");
    }
}

TEST(ClaudeTranscript, ToolUseDisplayNames) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        assistant(R"([{"type":"tool_use","id":"a","input":{"k":"v"}}])"),
        assistant(R"([{"type":"tool_use","id":"b","name":null,"input":null}])"),
        assistant(R"([{"type":"tool_use","id":"c","name":["x"]}])"),
        assistant(R"([{"type":"tool_use","id":"d","name":"Read"}])"),
        assistant(R"([{"type":"tool_use","id":"e","name":"Read","input":{}}])"),
    });
    ASSERT_EQ(t.turns.size(), 5u);
    // A missing or null name shows as "None" and a non-string name is rendered like a list. A
    // missing input shows as "None", while an empty input object gives an empty summary.
    EXPECT_EQ(t.turns[0].messages[0].text, R"(None: {"k": "v"})");
    EXPECT_EQ(t.turns[1].messages[0].text, "None: None");
    EXPECT_EQ(t.turns[2].messages[0].text, "['x']: None");
    EXPECT_EQ(t.turns[3].messages[0].text, "Read: None");
    EXPECT_EQ(t.turns[4].messages[0].text, "Read: ");
}

// `question` goes into the JSON raw, so any escape must already be written as JSON. The "\\n" in
// the test becomes a line feed once parsed, and runs of whitespace then collapse to one space and
// are trimmed, giving "Which cache?".
std::string record_use(const std::string& id, const std::string& name, const std::string& question = "Which cache?") {
    return assistant(R"([{"type":"tool_use","id":")" + id + R"(","name":")" + name +
                     R"(","input":{"question":")" + question + R"(","choice":"SQLite"}}])");
}
// `extra` is spliced in before "content" in the same way as in `user`.
std::string result_for(const std::string& id, const std::string& content_json, const std::string& extra = "") {
    return user(R"([{"type":"tool_result","tool_use_id":")" + id + R"(",)" + extra + R"("content":)" + content_json + "}]");
}

TEST(ClaudeTranscript, RecordedDecisionsPairUsesWithResults) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        user(R"("go")"),                                                     // turn 1
        assistant("[" + text_block("recording") + "]"),                      // turn 2
        user(R"("ok")"),                                                     // turn 3
        record_use("t1", "record_decision", "  Which\\n  cache? "),           // turn 4
        result_for("t1", R"([{"type":"text","text":"D-12 recorded"}])"),     // no turn
        record_use("t2", "mcp__srv__record_decision"),                       // turn 5
        result_for("t2", R"("Saved.\nD-7 recorded")", R"("is_error":true,)"),
        result_for("t2", R"("D-8 recorded")"),                               // t2 was already answered
        record_use("t3", "Record_decision"),                                 // turn 6
        result_for("t3", R"("D-9 recorded")"),
        record_use("t4", "xrecord_decision"),                                // turn 7
        result_for("t4", R"("D-10 recorded")"),
        record_use("t5", "record_decision"),                                 // turn 8
        result_for("t5", R"("Already recorded as D-; D-3 recorded")"),
        record_use("t6", "record_decision"),                                 // turn 9
        // The texts of a result's items are joined with line feeds, so this
        // reads "Already recorded\nas D-44": neither form of a number.
        result_for("t6", R"([{"text":"Already recorded"},{"type":"x","text":"as D-44"},{"text":5}])"),
        record_use("t7", "record_decision"),                                 // turn 10, never answered
        result_for("unknown", R"("D-99 recorded")"),
        record_use("t8", "record_decision"),                                 // turn 11
        record_use("t8", "record_decision", "Replaced?"),                    // turn 12 takes the id over
        result_for("t8", R"("D-5 recorded")"),
        result_for("t9", R"("D-6 recorded")"),                               // t9 comes later: no match
        record_use("t9", "record_decision"),                                 // turn 13
    });
    // Records holding only tool results make no turns, so the nine tool uses and four other
    // records give 13.
    EXPECT_EQ(t.turns.size(), 13u);
    // Only t1 and t8 yield decisions. The error result still answers t2, so the later result for
    // t2 is ignored. A name that differs in case or has a bare prefix does not count. The t5 and
    // t6 texts give no number, t7 is never answered, a result for an unknown id is dropped, and a
    // result for t9 that comes before its use does not match.
    ASSERT_EQ(t.recorded_decisions.size(), 2u);
    // Each entry holds the question, the choice, the turn of the tool use, and the number read
    // from the result.
    EXPECT_EQ(t.recorded_decisions[0], (RecordedDecisionRef{"Which cache?", "SQLite", 4, 12}));
    // The second use of t8 took the id over, so the question and the turn, 12, are its own.
    EXPECT_EQ(t.recorded_decisions[1], (RecordedDecisionRef{"Replaced?", "SQLite", 12, 5}));
}

TEST(ClaudeTranscript, TextResultJoinsItemTexts) {
    JsonValue items = *json_loads(R"([{"type":"tool_result","tool_use_id":"a","content":[{"text":"x"},"s",{"text":"y"}]},
                                     {"type":"tool_result","tool_use_id":1},
                                     {"type":"tool_result","tool_use_id":"b","is_error":false,"content":{"text":"z"}},
                                     {"type":"tool_result","tool_use_id":"c","is_error":"yes","content":"e"},
                                     {"type":"tool_result","tool_use_id":"d"}])");
    std::size_t position = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    // `position` is advanced by the call, and the loop ends when no further result block is found.
    // The block whose id is not a string (1) is passed over.
    while (auto result = parse_tool_result_block(items.as_array(), position)) {
        seen.emplace_back(std::string(result->id), tool_result_text(*result));
    }
    using Seen = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Array content joins the texts of its items that hold a string text, with line feeds, and
    // skips bare strings and non-string texts. Object content or no content gives "". An
    // `is_error` that counts as true ("yes") gives `nullopt`, while `false` does not.
    EXPECT_EQ(seen, (Seen{{"a", "x\ny"}, {"b", ""}, {"c", std::nullopt}, {"d", ""}}));
}

TEST(ClaudeTranscript, SessionIdTitleAndBranch) {
    TempDir dir;
    Transcript t = read_lines(dir, {
        R"({"type":"custom-title","customTitle":"First"})",
        user(R"("a")", R"("sessionId":"s-1","gitBranch":"main",)"),
        user(R"([{"type":"tool_result","tool_use_id":"x","content":"r"}])", R"("sessionId":"not-a-turn",)"),
        user(R"("b")", R"("sessionId":"","gitBranch":"",)"),
        R"({"type":"custom-title","customTitle":"Second"})",
        R"({"type":"custom-title","customTitle":""})",
        R"({"type":"custom-title"})",
        user(R"("c")", R"("sessionId":"s-2","gitBranch":"dev",)"),
        user(R"("d")", R"("sessionId":"s-3","isMeta":true,)"),
    }, "a.b.jsonl");
    // The id comes from the last turn-making record with a non-empty "sessionId". The tool-result
    // record, the empty id and the meta record do not set it. The title is the last non-empty
    // "customTitle".
    EXPECT_EQ(t.session_id, "s-2");
    EXPECT_EQ(t.title, "Second");
    EXPECT_EQ(transcript_display_title(t), "Second");
    ASSERT_EQ(t.turns.size(), 3u);
    // Turn 2 named an empty branch, so the branch from turn 1 is still in effect.
    EXPECT_EQ(branch_at_turn(t.turns, 2), "main");
    EXPECT_EQ(branch_at_turn(t.turns, 3), "dev");
    // Numbers past the last turn give the last branch; turn numbers start at 1, so 0 gives
    // `nullopt`.
    EXPECT_EQ(branch_at_turn(t.turns, 99), "dev");
    EXPECT_EQ(branch_at_turn(t.turns, 0), std::nullopt);

    Transcript untitled = read_lines(dir, {user(R"("a")")}, "a.b.jsonl");
    // Only the final ".jsonl" is taken off, so "a.b.jsonl" gives "a.b".
    EXPECT_EQ(untitled.session_id, "a.b");
    EXPECT_EQ(transcript_display_title(untitled), "a.b");
    // An empty title falls back to the session id, as a missing one does.
    untitled.title = "";
    EXPECT_EQ(transcript_display_title(untitled), "a.b");
    // A name that is only ".jsonl" is kept whole rather than cut to an empty id, and a name
    // without the ending is used as it stands.
    EXPECT_EQ(read_lines(dir, {}, ".jsonl").session_id, ".jsonl");
    EXPECT_EQ(read_lines(dir, {}, "noext").session_id, "noext");
}

TEST(ClaudeTranscript, UnreadableAndNonUtf8FilesFail) {
    TempDir dir;
    auto missing = parse_claude_transcript(dir.file("missing.jsonl"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CommandErrorKind::Error);
    // The message is the path, ": " and some reason, which must not be empty.
    EXPECT_TRUE(missing.error().message.starts_with(dir.file("missing.jsonl") + ": ")) << missing.error().message;
    EXPECT_GT(missing.error().message.size(), dir.file("missing.jsonl").size() + 2);

    // Each file holds bytes that are not valid UTF-8: in a line of their own, inside a string, as
    // the whole file, or after more than 64 KiB. Each one fails the whole parse with the same
    // message, even though the file's other lines are valid records.
    for (const std::string& bytes : std::vector<std::string>{user(R"("ok")") + "\n\xFF\n",
                                     user("\"caf\xC3\"") + "\n",
                                     "\xED\xA0\x80\n",  // a surrogate
                                     user(R"("ok")") + "\n" + std::string(70'000, ' ') + "\xC0\xAF"}) {
        write_test_file(dir.file("bad.jsonl"), bytes);
        auto bad = parse_claude_transcript(dir.file("bad.jsonl"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, CommandErrorKind::Error);
        EXPECT_EQ(bad.error().message, dir.file("bad.jsonl") + ": not UTF-8");
    }
}

// ---- Finding the session file -------------------------------------------------

struct Projects {
    TempDir dir;
    SystemContext context;
    Projects() {
        // The projects folder comes from the environment and "~" resolves to the temporary folder.
        // `working_folder` is the folder whose encoded name picks the newest session when no
        // session is given.
        context.environment = {{"CLAUDE_PROJECTS_DIR", dir.file("projects")}, {"USERPROFILE", dir.path()}};
        context.working_folder = "C:/Users/me/my_app";
        std::filesystem::create_directories(fs_path(dir.file("projects")));
    }
    std::string add(const std::string& relative, std::chrono::seconds age = std::chrono::seconds(0)) {
        const std::string path = dir.file("projects/" + relative);
        std::filesystem::create_directories(fs_path(path).parent_path());
        write_test_file(path, user(R"("x")") + "\n");
        // The file is backdated by `age`, so the choice of the newest file does not depend on how
        // fast the test runs.
        std::filesystem::last_write_time(fs_path(path), std::filesystem::file_time_type::clock::now() - age);
        return path;
    }
};

TEST(FindClaudeTranscript, SessionInProjectFolders) {
    Projects p;
    const std::string in_b = p.add("b-proj/s1.jsonl");
    p.add("c-proj/s1.jsonl");
    p.add("a-proj/other.jsonl");
    write_test_file(p.dir.file("projects/s1.jsonl"), "not in a project folder");
    // Project folders are searched in name order and the first match wins: b before c now, then a
    // once it exists. A file lying directly in the projects folder is not looked at.
    EXPECT_EQ(find_claude_transcript(p.context, "s1", std::nullopt).value(), in_b);
    const std::string in_a = p.add("a-proj/s1.jsonl");
    // With a session given, the folder argument plays no part.
    EXPECT_EQ(find_claude_transcript(p.context, "s1", "ignored").value(), in_a);

    auto missing = find_claude_transcript(p.context, "nope", std::nullopt);
    ASSERT_FALSE(missing);
    // Not finding the session is a client error, not a failure of the program.
    EXPECT_EQ(missing.error(), (CommandError{CommandErrorKind::ClientError, "No Claude Code session nope on this machine."}));
}

TEST(FindClaudeTranscript, ExplicitJsonlFile) {
    Projects p;
    const std::string file = p.dir.file("elsewhere/a.jsonl");
    std::filesystem::create_directories(fs_path(p.dir.file("elsewhere")));
    write_test_file(file, "");
    // Doubled slashes and "." parts are removed before the path is returned.
    EXPECT_EQ(find_claude_transcript(p.context, p.dir.path() + "//elsewhere/./a.jsonl", std::nullopt).value(), file);
    // Relative to the home folder.
    EXPECT_EQ(find_claude_transcript(p.context, "~/elsewhere/a.jsonl", std::nullopt).value(), file);
    // A folder named like a session file is no explicit file.
    std::filesystem::create_directories(fs_path(p.dir.file("dir.jsonl")));
    // Only a file counts as a path given outright; a folder whose name ends in ".jsonl" does not.
    EXPECT_FALSE(find_claude_transcript(p.context, p.dir.file("dir.jsonl"), std::nullopt));
}

// A session id is only ever a plain file name: anything else could reach a
// file outside the projects folder, which would then be sent to the service.
TEST(FindClaudeTranscript, SessionIdMustBeAPlainFileName) {
    Projects p;
    p.add("proj/s1.jsonl");
    write_test_file(p.dir.file("secret.jsonl"), user(R"("private")") + "\n");
    write_test_file(p.dir.file("projects/secret2.jsonl"), user(R"("private")") + "\n");
    // Each name holds a separator, a drive prefix or an embedded NUL (the 4-byte string), or is a
    // dot name. Each is refused with the plain not-found message, though the secret files do
    // exist.
    for (const std::string& session : std::vector<std::string>{"../../secret", "../secret2", "proj/../../secret", "..\\..\\secret", "C:secret", ".", "..",
                                "proj/s1", std::string("s1\0x", 4)}) {
        auto found = find_claude_transcript(p.context, session, std::nullopt);
        ASSERT_FALSE(found) << session << " found " << found.value();
        EXPECT_EQ(found.error().message, "No Claude Code session " + session + " on this machine.");
    }
    // A plain id still finds its file after all the refusals.
    EXPECT_TRUE(find_claude_transcript(p.context, "s1", std::nullopt));
}

TEST(FindClaudeTranscript, NewestSessionOfTheWorkingFolder) {
    Projects p;
    // The folder name encodes "C:/Users/me/my_app" with every character that is not a letter or
    // digit, the underscore included, turned into "-".
    p.add("C--Users-me-my-app/old.jsonl", std::chrono::hours(2));
    const std::string newest = p.add("C--Users-me-my-app/new.jsonl", std::chrono::hours(1));
    p.add("C--Users-me-my-app/notes.txt");
    p.add("C--Users-me-other/newer.jsonl");
    // The newer of the two ".jsonl" files is chosen; the ".txt" file and the session of another
    // folder are passed over even when newer.
    EXPECT_EQ(find_claude_transcript(p.context, std::nullopt, std::nullopt).value(), newest);
    // Empty strings act as if no session and no folder were given.
    EXPECT_EQ(find_claude_transcript(p.context, "", "").value(), newest);

    const std::string other = p.add("D--w-caf--x/only.jsonl");
    // A folder given outright replaces the working folder. Its two-byte character and its space
    // each become one "-", giving "caf--x".
    EXPECT_EQ(find_claude_transcript(p.context, std::nullopt, "D:\\w\\caf\xC3\xA9 x").value(), other);

    auto none = find_claude_transcript(p.context, std::nullopt, "E:/empty");
    ASSERT_FALSE(none);
    // The error names the encoded folder that was searched and points to the option.
    EXPECT_EQ(none.error(), (CommandError{CommandErrorKind::ClientError,
                                          "No Claude Code sessions for E:/empty (looked in " +
                                              p.dir.file("projects/E--empty") + "). Pass --session."}));
}

TEST(FindClaudeTranscript, ProjectsFolderAndListing) {
    SystemContext context;
    context.environment = {{"CLAUDE_CONFIG_DIR", "C:\\cfg\\"}, {"USERPROFILE", "C:/Users/me"}};
    // `CLAUDE_CONFIG_DIR` gets "/projects" appended, with backslashes turned to slashes and the
    // trailing separator dropped.
    EXPECT_EQ(claude_projects_dir(context), "C:/cfg/projects");
    context.environment = {{"USERPROFILE", "C:\\Users\\me"}};
    EXPECT_EQ(claude_projects_dir(context), "C:/Users/me/.claude/projects");
    context.environment = {{"CLAUDE_PROJECTS_DIR", "~/p//"}, {"CLAUDE_CONFIG_DIR", "C:/cfg"}};
    // `CLAUDE_PROJECTS_DIR` wins over the config folder and is kept with "~" as written, losing
    // only its trailing slashes.
    EXPECT_EQ(claude_projects_dir(context), "~/p");
    EXPECT_EQ(encode_claude_project_folder("C:\\Users\\me\\my_app"), "C--Users-me-my-app");
    // Each character, not each byte, becomes one "-", so the two-byte and the four-byte characters
    // give one dash apiece.
    EXPECT_EQ(encode_claude_project_folder("/home/d\xC3\xA9v/\xF0\x9F\x98\x80"), "-home-d-v--");

    TempDir dir;
    for (const char* name : {"a.jsonl", ".jsonl", "b.JSONL", "c.jsonl.bak", "d.jsonl"}) write_test_file(dir.file(name), "");
    std::filesystem::create_directories(fs_path(dir.file("e.jsonl")));
    // The ending must be ".jsonl" in lower case; a name that is nothing but the ending counts, and
    // so does a folder with that ending. The listing has no set order, hence the sort.
    std::vector<std::string> files = list_jsonl_files(dir.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir.file(".jsonl"), dir.file("a.jsonl"), dir.file("d.jsonl"),
                                               dir.file("e.jsonl")}));
    // A missing folder lists as empty rather than failing.
    EXPECT_TRUE(list_jsonl_files(dir.file("missing")).empty());
}

// ---- Real session files ---------------------------------------------------------

TEST(ClaudeTranscriptFixtures, RealSessionsGiveStableTurns) {
    const std::string fixtures = testing::shared_fixtures_dir();
    // The test is skipped when `shared_fixtures_dir` returns "".
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    struct Case {
        std::string file;
        std::string labels;  // one letter per message, U, A or T
        std::string session_id;
        std::string cwd;
        std::string branch;
    };
    const Case cases[] = {
        {"agent-samples/claude-code-live/session-structured-output.jsonl", "UT", "3908c5db-c703-4562-98dc-d607b6bb3f77",
         "/home/dev/proj", "master"},
        {"agent-samples/claude-code-live/session-with-write.jsonl", "UTA", "1828642b-56f2-4285-9782-a2d22d803392",
         "/home/dev/proj", "master"},
        {"claude-transcripts/ccviewer-v1-inline-sidechains/5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl",
         "UATTTTTTTTTATTTTA", "5c0375b4-57a5-4f26-b12d-d022ee4e51b7", "/path/to/Demo", "main"},
        {"claude-transcripts/ccviewer-v1-inline-sidechains/fe5e1c67-53e7-4862-81ae-d0e013e3270b.jsonl",
         "UATTATATTTTATTTAUATA", "fe5e1c67-53e7-4862-81ae-d0e013e3270b", "/path/to/Demo", ""},
        {"claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl",
         "UTTTATTTTTTTTTTATTTTTTTTATATTATTATATTTTTATATTTTTATATTTTTATATTATTTATTATATTATATTATATATATTATATTATTTATTTTTATA"
         "TATTTTTATATATATTATTATTATTATATATATTTTTTATATTATTTTTATTTTTTATTTTAT",
         "8463c716-a2ea-4c14-9efa-87158ebd9f20", "/home/USER/projects/spotter-worktrees/spotter-fum", "spotter-fum"},
        {"claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20/subagents/agent-a7be2f0.jsonl", "",
         "agent-a7be2f0", "/home/USER/projects/spotter-worktrees/spotter-fum", ""},
        {"claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20/subagents/agent-acompact-f46190.jsonl",
         "", "agent-acompact-f46190", "/home/USER/projects/spotter-worktrees/spotter-fum/assets", ""},
        {"claude-transcripts/spotter-small/short.jsonl", "UATT", "55604662-cf2a-4331-851a-ec234028f8ca",
         "/home/marco/projects/spotter", "master"},
        {"claude-transcripts/spotter-small/tool_heavy.jsonl", "UTATUTTTT", "d6e0bada-1959-4eec-a9d2-0bfade768d8f",
         "/home/marco/projects/spotter", "master"},
    };
    for (const auto& c : cases) {
        const std::string path = fixtures + "/" + c.file;
        auto t = parse_claude_transcript(path);
        ASSERT_TRUE(t) << c.file << ": " << t.error().message;
        std::string labels;
        for (const auto& turn : t->turns) {
            ASSERT_FALSE(turn.messages.empty());
            // Each record is one turn: tool uses come one per assistant record here.
            for (const auto& m : turn.messages) labels += message_role_label(m.role).front();
            // Turn numbers run from 1 with no gaps, matching each turn's place in the vector.
            EXPECT_EQ(turn.number, static_cast<std::uint64_t>(&turn - t->turns.data()) + 1);
            // Turns carry the time they were written, and never the compaction
            // summary or a subagent's words.
            EXPECT_EQ(turn.minute.size(), 16u) << c.file << " turn " << turn.number;
            for (const auto& m : turn.messages) {
                EXPECT_EQ(m.text.find("This session is being continued from a previous conversation"), std::string::npos);
            }
        }
        EXPECT_EQ(labels, c.labels) << c.file;
        EXPECT_EQ(t->session_id, c.session_id) << c.file;
        EXPECT_EQ(t->cwd, c.cwd) << c.file;
        // The branch in effect at the last turn is compared, with no branch read as "". The
        // subagent files have no turns at all, so theirs is "".
        EXPECT_EQ(branch_at_turn(t->turns, t->turns.size()).value_or(""), c.branch) << c.file;
        EXPECT_TRUE(t->recorded_decisions.empty());
        EXPECT_EQ(t->title, std::nullopt);
    }
}

// A session file that grows keeps the numbers of its earlier turns.
TEST(ClaudeTranscriptFixtures, GrowingFileKeepsEarlierTurns) {
    const std::string fixtures = testing::shared_fixtures_dir();
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    const std::string full = testing::read_test_file(
        fixtures + "/claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl");
    ASSERT_FALSE(full.empty());
    auto whole = parse_claude_transcript(
        fixtures + "/claude-transcripts/spotter-compaction/8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl");
    ASSERT_TRUE(whole);
    TempDir dir;
    // Three cut points spread through the file, each usually in the middle of a record.
    for (std::size_t cut : {full.size() / 3, full.size() / 2 + 17, full.size() - 100}) {
        while ((static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
        write_test_file(dir.file("part.jsonl"), full.substr(0, cut));
        auto part = parse_claude_transcript(dir.file("part.jsonl"));
        ASSERT_TRUE(part);
        ASSERT_LE(part->turns.size(), whole->turns.size());
        // Each turn of the shorter file must equal the turn with the same index in the whole one.
        // A record cut short is passed over rather than turned into a different turn.
        for (std::size_t i = 0; i < part->turns.size(); ++i) EXPECT_EQ(part->turns[i], whole->turns[i]) << cut << " " << i;
    }
}

}  // namespace
}  // namespace quorvanel
