#include "anchors/anchor_cache.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "anchors/anchor_rules.hpp"
#include "anchors/file_matching.hpp"
#include "anchors/identifiers.hpp"
#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// The first line: the form's name and version, the length of the head that
// follows and the head's digest. The head names the source and, for each
// entry, where its part lies and that part's digest. After the parts comes
// a table of fixed-size records, one a decision (its line in the part names
// it), with the place and digest of the decision's JSON text, and then those
// texts. A call checks only what it reads: the head, the part
// of its repository, and the records and texts of the decisions that can
// apply.
constexpr std::string_view magic = "quorvanel-anchor-lookup 4 ";

// A record: the text's start and length, its digest, a line feed.
constexpr std::size_t record_size = 12 + 1 + 10 + 1 + 8 + 1;

// The form's checksum: finds a torn, cut or altered file, and costs little
// enough to run over a repository's part on every tool call. It proves no
// origin and need not: the form is owner-only, in the folder that holds
// anchors.json itself.
std::string text_digest(std::string_view text) { return crc32_hex(text); }

// What a path needs for one rule or identifier of a decision to apply to it.
//   rules:       'x' the path or a folder of it is the text; 'f' a folder of
//                it is; 'g' the text occurs in it.
//   identifiers: 'e' the path is the text or ends with "/" and the text;
//                'n' the file carries the (lower-cased) name; 'k' the text
//                occurs in the file's text (a ticket key).
struct RuleTest {
    char kind = 'x';
    std::string text;
};

constexpr std::string_view test_kinds = "xfgenk";

// Rule texts may hold any character: "\", line feeds and carriage returns
// are escaped so that each test stays on its line.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The longest run of literal characters of a glob: any text the glob matches
// holds it.
std::string longest_literal(const std::vector<GlobToken>& tokens) {
    std::u32string best;
    std::u32string run;
    for (const GlobToken& token : tokens) {
        if (token.kind == GlobTokenKind::Literal) {
            run += token.code_point;
            continue;
        }
        if (run.size() > best.size()) best = run;
        run.clear();
    }
    if (run.size() > best.size()) best = run;
    return utf8_encode(best);
}

// The tests of one listed rule; false when the decision must always be kept.
bool add_rule_tests(std::string_view listed, std::vector<RuleTest>& tests) {
    const std::string tidied = to_forward_slashes(trim_unicode_whitespace(listed));
    // Read against the root or the home folder: not judged here.
    if (tidied == "~" || tidied.starts_with("~/") || is_abs_path(tidied)) return false;
    const AnchorRule rule = classify_anchor_rule(listed, std::nullopt, "");
    switch (rule.kind) {
        case AnchorRuleKind::Ignored: return true;
        case AnchorRuleKind::TooBroad: return false;
        case AnchorRuleKind::Exact: tests.push_back({'x', rule.text}); return true;
        case AnchorRuleKind::Folder: tests.push_back({'f', rule.text}); return true;
        case AnchorRuleKind::Glob: {
            auto tokens = compile_anchor_glob(rule.text);
            // A glob that does not compile never matches.
            if (!tokens) return true;
            const std::string literal = longest_literal(*tokens);
            if (literal.empty()) return false;
            tests.push_back({'g', literal});
            return true;
        }
    }
    return false;
}

// The tests of a decision's identifiers, read as first_matching_identifier
// reads them: one the file can carry passes one of them.
void add_identifier_tests(const JsonArray& items, std::vector<RuleTest>& tests) {
    for (std::string_view listed : json_string_items_ref(items)) {
        std::optional<IdentifierForm> form = identifier_form(listed);
        if (!form) continue;
        if (form->names_path) {
            tests.push_back({'e', std::move(form->key)});
            continue;
        }
        tests.push_back({'n', std::move(form->key)});
        if (is_ticket_form(form->identifier)) tests.push_back({'k', std::move(form->identifier)});
    }
}

std::string padded(std::size_t value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

void append_decision(std::string& out, std::string& records, std::string& bodies, const JsonValue& decision) {
    const JsonObject& object = decision.as_object();
    std::vector<RuleTest> tests;
    bool always = false;
    if (const JsonValue* paths = json_object_get(object, "paths"); paths != nullptr && paths->is_array()) {
        for (const JsonValue& item : paths->as_array()) {
            const std::string* listed = item.if_string();
            if (listed != nullptr && !add_rule_tests(*listed, tests)) {
                always = true;
                break;
            }
        }
    }
    if (const JsonValue* identifiers = json_object_get(object, "identifiers");
        !always && identifiers != nullptr && identifiers->is_array()) {
        add_identifier_tests(identifiers->as_array(), tests);
    }
    const std::string text = json_dumps_to_string(decision, true, false);
    out += "d ";
    out += std::to_string(json_as_int(json_object_get(object, "number")));
    out += always ? " a " : " - ";
    out += std::to_string(records.size() / record_size);
    out += '\n';
    records += padded(bodies.size(), 12);
    records += ' ';
    records += padded(text.size(), 10);
    records += ' ';
    records += text_digest(text);
    records += '\n';
    bodies += text;
    bodies += '\n';
    if (always) return;
    for (const RuleTest& test : tests) {
        out += "t ";
        out += test.kind;
        out += ' ';
        out += escape_text(test.text);
        out += '\n';
    }
}

template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
    Int value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits off the text up to the next space.
std::string_view next_word(std::string_view& text) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    return word;
}

// Calls `line` for each line of `text`, which must end with a line feed;
// false as soon as `line` is, or when the last line is cut short.
template <typename Line>
bool each_line(std::string_view text, Line&& line) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;
        if (!line(text.substr(at, end - at))) return false;
        at = end + 1;
    }
    return true;
}

struct SectionPlace {
    bool truthy = false;
    std::size_t start = 0;
    std::size_t length = 0;
    std::string digest;
    // Set once the part was read and checked against its digest.
    bool checked = false;
    std::string bytes;
    JsonValue header;
    // The part's lines after the header.
    std::string_view lines;
};

// Where the parts lie: all places count from the end of the head.
struct Layout {
    std::size_t data_offset = 0;
    std::size_t records_start = 0;
    std::size_t bodies_start = 0;
    std::unordered_map<std::string, SectionPlace> sections;
};

// The length of the head and its digest, from the first line of the text;
// none when the line is not of the form.
std::optional<std::pair<std::size_t, std::string_view>> parse_first_line(std::string_view text,
                                                                         std::size_t& head_start) {
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos || !text.starts_with(magic)) return std::nullopt;
    std::string_view first = text.substr(magic.size(), first_end - magic.size());
    const auto head_length = parse_int<std::size_t>(next_word(first));
    if (!head_length || first.empty()) return std::nullopt;
    head_start = first_end + 1;
    return std::make_pair(*head_length, first);
}

// The head of a compact form, or none when anything about it is wrong: its
// digest, the source it names, or the form of a line.
std::optional<Layout> parse_head(std::string_view head, std::string_view digest, std::string_view source) {
    if (digest != text_digest(head)) return std::nullopt;
    Layout layout;
    bool source_seen = false;
    bool records_seen = false;
    bool bodies_seen = false;
    const bool sound = each_line(head, [&](std::string_view line) {
        if (line.size() < 2 || line[1] != ' ' || bodies_seen) return false;
        std::string_view rest = line.substr(2);
        switch (line[0]) {
            case 's':
                if (source_seen || rest != source) return false;
                source_seen = true;
                return true;
            case 'k': {
                if (!source_seen || records_seen) return false;
                const std::string_view truthy = next_word(rest);
                const auto start = parse_int<std::size_t>(next_word(rest));
                const auto length = parse_int<std::size_t>(next_word(rest));
                const std::string_view part_digest = next_word(rest);
                auto key = json_loads(rest);
                if ((truthy != "t" && truthy != "f") || !start || !length || part_digest.empty() || !key ||
                    !key->is_string()) {
                    return false;
                }
                SectionPlace& place = layout.sections[key->as_string()];
                place = SectionPlace{};
                place.truthy = truthy == "t";
                place.start = *start;
                place.length = *length;
                place.digest = std::string(part_digest);
                return true;
            }
            case 'r': {
                auto start = parse_int<std::size_t>(rest);
                if (!source_seen || records_seen || !start) return false;
                layout.records_start = *start;
                records_seen = true;
                return true;
            }
            case 'b': {
                auto start = parse_int<std::size_t>(rest);
                if (!records_seen || !start || *start < layout.records_start) return false;
                layout.bodies_start = *start;
                bodies_seen = true;
                return true;
            }
            default: return false;
        }
    });
    if (!sound || !bodies_seen) return std::nullopt;
    for (const auto& [key, place] : layout.sections) {
        if (place.start > layout.records_start || place.length > layout.records_start - place.start) return std::nullopt;
    }
    return layout;
}

// Checks a part's bytes against its digest and reads its header line.
bool check_section(SectionPlace& place) {
    const std::string_view part = place.bytes;
    if (text_digest(part) != place.digest || !part.starts_with("h ")) return false;
    const std::size_t end = part.find('\n');
    if (end == std::string_view::npos) return false;
    auto header = json_loads(part.substr(2, end - 2));
    if (!header) return false;
    place.header = std::move(*header);
    place.lines = part.substr(end + 1);
    place.checked = true;
    return true;
}

// Exactly `size` bytes of the file from `offset` on; false on a failed or
// short read.
bool read_exactly_at(const FileHandle& file, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        auto read = file.read_some_at(out.data() + got, size - got, offset + got);
        if (!read || *read == 0) return false;
        got += *read;
    }
    return true;
}

// What the tests of a decision are judged against.
struct PathFacts {
    std::string_view relative_path;
    // The file itself, for the names and text its identifiers need; without
    // it those tests pass.
    std::optional<std::string_view> file_path;
    bool text_read = false;
    std::optional<std::string> text;
    std::optional<DefinedNames> names;
    // The path as the glob matcher reads it, ill-formed bytes as U+FFFD; made
    // only for a path that is not UTF-8.
    std::optional<std::string> decoded_path;

    std::string_view glob_path() {
        if (!decoded_path) {
            decoded_path = is_valid_utf8(relative_path) ? std::string() : utf8_lossy(relative_path);
        }
        return decoded_path->empty() ? relative_path : std::string_view(*decoded_path);
    }

    const std::optional<std::string>& file_text() {
        if (!text_read && file_path) text = read_anchor_text(*file_path);
        text_read = true;
        return text;
    }

    const DefinedNames& defined_names() {
        if (!names) {
            const std::optional<std::string>& read = file_text();
            names = collect_defined_names(relative_path,
                                          read ? std::optional<std::string_view>(*read) : std::nullopt);
        }
        return *names;
    }

    bool passes(char kind, std::string_view test) {
        const std::string_view path = relative_path;
        switch (kind) {
            case 'x': return path == test || starts_with_folder(path, test);
            case 'f': return starts_with_folder(path, test);
            case 'g': return glob_path().find(test) != std::string_view::npos;
            case 'e':
                return path == test || (path.size() > test.size() && path.ends_with(test) &&
                                        path[path.size() - test.size() - 1] == '/');
            case 'n':
                if (!file_path) return true;
                return defined_names().contains(std::string(test));
            case 'k': {
                if (!file_path) return true;
                const std::optional<std::string>& read = file_text();
                return read && read->find(test) != std::string::npos;
            }
        }
        return true;
    }
};

struct DecisionPlace {
    std::int64_t number = 0;
    bool always = false;
    bool passes = false;
    std::size_t record = 0;
};

// The decisions of a checked part that can apply to the path, or none when
// a line of it is not of the form.
std::optional<std::vector<DecisionPlace>> scan_decisions(std::string_view lines, PathFacts& facts) {
    std::vector<DecisionPlace> decisions;
    std::string unescaped;
    const bool sound = each_line(lines, [&](std::string_view line) {
        if (line.size() < 2 || line[1] != ' ') return false;
        std::string_view rest = line.substr(2);
        if (line[0] == 'd') {
            auto number = parse_int<std::int64_t>(next_word(rest));
            const std::string_view flag = next_word(rest);
            auto record = parse_int<std::size_t>(rest);
            if (!number || (flag != "a" && flag != "-") || !record) return false;
            decisions.push_back({*number, flag == "a", flag == "a", *record});
            return true;
        }
        if (line[0] != 't' || decisions.empty() || decisions.back().always) return false;
        if (rest.size() < 2 || rest[1] != ' ' || test_kinds.find(rest[0]) == std::string_view::npos) return false;
        DecisionPlace& decision = decisions.back();
        if (decision.passes) return true;
        std::string_view test = rest.substr(2);
        if (test.find('\\') != std::string_view::npos) {
            auto plain = unescape_text(test);
            if (!plain) return false;
            unescaped = std::move(*plain);
            test = unescaped;
        }
        decision.passes = facts.passes(rest[0], test);
        return true;
    });
    if (!sound) return std::nullopt;
    return decisions;
}

}  // namespace

std::string compact_anchor_index_text(const JsonObject& anchors, std::string_view source) {
    std::string head = "s ";
    head += source;
    head += '\n';
    std::string parts;
    std::string records;
    std::string bodies;
    for (const JsonEntry& entry : anchors) {
        const std::size_t start = parts.size();
        JsonValue header = entry.value;
        const JsonArray* decisions = nullptr;
        if (const JsonObject* object = entry.value.if_object()) {
            const JsonValue* listed = json_object_get(*object, "decisions");
            if (listed != nullptr && listed->is_array()) {
                decisions = &listed->as_array();
                json_object_remove(header.as_object(), "decisions");
            }
        }
        parts += "h ";
        parts += json_dumps_to_string(header, true, false);
        parts += '\n';
        if (decisions != nullptr) {
            for (const JsonValue& decision : *decisions) {
                // Items that are not objects never match and name no decision.
                if (decision.is_object()) append_decision(parts, records, bodies, decision);
            }
        }
        head += "k ";
        head += json_truthy(entry.value) ? "t " : "f ";
        head += std::to_string(start);
        head += ' ';
        head += std::to_string(parts.size() - start);
        head += ' ';
        head += text_digest(std::string_view(parts).substr(start));
        head += ' ';
        head += json_dumps_to_string(json_string(entry.key), true, false);
        head += '\n';
    }
    head += "r ";
    head += std::to_string(parts.size());
    head += "\nb ";
    head += std::to_string(parts.size() + records.size());
    head += '\n';
    std::string text(magic);
    text += std::to_string(head.size());
    text += ' ';
    text += text_digest(head);
    text += '\n';
    text += head;
    text += parts;
    text += records;
    text += bodies;
    return text;
}

struct AnchorIndexReader::Held {
    std::optional<PrivateDir> dir;
    FileHandle anchors;
    std::string source;
    // The compact form as found, read part by part.
    FileHandle lookup;
    // The whole form when made here.
    std::string text;
    std::optional<Layout> layout;
    bool rebuilt = false;

    bool read_range(std::size_t offset, std::size_t size, std::string& out) const {
        const std::size_t at = layout->data_offset + offset;
        if (at < offset) return false;
        if (rebuilt) {
            if (at > text.size() || size > text.size() - at) return false;
            out.assign(text, at, size);
            return true;
        }
        return read_exactly_at(lookup, at, size, out);
    }

    // The head of the form found beside anchors.json.
    void read_found() {
        constexpr std::size_t first_read = 16384;
        std::string start(first_read, '\0');
        std::size_t got = 0;
        while (got < first_read) {
            auto read = lookup.read_some_at(start.data() + got, first_read - got, got);
            if (!read) return;
            if (*read == 0) break;
            got += *read;
        }
        start.resize(got);
        std::size_t head_start = 0;
        auto first = parse_first_line(start, head_start);
        if (!first) return;
        const std::size_t head_length = first->first;
        const std::string digest(first->second);
        if (head_length > read_file_limit) return;
        if (start.size() - head_start < head_length && !read_exactly_at(lookup, 0, head_start + head_length, start)) {
            return;
        }
        layout = parse_head(std::string_view(start).substr(head_start, head_length), digest, source);
        if (layout) layout->data_offset = head_start + head_length;
    }

    // Makes the form again from anchors.json, once; a second damage found
    // leaves nothing to read.
    void rebuild() {
        layout.reset();
        lookup.close();
        if (rebuilt || !dir) return;
        rebuilt = true;
        auto bytes = read_to_end(anchors, read_file_limit);
        if (!bytes || !is_valid_utf8(*bytes)) return;
        auto value = json_loads(*bytes);
        if (!value || !value->is_object()) return;
        text = compact_anchor_index_text(value->as_object(), source);
        std::size_t head_start = 0;
        auto first = parse_first_line(text, head_start);
        if (!first || first->first > text.size() - head_start) return;
        layout = parse_head(std::string_view(text).substr(head_start, first->first), first->second, source);
        if (!layout) return;
        layout->data_offset = head_start + first->first;
        // Derived: a lost or failed write only means it is made again.
        (void)write_via_temp_file(*dir, anchor_lookup_file_name, text, WriteDurability::Unflushed);
    }

    // The checked part of the first truthy entry among the sign-in's keys.
    SectionPlace* find(const SignIn& sign_in, std::string_view remote) {
        while (layout) {
            SectionPlace* found = nullptr;
            for (const std::string& key : anchor_entry_keys(sign_in, remote)) {
                auto place = layout->sections.find(key);
                if (place != layout->sections.end() && place->second.truthy) {
                    found = &place->second;
                    break;
                }
            }
            if (found == nullptr || found->checked) return found;
            if (read_range(found->start, found->length, found->bytes) && check_section(*found)) return found;
            rebuild();
        }
        return nullptr;
    }

    // The JSON text of the decision of that record, checked
    // against the digest of its record and against its number.
    std::optional<JsonValue> decision_json(std::size_t ordinal, std::int64_t number) const {
        if (ordinal >= (layout->bodies_start - layout->records_start) / record_size) return std::nullopt;
        std::string record;
        if (!read_range(layout->records_start + ordinal * record_size, record_size, record)) return std::nullopt;
        if (record[12] != ' ' || record[23] != ' ' || record.back() != '\n') return std::nullopt;
        const auto start = parse_int<std::size_t>(std::string_view(record).substr(0, 12));
        const auto length = parse_int<std::size_t>(std::string_view(record).substr(13, 10));
        if (!start || !length || *start > read_file_limit || *length > read_file_limit) return std::nullopt;
        std::string text_read;
        if (!read_range(layout->bodies_start + *start, *length, text_read)) return std::nullopt;
        if (text_digest(text_read) != std::string_view(record).substr(24, 8)) return std::nullopt;
        auto parsed = json_loads(text_read);
        if (!parsed || !parsed->is_object() || json_as_int(json_object_get(parsed->as_object(), "number")) != number) {
            return std::nullopt;
        }
        return std::move(*parsed);
    }
};

AnchorIndexReader::AnchorIndexReader(const SystemContext& context) : context_(context) {}
AnchorIndexReader::~AnchorIndexReader() = default;

bool AnchorIndexReader::rebuilt() const { return held_ && held_->rebuilt; }

AnchorIndexReader::Held& AnchorIndexReader::held() {
    if (held_) return *held_;
    held_ = std::make_unique<Held>();
    Held& held = *held_;

    // A missing, unsafe or unreadable anchors.json holds nothing, as for
    // every other reader of it.
    const std::string path = state_file_path(context_, anchors_file_name);
    auto dir = open_private_dir(path_dirname(path), DirCreation::OpenExisting, DirRule::Plain);
    if (!dir) return held;
    auto file = open_file_in_dir(*dir, anchors_file_name, FileAccess::Read, FileDisposition::OpenExisting);
    if (!file || !check_owner_and_dacl(*file, AccessRule::Private)) return held;
    auto metadata = file_metadata(*file);
    auto identity = file_identity(*file);
    if (!metadata || !identity) return held;
    // What git's index keeps of a file: anchors.json is only ever replaced
    // whole (a new file each time), so its identity, size and times name
    // one version without reading it on every tool call.
    held.source = std::to_string(metadata->size) + " " + std::to_string(metadata->write_time) + " " +
                  std::to_string(metadata->creation_time) + " " + std::to_string(identity->volume_serial) + " " +
                  std::to_string(identity->file_index);
    held.anchors = std::move(*file);
    held.dir = std::move(*dir);

    auto compact = open_file_in_dir(*held.dir, anchor_lookup_file_name, FileAccess::Read, FileDisposition::OpenExisting);
    if (compact && check_owner_and_dacl(*compact, AccessRule::Private)) {
        held.lookup = std::move(*compact);
        held.read_found();
    }
    if (!held.layout) held.rebuild();
    return held;
}

AnchorIndexSelection AnchorIndexReader::select(const std::vector<SignIn>& sign_ins, std::string_view remote,
                                               double now) {
    Held& copies = held();
    return select_anchor_index(sign_ins, now, [&](const SignIn& sign_in) -> std::optional<AnchorIndexEntry> {
        const SectionPlace* section = copies.find(sign_in, remote);
        if (section == nullptr) return std::nullopt;
        return section->header;
    });
}

JsonArray AnchorIndexReader::decisions_for(const SignIn& sign_in, std::string_view remote,
                                           std::string_view relative_path, std::optional<std::string_view> file_path) {
    Held& copies = held();
    PathFacts facts{relative_path, file_path, false, std::nullopt, std::nullopt, std::nullopt};
    for (;;) {
        JsonArray found;
        const SectionPlace* section = copies.find(sign_in, remote);
        if (section == nullptr) return found;
        auto decisions = scan_decisions(section->lines, facts);
        if (!decisions) {
            copies.rebuild();
            continue;
        }
        std::unordered_set<std::int64_t> numbers;
        for (const DecisionPlace& decision : *decisions) {
            if (decision.passes) numbers.insert(decision.number);
        }
        if (numbers.empty()) return found;
        // Every decision of a kept number: the first of a number is the one
        // whose texts are shown.
        bool sound = true;
        for (const DecisionPlace& decision : *decisions) {
            if (numbers.count(decision.number) == 0) continue;
            auto parsed = copies.decision_json(decision.record, decision.number);
            if (!parsed) {
                sound = false;
                break;
            }
            found.push_back(std::move(*parsed));
        }
        if (sound) return found;
        copies.rebuild();
    }
}

}  // namespace quorvanel
