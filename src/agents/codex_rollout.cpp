/*
 * Reads a Codex rollout file into the shared Transcript shape. The whole file is read as UTF-8 and
 * split into JSON object lines, and RolloutReader turns them into numbered turns while pairing
 * record_decision calls with their outputs. A rollout is read from one stream only: if any
 * event_msg of type item_completed appears, only completed items make turns; otherwise
 * response_item records do. session_meta and turn_context records update the session id, working
 * folder and branch that later turns carry. The title is looked up afterwards in the nearest
 * readable session index above the rollout, using the final session id.
 */
#include "agents/codex_rollout.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agents/claude_transcript_platform.hpp"
#include "agents/recorded_decisions.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// User and assistant texts share the 8000-character cap of transcript_message_max_chars; tool
// summaries are cut much shorter, to 200.
constexpr std::size_t message_max_chars = 8000;
constexpr std::size_t tool_text_max_chars = 200;
// The rollout's folder and its four nearest ancestors may hold the index.
constexpr int session_index_folders = 5;
// Bytes asked for per read; reading goes on until the platform reports 0.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

// The whole file as UTF-8 text; the error is the system's text or "not UTF-8".
Expected<std::string, std::string> read_utf8_file(std::string_view path) {
    // The UTF-8 check runs once on the whole text after the last chunk, so a multi-byte character
    // split between two chunks is not a failure.
    auto file = transcript_platform::SequentialFile::open(path);
    if (!file) return unexpected(file.error());
    std::string text;
    std::string buffer(read_chunk_bytes, '\0');
    for (;;) {
        auto got = file->read(buffer.data(), buffer.size());
        if (!got) return unexpected(got.error());
        if (*got == 0) break;
        text.append(buffer.data(), *got);
    }
    if (!is_valid_utf8(text)) return unexpected(std::string("not UTF-8"));
    return text;
}

// The lines that parse to JSON objects, in order; every other line is
// passed over (a line Codex is still writing among them).
std::vector<JsonValue> json_object_lines(std::string_view text) {
    // Lines that parse to arrays, strings or numbers are dropped as well, so callers can use
    // as_object() on every kept value without a check.
    std::vector<JsonValue> records;
    for (std::string_view line : split_lf_lines(text)) {
        auto parsed = json_loads(line);
        if (parsed && parsed->is_object()) records.push_back(std::move(*parsed));
    }
    return records;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Codex names rollouts "rollout-<time>-<session uuid>.jsonl": the uuid, in
// its five-group form, is the session id until a session_meta record says
// otherwise.
std::string default_session_id(std::string_view path) {
    // The stem loses every repeated ".jsonl"; a name without the suffix is returned whole as its
    // own id.
    const std::string name = path_basename(path);
    std::string_view stem = name;
    while (ends_with(stem, ".jsonl")) stem.remove_suffix(6);
    if (!ends_with(name, ".jsonl")) return std::string(stem);

    // Only one ".jsonl" is removed before splitting, e.g. "rollout-T-a-b-c-d-e.jsonl" splits into
    // rollout, T, a, b, c, d, e and yields "a-b-c-d-e".
    const std::string_view less_suffix = std::string_view(name).substr(0, name.size() - 6);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = less_suffix.find('-', start);
        parts.push_back(less_suffix.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Fewer than five dash-separated parts cannot hold the uuid, so the stem stands: "x-y.jsonl"
    // gives "x-y".
    if (parts.size() < 5) return std::string(stem);
    std::string id;
    for (std::size_t i = parts.size() - 5; i < parts.size(); ++i) {
        // A dash goes before every part but the first of the last five, even when some parts are
        // empty.
        if (!id.empty() || i != parts.size() - 5) id += '-';
        id += parts[i];
    }
    return id;
}

const JsonValue* member(const JsonObject& object, std::string_view key) { return json_object_get(object, key); }

// Absent or non-string members read as none, so comparisons such as == "event_msg" are simply
// false for them.
std::optional<std::string_view> string_member(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->as_string());
}

std::optional<std::string_view> non_empty_string_member(const JsonObject& object, std::string_view key) {
    auto text = string_member(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// One such event anywhere in the file switches the whole read to completed items.
bool is_item_completed_event(const JsonObject& record) {
    if (string_member(record, "type") != "event_msg") return false;
    const JsonValue* payload = member(record, "payload");
    return payload != nullptr && payload->is_object() && string_member(payload->as_object(), "type") == "item_completed";
}

// A record_decision call awaiting its output: the number of the turn that shows the call, plus its
// parsed arguments.
struct PendingCall {
    std::uint64_t turn = 0;
    // The call's arguments; null when absent or not parseable.
    JsonValue arguments;
};

// The working state of one read.
class RolloutReader {
public:
    explicit RolloutReader(std::string session_id) : session_id_(std::move(session_id)) {}

    // Records without a string type are skipped; a missing payload counts as an empty object,
    // while a payload that is not an object skips the record.
    void read(const std::vector<JsonValue>& records, bool item_mode) {
        for (const JsonValue& value : records) {
            const JsonObject& record = value.as_object();
            const auto type = string_member(record, "type");
            if (!type) continue;
            static const JsonValue empty_payload{JsonObject()};
            const JsonValue* payload_value = member(record, "payload");
            if (payload_value == nullptr) payload_value = &empty_payload;
            const JsonObject* payload = payload_value->if_object();
            if (payload == nullptr) continue;
            // Set before any handler runs, so add_turn can read this record's timestamp.
            record_ = &record;

            if (*type == "session_meta") {
                apply_session_meta(*payload);
            } else if (*type == "turn_context") {
                if (auto cwd = non_empty_string_member(*payload, "cwd")) cwd_ = std::string(*cwd);
            } else if (*type == "response_item" && !item_mode) {
                read_response_item(*payload);
            } else if (*type == "event_msg" && item_mode && string_member(*payload, "type") == "item_completed") {
                read_completed_item(*payload);
            }
        }
    }

    // Moves the collected turns and decisions out, so each reader serves one call; the title is
    // left for the caller to set.
    Transcript finish(std::string_view path) {
        Transcript transcript;
        transcript.agent = "codex";
        transcript.session_id = session_id_;
        transcript.path = std::string(path);
        transcript.turns = std::move(turns_);
        transcript.recorded_decisions = std::move(recorded_);
        transcript.cwd = std::move(cwd_);
        return transcript;
    }

private:
    std::string session_id_;
    std::optional<std::string> cwd_;
    // Branch from the latest session_meta that has a git branch; it is stamped on each turn added
    // after it.
    std::string branch_;
    std::vector<TranscriptTurn> turns_;
    std::vector<RecordedDecisionRef> recorded_;
    // record_decision calls keyed by call_id until their function_call_output arrives.
    std::unordered_map<std::string, PendingCall> pending_;
    // Points into the records being read; valid only while read() runs.
    const JsonObject* record_ = nullptr;

    void apply_session_meta(const JsonObject& payload) {
        if (auto id = non_empty_string_member(payload, "id")) session_id_ = std::string(*id);
        if (auto cwd = non_empty_string_member(payload, "cwd")) cwd_ = std::string(*cwd);
        const JsonValue* git = member(payload, "git");
        // A git object without a non-empty branch keeps the branch seen before.
        if (git != nullptr && git->is_object() && !git->as_object().empty()) {
            if (auto branch = non_empty_string_member(git->as_object(), "branch")) branch_ = std::string(*branch);
        }
    }

    // Appends the record's turn and gives its number.
    std::uint64_t add_turn(MessageRole role, std::string text) {
        TranscriptTurn turn;
        if (auto timestamp = non_empty_string_member(*record_, "timestamp")) turn.timestamp = std::string(*timestamp);
        turn.minute = str_prefix_chars(turn.timestamp.value_or(std::string()), 16);
        for (char& c : turn.minute) {
            if (c == 'T') c = ' ';
        }
        turn.branch = branch_;
        turn.messages.push_back(TranscriptMessage{role, std::move(text)});
        // The number comes from the count so far, so turns run 1, 2, 3 ... and a record that adds
        // no turn takes no number.
        turn.number = turns_.size() + 1;
        turns_.push_back(std::move(turn));
        return turns_.back().number;
    }

    void add_user_text(const JsonValue* content) {
        // Harness-only user texts clean to empty and make no turn.
        const std::string text = clean_codex_user_text(content_items_text(content));
        if (!text.empty()) add_turn(MessageRole::User, trim_to_chars(text, message_max_chars));
    }

    void add_assistant_text(const JsonValue* content) {
        const std::string text = py_strip(content_items_text(content));
        if (!text.empty()) add_turn(MessageRole::Assistant, trim_to_chars(text, message_max_chars));
    }

    void read_response_item(const JsonObject& payload) {
        const auto type = string_member(payload, "type");
        if (!type) return;
        if (*type == "message") {
            const auto role = string_member(payload, "role");
            if (role == "assistant") {
                add_assistant_text(member(payload, "content"));
            } else if (role == "user") {
                add_user_text(member(payload, "content"));
            }
        } else if (*type == "function_call") {
            read_function_call(payload);
        } else if (*type == "custom_tool_call") {
            // apply_patch is summarized by the paths it touches, other custom tools by their raw
            // input; the turn is made even when name and input are missing.
            const std::string name(string_member(payload, "name").value_or(""));
            const std::string_view input = string_member(payload, "input").value_or("");
            const std::string detail = name == "apply_patch"
                                           ? trim_to_chars(py_join(", ", apply_patch_paths(input)), tool_text_max_chars)
                                           : trim_to_chars(input, tool_text_max_chars);
            add_turn(MessageRole::ToolUse, name + ": " + detail);
        } else if (*type == "function_call_output") {
            read_function_call_output(payload);
        }
    }

    void read_function_call(const JsonObject& payload) {
        const auto name = string_member(payload, "name");
        const JsonValue* arguments = member(payload, "arguments");
        std::optional<JsonValue> parsed_arguments;
        std::string command;
        // Arguments arrive as a JSON string; when they parse to an object with a command, the call
        // shows as a "Bash: " line.
        if (arguments != nullptr && arguments->is_string()) {
            if (auto parsed = json_loads(arguments->as_string())) parsed_arguments = std::move(*parsed);
            if (parsed_arguments && parsed_arguments->is_object()) {
                command = unwrap_shell_command(json_object_get(parsed_arguments->as_object(), "command"));
            }
        }
        std::string text;
        if (!command.empty()) {
            text = "Bash: " + trim_to_chars(command, tool_text_max_chars);
        } else {
            std::string arguments_text;
            // Without a command the raw arguments are shown: the string itself, "None" for null,
            // else json_py_repr's rendering.
            if (arguments == nullptr) {
                arguments_text = "";
            } else if (arguments->is_string()) {
                arguments_text = arguments->as_string();
            } else if (arguments->is_null()) {
                arguments_text = "None";
            } else {
                arguments_text = json_py_repr(*arguments);
            }
            text = std::string(name.value_or("")) + ": " + trim_to_chars(arguments_text, tool_text_max_chars);
        }
        // Every call gets its turn before the record_decision check, and that turn number is what
        // a later decision points to.
        const std::uint64_t turn = add_turn(MessageRole::ToolUse, std::move(text));

        if (!name) return;
        std::string tool_name(*name);
        // A namespace makes the name "<namespace>__<name>", which is_record_decision_tool accepts
        // by its suffix.
        if (auto space = string_member(payload, "namespace")) tool_name = std::string(*space) + "__" + tool_name;
        const auto call_id = string_member(payload, "call_id");
        if (!is_record_decision_tool(tool_name) || !call_id) return;
        // A repeated call_id replaces the earlier pending call; unparseable arguments are kept as
        // null.
        pending_[std::string(*call_id)] = PendingCall{turn, parsed_arguments.value_or(JsonValue())};
    }

    void read_function_call_output(const JsonObject& payload) {
        const auto call_id = string_member(payload, "call_id");
        if (!call_id) return;
        auto found = pending_.find(std::string(*call_id));
        if (found == pending_.end()) return;
        // The call leaves pending_ first, so a second output with the same id finds nothing and is
        // ignored.
        PendingCall call = std::move(found->second);
        pending_.erase(found);
        // Only an output whose text parse_recorded_decision_number accepts records a decision,
        // tied to the calling turn.
        if (auto number = parse_recorded_decision_number(content_text(member(payload, "output")))) {
            recorded_.push_back(recorded_decision_ref(call.turn, *number, &call.arguments));
        }
    }

    // Items that are not objects or lack a string type make no turn, and types other than the five
    // handled below are passed over.
    void read_completed_item(const JsonObject& payload) {
        const JsonValue* item_value = member(payload, "item");
        if (item_value == nullptr || !item_value->is_object()) return;
        const JsonObject& item = item_value->as_object();
        const auto type = string_member(item, "type");
        if (!type) return;
        if (*type == "UserMessage") {
            add_user_text(member(item, "content"));
        } else if (*type == "AgentMessage") {
            add_assistant_text(member(item, "content"));
        } else if (*type == "CommandExecution") {
            // An argv such as ["bash","-lc","ls"] unwraps to "ls"; an empty command makes no turn.
            const std::string command = unwrap_shell_command(member(item, "command"));
            if (!command.empty()) add_turn(MessageRole::ToolUse, "Bash: " + trim_to_chars(command, tool_text_max_chars));
        } else if (*type == "FileChange") {
            const JsonValue* changes = member(item, "changes");
            if (changes == nullptr || !changes->is_object()) return;
            std::vector<std::string> parts;
            // Each change key is a path, and its kind is "update" unless the details give a string
            // type: {"a.txt":{"type":"add"}} gives "add a.txt".
            for (const JsonEntry& change : changes->as_object()) {
                std::string kind = "update";
                if (const JsonObject* details = change.value.if_object()) {
                    if (auto named = string_member(*details, "type")) kind = std::string(*named);
                }
                parts.push_back(kind + " " + change.key);
            }
            const std::string join = py_join(", ", parts);
            if (!join.empty()) add_turn(MessageRole::ToolUse, "apply_patch: " + trim_to_chars(join, tool_text_max_chars));
        } else if (*type == "McpToolCall") {
            read_mcp_tool_call(item);
        }
    }

    // Every MCP call makes a turn "mcp__<server>__<tool>: <compact JSON arguments>"; only
    // record_decision calls go on to read a result.
    void read_mcp_tool_call(const JsonObject& item) {
        const auto server = string_member(item, "server");
        const auto tool = string_member(item, "tool");
        const JsonValue* arguments = member(item, "arguments");
        const std::string arguments_text = arguments != nullptr ? json_dumps_compact(*arguments) : std::string();
        std::string text = "mcp__" + std::string(server.value_or("")) + "__" + std::string(tool.value_or("")) + ": " +
                           trim_to_chars(arguments_text, tool_text_max_chars);
        const std::uint64_t turn = add_turn(MessageRole::ToolUse, std::move(text));

        if (!tool || !is_record_decision_tool(*tool)) return;
        const JsonValue* result = mcp_tool_result_ok(json_truthy_or_none(member(item, "result")));
        if (result == nullptr) return;
        // Only an object result's content is read; any other result gives empty text and so no
        // decision.
        const JsonValue* content = result->is_object() ? json_object_get(result->as_object(), "content") : nullptr;
        if (auto number = parse_recorded_decision_number(content_text(content))) {
            recorded_.push_back(recorded_decision_ref(turn, *number, arguments));
        }
    }
};

// The title the session index gives the session: the last line for the
// session decides. Only the nearest readable index is used.
std::optional<std::string> session_title(std::string_view rollout_path, std::string_view session_id) {
    // Walks up from the rollout's folder; an unreadable or non-UTF-8 index moves on to the parent,
    // but the first readable one ends the search even when it lacks the session.
    std::string folder = path_dirname(rollout_path);
    for (int attempt = 0; attempt < session_index_folders; ++attempt) {
        auto text = read_utf8_file(normalize_path(path_join(folder, codex_session_index_file)));
        if (!text) {
            folder = path_dirname(folder);
            continue;
        }
        std::optional<std::string> title;
        for (const JsonValue& line : json_object_lines(*text)) {
            if (string_member(line.as_object(), "id") != session_id) continue;
            auto name = non_empty_string_member(line.as_object(), "thread_name");
            // A later line for the session overrides an earlier one, and a line without a
            // non-empty thread_name clears the title.
            title = name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
        }
        return title;
    }
    return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Removes every occurrence, left to right, in one pass: erasing in place would
// move the whole tail once per occurrence.
void remove_all(std::string& text, std::string_view needle) {
    // Returns at once when the needle is absent, so the usual case copies nothing.
    std::size_t at = text.find(needle);
    if (at == std::string::npos) return;
    std::string kept;
    kept.reserve(text.size());
    std::size_t from = 0;
    // Copies the pieces between matches, e.g. removing "<b>" from "a<b>c<b>" appends "a" and "c",
    // leaving "ac".
    for (; at != std::string::npos; at = text.find(needle, from)) {
        kept.append(text, from, at - from);
        from = at + needle.size();
    }
    kept.append(text, from);
    text = std::move(kept);
}

}  // namespace

Expected<Transcript, CommandError> parse_codex_rollout(std::string_view path) {
    auto text = read_utf8_file(path);
    if (!text) return unexpected(transcript_read_error(path, text.error()));
    const std::vector<JsonValue> records = json_object_lines(*text);
    text->clear();

    // One item_completed event anywhere selects item mode for every record of the file.
    bool item_mode = false;
    for (const JsonValue& record : records) {
        if (is_item_completed_event(record.as_object())) {
            item_mode = true;
            break;
        }
    }
    RolloutReader reader(default_session_id(path));
    reader.read(records, item_mode);
    Transcript transcript = reader.finish(path);
    // Looked up with the id after any session_meta, not necessarily the one taken from the file
    // name.
    transcript.title = session_title(path, transcript.session_id);
    return transcript;
}

// Lines are right-stripped and tested against the markers, the first that matches taking the line;
// paths keep first-seen order, so "Update File: a" twice lists "a" once.
std::vector<std::string> apply_patch_paths(std::string_view text) {
    static constexpr std::string_view markers[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                   "*** Move to: "};
    std::vector<std::string> paths;
    // A patch may add tens of thousands of files: no comparison with every
    // earlier path.
    std::unordered_set<std::string> seen;
    for (std::string_view raw : split_lf_lines(text)) {
        const std::string line = py_rstrip(raw);
        for (std::string_view marker : markers) {
            if (!starts_with(line, marker)) continue;
            std::string path = py_strip(std::string_view(line).substr(marker.size()));
            if (!path.empty() && seen.insert(path).second) paths.push_back(std::move(path));
            break;
        }
    }
    return paths;
}

// A string is returned as is; an array is joined with spaces, dropping a leading shell and its -c
// or -lc flag when at least three words exist, e.g. ["bash","-lc","git status"] gives "git
// status"; anything else gives empty.
std::string unwrap_shell_command(const JsonValue* command) {
    if (command == nullptr) return {};
    if (command->is_string()) return command->as_string();
    const JsonArray* items = command->if_array();
    if (items == nullptr) return {};
    const std::vector<std::string_view> words = json_string_items_ref(*items);
    std::size_t first = 0;
    if (words.size() >= 3 && (words[1] == "-c" || words[1] == "-lc")) first = 2;
    std::string text;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i != first) text += ' ';
        text += words[i];
    }
    return text;
}

// Items that are not objects or have no string "text" are skipped without adding a separator.
std::string content_items_text(const JsonValue* content) {
    if (content == nullptr || !content->is_array()) return {};
    std::string text;
    bool first = true;
    for (const JsonValue& item : content->as_array()) {
        const JsonObject* object = item.if_object();
        if (object == nullptr) continue;
        auto piece = string_member(*object, "text");
        if (!piece) continue;
        if (!first) text += '\n';
        text += *piece;
        first = false;
    }
    return text;
}

// Accepts either a plain string or an item array; every other kind reads as empty.
std::string content_text(const JsonValue* content) {
    if (content == nullptr) return {};
    if (content->is_string()) return content->as_string();
    if (content->is_array()) return content_items_text(content);
    return {};
}

// A text that begins, after leading whitespace, with one of these blocks is harness input and
// cleans to empty.
std::string clean_codex_user_text(std::string_view text) {
    static constexpr std::string_view context_blocks[] = {
        "<environment_context>", "# AGENTS.md instructions", "<user_instructions>", "<recommended_plugins>",
        "<turn_aborted>",        "<subagent_notification>",  "<app-context>",
    };
    const std::string leading_trimmed = py_lstrip(text);
    for (std::string_view block : context_blocks) {
        if (starts_with(leading_trimmed, block)) return {};
    }

    std::string kept(text);
    constexpr std::string_view request_marker = "## My request";
    // Only what follows the line holding the last "## My request" is kept, e.g. "ctx\n## My
    // request\nfix it" gives "fix it"; a marker with no line after it leaves nothing.
    if (const std::size_t marker = kept.rfind(request_marker); marker != std::string::npos) {
        const std::size_t line_end = kept.find('\n', marker);
        if (line_end == std::string::npos) return {};
        kept.erase(0, line_end + 1);
    }
    // The reply tags are removed but the text between them stays.
    remove_all(kept, "<send_user_message_question_reply>");
    remove_all(kept, "</send_user_message_question_reply>");
    return py_strip(kept);
}

// Matches "record_decision" itself or any name ending "__record_decision", such as a namespaced
// one.
bool is_record_decision_tool(std::string_view name) {
    constexpr std::string_view tool = "record_decision";
    constexpr std::string_view namespaced = "__record_decision";
    return name == tool || ends_with(name, namespaced);
}

// Null and non-object results pass through unchanged; an object whose isError is truthy gives
// null, so no decision is recorded.
const JsonValue* mcp_tool_result_ok(const JsonValue* result) {
    if (result == nullptr || !result->is_object()) return result;
    const JsonValue* is_error = json_object_get(result->as_object(), "isError");
    if (is_error != nullptr && json_truthy(*is_error)) return nullptr;
    return result;
}

}  // namespace quorvanel
