// Which decisions' code identifiers a file carries.
//
// A decision may list identifiers besides its path rules: a class, module or
// table it is about (`UserProfile`, `billing_events`), a ticket key
// (`PAY-1234`) or a path-like name (`docs/billing.md`). A file carries names
// from its file name (snake, camel and plural forms), and, when its text is
// at hand, from declarations (`class Ledger<T>`), table-name settings of
// database mappers (`__tablename__ = 'users'`) and SQL table definitions.
// Each decision gets at most one identifier match: its first identifier the
// file carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "anchors/anchor_rules.hpp"
#include "base/pyjson.hpp"

namespace quorvanel {

// Names a file defines, each lower-cased (full Unicode mapping).
using DefinedNames = std::unordered_set<std::string>;

// The names of the file: from its file name always, from its text when given
// (valid UTF-8 without NUL characters).
DefinedNames collect_defined_names(std::string_view relative_path, std::optional<std::string_view> text);

// One identifier match per decision that lists a carried identifier, in
// decision order. Decisions whose `identifiers` is not a non-empty array, and
// items that are not objects, give none.
std::vector<AnchorMatch> extract_defined_identifiers(std::string_view relative_path,
                                                     std::optional<std::string_view> text,
                                                     const JsonArray& decisions);

// How one listed identifier is matched; none when it is shorter than four
// characters once trimmed. One holding "/" names the end of a path (`key`:
// without its leading "./"); any other a defined name (`key`: lower-cased)
// and, in ticket form, a whole word of the text.
struct IdentifierForm {
    std::string identifier;  // trimmed, as a match reports it
    bool names_path = false;
    std::string key;
};
std::optional<IdentifierForm> identifier_form(std::string_view listed);

// The first identifier of the list that the file carries, trimmed: fewer
// than four characters never; with a "/" by the end of the path; a name by
// the set; a ticket key ("PAY-1234") as a whole word of the text.
std::optional<std::string> first_matching_identifier(const std::vector<std::string_view>& identifiers,
                                                     std::string_view relative_path, const DefinedNames& names,
                                                     std::optional<std::string_view> text);

// True for "LETTERS-digits": an ASCII upper-case letter, then upper-case
// letters, digits and "_" up to the first "-", then one or more digits.
bool is_ticket_form(std::string_view identifier);

// True when the text holds the ticket with no letter, digit (Unicode sense)
// or "_" right before or after it.
bool contains_whole_word(std::string_view text, std::string_view word);

// After at least one white-space character, the keyword (ASCII case ignored)
// not followed by an identifier character: the rest after it. None otherwise.
std::optional<std::string_view> starts_with_keyword_ci(std::string_view text, std::string_view keyword);

// The trimmed content of a literal that starts with ' or " and runs to the
// next same quote; none when the text starts otherwise or the quote is not
// closed.
std::optional<std::string> unquote_literal(std::string_view text);

// Inserts the last "."-separated part (when non-empty and not the whole
// name) and the whole name, both lower-cased.
void insert_qualified_name(DefinedNames& names, std::string_view name);

// The snake-name part with an ASCII lower-case first letter made upper case.
std::string camel_case_forms(std::string_view part);

}  // namespace quorvanel
