/*
 * Reads a Claude Code session file, one JSON record per line, into a Transcript, and finds which
 * file to read. parse_claude_transcript reads the file in 64 KiB chunks into LineSplitter, which
 * cuts lines, rejects any line that is not UTF-8 and hands the rest to TranscriptBuilder. The
 * builder runs RecordTypeScan on each line first, so only user, assistant and custom-title records
 * reach the full JSON parser, and then turns them into numbered turns of user, assistant and
 * tool-use messages. Record-decision tool uses wait in a map keyed by tool-use id until a later
 * user record brings their result, which may add a recorded-decision reference.
 * find_claude_transcript picks the file from an explicit path, a session id searched across
 * project folders, or the newest session of the working folder.
 */
#include "agents/claude_transcript.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "agents/claude_transcript_platform.hpp"
#include "agents/discovery.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// Stored as the agent of every transcript built here.
constexpr std::string_view claude_agent_word = "claude_code";
// Character limits passed to trim_to_chars for a tool summary and for the new text of an Edit.
constexpr std::size_t tool_summary_max_chars = 200;
constexpr std::size_t edit_summary_max_chars = 120;
// Enough characters of a timestamp of the form YYYY-MM-DDTHH:MM:SS to keep the date, hour and
// minute.
constexpr std::size_t minute_chars = 16;

// ---- Locations ----------------------------------------------------------------

// A session id is joined into "<projects>/<folder>/<id>.jsonl"; anything but
// a plain file name could lead out of the projects folder to another file,
// whose contents would then be sent to the service.
bool is_plain_file_name(std::string_view name) {
    // "." and ".." would name the projects folder itself or its parent.
    if (name.empty() || name == "." || name == "..") return false;
    // The four-character view includes the NUL byte, so a name with an embedded NUL is refused
    // too, along with both path separators and ':'.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The name's extension: from its last "." on, unless that "." is the first or
// the last character.
std::string_view name_extension(std::string_view name) {
    // For example "abc.jsonl" gives ".jsonl", while ".bashrc" and "name." give nothing.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

// Uses the same rule as name_extension, so stem and extension together always give back the name:
// "abc.jsonl" gives "abc", ".bashrc" stays ".bashrc".
std::string_view name_stem(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

// ---- Reading values -----------------------------------------------------------

// The member when it holds a non-empty string.
const std::string* counting_string(const JsonObject& object, std::string_view key) {
    // Returns a pointer into the object, so it stays valid only while the object does; a missing,
    // non-string or empty member gives null.
    const JsonValue* value = json_object_get(object, key);
    if (value == nullptr) return nullptr;
    const std::string* text = value->if_string();
    return text != nullptr && !text->empty() ? text : nullptr;
}

// A copy of that string, or an empty string in every other case.
std::string counting_text(const JsonObject& object, std::string_view key) {
    const std::string* text = counting_string(object, key);
    return text != nullptr ? *text : std::string();
}

// A missing member counts as false; otherwise json_truthy decides.
bool member_truthy(const JsonObject& object, std::string_view key) {
    const JsonValue* value = json_object_get(object, key);
    return value != nullptr && json_truthy(*value);
}

// ---- Line handling ------------------------------------------------------------

bool valid_utf8(std::string_view text) {
    // Accepts only well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF and
    // no sequence cut short by the end of the text.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Most of a transcript is ASCII: check eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p, 8);
            // A set high bit in any of the eight bytes stops the fast path; that byte is then
            // checked on its own below.
            if ((block & 0x8080808080808080ull) != 0) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF never start a valid sequence, so they fall to the
        // final branch and fail.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // The whole sequence must fit before the end, so a line ending in the middle of a
        // character is refused.
        if (static_cast<std::size_t>(end - p) < length) return false;
        // The second byte's range is narrowed for the special lead bytes: E0 80 80, an overlong
        // form, fails because 0x80 is below 0xA0.
        if (p[1] < low || p[1] > high) return false;
        // Every later byte must be a continuation byte of the form 10xxxxxx.
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += length;
    }
    return true;
}

// A quick look at a line before it is parsed: most lines of a session file
// are records the reader passes over (progress, attachments, snapshots), and
// finding their top-level "type" costs far less than building their values.
// The scan is deliberately loose about the rest of the syntax: it only has to
// tell the record types apart, and whatever it is unsure of goes to the full
// parser, which has the last word.
class RecordTypeScan {
public:
    enum class Verdict { Skip, Parse };

    // Parse means the line may hold a record the builder keeps; Skip means the builder would drop
    // it anyway.
    static Verdict scan(std::string_view line) {
        RecordTypeScan s(line);
        return s.run();
    }

private:
    explicit RecordTypeScan(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

    // Walks the top-level members only, skipping each value without building it; any syntax it
    // cannot follow gives Parse.
    Verdict run() {
        skip_ws();
        // Anything but an object is passed over by the reader as well.
        if (p_ == end_ || *p_ != '{') return Verdict::Skip;
        ++p_;
        skip_ws();
        // An empty object has no "type", and add_record would drop it.
        if (p_ != end_ && *p_ == '}') return Verdict::Skip;
        // The last "type" member wins, as it does in a parsed object.
        bool type_is_string = false;
        std::string_view type;
        for (;;) {
            std::string_view key;
            // A key with escapes, a missing key or a trailing comma before "}" all go to the
            // parser.
            if (!plain_string(key)) return Verdict::Parse;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return Verdict::Parse;
            ++p_;
            skip_ws();
            // A non-string "type" clears the earlier string one, because add_record ignores a
            // record whose last "type" is not a string.
            if (key == "type") {
                if (p_ != end_ && *p_ == '"') {
                    if (!plain_string(type)) return Verdict::Parse;
                    type_is_string = true;
                } else {
                    type_is_string = false;
                    if (!skip_value()) return Verdict::Parse;
                }
            } else if (!skip_value()) {
                return Verdict::Parse;
            }
            skip_ws();
            if (p_ == end_) return Verdict::Parse;
            if (*p_ == '}') break;
            if (*p_ != ',') return Verdict::Parse;
            ++p_;
            skip_ws();
        }
        // No "type" or a non-string one: add_record returns at once for such records.
        if (!type_is_string) return Verdict::Skip;
        // The only three types add_record handles.
        if (type == "user" || type == "assistant" || type == "custom-title") return Verdict::Parse;
        return Verdict::Skip;
    }

    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // A string without escapes (an escaped key or type could spell "type" or
    // "user" in another way: those go to the parser).
    bool plain_string(std::string_view& out) {
        // Stops at the first quote; a backslash before it means the string has escapes or that
        // quote is escaped, and either way it is refused.
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = p_ + 1;
        const void* quote = std::memchr(start, '"', static_cast<std::size_t>(end_ - start));
        if (quote == nullptr) return false;
        const char* close = static_cast<const char*>(quote);
        if (std::memchr(start, '\\', static_cast<std::size_t>(close - start)) != nullptr) return false;
        out = std::string_view(start, static_cast<std::size_t>(close - start));
        p_ = close + 1;
        return true;
    }

    // Moves past a string whose opening quote p_ is on.
    bool skip_string() {
        // The closing quote is searched again only when an escape swallowed
        // it, so a string full of escapes is still scanned once.
        const char* q = p_ + 1;
        const char* close = find(q, '"');
        for (;;) {
            if (close == nullptr) return false;
            const void* escape = std::memchr(q, '\\', static_cast<std::size_t>(close - q));
            if (escape == nullptr) {
                p_ = close + 1;
                return true;
            }
            // Moves past the backslash and the character it escapes; when that character was the
            // quote held in `close`, for example in "a\"b", `q` passes it and the next quote is
            // searched.
            q = static_cast<const char*>(escape) + 2;
            // A backslash as the last byte leaves no character to escape.
            if (q > end_) return false;
            if (q > close) close = find(q, '"');
        }
    }

    // Null when the character does not occur between `from` and the end; a `from` equal to the end
    // searches nothing.
    const char* find(const char* from, char c) const {
        return static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end_ - from)));
    }

    // Moves past one value; false when it cannot find its end.
    bool skip_value() {
        if (p_ == end_) return false;
        if (*p_ == '"') return skip_string();
        if (*p_ == '{' || *p_ == '[') {
            // Counts any opening bracket against any closing one without checking that they match;
            // strings are skipped whole, so brackets inside them do not count. The first character
            // brings the depth to 1.
            std::size_t depth = 0;
            while (p_ != end_) {
                const char c = *p_;
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) {
                        ++p_;
                        return true;
                    }
                }
                ++p_;
            }
            return false;
        }
        // A number or a literal: up to the next delimiter.
        const char* start = p_;
        while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t') ++p_;
        // An empty value, as in `"a":,`, gives false and so Parse.
        return p_ != start;
    }

    const char* p_;
    const char* end_;
};

// ---- Building the transcript ----------------------------------------------------

struct PendingUse {
    // The number of the assistant turn that made the record-decision use, and the use's input,
    // kept until the use's result is seen.
    std::uint64_t turn = 0;
    JsonValue input;
};

std::string tool_display_name(const JsonValue* name) {
    // A missing or null name shows as "None", a string as it is, and any other value through
    // json_py_repr.
    if (name == nullptr || name->is_null()) return "None";
    if (const std::string* text = name->if_string()) return *text;
    return json_py_repr(*name);
}

class TranscriptBuilder {
public:
    explicit TranscriptBuilder(std::string_view path) {
        transcript_.agent = std::string(claude_agent_word);
        transcript_.path = std::string(path);
        // The file name's stem is the session id until a record carries its own sessionId.
        transcript_.session_id = std::string(name_stem(path_basename(path)));
    }

    void add_line(std::string_view line) {
        // Empty lines and lines the scan passes over never reach the parser; lines that fail to
        // parse or are not objects are dropped as well.
        if (line.empty() || RecordTypeScan::scan(line) == RecordTypeScan::Verdict::Skip) return;
        auto parsed = json_loads(line);
        if (!parsed) return;
        if (JsonObject* record = parsed->if_object()) add_record(*record);
    }

    // Callable only on an rvalue: it moves the transcript out, leaving the builder used up.
    Transcript finish() && { return std::move(transcript_); }

private:
    void add_record(const JsonObject& record) {
        const JsonValue* type_value = json_object_get(record, "type");
        if (type_value == nullptr || !type_value->is_string()) return;
        const std::string& type = type_value->as_string();
        if (type == "custom-title") {
            // The last custom-title record with a non-empty title wins.
            if (const std::string* title = counting_string(record, "customTitle")) transcript_.title = *title;
            return;
        }
        const bool user = type == "user";
        const bool assistant = type == "assistant";
        if (!user && !assistant) return;
        // Side records still tell where the agent worked.
        if (const std::string* cwd = counting_string(record, "cwd")) transcript_.cwd = *cwd;
        // A record with any of these members truthy adds no turn and has its tool results left
        // unmatched.
        for (std::string_view flag : {"isSidechain", "isMeta", "isCompactSummary", "isVisibleInTranscriptOnly"}) {
            if (member_truthy(record, flag)) return;
        }

        const JsonValue* message = json_object_get(record, "message");
        // An empty message object is handled as if there were none.
        const JsonObject* message_object =
            message != nullptr && message->is_object() && !message->as_object().empty() ? &message->as_object()
                                                                                          : nullptr;
        const JsonValue* content = message_object != nullptr ? json_object_get(*message_object, "content") : nullptr;
        const JsonArray* content_items = content != nullptr ? content->if_array() : nullptr;

        // Results are matched before this record's own messages, against uses registered by
        // earlier assistant records; matching happens even when the record ends up adding no turn.
        if (user && content_items != nullptr) match_tool_results(*content_items);

        std::vector<TranscriptMessage> messages;
        if (content_items != nullptr) {
            for (const JsonValue& item : *content_items) add_message(item, user, messages);
        } else if (content != nullptr && content->is_string()) {
            add_text_message(content->as_string(), user, messages);
        }
        // A record with no kept message adds no turn, and its sessionId, timestamp, branch and
        // tool uses are not read.
        if (messages.empty()) return;

        TranscriptTurn turn;
        // Numbers start at 1 and count only kept records, so a turn's number is its position in
        // `turns` plus one.
        turn.number = transcript_.turns.size() + 1;
        if (const std::string* session = counting_string(record, "sessionId")) transcript_.session_id = *session;
        if (assistant && content_items != nullptr) {
            std::size_t position = 0;
            // Each record-decision use in this record is registered under its id with this turn's
            // number; a repeated id replaces the earlier entry.
            while (auto use = parse_tool_use_block(*content_items, position)) {
                pending_[std::move(use->id)] = PendingUse{turn.number, std::move(use->input)};
            }
        }
        if (const std::string* timestamp = counting_string(record, "timestamp")) turn.timestamp = *timestamp;
        // An empty minute when the record has no timestamp.
        turn.minute = str_prefix_chars(turn.timestamp ? *turn.timestamp : std::string_view(), minute_chars);
        std::replace(turn.minute.begin(), turn.minute.end(), 'T', ' ');
        // The branch stays empty when the record has no non-empty gitBranch; branch_at_turn passes
        // over such turns.
        turn.branch = counting_text(record, "gitBranch");
        turn.messages = std::move(messages);
        transcript_.turns.push_back(std::move(turn));
    }

    void match_tool_results(const JsonArray& items) {
        // With no use waiting, no result can match, so the blocks are not walked.
        if (pending_.empty()) return;
        std::size_t position = 0;
        while (auto result = parse_tool_result_block(items, position)) {
            auto found = pending_.find(std::string(result->id));
            // Results of tools other than record_decision, or of unknown ids, are passed over.
            if (found == pending_.end()) continue;
            PendingUse use = std::move(found->second);
            // The entry is removed before the result's text is read, so an error result still uses
            // it up and a second result with the same id finds nothing.
            pending_.erase(found);
            std::optional<std::string> text = tool_result_text(*result);
            // No text means tool_result_text saw no block or an error result.
            if (!text) continue;
            // A reference is kept only when parse_recorded_decision_number finds a number in the
            // text; it carries the turn of the use and the use's input.
            if (std::optional<std::int64_t> number = parse_recorded_decision_number(*text)) {
                transcript_.recorded_decisions.push_back(recorded_decision_ref(use.turn, *number, &use.input));
            }
        }
    }

    // User text is first cleaned of harness markup and then limited by trim_to_chars; assistant
    // text is only limited. Text that comes out empty adds no message.
    static void add_text_message(std::string_view text, bool user, std::vector<TranscriptMessage>& messages) {
        if (user) {
            std::string cleaned = clean_claude_user_text(text);
            if (cleaned.empty()) return;
            messages.push_back({MessageRole::User, trim_to_chars(cleaned, transcript_message_max_chars)});
        } else {
            std::string trimmed = trim_to_chars(text, transcript_message_max_chars);
            if (trimmed.empty()) return;
            messages.push_back({MessageRole::Assistant, std::move(trimmed)});
        }
    }

    // Non-object blocks and blocks without a string "type" add nothing, and so do kinds other than
    // text and tool_use, tool_result among them.
    static void add_message(const JsonValue& item, bool user, std::vector<TranscriptMessage>& messages) {
        const JsonObject* block = item.if_object();
        if (block == nullptr) return;
        const JsonValue* type = json_object_get(*block, "type");
        if (type == nullptr || !type->is_string()) return;
        const std::string& kind = type->as_string();
        if (kind == "text") {
            const std::string* text = counting_string(*block, "text");
            // A missing or empty text gives an empty view, which add_text_message drops for both
            // roles.
            add_text_message(text != nullptr ? std::string_view(*text) : std::string_view(), user, messages);
        } else if (kind == "tool_use" && !user) {
            const JsonValue* name = json_object_get(*block, "name");
            std::optional<std::string_view> tool_name;
            // The name is passed on only when it is a string, so summarize_tool_input uses its
            // per-tool formats only then.
            if (name != nullptr && name->is_string()) tool_name = name->as_string();
            std::string text = tool_display_name(name);
            text += ": ";
            text += summarize_tool_input(tool_name, json_object_get(*block, "input"));
            messages.push_back({MessageRole::ToolUse, std::move(text)});
        }
    }

    Transcript transcript_;
    // Uses awaiting results, keyed by tool-use id; an entry that never gets a result stays here
    // until the builder ends.
    std::unordered_map<std::string, PendingUse> pending_;
};

// Splits the byte stream of a session file into lines at "\n", "\r" and
// "\r\n" and hands each line to the builder. Only the part of a line that
// crosses a read lies in `pending_`, so memory stays bounded by the longest
// line rather than the file.
class LineSplitter {
public:
    // Keeps a reference to the builder, which must outlive the splitter.
    explicit LineSplitter(TranscriptBuilder& builder) : builder_(builder) {}

    // False when a line is not UTF-8.
    bool feed(std::string_view data) {
        std::size_t pos = 0;
        // A "\r" that ended the previous chunk and a "\n" that starts this one are one break, not
        // two; for example "a\r" then "\nb" gives the line "a" and leaves "b" waiting.
        if (skip_line_feed_ && !data.empty() && data.front() == '\n') pos = 1;
        skip_line_feed_ = false;
        // The next "\n" and "\r" positions are kept and searched again only once `pos` has passed
        // them, so each chunk is scanned for each character once rather than once per line.
        std::size_t next_lf = find(data, '\n', pos);
        std::size_t next_cr = find(data, '\r', pos);
        while (pos < data.size()) {
            if (next_lf < pos) next_lf = find(data, '\n', pos);
            if (next_cr < pos) next_cr = find(data, '\r', pos);
            // The earlier of the two is the end of the current line.
            const std::size_t end = std::min(next_lf, next_cr);
            if (end == std::string_view::npos) {
                // No break left: the rest of the chunk waits in `pending_` for the next chunk or
                // finish.
                append_pending(data.substr(pos));
                break;
            }
            std::string_view piece = data.substr(pos, end - pos);
            // A waiting piece means the line began in an earlier chunk; it is joined first, so
            // UTF-8 is checked on the whole line and a character split across chunks is not
            // refused.
            if (!pending_.empty()) {
                append_pending(piece);
                if (!take_line(pending_)) return false;
                pending_.clear();
            } else if (!take_line(piece)) {
                return false;
            }
            pos = end + 1;
            // "\r\n" is consumed as one break; a "\r" as the chunk's last byte sets the flag so a
            // "\n" at the start of the next chunk is skipped.
            if (data[end] == '\r') {
                if (pos < data.size()) {
                    if (data[pos] == '\n') ++pos;
                } else {
                    skip_line_feed_ = true;
                }
            }
        }
        return true;
    }

    // Hands over a last line that has no break after it; false when it is not UTF-8.
    bool finish() {
        if (pending_.empty()) return true;
        bool ok = take_line(pending_);
        pending_.clear();
        return ok;
    }

private:
    // Gives npos when `from` is past the data, so the cached positions in feed work at a chunk's
    // end.
    static std::size_t find(std::string_view data, char c, std::size_t from) {
        if (from >= data.size()) return std::string_view::npos;
        const void* hit = std::memchr(data.data() + from, c, data.size() - from);
        return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    }

    // Grows by a quarter at a time, not by doubling: a long line should cost
    // little more than its own length.
    void append_pending(std::string_view piece) {
        const std::size_t needed = pending_.size() + piece.size();
        if (needed > pending_.capacity()) {
            pending_.reserve(std::max(needed, pending_.capacity() + pending_.capacity() / 4));
        }
        pending_.append(piece);
    }

    // A line that is not UTF-8 stops the whole read; the builder sees only valid lines.
    bool take_line(std::string_view line) {
        if (!valid_utf8(line)) return false;
        builder_.add_line(line);
        return true;
    }

    TranscriptBuilder& builder_;
    std::string pending_;
    bool skip_line_feed_ = false;
};

// The size of each read; lines may be longer, as LineSplitter joins their pieces.
constexpr std::size_t read_chunk_bytes = 64 * 1024;

}  // namespace

// The message is "<path>: <detail>" with the Error kind.
CommandError transcript_read_error(std::string_view path, std::string_view detail) {
    std::string message(path);
    message += ": ";
    message += detail;
    return CommandError{CommandErrorKind::Error, std::move(message)};
}

// ---- Public operations ------------------------------------------------------------

std::string_view message_role_label(MessageRole role) {
    switch (role) {
        case MessageRole::User: return "USER";
        case MessageRole::Assistant: return "ASSISTANT";
        case MessageRole::ToolUse: return "TOOL_USE";
        case MessageRole::Imported: return "IMPORTED";
    }
    // Reached only by a value outside the four named roles.
    return "USER";
}

// A non-empty CLAUDE_PROJECTS_DIR wins; otherwise the "projects" folder under claude_config_dir.
std::string claude_projects_dir(const SystemContext& context) {
    std::optional<std::string> configured = env_var(context, "CLAUDE_PROJECTS_DIR");
    if (configured && !configured->empty()) return normalize_path(*configured);
    return normalize_path(path_join(claude_config_dir(context), "projects"));
}

// Chooses by name only, in list_dir's order; whether each entry is a file is not checked.
std::vector<std::string> list_jsonl_files(std::string_view folder) {
    std::vector<std::string> files;
    for (const std::string& name : list_dir(folder)) {
        if (name.size() >= 6 && name.ends_with(".jsonl")) files.push_back(normalize_path(path_join(folder, name)));
    }
    return files;
}

// Keeps each ASCII letter and digit and turns every other character into one '-', a multi-byte
// UTF-8 character counting as one; for example "/srv/my proj" gives "-srv-my-proj".
std::string encode_claude_project_folder(std::string_view folder) {
    std::string encoded;
    encoded.reserve(folder.size());
    for (std::size_t i = 0; i < folder.size();) {
        const char c = folder[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            encoded.push_back(c);
            ++i;
            continue;
        }
        encoded.push_back('-');
        i += utf8_char_at(folder, i).length;
    }
    return encoded;
}

Expected<std::string, CommandError> find_claude_transcript(const SystemContext& context,
                                                           std::optional<std::string_view> session,
                                                           std::optional<std::string_view> folder) {
    // An empty session or folder counts as not given.
    if (session && session->empty()) session.reset();
    if (folder && folder->empty()) folder.reset();

    if (session) {
        std::string explicit_path = normalize_path(expand_user(*session, home_dir(context)));
        // A session is taken as a path only when its base name ends in ".jsonl" and it is an
        // existing file.
        if (name_extension(path_basename(explicit_path)) == ".jsonl" && is_file(explicit_path)) return explicit_path;

        std::vector<std::string> candidates;
        // Otherwise it is a session id, looked for as "<id>.jsonl" in each project folder, but
        // only when it is a plain file name.
        if (is_plain_file_name(*session)) {
            const std::string projects = claude_projects_dir(context);
            const std::string file_name = std::string(*session) + ".jsonl";
            for (const std::string& entry : list_dir(projects)) {
                std::string project = normalize_path(path_join(projects, entry));
                if (!is_dir(project)) continue;
                std::string candidate = normalize_path(path_join(project, file_name));
                if (path_exists(candidate)) candidates.push_back(std::move(candidate));
            }
        }
        // A session that is neither a path nor found, including one that is not a plain name,
        // gives a client error.
        if (candidates.empty()) {
            return client_error("No Claude Code session " + std::string(*session) + " on this machine.");
        }
        // When several project folders hold the same id, the least path by compare_paths is
        // returned, so the choice does not depend on list_dir's order.
        return *std::min_element(candidates.begin(), candidates.end(),
                                 [](const std::string& a, const std::string& b) { return compare_paths(a, b); });
    }

    // Without a session, the folder, or else the working folder, is encoded into its project
    // folder name.
    const std::string working = folder ? std::string(*folder) : context.working_folder;
    const std::string project =
        normalize_path(path_join(claude_projects_dir(context), encode_claude_project_folder(working)));
    std::vector<std::pair<double, std::string>> sessions;
    for (std::string& file : list_jsonl_files(project)) {
        const double modified = transcript_platform::file_modified_seconds(file);
        sessions.emplace_back(modified, std::move(file));
    }
    if (sessions.empty()) {
        return client_error("No Claude Code sessions for " + working + " (looked in " + project + "). Pass --session.");
    }
    // Newest modification time first; the stable sort keeps list order among equal times.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    return std::move(sessions.front().second);
}

Expected<Transcript, CommandError> parse_claude_transcript(std::string_view path) {
    auto file = transcript_platform::SequentialFile::open(path);
    if (!file) return unexpected(transcript_read_error(path, file.error()));

    TranscriptBuilder builder(path);
    LineSplitter splitter(builder);
    // One buffer is reused for every read.
    std::string buffer(read_chunk_bytes, '\0');
    for (;;) {
        auto got = file->read(buffer.data(), buffer.size());
        if (!got) return unexpected(transcript_read_error(path, got.error()));
        // A read of zero bytes marks the end of the file.
        if (*got == 0) break;
        // Any line that is not UTF-8 fails the whole parse with "not UTF-8", and the partly built
        // transcript is dropped.
        if (!splitter.feed(std::string_view(buffer.data(), *got))) {
            return unexpected(transcript_read_error(path, "not UTF-8"));
        }
    }
    if (!splitter.finish()) return unexpected(transcript_read_error(path, "not UTF-8"));
    return std::move(builder).finish();
}

// Works as a cursor: `position` moves past each item it looks at, so repeated calls give each
// matching block once and then none.
std::optional<ToolUseBlock> parse_tool_use_block(const JsonArray& items, std::size_t& position) {
    while (position < items.size()) {
        const JsonObject* block = items[position++].if_object();
        if (block == nullptr) continue;
        const JsonValue* type = json_object_get(*block, "type");
        if (type == nullptr || !type->is_string() || type->as_string() != "tool_use") continue;
        const JsonValue* name = json_object_get(*block, "name");
        if (name == nullptr || !name->is_string()) continue;
        const std::string& tool = name->as_string();
        // Accepts "record_decision" or any name ending in "__record_decision", such as
        // "x__record_decision".
        if (tool != "record_decision" && !tool.ends_with("__record_decision")) continue;
        const JsonValue* id = json_object_get(*block, "id");
        if (id == nullptr || !id->is_string()) continue;
        const JsonValue* input = json_object_get(*block, "input");
        // The id must be a string; a missing input becomes a default-constructed JsonValue.
        return ToolUseBlock{id->as_string(), input != nullptr ? *input : JsonValue()};
    }
    return std::nullopt;
}

// The same cursor as parse_tool_use_block; the returned block points into `items` and is valid
// only while that array lives.
std::optional<ToolResultBlock> parse_tool_result_block(const JsonArray& items, std::size_t& position) {
    while (position < items.size()) {
        const JsonObject* block = items[position++].if_object();
        if (block == nullptr) continue;
        const JsonValue* type = json_object_get(*block, "type");
        if (type == nullptr || !type->is_string() || type->as_string() != "tool_result") continue;
        const JsonValue* id = json_object_get(*block, "tool_use_id");
        if (id == nullptr || !id->is_string()) continue;
        return ToolResultBlock{id->as_string(), block};
    }
    return std::nullopt;
}

std::optional<std::string> tool_result_text(const ToolResultBlock& result) {
    // No text for a missing block or one whose is_error is truthy; missing content gives an empty
    // string.
    if (result.block == nullptr || member_truthy(*result.block, "is_error")) return std::nullopt;
    const JsonValue* content = json_object_get(*result.block, "content");
    if (content == nullptr) return std::string();
    if (const std::string* text = content->if_string()) return *text;
    std::string joined;
    // The texts of the object items that carry a string "text", joined with "\n":
    // [{"text":"a"},{"type":"x"},{"text":"b"}] gives "a\nb". Content of any other kind gives an
    // empty string.
    if (const JsonArray* items = content->if_array()) {
        bool first = true;
        for (const JsonValue& item : *items) {
            const JsonObject* object = item.if_object();
            if (object == nullptr) continue;
            const JsonValue* text = json_object_get(*object, "text");
            if (text == nullptr || !text->is_string()) continue;
            if (!first) joined += '\n';
            joined += text->as_string();
            first = false;
        }
    }
    return joined;
}

std::string summarize_tool_input(std::optional<std::string_view> name, const JsonValue* input) {
    // A missing or null input is summarised as "None", a string input as itself, and any other
    // non-object through json_py_repr.
    if (input == nullptr || input->is_null()) return trim_to_chars("None", tool_summary_max_chars);
    if (const std::string* text = input->if_string()) return trim_to_chars(*text, tool_summary_max_chars);
    const JsonObject* object = input->if_object();
    if (object == nullptr) return trim_to_chars(json_py_repr(*input), tool_summary_max_chars);

    // The per-tool formats apply only when a name was given.
    const std::string_view tool = name ? *name : std::string_view();
    const bool named = name.has_value();
    if (named && (tool == "Bash" || tool == "PowerShell")) {
        return trim_to_chars(counting_text(*object, "command"), tool_summary_max_chars);
    }
    if (named && (tool == "Task" || tool == "Agent")) {
        return trim_to_chars(counting_text(*object, "description"), tool_summary_max_chars);
    }
    if (named && (tool == "WebFetch" || tool == "WebSearch")) {
        // A truthy query is preferred to the url; a non-string one gives an empty summary.
        const JsonValue* target = json_get_truthy(*input, "query");
        if (target == nullptr) target = json_get_truthy(*input, "url");
        const std::string* text = target != nullptr ? target->if_string() : nullptr;
        return trim_to_chars(text != nullptr ? std::string_view(*text) : std::string_view(), tool_summary_max_chars);
    }
    // The file path is returned without the length limit.
    if (named && (tool == "Read" || tool == "NotebookEdit")) return counting_text(*object, "file_path");
    // For {"file_path":"a.txt","content":"hello"} this gives "a.txt | 5 chars"; an array or object
    // content counts its items, and a falsy content counts 0.
    if (named && tool == "Write") {
        std::size_t length = 0;
        if (const JsonValue* content = json_get_truthy(*input, "content")) {
            if (const std::string* text = content->if_string()) {
                length = char_count(*text);
            } else if (const JsonArray* items = content->if_array()) {
                length = items->size();
            } else if (const JsonObject* members = content->if_object()) {
                length = members->size();
            }
        }
        return counting_text(*object, "file_path") + " | " + std::to_string(length) + " chars";
    }
    if (named && tool == "Edit") {
        std::string new_text = counting_text(*object, "new_string");
        // Newlines become spaces before the cut: {"file_path":"x.c","new_string":"a\nb"} gives
        // "x.c | new: a b".
        std::replace(new_text.begin(), new_text.end(), '\n', ' ');
        return counting_text(*object, "file_path") + " | new: " + trim_to_chars(new_text, edit_summary_max_chars);
    }
    // Any other tool, or no name, gets its input as compact JSON.
    return trim_to_chars(json_dumps_compact(*input), tool_summary_max_chars);
}

std::string clean_claude_user_text(std::string_view text) {
    static constexpr std::string_view harness_prefixes[] = {
        "<task-notification>", "<command-name>", "<bash-stdout>", "<bash-stderr>", "[Request interrupted by user",
    };
    // A message that, after leading white space, starts with one of these prefixes is dropped
    // whole.
    const std::string leading_trimmed = py_lstrip(text);
    for (std::string_view prefix : harness_prefixes) {
        if (std::string_view(leading_trimmed).starts_with(prefix)) return {};
    }

    static constexpr std::string_view harness_tags[] = {
        "system-reminder", "local-command-stdout", "local-command-stderr",
        "local-command-caveat", "command-message", "command-args",
    };
    // Where each tag's closing tag next stands, searched for at most once per
    // stretch of text: a text full of unclosed tags would otherwise be
    // searched to its end at every opening one.
    struct Closing {
        std::string text;
        std::size_t searched_from = std::string_view::npos;
        std::size_t found = std::string_view::npos;
    };
    std::vector<Closing> closings;
    for (std::string_view tag : harness_tags) closings.push_back({"</" + std::string(tag) + ">"});
    // A stored result is reused when the earlier search started at or before `from` and found
    // either nothing or a match at or after `from`, since no match can then lie between.
    auto closing_at_or_after = [&text](Closing& closing, std::size_t from) {
        const bool known = closing.searched_from != std::string_view::npos && closing.searched_from <= from &&
                           (closing.found == std::string_view::npos || closing.found >= from);
        if (!known) {
            closing.found = text.find(closing.text, from);
            closing.searched_from = from;
        }
        return closing.found;
    };

    std::string kept;
    std::size_t copied_from = 0;
    std::size_t scan = 0;
    // Each "<" is a possible opening tag; text between removed tags is kept in order.
    while ((scan = text.find('<', scan)) != std::string_view::npos) {
        const std::string_view after = text.substr(scan + 1);
        bool removed = false;
        for (std::size_t i = 0; i < std::size(harness_tags); ++i) {
            const std::string_view tag = harness_tags[i];
            // The tag must be followed at once by ">", so "<system-reminder2>" or a tag with
            // attributes is not removed.
            if (!after.starts_with(tag) || after.size() <= tag.size() || after[tag.size()] != '>') continue;
            const std::size_t body = scan + 1 + tag.size() + 1;
            const std::size_t close = closing_at_or_after(closings[i], body);
            // An opening tag without its closing tag is left in place and the scan moves on by one
            // character.
            if (close == std::string_view::npos) break;
            // Removes everything from the opening tag through the first closing tag: "hi
            // <system-reminder>x</system-reminder> there" keeps "hi  there".
            kept.append(text.substr(copied_from, scan - copied_from));
            copied_from = close + closings[i].text.size();
            scan = copied_from;
            removed = true;
            break;
        }
        if (!removed) ++scan;
    }
    kept.append(text.substr(copied_from));
    // Only the ends are stripped; spaces left inside, as in the example above, stay.
    return py_strip(kept);
}

// A non-empty custom title, otherwise the session id.
std::string transcript_display_title(const Transcript& transcript) {
    if (transcript.title && !transcript.title->empty()) return *transcript.title;
    return transcript.session_id;
}

// The branch of the latest turn numbered at most `n` with a non-empty branch: for turns 1 "main",
// 2 "", 3 "dev", n = 2 gives "main"; none when no such turn exists.
std::optional<std::string> branch_at_turn(const std::vector<TranscriptTurn>& turns, std::uint64_t n) {
    for (auto turn = turns.rbegin(); turn != turns.rend(); ++turn) {
        if (turn->number <= n && !turn->branch.empty()) return turn->branch;
    }
    return std::nullopt;
}

}  // namespace quorvanel
