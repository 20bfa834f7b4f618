#include "anchors/anchor_cache.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "anchors/anchor_rules.hpp"
#include "base/core.hpp"
#include "base/crypto.hpp"
#include "base/json_numbers.hpp"
#include "base/locations.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"

namespace quorvanel {

namespace {

// The first line: the form's name and version, then the digest of the rest.
constexpr std::string_view magic = "quorvanel-anchor-lookup 1 ";

// BLAKE2b cut to 256 bits: read on every tool call, and faster than SHA-256
// where the processor has no instructions for either.
std::string body_digest(std::string_view body) {
    const std::vector<std::uint8_t> digest = blake2b512_bytes(body);
    return hex_encode(digest.data(), 32);
}

// What one rule of a decision needs of a path to apply to it.
struct RuleTest {
    // 'x': the path or a folder of it is the text; 'f': a folder of it is;
    // 'g': the text occurs in it.
    char kind = 'x';
    std::string text;
};

struct CompactDecision {
    std::string_view json;
    std::int64_t number = 0;
    // Kept in whatever the path.
    bool always = false;
    std::vector<RuleTest> tests;
};

struct Section {
    bool truthy = false;
    JsonValue header;
    std::vector<CompactDecision> decisions;
};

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

void append_decision(std::string& out, const JsonValue& decision) {
    const JsonObject& object = decision.as_object();
    std::vector<RuleTest> tests;
    bool always = false;
    if (const JsonValue* identifiers = json_object_get(object, "identifiers");
        identifiers != nullptr && identifiers->is_array() && !identifiers->as_array().empty()) {
        always = true;
    }
    if (const JsonValue* paths = json_object_get(object, "paths"); !always && paths != nullptr && paths->is_array()) {
        for (const JsonValue& item : paths->as_array()) {
            const std::string* listed = item.if_string();
            if (listed != nullptr && !add_rule_tests(*listed, tests)) {
                always = true;
                break;
            }
        }
    }
    out += "d ";
    out += std::to_string(json_as_int(json_object_get(object, "number")));
    out += always ? " a " : " - ";
    out += json_dumps_to_string(decision, true, false);
    out += '\n';
    if (always) return;
    for (const RuleTest& test : tests) {
        out += "t ";
        out += test.kind;
        out += ' ';
        out += escape_text(test.text);
        out += '\n';
    }
}

bool path_passes(const RuleTest& test, std::string_view path) {
    switch (test.kind) {
        case 'x': return path == test.text || starts_with_folder(path, test.text);
        case 'f': return starts_with_folder(path, test.text);
        case 'g': return path.find(test.text) != std::string_view::npos;
    }
    return true;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The sections of a compact form, or none when anything about it is wrong:
// its first line, its digest, the source it names, or the form of a line.
std::optional<std::unordered_map<std::string, Section>> parse_compact(std::string_view text,
                                                                     std::string_view source) {
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos || !text.starts_with(magic)) return std::nullopt;
    const std::string_view digest = text.substr(magic.size(), first_end - magic.size());
    const std::string_view body = text.substr(first_end + 1);
    if (digest != body_digest(body)) return std::nullopt;

    std::unordered_map<std::string, Section> sections;
    Section* current = nullptr;
    CompactDecision* decision = nullptr;
    bool source_seen = false;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2 || line[1] != ' ') return std::nullopt;
        const std::string_view rest = line.substr(2);
        switch (line[0]) {
            case 's':
                if (source_seen || rest != source) return std::nullopt;
                source_seen = true;
                break;
            case 'k': {
                if (!source_seen || rest.size() < 3 || rest[1] != ' ' || (rest[0] != 't' && rest[0] != 'f')) {
                    return std::nullopt;
                }
                auto key = json_loads(rest.substr(2));
                if (!key || !key->is_string()) return std::nullopt;
                current = &sections[key->as_string()];
                current->truthy = rest[0] == 't';
                decision = nullptr;
                break;
            }
            case 'h': {
                if (current == nullptr) return std::nullopt;
                auto header = json_loads(rest);
                if (!header) return std::nullopt;
                current->header = std::move(*header);
                break;
            }
            case 'd': {
                if (current == nullptr) return std::nullopt;
                const std::size_t space = rest.find(' ');
                if (space == std::string_view::npos || rest.size() < space + 4 || rest[space + 2] != ' ') {
                    return std::nullopt;
                }
                auto number = parse_int(rest.substr(0, space));
                const char flag = rest[space + 1];
                if (!number || (flag != 'a' && flag != '-')) return std::nullopt;
                current->decisions.push_back({rest.substr(space + 3), *number, flag == 'a', {}});
                decision = &current->decisions.back();
                break;
            }
            case 't': {
                if (decision == nullptr || decision->always || rest.size() < 2 || rest[1] != ' ') return std::nullopt;
                if (rest[0] != 'x' && rest[0] != 'f' && rest[0] != 'g') return std::nullopt;
                auto test_text = unescape_text(rest.substr(2));
                if (!test_text) return std::nullopt;
                decision->tests.push_back({rest[0], std::move(*test_text)});
                break;
            }
            default: return std::nullopt;
        }
    }
    if (!source_seen) return std::nullopt;
    return sections;
}

}  // namespace

std::string compact_anchor_index_text(const JsonObject& anchors, std::string_view source) {
    std::string body = "s ";
    body += source;
    body += '\n';
    for (const JsonEntry& entry : anchors) {
        body += "k ";
        body += json_truthy(entry.value) ? "t " : "f ";
        body += json_dumps_to_string(json_string(entry.key), true, false);
        body += '\n';
        JsonValue header = entry.value;
        const JsonArray* decisions = nullptr;
        if (const JsonObject* object = entry.value.if_object()) {
            const JsonValue* listed = json_object_get(*object, "decisions");
            if (listed != nullptr && listed->is_array()) {
                decisions = &listed->as_array();
                json_object_remove(header.as_object(), "decisions");
            }
        }
        body += "h ";
        body += json_dumps_to_string(header, true, false);
        body += '\n';
        if (decisions == nullptr) continue;
        for (const JsonValue& decision : *decisions) {
            // Items that are not objects never match and name no decision.
            if (decision.is_object()) append_decision(body, decision);
        }
    }
    return std::string(magic) + body_digest(body) + "\n" + body;
}

struct AnchorIndexReader::Held {
    std::string text;
    std::unordered_map<std::string, Section> sections;
    bool rebuilt = false;

    const Section* find(const SignIn& sign_in, std::string_view remote) const {
        for (const std::string& key : anchor_entry_keys(sign_in, remote)) {
            auto found = sections.find(key);
            if (found != sections.end() && found->second.truthy) return &found->second;
        }
        return nullptr;
    }
};

AnchorIndexReader::AnchorIndexReader(const SystemContext& context) : context_(context) {}
AnchorIndexReader::~AnchorIndexReader() = default;

bool AnchorIndexReader::rebuilt() const { return held_ && held_->rebuilt; }

const AnchorIndexReader::Held& AnchorIndexReader::held() {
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
    const std::string source = std::to_string(metadata->size) + " " + std::to_string(metadata->write_time) + " " +
                               std::to_string(metadata->creation_time) + " " +
                               std::to_string(identity->volume_serial) + " " + std::to_string(identity->file_index);

    if (auto compact = read_file_safely(state_file_path(context_, anchor_lookup_file_name))) {
        held.text = std::move(*compact);
        if (auto sections = parse_compact(held.text, source)) {
            held.sections = std::move(*sections);
            return held;
        }
    }

    held.text.clear();
    auto bytes = read_to_end(*file, read_file_limit);
    if (!bytes || !is_valid_utf8(*bytes)) return held;
    auto value = json_loads(*bytes);
    if (!value || !value->is_object()) return held;
    held.text = compact_anchor_index_text(value->as_object(), source);
    auto sections = parse_compact(held.text, source);
    if (!sections) return held;
    held.sections = std::move(*sections);
    held.rebuilt = true;
    // Derived: a lost or failed write only means it is made again.
    (void)write_via_temp_file(*dir, anchor_lookup_file_name, held.text, WriteDurability::Unflushed);
    return held;
}

AnchorIndexSelection AnchorIndexReader::select(const std::vector<SignIn>& sign_ins, std::string_view remote,
                                               double now) {
    const Held& copies = held();
    return select_anchor_index(sign_ins, now, [&](const SignIn& sign_in) -> std::optional<AnchorIndexEntry> {
        const Section* section = copies.find(sign_in, remote);
        if (section == nullptr) return std::nullopt;
        return section->header;
    });
}

JsonArray AnchorIndexReader::decisions_for(const SignIn& sign_in, std::string_view remote,
                                           std::string_view relative_path) {
    JsonArray found;
    const Section* section = held().find(sign_in, remote);
    if (section == nullptr) return found;
    std::unordered_set<std::int64_t> numbers;
    for (const CompactDecision& decision : section->decisions) {
        const bool passes = decision.always || std::any_of(decision.tests.begin(), decision.tests.end(),
                                                           [&](const RuleTest& t) { return path_passes(t, relative_path); });
        if (passes) numbers.insert(decision.number);
    }
    if (numbers.empty()) return found;
    // Every decision of a kept number: the first of a number is the one
    // whose texts are shown.
    for (const CompactDecision& decision : section->decisions) {
        if (numbers.count(decision.number) == 0) continue;
        auto parsed = json_loads(decision.json);
        if (parsed) found.push_back(std::move(*parsed));
    }
    return found;
}

}  // namespace quorvanel
