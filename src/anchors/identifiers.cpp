/*
 * Works out the names a file defines and which decisions' listed identifiers it carries.
 * collect_defined_names fills one lower-cased set from the file name's stem (snake, camel and
 * plural forms) and, when text is given, from declaration lines, table-name settings and SQL
 * create-table statements; each adder only inserts into the set, so their order does not change
 * the result. first_matching_identifier turns each listed identifier into an IdentifierForm and
 * tests it against the relative path, the set or, for ticket keys, the raw text.
 * extract_defined_identifiers builds the set once per file and runs that test for every decision
 * object, giving one AnchorMatch per matching decision.
 */
#include "anchors/identifiers.hpp"

#include <array>

#include "anchors/pluralize.hpp"
#include "base/pystr.hpp"
#include "base/unicode_tables.hpp"

namespace quorvanel {

namespace {

// Stems that add no file-name names, compared ignoring ASCII case: index.ts or Utils.py gives
// nothing.
constexpr std::array<std::string_view, 15> generic_stems = {
    "index", "main", "app", "lib", "test", "spec", "util", "utils",
    "helper", "helpers", "type", "types", "config", "base", "common",
};

// Words that open a declaration; the word after them, once any further keywords are skipped as in
// "enum class Color", is taken as the name.
constexpr std::array<std::string_view, 7> declaration_keywords = {
    "class", "enum", "interface", "module", "object", "struct", "trait",
};

// Words skipped before the keyword, together with any word starting with "pub(" or "@": "export
// default class Foo" and "public static final class Foo" both reach "class". Matching is exact and
// case-sensitive.
constexpr std::array<std::string_view, 28> declaration_modifiers = {
    "export", "default", "public", "private", "protected", "internal", "pub", "abstract", "final", "sealed",
    "data", "case", "open", "static", "declare", "partial", "inline", "value", "annotation", "inner",
    "companion", "fileprivate", "extern", "typedef", "readonly", "unsafe", "implicit", "fun",
};

enum class SettingForm { Assignment, Call };
struct TableNameSetting {
    std::string_view text;
    SettingForm form;
};
// Spellings whose value names a table. An Assignment needs "=" but not "==" after it; a Call takes
// an optional "(", as in create_table(:users) or create_table 'users'.
constexpr std::array<TableNameSetting, 4> table_name_settings = {{
    {"self.table_name", SettingForm::Assignment},
    {"__tablename__", SettingForm::Assignment},
    {"db_table", SettingForm::Assignment},
    {"create_table", SettingForm::Call},
}};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
    for (std::string_view item : list) {
        if (item == word) return true;
    }
    return false;
}

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
// ASCII only: a byte of a multi-byte UTF-8 character is never an identifier character, so it acts
// as a boundary in the byte-level checks below.
bool is_identifier_char(char c) { return is_ascii_upper(c) || is_ascii_lower(c) || is_ascii_digit(c) || c == '_'; }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '\'' || c == '"'; }

std::size_t skip_spaces_and_tabs(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_space_or_tab(text[pos])) ++pos;
    return pos;
}

// The run of ASCII identifier characters starting at pos; empty when pos is at or past the end or
// on any other character.
std::string_view identifier_run(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size() && is_identifier_char(text[end])) ++end;
    return text.substr(pos, end - pos);
}

// Unicode White_Space removed at the start only.
std::string_view trim_white_space_start(std::string_view text) {
    // Decodes whole characters, so multi-byte white space is skipped as a unit and the cut never
    // falls inside a character.
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char c = utf8_char_at(text, pos);
        if (!is_unicode_white_space(c.code_point)) break;
        pos += c.length;
    }
    return text.substr(pos);
}

// Every name enters the set through here, so the set holds only lower-cased forms and a listed
// identifier must be lower-cased the same way before lookup, which identifier_form does.
void insert_lower(DefinedNames& names, std::string_view name) { names.insert(py_lower(name)); }

// ---- Names from the file name ----------------------------------------------------------

std::string snake_name(std::string_view stem) {
    // Inserts "_" before an ASCII capital that follows a lower-case letter or digit, turns "-"
    // into "_", copies multi-byte characters whole, then lower-cases: "UserProfile" gives
    // "user_profile", "userV2Profile" gives "user_v2_profile", "billing-events" gives
    // "billing_events", and "HTTPServer" gives "httpserver" because a capital after a capital gets
    // no break.
    std::string snake;
    char previous = 0;
    for (std::size_t pos = 0; pos < stem.size();) {
        const Utf8Char c = utf8_char_at(stem, pos);
        const char byte = stem[pos];
        if (c.length == 1 && is_ascii_upper(byte) && (is_ascii_lower(previous) || is_ascii_digit(previous))) {
            snake.push_back('_');
        }
        if (c.length == 1 && byte == '-') {
            snake.push_back('_');
        } else {
            snake.append(stem.substr(pos, c.length));
        }
        // A multi-byte character resets previous, so a capital right after it gets no "_".
        previous = c.length == 1 ? byte : 0;
        pos += c.length;
    }
    return py_lower(snake);
}

// Takes the last path part, trailing "/" dropped, up to its first ".", so
// "src/UserProfile.test.ts" uses "UserProfile". Stems under four characters or generic add
// nothing; otherwise up to three forms go in, here "user_profile", "userprofile" (the camel form
// lower-cased by insert_lower) and "user_profiles".
void add_file_name_names(DefinedNames& names, std::string_view relative_path) {
    std::string path = trim_unicode_whitespace(relative_path);
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string_view file_name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    const std::string_view stem = file_name.substr(0, file_name.find('.'));
    if (char_count(stem) < 4) return;
    for (std::string_view generic : generic_stems) {
        if (equals_ignore_ascii_case(stem, generic)) return;
    }
    const std::string snake = snake_name(stem);
    std::string camel;
    std::size_t start = 0;
    // Capitalizes each "_"-separated part and joins them: "user_profile" gives "UserProfile". On
    // the last part underscore is npos and substr clamps the length to the end of the string.
    for (;;) {
        const std::size_t underscore = snake.find('_', start);
        camel += camel_case_forms(std::string_view(snake).substr(start, underscore - start));
        if (underscore == std::string::npos) break;
        start = underscore + 1;
    }
    const std::string plural = pluralize_name(snake);
    insert_lower(names, snake);
    // The comparison is made before lower-casing: for stem "ledger" the camel form "Ledger"
    // differs and is inserted, but it lower-cases to "ledger" again and the set keeps one copy.
    if (camel != snake) insert_lower(names, camel);
    if (plural != snake && plural != camel) insert_lower(names, plural);
}

// ---- Names from declarations ----------------------------------------------------------------

void add_declared_name(DefinedNames& names, std::string_view word) {
    while (word.starts_with("::")) word.remove_prefix(2);
    // Reads "::"-joined identifier parts from the start of the word, after any leading "::" were
    // dropped, stopping at the first other character or at a part that starts with a digit:
    // "::billing::Ledger<T>" gives "billing" and "Ledger".
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::string_view part = identifier_run(word, pos);
        if (part.empty() || is_ascii_digit(part.front())) break;
        parts.push_back(part);
        pos += part.size();
        if (word.substr(pos).starts_with("::")) {
            pos += 2;
        } else {
            break;
        }
    }
    // Inserts every tail of the qualified name, so "billing::Ledger" adds "billing::ledger" and
    // "ledger"; a word with no leading identifier adds nothing.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string joined;
        for (std::size_t k = i; k < parts.size(); ++k) {
            if (k > i) joined += "::";
            joined += parts[k];
        }
        insert_lower(names, joined);
    }
}

// The words of a line between runs of white space, read one at a time: a
// declaration is decided by its first few words, so the rest of a long line
// is never split.
class LineWords {
public:
    explicit LineWords(std::string_view line) : line_(line) {}

    // Skips white space, then returns the run up to the next white space; none once only white
    // space is left. pos_ keeps the place, so each call continues where the last one stopped.
    std::optional<std::string_view> next() {
        pos_ = skip(pos_, true);
        if (pos_ >= line_.size()) return std::nullopt;
        const std::size_t end = skip(pos_, false);
        const std::string_view word = line_.substr(pos_, end - pos_);
        pos_ = end;
        return word;
    }

private:
    // Moves over white space (or over everything else) from `pos`.
    std::size_t skip(std::size_t pos, bool white) const {
        while (pos < line_.size()) {
            const unsigned char byte = static_cast<unsigned char>(line_[pos]);
            if (byte < 0x80) {
                // ASCII white space here is space and tab through carriage return; only bytes of
                // 0x80 and above go through UTF-8 decoding and the Unicode White_Space check.
                const bool space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
                if (space != white) break;
                ++pos;
                continue;
            }
            const Utf8Char c = utf8_char_at(line_, pos);
            if (is_unicode_white_space(c.code_point) != white) break;
            pos += c.length;
        }
        return pos;
    }

    std::string_view line_;
    std::size_t pos_ = 0;
};

// Skips modifier words, requires a declaration keyword next, skips any further keywords, and takes
// the word after them as the name: "pub(crate) struct Ledger<T> {" gives "ledger". A line whose
// first non-modifier word is not a keyword, or that ends after the keyword, adds nothing.
void add_declaration_line(DefinedNames& names, std::string_view line) {
    LineWords words(line);
    auto word = words.next();
    while (word && (one_of(declaration_modifiers, *word) || word->starts_with("pub(") || word->starts_with("@"))) {
        word = words.next();
    }
    if (!word || !one_of(declaration_keywords, *word)) return;
    word = words.next();
    while (word && one_of(declaration_keywords, *word)) word = words.next();
    if (!word) return;
    add_declared_name(names, *word);
}

// Each line is checked on its own, so a name placed on the line after its keyword is not read. A
// trailing carriage return is dropped so CRLF text splits the same way.
void add_declaration_names(DefinedNames& names, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_declaration_line(names, line);
        // Without a final newline, end is text.size() and start moves past the size, ending the
        // loop; a text ending in a newline gives no extra empty line.
        start = end + 1;
    }
}

// ---- Names from table-name settings ---------------------------------------------------------

std::optional<std::string> setting_value(std::string_view text, std::size_t pos, SettingForm form) {
    // Reads the value after a setting name. Ruby-style symbols are taken as a colon plus an
    // identifier run, or a colon plus a quoted literal; anything else must be a quoted literal.
    // 'db_table = "users"' gives "users"; an unquoted value gives none, and a bare colon gives an
    // empty name that the caller skips.
    pos = skip_spaces_and_tabs(text, pos);
    if (form == SettingForm::Assignment) {
        if (pos >= text.size() || text[pos] != '=') return std::nullopt;
        // Rejects "==" so that comparisons against the name are not read as settings.
        if (pos + 1 < text.size() && text[pos + 1] == '=') return std::nullopt;
        pos = skip_spaces_and_tabs(text, pos + 1);
    } else {
        if (pos < text.size() && text[pos] == '(') ++pos;
        pos = skip_spaces_and_tabs(text, pos);
    }
    const std::string_view value = text.substr(pos);
    if (value.starts_with(':')) {
        if (value.size() > 1 && is_quote(value[1])) return unquote_literal(value.substr(1));
        return std::string(identifier_run(value, 1));
    }
    return unquote_literal(value);
}

// Finds every occurrence of each spelling, skipping those with an ASCII identifier character right
// before or after, so "my_db_table" and "db_tables" do not count. Found names go through
// insert_qualified_name, so "app.users" adds "users" and "app.users".
void add_table_setting_names(DefinedNames& names, std::string_view text) {
    for (const TableNameSetting& setting : table_name_settings) {
        for (std::size_t at = text.find(setting.text); at != std::string_view::npos;
             at = text.find(setting.text, at + 1)) {
            const std::size_t end = at + setting.text.size();
            if (at > 0 && is_identifier_char(text[at - 1])) continue;
            if (end < text.size() && is_identifier_char(text[end])) continue;
            const auto name = setting_value(text, end, setting.form);
            if (name && !name->empty()) insert_qualified_name(names, *name);
        }
    }
}

// ---- Names from SQL ---------------------------------------------------------------------------

bool is_sql_name_char(char c) { return is_identifier_char(c) || c == '$'; }

// The last part of a dotted table name; none when a quoted part is not
// closed (the statement is dropped).
std::optional<std::string_view> sql_table_name(std::string_view rest) {
    // Walks dotted parts, each either quoted by a double quote, a backtick or square brackets and
    // read to the first closing character, or a run of identifier characters and "$":
    // '"app"."users" (' and "[dbo].[users]" both give "users". An empty part stops the walk, so
    // text starting with "(" gives an empty name that insert_qualified_name ignores.
    std::string_view last;
    std::size_t pos = 0;
    for (;;) {
        std::string_view part;
        if (pos < rest.size() && (rest[pos] == '"' || rest[pos] == '`' || rest[pos] == '[')) {
            const char close = rest[pos] == '[' ? ']' : rest[pos];
            const std::size_t end = rest.find(close, pos + 1);
            if (end == std::string_view::npos) return std::nullopt;
            part = rest.substr(pos + 1, end - pos - 1);
            pos = end + 1;
        } else {
            std::size_t end = pos;
            while (end < rest.size() && is_sql_name_char(rest[end])) ++end;
            part = rest.substr(pos, end - pos);
            pos = end;
        }
        if (part.empty()) break;
        last = part;
        if (pos < rest.size() && rest[pos] == '.') {
            ++pos;
        } else {
            break;
        }
    }
    return last;
}

// Works on an ASCII lower-cased copy, so found table names are lower-case already; the views below
// point into lowered, which must outlive them.
void add_sql_names(DefinedNames& names, std::string_view text) {
    const std::string lowered = ascii_lower(text);
    const std::string_view copy = lowered;
    // Each "create" not preceded by an identifier character must be followed by white space and
    // the word "table", optionally then "if not exists": "CREATE TABLE IF NOT EXISTS
    // app.billing_events (" gives "billing_events". Any other word in between skips that
    // occurrence.
    for (std::size_t at = copy.find("create"); at != std::string_view::npos; at = copy.find("create", at + 1)) {
        if (at > 0 && is_identifier_char(copy[at - 1])) continue;
        const auto after_table = starts_with_keyword_ci(copy.substr(at + 6), "table");
        if (!after_table) continue;
        std::string_view rest = *after_table;
        if (auto after_if = starts_with_keyword_ci(rest, "if")) {
            if (auto after_not = starts_with_keyword_ci(*after_if, "not")) {
                if (auto after_exists = starts_with_keyword_ci(*after_not, "exists")) rest = *after_exists;
            }
        }
        // Only the last dotted part is passed on, so SQL never adds a schema-qualified name.
        const auto name = sql_table_name(trim_white_space_start(rest));
        if (name) insert_qualified_name(names, *name);
    }
}

// The code point that ends right before byte `end`, or none at the start.
std::optional<char32_t> code_point_before(std::string_view text, std::size_t end) {
    // Steps back over at most three continuation bytes to a lead byte and decodes within the first
    // end bytes, so decoding cannot run into the match itself.
    if (end == 0) return std::nullopt;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return utf8_char_at(text.substr(0, end), start).code_point;
}

// Uses the Unicode sense of letters and digits, unlike the ASCII boundary checks elsewhere in this
// file.
bool is_word_code_point(char32_t cp) { return cp == U'_' || is_py_alnum(cp); }

}  // namespace

// " table users" with keyword "table" gives " users"; "table users", with no white space before
// it, and " tables" give none. The result points into text.
std::optional<std::string_view> starts_with_keyword_ci(std::string_view text, std::string_view keyword) {
    const std::string_view rest = trim_white_space_start(text);
    if (rest.size() == text.size()) return std::nullopt;
    if (rest.size() < keyword.size() || !equals_ignore_ascii_case(rest.substr(0, keyword.size()), keyword)) {
        return std::nullopt;
    }
    if (rest.size() > keyword.size() && is_identifier_char(rest[keyword.size()])) return std::nullopt;
    return rest.substr(keyword.size());
}

// A quote inside the literal ends it even after a backslash. '" users "' gives "users"; an empty
// literal gives an empty string, which callers skip.
std::optional<std::string> unquote_literal(std::string_view text) {
    if (text.empty() || !is_quote(text.front())) return std::nullopt;
    const std::size_t close = text.find(text.front(), 1);
    if (close == std::string_view::npos) return std::nullopt;
    return trim_unicode_whitespace(text.substr(1, close - 1));
}

// "app.users" inserts "users" and "app.users"; "users." inserts only "users."; a name without "."
// is inserted once.
void insert_qualified_name(DefinedNames& names, std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) insert_lower(names, name.substr(dot + 1));
    if (!name.empty()) insert_lower(names, name);
}

std::string camel_case_forms(std::string_view part) {
    std::string form(part);
    // Only the first byte changes: "profile" gives "Profile", "v2" gives "V2", and a part starting
    // with a digit or a non-ASCII character stays as it is.
    if (!form.empty() && is_ascii_lower(form.front())) form.front() = static_cast<char>(form.front() - 'a' + 'A');
    return form;
}

// "PAY-1234" and "A_B2-7" pass; "pay-1234", "PAY-", "PAY-12a" and "-12" fail. Only the first "-"
// splits, so "PAY-12-3" fails on the second one.
bool is_ticket_form(std::string_view identifier) {
    const std::size_t dash = identifier.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= identifier.size()) return false;
    if (!is_ascii_upper(identifier.front())) return false;
    for (char c : identifier.substr(0, dash)) {
        if (!is_ascii_upper(c) && !is_ascii_digit(c) && c != '_') return false;
    }
    for (char c : identifier.substr(dash + 1)) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;
}

// Tries every occurrence, overlapping ones included, until one has a non-word character or a text
// edge on both sides: "see PAY-1234." matches, while "PAY-12345" and "XPAY-1234" do not.
bool contains_whole_word(std::string_view text, std::string_view word) {
    if (word.empty()) return false;
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const auto before = code_point_before(text, at);
        if (before && is_word_code_point(*before)) continue;
        const std::size_t end = at + word.size();
        if (end < text.size() && is_word_code_point(utf8_char_at(text, end).code_point)) continue;
        return true;
    }
    return false;
}

DefinedNames collect_defined_names(std::string_view relative_path, std::optional<std::string_view> text) {
    DefinedNames names;
    // File-name names never depend on the text; without text, declarations, settings and SQL add
    // nothing.
    add_file_name_names(names, relative_path);
    if (text) {
        add_declaration_names(names, *text);
        add_table_setting_names(names, *text);
        add_sql_names(names, *text);
    }
    return names;
}

std::optional<IdentifierForm> identifier_form(std::string_view listed) {
    IdentifierForm form;
    // "./docs/billing.md" gives key "docs/billing.md", compared case-sensitively; "UserProfile"
    // gives key "userprofile".
    form.identifier = trim_unicode_whitespace(listed);
    if (char_count(form.identifier) < 4) return std::nullopt;
    form.names_path = form.identifier.find('/') != std::string::npos;
    if (form.names_path) {
        std::string_view path_like = form.identifier;
        while (path_like.starts_with("./")) path_like.remove_prefix(2);
        form.key = std::string(path_like);
    } else {
        form.key = py_lower(form.identifier);
    }
    return form;
}

std::optional<std::string> first_matching_identifier(const std::vector<std::string_view>& identifiers,
                                                     std::string_view relative_path, const DefinedNames& names,
                                                     std::optional<std::string_view> text) {
    // Identifiers are tried in list order and the first one carried is the one reported.
    for (std::string_view listed : identifiers) {
        std::optional<IdentifierForm> form = identifier_form(listed);
        if (!form) continue;
        const std::string& key = form->key;
        if (form->names_path) {
            // A path key matches the whole relative path or a tail of it that starts right after a
            // "/": "docs/billing.md" matches "site/docs/billing.md" but not "mydocs/billing.md".
            // Identifiers holding "/" are never looked up in the name set.
            if (relative_path == key || (relative_path.size() > key.size() && relative_path.ends_with(key) &&
                                         relative_path[relative_path.size() - key.size() - 1] == '/')) {
                return std::move(form->identifier);
            }
            continue;
        }
        // Every other identifier, ticket keys included, is checked against the set first; only a
        // ticket form then falls back to searching the text, and only when text was read.
        if (names.contains(key)) return std::move(form->identifier);
        if (text && is_ticket_form(form->identifier) && contains_whole_word(*text, form->identifier)) {
            return std::move(form->identifier);
        }
    }
    return std::nullopt;
}

std::vector<AnchorMatch> extract_defined_identifiers(std::string_view relative_path,
                                                     std::optional<std::string_view> text,
                                                     const JsonArray& decisions) {
    // The name set is built once and shared by every decision.
    const DefinedNames names = collect_defined_names(relative_path, text);
    std::vector<AnchorMatch> matches;
    for (const JsonValue& decision : decisions) {
        // Non-object items and decisions without a non-empty identifiers array are skipped; a
        // match adds one AnchorMatch with no path rule, the reported identifier, the identifier
        // kind and the decision's number.
        const JsonObject* object = decision.if_object();
        if (object == nullptr) continue;
        const JsonValue* identifiers = json_object_get(*object, "identifiers");
        if (identifiers == nullptr || !identifiers->is_array() || identifiers->as_array().empty()) continue;
        auto found = first_matching_identifier(json_string_items_ref(identifiers->as_array()), relative_path, names, text);
        if (!found) continue;
        matches.push_back(
            AnchorMatch{std::nullopt, std::move(*found), anchor_kind_identifier, json_as_int(json_object_get(*object, "number"))});
    }
    return matches;
}

}  // namespace quorvanel
