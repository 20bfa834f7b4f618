/*
 * Tests validate_ask_events, which reads an agent's JSON-lines event stream and returns either the
 * text of the final answer or one of the ask_*_text refusals. Helpers assemble streams from
 * pieces: thread start, turn start, completed items (agent messages and mcp_tool_call items for
 * the context_for tool) and turn completion. Tests cover event and item ordering, the shape of
 * completed items, which context_for reads count as a full read of the expected workspace and
 * project, and how decision ids listed in a project read carry over to a later read by id.
 * validate fixes workspace acme and project Payments, and verdict prefixes a success with "answer:
 * " so outcomes compare as single strings.
 */
#include "cli/ask_events.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

constexpr const char* kWorkspace = "acme";
constexpr const char* kProject = "Payments";

// ---- Small streams ---------------------------------------------------------------

std::string quoted(const std::string& text) { return json_dumps_compact(JsonValue(text)); }

// The three framing events every accepted stream needs: thread start, turn start and turn
// completion.
const std::string kThread = R"({"type":"thread.started","thread_id":"th_1"})";
const std::string kTurn = R"({"type":"turn.started"})";
const std::string kDone = R"({"type":"turn.completed","usage":{"input_tokens":1}})";

std::string message(const std::string& id, const std::string& text) {
    return R"({"type":"item.completed","item":{"id":")" + id + R"(","type":"agent_message","text":)" + quoted(text) +
           "}}";
}

// A completed item with these members after its id.
std::string completed(const std::string& id, const std::string& members) {
    // members must start with a field, since it follows the id and a comma directly; an empty id
    // yields "id":"".
    return R"({"type":"item.completed","item":{"id":")" + id + "\"," + members + "}}";
}

// A context_for call of the service in `workspace` that answered `text`; `result_extra`
// goes into its result object before "content".
std::string context_read(const std::string& id, const std::string& text, const std::string& workspace = kWorkspace,
                         const std::string& result_extra = R"("isError":false,)") {
    // The call is of tool context_for on server quorvanel, with status completed, a null error and
    // one fixed path; by default isError is false.
    return completed(id, R"("type":"mcp_tool_call","server":"quorvanel","tool":"context_for","status":"completed",)"
                         R"("error":null,"arguments":{"workspace":)" +
                             quoted(workspace) + R"(,"paths":["src/cache.rs"]},"result":{)" + result_extra +
                             R"("content":[{"type":"text","text":)" + quoted(text) + "}]}");
}

// Joins parts with a newline after each; unlike turn_of it adds no framing events.
std::string lines(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) text += part + "\n";
    return text;
}

// thread, turn, the items, the completed turn.
std::string turn_of(std::initializer_list<std::string> items) {
    // A complete well-framed stream around the given items.
    std::string text = kThread + "\n" + kTurn + "\n";
    for (const std::string& item : items) text += item + "\n";
    return text + kDone + "\n";
}

// The version tag, workspace slug, project name and active-decision count, joined by the dot
// separator; the full-read cases show each part is checked.
const std::string kHeader = "Quorvanel context v4 \xC2\xB7 workspace acme \xC2\xB7 project Payments \xC2\xB7 2 active decisions";

// project_line is appended verbatim, so callers choose whether it ends with a newline.
std::string decision_block(const std::string& project_line, const std::string& version = "Version: 3") {
    return "### D-12 Keep the SQLite cache\n" + version + "\nChoice: Keep the SQLite cache for offline reads.\n" +
           project_line;
}

// A read of the project itself holding one complete decision.
const std::string kProjectRead =
    "# Payments (project)\n" + kHeader + "\n\n## Decisions\n\n" + decision_block("Project: Payments\n");

// Folds a result into one string: a success becomes "answer: " plus the text, and a refusal stays
// its message.
std::string verdict(const Expected<std::string, std::string>& result) {
    return result ? "answer: " + *result : result.error();
}

std::string validate(const std::string& output) { return verdict(validate_ask_events(output, kWorkspace, kProject)); }

const std::string kAnswer = "answer: We keep the SQLite cache.";

// ---- The event rules -------------------------------------------------------------

TEST(ValidateAskEvents, EventRulesAndRefusals) {
    struct Case {
        const char* name;
        std::string output;
        std::string expected;
    };
    const std::string read = context_read("r1", kProjectRead);
    const std::string answer = message("m1", "We keep the SQLite cache.");
    // Starting m1 before it completes exercises the started-then-completed item lifecycle.
    const std::string started = R"({"type":"item.started","item":{"id":"m1","type":"agent_message"}})";
    // Cases by outcome: accepted streams; ask_turn_not_completed_text when no turn.completed
    // arrives or an error or turn.failed event shows up; invalid-stream when a line is not JSON;
    // events-after-turn when anything follows the completion; unsupported-sequence for bad framing
    // or bad order; then item-lifecycle and item-shape refusals. Before the turn only an
    // item.completed of type error is tolerated: a message there is refused.
    const std::vector<Case> cases = {
        {"a full read, then the answer", turn_of({read, answer}), kAnswer},
        {"CRLF line ends and blank lines anywhere",
         "\r\n  \t\r\n" + kThread + "\r\n\r\n" + kTurn + "\r\n" + read + "\r\n" + answer + "\r\n" + kDone + "\r\n \n\n",
         kAnswer},
        {"an item that completes after starting and updating",
         turn_of({read, started, R"({"type":"item.updated","item":{"id":"m1"}})", answer}), kAnswer},
        {"an error item before the turn is ignored",
         kThread + "\n" + completed("e0", R"("type":"error","message":"Model metadata not found")") + "\n" + kTurn +
             "\n" + read + "\n" + answer + "\n" + kDone,
         kAnswer},
        {"the answer text is kept as written",
         turn_of({read, message("m1", "  Ja, der Cache bleibt \xE2\x80\x94 siehe D-12.\n")}),
         "answer:   Ja, der Cache bleibt \xE2\x80\x94 siehe D-12.\n"},

        {"empty output", "", std::string(ask_turn_not_completed_text)},
        {"only blank lines", " \n\t\n\r\n", std::string(ask_turn_not_completed_text)},
        {"no completed turn", lines({kThread, kTurn, read, answer}), std::string(ask_turn_not_completed_text)},
        {"an error event", lines({kThread, kTurn, R"({"type":"error","message":"boom"})"}),
         std::string(ask_turn_not_completed_text)},
        {"turn.failed after an answer", lines({kThread, kTurn, read, answer, R"({"type":"turn.failed"})"}),
         std::string(ask_turn_not_completed_text)},
        {"an error before the thread", lines({R"({"type":"error"})"}), std::string(ask_turn_not_completed_text)},

        {"a line that is not JSON", lines({kThread, "{not json"}), std::string(ask_invalid_stream_text)},
        {"a line that is not JSON after the turn", turn_of({read, answer}) + "garbage\n",
         std::string(ask_invalid_stream_text)},
        {"an event after the turn", turn_of({read, answer}) + kTurn + "\n", std::string(ask_events_after_turn_text)},
        {"a JSON array after the turn", turn_of({read, answer}) + "[1]\n", std::string(ask_events_after_turn_text)},

        {"an event that is not an object", lines({"[\"thread.started\"]"}), std::string(ask_unsupported_sequence_text)},
        {"an event without a type", lines({R"({"thread_id":"t"})"}), std::string(ask_unsupported_sequence_text)},
        {"a type that is not a string", lines({R"({"type":1})"}), std::string(ask_unsupported_sequence_text)},
        {"an unknown type", lines({kThread, R"({"type":"turn.paused"})"}), std::string(ask_unsupported_sequence_text)},
        {"a second thread", lines({kThread, kThread}), std::string(ask_unsupported_sequence_text)},
        {"a thread inside the turn", lines({kThread, kTurn, kThread}), std::string(ask_unsupported_sequence_text)},
        {"an empty thread id", lines({R"({"type":"thread.started","thread_id":""})"}),
         std::string(ask_unsupported_sequence_text)},
        {"a thread id that is not a string", lines({R"({"type":"thread.started","thread_id":7})"}),
         std::string(ask_unsupported_sequence_text)},
        {"a turn before the thread", lines({kTurn}), std::string(ask_unsupported_sequence_text)},
        {"a second turn", lines({kThread, kTurn, kTurn}), std::string(ask_unsupported_sequence_text)},
        {"a completed turn that never started", lines({kThread, kDone}), std::string(ask_unsupported_sequence_text)},
        {"a completed turn with an item still open", lines({kThread, kTurn, read, started, kDone}),
         std::string(ask_unsupported_sequence_text)},
        {"an item started before the turn", lines({kThread, started}), std::string(ask_unsupported_sequence_text)},
        {"an item completed before the thread", lines({completed("e0", R"("type":"error")")}),
         std::string(ask_unsupported_sequence_text)},
        {"a non-error item before the turn", lines({kThread, answer}), std::string(ask_unsupported_sequence_text)},
        {"an item without its object before the turn", lines({kThread, R"({"type":"item.completed"})"}),
         std::string(ask_unsupported_sequence_text)},

        {"an item started without an item", lines({kThread, kTurn, R"({"type":"item.started"})"}),
         std::string(ask_incomplete_item_text)},
        {"an item updated with an empty id", lines({kThread, kTurn, R"({"type":"item.updated","item":{"id":""}})"}),
         std::string(ask_incomplete_item_text)},
        {"an item started with a number id", lines({kThread, kTurn, R"({"type":"item.started","item":{"id":3}})"}),
         std::string(ask_incomplete_item_text)},
        {"an item started twice", lines({kThread, kTurn, started, started}),
         std::string(ask_unsupported_item_sequence_text)},
        {"an item updated that never started", lines({kThread, kTurn, R"({"type":"item.updated","item":{"id":"m9"}})"}),
         std::string(ask_unsupported_item_sequence_text)},
        {"an item started after it completed", lines({kThread, kTurn, answer, started}),
         std::string(ask_unsupported_item_sequence_text)},
        {"an item updated after it completed",
         lines({kThread, kTurn, answer, R"({"type":"item.updated","item":{"id":"m1"}})"}),
         std::string(ask_unsupported_item_sequence_text)},

        {"a completed event without an item", lines({kThread, kTurn, R"({"type":"item.completed"})"}),
         std::string(ask_incomplete_event_text)},
        {"a completed item that is not an object", lines({kThread, kTurn, R"({"type":"item.completed","item":"m1"})"}),
         std::string(ask_item_without_id_text)},
        {"a completed item without an id",
         lines({kThread, kTurn, R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"}),
         std::string(ask_item_without_id_text)},
        {"a completed item with an empty id", lines({kThread, kTurn, completed("", R"("type":"reasoning")")}),
         std::string(ask_item_without_id_text)},
        {"a completed item repeated", lines({kThread, kTurn, read, read}), std::string(ask_repeated_item_text)},
        {"a completed item without a type", lines({kThread, kTurn, completed("x1", R"("text":"hi")")}),
         std::string(ask_item_without_type_text)},
        {"a completed item whose type is not a string", lines({kThread, kTurn, completed("x1", R"("type":null)")}),
         std::string(ask_item_without_type_text)},
    };
    // Each case runs against workspace acme and project Payments.
    for (const Case& c : cases) EXPECT_EQ(validate(c.output), c.expected) << c.name;
}

// Which completed items leave an answer standing.
TEST(ValidateAskEvents, TheAnswerIsTheLastItemAfterAFullRead) {
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::string expected;
    };
    const std::string read = context_read("r1", kProjectRead);
    const std::string no_read(ask_no_full_read_text);
    const std::string failed(ask_context_read_failed_text);
    const std::string answer = message("m1", "We keep the SQLite cache.");
    // A completed tool call of another tool; placed after the answer, it leaves the last completed
    // item not an answer.
    const std::string search = completed(
        "s1", R"("type":"mcp_tool_call","server":"quorvanel","tool":"search","status":"completed","result":{"content":[]})");
    // This prefix carries no status, error, arguments or result, so each case adds only the
    // members it tests.
    const std::string context_call_prefix = R"("type":"mcp_tool_call","server":"quorvanel","tool":"context_for",)";
    // The answer must be the last completed item and must come after a counting read; an earlier
    // answer is discarded. Any failed context_for call, even one for another workspace, turns the
    // verdict into ask_context_read_failed_text. isError of true, 1 or 1.0 is a failure; false,
    // null or absent let the read count; 0 is neither a failure nor a counting read.
    const std::vector<Case> cases = {
        {"no read at all", {answer}, no_read},
        {"an answer before the read is discarded", {answer, read}, no_read},
        {"a later answer after the read stands", {answer, read, message("m2", "We keep the SQLite cache.")}, kAnswer},
        {"a search after the answer clears it", {read, answer, search}, no_read},
        {"a reasoning item after the answer clears it", {read, answer, completed("x1", R"("type":"reasoning")")},
         no_read},
        {"a started item after the answer clears it",
         {read, answer, R"({"type":"item.started","item":{"id":"c1","type":"command_execution"}})",
          completed("c1", R"("type":"command_execution")")},
         no_read},
        {"a blank answer", {read, message("m1", " \n\t")}, no_read},
        {"an answer that is not a string", {read, completed("m1", R"("type":"agent_message","text":["x"])")}, no_read},
        {"a read in another workspace counts for nothing", {context_read("r1", kProjectRead, "other"), answer},
         no_read},
        {"a read of another server's context_for does not count",
         {completed("r1", R"("type":"mcp_tool_call","server":"elsewhere","tool":"context_for","status":"failed")"),
          answer},
         no_read},
        {"isError false lets the read count", {context_read("r1", kProjectRead, kWorkspace, R"("isError":false,)"), answer},
         kAnswer},
        {"isError null lets the read count", {context_read("r1", kProjectRead, kWorkspace, R"("isError":null,)"), answer},
         kAnswer},
        {"no isError lets the read count", {context_read("r1", kProjectRead, kWorkspace, ""), answer}, kAnswer},

        {"a failed context_for", {completed("r1", context_call_prefix + R"("status":"failed","error":null)"), answer},
         failed},
        {"a failed context_for in another workspace still fails",
         {read, completed("r2", context_call_prefix + R"("status":"failed","arguments":{"workspace":"other"})"),
          answer},
         failed},
        {"a context_for without a status", {completed("r1", context_call_prefix + R"("result":{"content":[]})")},
         failed},
        {"a context_for with an error", {completed("r1", context_call_prefix + R"("status":"completed","error":{"message":"401"})")},
         failed},
        {"isError 1 is a failure", {context_read("r1", kProjectRead, kWorkspace, R"("isError":1,)"), answer}, failed},
        {"isError 1.0 is a failure", {context_read("r1", kProjectRead, kWorkspace, R"("isError":1.0,)"), answer},
         failed},
        {"isError true is a failure", {context_read("r1", kProjectRead, kWorkspace, R"("isError":true,)"), answer},
         failed},
        {"isError 0 is no failure, but no full read either",
         {context_read("r1", kProjectRead, kWorkspace, R"("isError":0,)"), answer}, no_read},
    };
    for (const Case& c : cases) {
        // Built by hand because items is a vector, which turn_of's initializer_list cannot take.
        std::string output = kThread + "\n" + kTurn + "\n";
        for (const std::string& item : c.items) output += item + "\n";
        EXPECT_EQ(validate(output + kDone), c.expected) << c.name;
    }
}

// ---- Full context reads ----------------------------------------------------------

// Whether one context_for answer, followed by an answer, is a full read.
TEST(ValidateAskEvents, FullReadOfTheContextText) {
    struct Case {
        const char* name;
        std::string text;
        bool full;
    };
    const std::string dot = " \xC2\xB7 ";
    // A project read opens with the title, the header on the next line, then a blank line.
    const std::string head = "# Payments (project)\n" + kHeader + "\n\n";
    // A task read's header names the task where a project read names the project.
    const std::string task_head = "# Task #4: Offline mode\nQuorvanel context v4" + dot + "workspace acme" + dot + "task 4\n\n";
    // The header of a project with zero active decisions.
    const std::string empty_header = "Quorvanel context v4" + dot + "workspace acme" + dot + "project Payments" + dot +
                                     "0 active decisions";
    // A block opens at a D-<digits> decision line, as a heading or a list item. It needs a Version
    // that is a positive integer within 64 bits (a leading plus is allowed, trailing blanks are
    // not) and a non-blank Choice. The block ends at a section heading or the next decision, but
    // not at other level-3 headings. Its first Project line decides: this project, this project
    // with "(project scope)", or any workspace-scope project count. A missing Project line counts
    // only in a project read, and an empty project counts only with its title on the first line.
    const std::vector<Case> cases = {
        {"the project's own read", kProjectRead, true},
        {"blank lines before the title", "\n \n" + kProjectRead, true},
        {"a decision in a list line", head + "- D-12 Keep the SQLite cache\nVersion: 1\nChoice: Keep it.\n", true},
        {"a version with a plus sign", head + decision_block("Project: Payments", "Version: +7"), true},
        {"version 0", head + decision_block("Project: Payments", "Version: 0"), false},
        {"version -3", head + decision_block("Project: Payments", "Version: -3"), false},
        {"version 2.5", head + decision_block("Project: Payments", "Version: 2.5"), false},
        {"a version with a blank after it", head + decision_block("Project: Payments", "Version: 2 "), false},
        {"a version beyond 64 bits", head + decision_block("Project: Payments", "Version: 18446744073709551616"),
         false},
        {"the largest 64-bit version", head + decision_block("Project: Payments", "Version: 18446744073709551615"),
         true},
        {"no version line", head + decision_block("Project: Payments", "Status: active"), false},
        {"no choice", head + "### D-12 Keep\nVersion: 3\nProject: Payments\n", false},
        {"a blank choice", head + "### D-12 Keep\nVersion: 3\nChoice: \t \nProject: Payments\n", false},
        {"another project's decision", head + decision_block("Project: Billing"), false},
        {"the first project line decides", head + decision_block("Project: Billing\nProject: Payments"), false},
        {"the project in project scope", head + decision_block("Project: Payments (project scope)"), true},
        {"a workspace-wide decision",
         head + decision_block("Project: Platform (workspace scope, shared across projects)"), true},
        {"D-12a is no decision id", head + "### D-12a Keep\nVersion: 3\nChoice: Keep it.\n", false},
        {"D- apart from its digits is no decision id", head + "- D- 12 Keep\nVersion: 3\nChoice: Keep it.\n", false},
        {"a heading that is no decision line does not end the block",
         head + "### D-12 Keep\nVersion: 3\n### Why\nChoice: Keep it.\n", true},
        {"a section heading ends the block", head + "### D-12 Keep\nVersion: 3\n## Notes\nChoice: Keep it.\n", false},
        {"the next decision ends the block",
         head + "### D-12 Keep\nVersion: 3\n### D-13 Drop\nChoice: Drop it.\nProject: Billing\n", false},
        {"a decision without a project line in a project read", head + "### D-12 Keep\nVersion: 3\nChoice: Keep.\n",
         true},
        {"a task read showing a decision without a project line",
         task_head + "### D-12 Keep\nVersion: 3\nChoice: Keep.\n", false},
        {"a task read showing this project's decision",
         task_head + decision_block("Project: Payments"), true},

        {"the empty project", "# Payments (project)\n" + empty_header + "\n\nNo decisions yet.\n", true},
        {"the empty project after a blank first line", "\n# Payments (project)\n" + empty_header + "\n", false},
        {"the empty project without its title", "# Payments\n" + empty_header + "\n", false},
        {"the empty project of another name", "# Billing (project)\n" + empty_header + "\n", false},
        {"an empty project with active decisions",
         "# Payments (project)\nQuorvanel context v4" + dot + "workspace acme" + dot + "project Payments" + dot +
             "1 active decisions\n",
         false},

        {"a v3 header", "# Payments (project)\nQuorvanel context v3" + dot + "workspace acme" + dot + "project Payments\n\n" +
                            decision_block("Project: Payments"),
         false},
        {"no title before the header", kHeader + "\n\n" + decision_block("Project: Payments"), false},
        {"a title without its blank", "#Payments\n" + kHeader + "\n" + decision_block("Project: Payments"), false},
        {"the header not on the next non-blank line",
         "# Payments (project)\nIntro\n" + kHeader + "\n" + decision_block("Project: Payments"), false},
        {"a header without the workspace part",
         "# Payments (project)\nQuorvanel context v4" + dot + "project Payments\n" + decision_block("Project: Payments"),
         false},
        {"a header of another workspace",
         "# Payments (project)\nQuorvanel context v4" + dot + "workspace acme2" + dot + "project Payments\n" +
             decision_block("Project: Payments"),
         false},
        {"a header split by plain dots",
         "# Payments (project)\nQuorvanel context v4" + dot + "project Payments \xC2\xB7workspace acme\n" +
             decision_block("Project: Payments"),
         false},
        {"no text at all", "", false},
    };
    const std::string answer = message("m1", "We keep the SQLite cache.");
    // Each text becomes one context_for answer followed by a message: a full read yields kAnswer,
    // anything else the no-full-read refusal.
    for (const Case& c : cases) {
        EXPECT_EQ(validate(turn_of({context_read("r1", c.text), answer})),
                  c.full ? kAnswer : std::string(ask_no_full_read_text))
            << c.name;
    }
}

// The image part between the two text parts is left out, and the title and header still read as a
// complete project read.
TEST(ValidateAskEvents, ContextTextJoinsOnlyTheTextParts) {
    // The title and the header arrive in separate text parts around an image.
    const std::string call = completed(
        "r1", R"("type":"mcp_tool_call","server":"quorvanel","tool":"context_for","status":"completed",)"
              R"j("arguments":{"workspace":"acme"},"result":{"content":[{"type":"text","text":"# Payments (project)"},)j"
              R"({"type":"image","data":"AAAA"},{"type":"text","text":)" +
                  quoted(kHeader + "\n" + decision_block("Project: Payments")) + "}]}");
    EXPECT_EQ(validate(turn_of({call, message("m1", "We keep the SQLite cache.")})), kAnswer);
}

TEST(ValidateAskEvents, ProjectScopeIdsCarryToALaterReadById) {
    // The listing names D-12 only as a list item, and the by-id read shows D-12 in full with a
    // decisions header and no Project line.
    const std::string dot = " \xC2\xB7 ";
    // The project read lists D-12 (and D-40) without their full text ...
    const std::string listing = "# Payments (project)\n" + kHeader + "\n\n## Decisions\n- D-12 Keep the SQLite cache\n"
                                "- D-40 Retry uploads\n";
    // ... and a read by id shows D-12 in full, without a project line.
    const std::string by_id = "# D-12\nQuorvanel context v4" + dot + "workspace acme" + dot + "decisions D-12\n\n" +
                              "### D-12 Keep the SQLite cache\nVersion: 2\nChoice: Keep it.\n";
    // D-77 gets a full by-id read too, but no listing ever named it.
    const std::string other = "# D-77\nQuorvanel context v4" + dot + "workspace acme" + dot + "decisions D-77\n\n" +
                              "### D-77 Something else\nVersion: 2\nChoice: Keep it.\n";
    const std::string answer = message("m1", "We keep the SQLite cache.");
    const std::string no_read(ask_no_full_read_text);

    EXPECT_EQ(validate(turn_of({context_read("r1", listing), answer})), no_read) << "a listing alone";
    EXPECT_EQ(validate(turn_of({context_read("r2", by_id), answer})), no_read) << "a read by id alone";
    // A by-id block counts only after a listing of this workspace and project named its id, so the
    // order of the two reads matters.
    EXPECT_EQ(validate(turn_of({context_read("r1", listing), context_read("r2", by_id), answer})), kAnswer);
    EXPECT_EQ(validate(turn_of({context_read("r1", listing), context_read("r2", other), answer})), no_read)
        << "an id the project never listed";
    EXPECT_EQ(validate(turn_of({context_read("r2", by_id), context_read("r1", listing), answer})), no_read)
        << "the listing must come first";
    // A listing in another workspace lists nothing for this one.
    EXPECT_EQ(validate(turn_of({context_read("r1", listing, "other"), context_read("r2", by_id), answer})), no_read);
    // Nor does a read of another project of the same workspace.
    const std::string billing = "# Billing (project)\nQuorvanel context v4" + dot + "workspace acme" + dot +
                                "project Billing\n\n- D-12 Keep the SQLite cache\n";
    // A listing of another project in the same workspace lends its ids to nothing.
    EXPECT_EQ(validate(turn_of({context_read("r1", billing), context_read("r2", by_id), answer})), no_read);
}

TEST(ValidateAskEvents, SlugAndProjectCompareByteForByte) {
    const std::string stream = turn_of({context_read("r1", kProjectRead), message("m1", "We keep the SQLite cache.")});
    // The expected slug and project are compared exactly: a change of case in either one refuses
    // the same stream.
    EXPECT_EQ(verdict(validate_ask_events(stream, "acme", "Payments")), kAnswer);
    EXPECT_EQ(verdict(validate_ask_events(stream, "ACME", "Payments")), std::string(ask_no_full_read_text));
    EXPECT_EQ(verdict(validate_ask_events(stream, "acme", "payments")), std::string(ask_no_full_read_text));
}

TEST(ValidateAskEvents, RealCodexStreamWithoutAContextReadIsRefused) {
    const std::string fixtures = testing::shared_fixtures_dir();
    // The recorded stream lives in a shared fixtures folder, and the test skips when that folder
    // is absent.
    if (fixtures.empty()) GTEST_SKIP() << "the shared fixtures folder is absent";
    const std::string stream =
        testing::read_test_file(fixtures + "/agent-samples/codex-live/exec-json-events.jsonl");
    ASSERT_FALSE(stream.empty());
    // Its error item before the turn is accepted; the answer was given without any read.
    EXPECT_EQ(validate(stream), std::string(ask_no_full_read_text));
}

}  // namespace
}  // namespace quorvanel
