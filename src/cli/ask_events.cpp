/*
 * Reads the newline-separated JSON events of a Codex run and returns the answer only when they
 * form one accepted sequence. validate_ask_events feeds each nonblank line to an EventStream. Its
 * read_line moves a state machine from Waiting through ThreadStarted and InTurn to TurnCompleted,
 * and returns a refusal sentence at the first unexpected event; finish then checks the final
 * state. Completed tool-call items are tested by is_full_context_read, which parses the context
 * text into a header and decision blocks. The decision ids seen in project-scope reads go into a
 * set that the stream shares with that check. The answer is the latest agent message, kept only if
 * a full read was counted before it and no other item event follows it.
 */
#include "cli/ask_events.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// A context header line must begin with these exact bytes. The prefix ends with the same bytes as
// header_separator, so split_header makes the text before them the header's first part, and the
// workspace, project and count parts follow it.
constexpr std::string_view header_prefix = "Quorvanel context v4 \xC2\xB7 ";
constexpr std::string_view header_separator = " \xC2\xB7 ";
// Header lines shorter than this many bytes are refused before they are split.
constexpr std::size_t shortest_header_line = 24;

// A line or answer counts as blank when py_strip leaves nothing of it. Blank event lines are
// skipped, and a blank agent message is never kept as the answer.
bool is_blank(std::string_view text) { return py_strip(text).empty(); }

// Gives null rather than failing when the value is not an object or lacks the key, so callers can
// chain lookups on arbitrary event JSON without checking types first.
const JsonValue* member(const JsonValue& value, std::string_view key) {
    const JsonObject* object = value.if_object();
    return object ? json_object_get(*object, key) : nullptr;
}

// Null both when the key is missing and when its value is not a string.
const std::string* string_member(const JsonValue& value, std::string_view key) {
    const JsonValue* found = member(value, key);
    return found ? found->if_string() : nullptr;
}

bool string_member_equals(const JsonValue& value, std::string_view key, std::string_view expected) {
    const std::string* text = string_member(value, key);
    return text != nullptr && *text == expected;
}

// An id that is missing, not a string or empty is treated the same way: as no id.
const std::string* nonempty_id(const JsonValue& item) {
    const std::string* id = string_member(item, "id");
    return id != nullptr && !id->empty() ? id : nullptr;
}

// The `text` strings of the result's "text" content, joined with "\n".
std::string context_text(const JsonArray& content) {
    // Parts of any other type, and text parts without a string text, add nothing, not even a
    // separator. For example, parts "a", a non-text part and "b" give "a\nb".
    std::string text;
    bool first = true;
    for (const JsonValue& part : content) {
        if (!string_member_equals(part, "type", "text")) continue;
        const std::string* fragment = string_member(part, "text");
        if (fragment == nullptr) continue;
        if (!first) text += '\n';
        text += *fragment;
        first = false;
    }
    return text;
}

std::vector<std::string_view> split_header(std::string_view line) {
    // A line with no separator gives one part, the whole line. Each separator adds one part, so a
    // line ending in a separator ends with an empty part.
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = line.find(header_separator);
        if (at == std::string_view::npos) break;
        parts.push_back(line.substr(0, at));
        line.remove_prefix(at + header_separator.size());
    }
    parts.push_back(line);
    return parts;
}

bool has_part(const std::vector<std::string_view>& parts, std::string_view expected) {
    // Parts are compared whole and byte for byte, so "workspace acme" does not match a part
    // "workspace acme-2".
    for (std::string_view part : parts) {
        if (part == expected) return true;
    }
    return false;
}

// The decision id of a decision line: "### " or "- ", then a first word of
// "D-" and ASCII digits.
std::optional<std::string> decision_id(std::string_view line) {
    // Example: "### D-12 Pick a queue" gives "D-12" and "- D-7" gives "D-7". "- D-", "- D-1a" and
    // "## D-3" give nothing.
    std::string_view rest;
    if (line.starts_with("### ")) {
        rest = line.substr(4);
    } else if (line.starts_with("- ")) {
        rest = line.substr(2);
    } else {
        return std::nullopt;
    }
    const std::vector<std::string> words = py_split_whitespace(rest);
    if (words.empty()) return std::nullopt;
    const std::string& word = words.front();
    if (word.size() < 3 || !word.starts_with("D-")) return std::nullopt;
    for (std::size_t i = 2; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return std::nullopt;
    }
    return word;
}

// "Version: " followed only by an optional "+" and the digits of a positive
// number that fits in 64 bits.
bool is_version_line(std::string_view line) {
    // Example: "Version: +3" passes. "Version: 0", "Version: 3 " with a trailing blank, and
    // "Version: -1" fail. The overflow test stops before value * 10 + digit would wrap, so
    // "Version: 18446744073709551616" fails.
    constexpr std::string_view prefix = "Version: ";
    if (!line.starts_with(prefix)) return false;
    std::string_view digits = line.substr(prefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value > 0;
}

// Binds the checks of one stream to one workspace and project. The id set is held by reference, so
// ids recorded while checking one tool call stay visible when later calls of the same stream are
// checked.
struct FullReadCheck {
    std::string_view workspace_slug;
    std::string_view project_name;
    // Decision ids listed by the project's own reads so far in the stream.
    std::set<std::string, std::less<>>& project_scope_ids;
};

// Whether a decision block's project text places it in this project.
bool block_belongs(const std::optional<std::string_view>& project_text, bool project_scope_read,
                   std::string_view id, const FullReadCheck& check) {
    // A block without a Project line counts only when this read is project-scoped, or when an
    // earlier project-scoped read already listed the same id.
    if (!project_text) return project_scope_read || check.project_scope_ids.contains(id);
    const std::string_view text = *project_text;
    // With a Project line and a project named "api", the texts "api", "api (project scope)" and
    // any text ending in the workspace-scope suffix count; "api2" and "api (other)" do not.
    const std::string scoped = std::string(check.project_name) + " (project scope)";
    return text == check.project_name || text == scoped ||
           text.ends_with(" (workspace scope, shared across projects)");
}

bool holds_project_decision(const std::vector<std::string_view>& lines, bool project_scope_read,
                            const FullReadCheck& check) {
    // Each decision line opens a block that runs until the next decision line or a "## " heading;
    // lines before the first decision line are skipped. A block qualifies with a valid Version
    // line, a nonblank Choice and a placement in this project, and only its first Project line is
    // used. One qualifying block is enough.
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::optional<std::string> id = decision_id(lines[i]);
        ++i;
        if (!id) continue;
        bool has_version = false;
        bool has_choice = false;
        std::optional<std::string_view> project_text;
        // The inner loop stops without consuming the next decision line, so the outer loop reads
        // that line as the start of the next block.
        while (i < lines.size() && !decision_id(lines[i]) && !lines[i].starts_with("## ")) {
            const std::string_view line = lines[i];
            if (is_version_line(line)) has_version = true;
            if (line.starts_with("Choice: ") && !is_blank(line.substr(8))) has_choice = true;
            if (!project_text && line.starts_with("Project: ")) project_text = line.substr(9);
            ++i;
        }
        if (has_version && has_choice && block_belongs(project_text, project_scope_read, *id, check)) return true;
    }
    return false;
}

// Whether a completed "mcp_tool_call" item is a full read of this project's
// context; a read of the project itself also records the decision ids it lists.
bool is_full_context_read(const JsonValue& item, const FullReadCheck& check) {
    // All of these must hold: server quorvanel, tool context_for, status completed, no error or a
    // null one, arguments.workspace equal to the slug byte for byte, and a result that is an
    // object.
    if (!string_member_equals(item, "server", "quorvanel") || !string_member_equals(item, "tool", "context_for") ||
        !string_member_equals(item, "status", "completed")) {
        return false;
    }
    if (const JsonValue* error = member(item, "error"); error != nullptr && !error->is_null()) return false;
    const JsonValue* arguments = member(item, "arguments");
    if (arguments == nullptr || !string_member_equals(*arguments, "workspace", check.workspace_slug)) return false;
    const JsonValue* result = member(item, "result");
    if (result == nullptr || !result->is_object()) return false;
    // isError may be absent, null or false. Any other value refuses the read, including a number
    // such as 0.
    if (const JsonValue* is_error = member(*result, "isError");
        is_error != nullptr && !is_error->is_null() && !(is_error->is_bool() && !is_error->as_bool())) {
        return false;
    }
    const JsonValue* content = member(*result, "content");
    if (content == nullptr || !content->is_array()) return false;

    const std::string text = context_text(content->as_array());
    const std::vector<std::string_view> lines = split_lf_lines(text);
    std::size_t at = 0;
    while (at < lines.size() && is_blank(lines[at])) ++at;
    if (at == lines.size() || !lines[at].starts_with("# ")) return false;
    ++at;
    while (at < lines.size() && is_blank(lines[at])) ++at;
    if (at == lines.size()) return false;
    const std::string_view header = lines[at];
    if (header.size() < shortest_header_line || !header.starts_with(header_prefix)) return false;
    const std::vector<std::string_view> parts = split_header(header);
    // A read whose header has no part naming this workspace never counts, whatever its body holds.
    if (!has_part(parts, "workspace " + std::string(check.workspace_slug))) return false;

    // A read is project-scoped when a header part is exactly "project " plus the project name. Its
    // decision ids are recorded before any other test, so they are kept even if this read itself
    // does not count.
    const bool project_scope_read = has_part(parts, "project " + std::string(check.project_name));
    if (project_scope_read) {
        for (std::string_view line : lines) {
            if (auto id = decision_id(line)) check.project_scope_ids.insert(std::move(*id));
        }
        const std::string title = "# " + std::string(check.project_name) + " (project)";
        // An empty project counts as fully read when the very first line, with no blank line
        // before it, is exactly "# <name> (project)" and the header has the part "0 active
        // decisions". Otherwise at least one qualifying decision block is needed.
        if (!lines.empty() && lines.front() == title && has_part(parts, "0 active decisions")) return true;
    }
    return holds_project_decision(lines, project_scope_read, check);
}

// A completed context_for call of the service that did not succeed.
bool is_failed_context_call(const JsonValue& item) {
    if (!string_member_equals(item, "server", "quorvanel") || !string_member_equals(item, "tool", "context_for")) {
        return false;
    }
    // Any status other than completed counts as a failure, and so does a non-null error. isError
    // counts only when it is exactly true, and a missing or non-object result counts as no
    // failure.
    if (!string_member_equals(item, "status", "completed")) return true;
    if (const JsonValue* error = member(item, "error"); error != nullptr && !error->is_null()) return true;
    const JsonValue* result = member(item, "result");
    if (result == nullptr || !result->is_object()) return false;
    const JsonValue* is_error = member(*result, "isError");
    return is_error != nullptr && json_values_equal(*is_error, JsonValue(true));
}

// The states only move forward. thread_started, turn_started and turn_completed each require the
// state just before their own.
enum class StreamState { Waiting, ThreadStarted, InTurn, TurnCompleted };

// Any event type outside this list ends the stream with the unsupported-sequence sentence.
bool is_known_event(std::string_view type) {
    return type == "thread.started" || type == "turn.started" || type == "item.started" || type == "item.updated" ||
           type == "item.completed" || type == "turn.completed" || type == "turn.failed" || type == "error";
}

class EventStream {
public:
    EventStream(std::string_view workspace_slug, std::string_view project_name)
        : check_{workspace_slug, project_name, project_scope_ids_} {}

    // One non-blank line; a refusal sentence ends the stream.
    std::optional<std::string_view> read_line(std::string_view line) {
        // Parsing comes before the after-turn check, so a malformed line after turn.completed
        // still yields the invalid-stream sentence.
        auto parsed = json_loads(line);
        if (!parsed) return ask_invalid_stream_text;
        if (state_ == StreamState::TurnCompleted) return ask_events_after_turn_text;
        const JsonValue& event = *parsed;
        const std::string* type = string_member(event, "type");
        if (type == nullptr || !is_known_event(*type)) return ask_unsupported_sequence_text;
        // An "error" or "turn.failed" event refuses the stream in any state.
        if (*type == "error" || *type == "turn.failed") return ask_turn_not_completed_text;
        if (*type == "thread.started") return thread_started(event);
        if (*type == "turn.started") return turn_started();
        if (*type == "item.started" || *type == "item.updated") return item_changed(event, *type == "item.started");
        if (*type == "item.completed") return item_completed(event);
        return turn_completed();
    }

    Expected<std::string, std::string> finish() const {
        if (state_ != StreamState::TurnCompleted) return unexpected(std::string(ask_turn_not_completed_text));
        if (!candidate_) return unexpected(std::string(ask_no_full_read_text));
        return *candidate_;
    }

private:
    std::optional<std::string_view> thread_started(const JsonValue& event) {
        if (state_ != StreamState::Waiting) return ask_unsupported_sequence_text;
        const std::string* thread_id = string_member(event, "thread_id");
        if (thread_id == nullptr || thread_id->empty()) return ask_unsupported_sequence_text;
        state_ = StreamState::ThreadStarted;
        return std::nullopt;
    }

    std::optional<std::string_view> turn_started() {
        if (state_ != StreamState::ThreadStarted) return ask_unsupported_sequence_text;
        state_ = StreamState::InTurn;
        return std::nullopt;
    }

    // item.started must bring a new id, and item.updated must name an open one; neither may name
    // an id that is already completed. Either one clears the candidate, so an answer counts only
    // as the last item activity of the turn.
    std::optional<std::string_view> item_changed(const JsonValue& event, bool started) {
        if (state_ != StreamState::InTurn) return ask_unsupported_sequence_text;
        const JsonValue* item = member(event, "item");
        const std::string* id = item ? nonempty_id(*item) : nullptr;
        if (id == nullptr) return ask_incomplete_item_text;
        if (completed_.contains(*id)) return ask_unsupported_item_sequence_text;
        if (started) {
            if (!open_.insert(*id).second) return ask_unsupported_item_sequence_text;
        } else if (!open_.contains(*id)) {
            return ask_unsupported_item_sequence_text;
        }
        candidate_.reset();
        return std::nullopt;
    }

    std::optional<std::string_view> item_completed(const JsonValue& event) {
        const JsonValue* item = member(event, "item");
        // Before turn.started only error items pass. They need no id and never enter completed_,
        // so a later item may reuse their id.
        if (state_ == StreamState::ThreadStarted) {
            // Codex reports set-up warnings (such as unknown model metadata)
            // as error items before the turn; they carry no answer.
            if (item != nullptr && string_member_equals(*item, "type", "error")) return std::nullopt;
            return ask_unsupported_sequence_text;
        }
        if (state_ != StreamState::InTurn) return ask_unsupported_sequence_text;
        if (item == nullptr) return ask_incomplete_event_text;
        const std::string* id = nonempty_id(*item);
        if (id == nullptr) return ask_item_without_id_text;
        // A completed id may not appear again. Completing also closes the id, and completing an
        // item that never had item.started is accepted.
        if (!completed_.insert(*id).second) return ask_repeated_item_text;
        open_.erase(*id);
        const std::string* item_type = string_member(*item, "type");
        if (item_type == nullptr) return ask_item_without_type_text;
        // A tool call clears the candidate even when it is a full read, so an answer given before
        // the read does not survive it. The read count is updated before the failure test, but a
        // failed context_for call ends the stream anyway.
        if (*item_type == "mcp_tool_call") {
            candidate_.reset();
            if (is_full_context_read(*item, check_)) ++full_reads_;
            if (is_failed_context_call(*item)) return ask_context_read_failed_text;
        } else if (*item_type == "agent_message") {
            const std::string* text = string_member(*item, "text");
            // A message becomes the candidate only when it is nonblank and at least one full read
            // has already been counted. A later message replaces an earlier one, and a blank or
            // premature one clears it.
            if (text != nullptr && !is_blank(*text) && full_reads_ > 0) {
                candidate_ = *text;
            } else {
                candidate_.reset();
            }
        } else {
            candidate_.reset();
        }
        return std::nullopt;
    }

    std::optional<std::string_view> turn_completed() {
        // Every item that was started must have been completed before the turn may end.
        if (state_ != StreamState::InTurn || !open_.empty()) return ask_unsupported_sequence_text;
        state_ = StreamState::TurnCompleted;
        return std::nullopt;
    }

    StreamState state_ = StreamState::Waiting;
    // open_ holds ids started but not yet completed; completed_ holds every completed id except
    // error items from before the turn.
    std::set<std::string, std::less<>> open_;
    std::set<std::string, std::less<>> completed_;
    std::optional<std::string> candidate_;
    // The number of full reads so far. It only grows, so once a read is counted, every later agent
    // message can become the answer.
    std::size_t full_reads_ = 0;
    std::set<std::string, std::less<>> project_scope_ids_;
    // check_ holds a reference to project_scope_ids_, so the stream is kept in place: a copy would
    // go on writing to the original's set.
    FullReadCheck check_;
};

}  // namespace

Expected<std::string, std::string> validate_ask_events(std::string_view output, std::string_view workspace_slug,
                                                       std::string_view project_name) {
    // Example: thread.started, turn.started, a completed full-read tool call, a completed agent
    // message, then turn.completed gives that message's text. The same stream without the tool
    // call gives the no-full-read sentence.
    EventStream stream(workspace_slug, project_name);
    for (std::string_view line : split_lf_lines(output)) {
        if (is_blank(line)) continue;
        if (auto refusal = stream.read_line(line)) return unexpected(std::string(*refusal));
    }
    return stream.finish();
}

}  // namespace quorvanel
