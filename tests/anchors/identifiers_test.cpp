/*
 * Checks collect_defined_names, which gathers the lower-case names a file defines from its path
 * and, when given, its text, and the matching of decisions' identifiers against those names, the
 * path and the text. The two sorted overloads turn a DefinedNames set or a vector into a sorted
 * vector so comparisons ignore order. fixture reads sample sources from tests/anchors/data under
 * QV_SOURCE_DIR.
 */
#include "anchors/identifiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/anchor_matches.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

std::vector<std::string> sorted(const DefinedNames& names) {
    std::vector<std::string> list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

std::string fixture(const std::string& name) {
    return testing::read_test_file(std::string(QV_SOURCE_DIR) + "/tests/anchors/data/" + name);
}

// The last path segment gives its snake_case form, its run-together form and the plural of the
// snake form, each kept once: XMLParser yields "xmlparser" both ways, and the plural of "data" is
// "data". Surrounding spaces and a trailing slash are dropped first; index, Api, Main, UTILS, a
// dotfile and the empty path give nothing.
TEST(CollectDefinedNames, FromTheFileNameAlone) {
    struct Case {
        std::string path;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"app/models/user_profile.rb", {"user_profile", "userprofile", "user_profiles"}},
        // "beta" ends with "ta", which the plural keeps as it is.
        {"web/OrderItem-beta.test.ts", {"order_item_beta", "orderitembeta"}},
        {"web/OrderItem-gamma.test.ts", {"order_item_gamma", "orderitemgamma", "order_item_gammas"}},
        {"XMLParser.java", {"xmlparser", "xmlparsers"}},
        {"ledger2Entry.go", {"ledger2_entry", "ledger2entry", "ledger2_entries"}},
        {"  docs/guides/Migration/  ", {"migration", "migrations"}},
        {"data.json", {"data"}},
        {"src/index.ts", {}},
        {"src/Api.ts", {}},
        {".eslintrc", {}},
        {"Main.java", {}},
        {"UTILS.py", {}},
        {"", {}},
        {"caf\u00e9.rb", {"caf\u00e9", "caf\u00e9s"}},
        {"\u00c9T\u00c9S.md", {"\u00e9t\u00e9s"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(collect_defined_names(c.path, std::nullopt)), sorted(c.names)) << c.path;
    }
}

// Declarations follow a lower-case keyword (class, struct, interface, enum class, module), and the
// name is lower-cased with generic parameters dropped. The cases show that only the first
// declaration on a line counts, a name may not start with a digit, and a qualified module name
// gives each of its trailing parts.
TEST(CollectDefinedNames, FromSmallTexts) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    };
    // The path "x.y" gives no names of its own.
    const std::vector<Case> cases = {
        {"export default class UserProfile extends Base {", {"userprofile"}},
        {"pub(super) struct Ledger<T>", {"ledger"}},
        {"@Entity public class Account", {"account"}},
        {"@Entity", {}},
        {"public static", {}},
        {"def class_name", {}},
        {"Class Upper", {}},
        {"enum class Color { RED }", {"color"}},
        {"module ::Billing::Invoices::V2", {"billing::invoices::v2", "invoices::v2", "v2"}},
        {"class Ledger<T>:", {"ledger"}},
        {"class 3D", {}},
        {"class A::3b", {"a"}},
        {"class", {}},
        {"  class Spaced\r\nstruct Second\n\tinterface\u00a0Third", {"spaced", "second", "third"}},
        {"class First class Second", {"first"}},
        {"self.table_name = 'legacy_users'", {"legacy_users"}},
        {"__tablename__ = 'users'", {"users"}},
        {"__tablename__='  spaced  '", {"spaced"}},
        {"my_db_table = 'x'", {}},
        {"if db_table == 'x'", {}},
        {"db_table = 'app.orders'", {"orders", "app.orders"}},
        {"db_table = 'trailing.'", {"trailing."}},
        {"db_table = 'unclosed", {}},
        {"db_table = ''", {}},
        {"create_table('audit_log')", {"audit_log"}},
        {"create_table :line_items do", {"line_items"}},
        {"create_table :\"quoted\"", {"quoted"}},
        {"create_table :", {}},
        {"create_tables :x", {}},
        {"create table [dbo].[Orders]", {"orders"}},
        {"CREATE TABLE IF NOT EXISTS [public].[Users] (", {"users"}},
        {"CREATE TABLE IF EXISTS x", {"if"}},
        {"CREATE TABLE [unclosed", {}},
        {"created table x", {}},
        {"create\ttable\u3000a.b.c", {"c"}},
        {"create table a..b", {"a"}},
        {"create tablex y", {}},
        {"create table \"Mixed Case\"", {"mixed case"}},
    };
    // Table names come from a quoted literal assigned to table_name, __tablename__ or db_table,
    // from create_table, and from CREATE TABLE in either case. A db_table literal gives the whole
    // dotted name and its last part, while CREATE TABLE keeps only the last part; IF NOT EXISTS is
    // skipped but IF EXISTS is not, so it yields "if". Tabs and the ideographic space count as
    // blanks.
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(collect_defined_names("x.y", c.text)), sorted(c.names)) << c.text;
    }
}

TEST(CollectDefinedNames, SourceFixtures) {
    struct Case {
        std::string file;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"ledger.rb",
         {"ledger", "ledgers", "billing::invoices", "invoices", "ledgerentry", "createlineitems", "legacy_ledger_entries",
          "line_items", "audit_log"}},
        {"checkout.ts", {"checkout", "checkouts", "checkoutsession", "paymentintent", "refundpolicy"}},
        {"ledger.rs", {"ledger", "ledgers", "entrykind", "settle"}},
        {"Account.kt", {"account", "accounts", "event", "factory", "color", "accountrepository"}},
        {"mappers.py", {"mappers", "invoice", "payment", "meta", "invoices", "payments", "app.payments"}},
        {"schema.sql", {"schema", "schemas", "users", "invoices", "audit_trail", "orders$2024"}},
    };
    for (const Case& c : cases) {
        const std::string text = fixture(c.file);
        ASSERT_FALSE(text.empty()) << c.file;
        EXPECT_EQ(sorted(collect_defined_names("src/" + c.file, text)), sorted(c.names)) << c.file;
    }
}

// A decision gives at most one match, its first identifier that matches, and matches come in
// decision order. Decision 2 misses because "userprofiles" is no collected name, 4 and 5 have no
// identifier list, the bare string is no decision, 8 does not start at a path segment, and 10 is
// not in ticket form. Decision 11's number arrives as the text "11" yet is reported as 11.
TEST(ExtractDefinedIdentifiers, OneMatchPerDecisionInDecisionOrder) {
    const JsonArray decisions = testing::json_array_of(R"([
        {"number": 1, "identifiers": ["Ab", " UserProfile ", "user_profiles"]},
        {"number": 2, "identifiers": ["UserProfiles"]},
        {"number": 3, "identifiers": [7, {"a": 1}, null, "USER_PROFILES"]},
        {"number": 4, "identifiers": []},
        {"number": 5, "identifiers": "user_profile"},
        "user_profile",
        {"number": 6, "identifiers": ["./app/models/user_profile.rb"]},
        {"number": 7, "identifiers": ["models/user_profile.rb", "user_profile"]},
        {"number": 8, "identifiers": ["els/user_profile.rb"]},
        {"number": 9, "identifiers": ["PAY-1234", "user_profile"]},
        {"number": 10, "identifiers": ["pay-1234"]},
        {"number": "11", "identifiers": ["ProfileCard"]}
    ])");
    const std::string text = "// fix PAY-1234 now\nclass ProfileCard {}\n";
    const std::vector<AnchorMatch> matches = extract_defined_identifiers("app/models/user_profile.rb", text, decisions);
    std::vector<std::string> seen;
    for (const AnchorMatch& m : matches) {
        EXPECT_EQ(m.kind, anchor_kind_identifier);
        EXPECT_FALSE(m.changed_since.has_value());
        seen.push_back(std::to_string(m.number) + ":" + m.anchor);
    }
    // Decision 1 matches the trimmed "UserProfile" and 3 matches "USER_PROFILES", so names compare
    // regardless of case and surrounding spaces; 9's ticket is found in the text.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:UserProfile", "3:USER_PROFILES", "6:./app/models/user_profile.rb",
                                              "7:models/user_profile.rb", "9:PAY-1234", "11:ProfileCard"}));

    // Without text only the file name and the path count.
    const std::vector<AnchorMatch> bare = extract_defined_identifiers("app/models/user_profile.rb", std::nullopt, decisions);
    seen.clear();
    for (const AnchorMatch& m : bare) seen.push_back(std::to_string(m.number) + ":" + m.anchor);
    // Without text, decision 9 falls through to "user_profile" from the file name and 11's
    // ProfileCard is no longer found.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:UserProfile", "3:USER_PROFILES", "6:./app/models/user_profile.rb",
                                              "7:models/user_profile.rb", "9:user_profile"}));
}

// A path-like identifier matches when, after leading "./" parts, it equals the path or a
// case-sensitive suffix starting at a segment. A ticket must stand in the text with no letter,
// digit or underscore beside it, judged by Unicode character, so é, an Arabic-Indic digit or a
// circled digit next to it block the match, while a following hyphen or a non-ASCII space does
// not.
TEST(FirstMatchingIdentifier, PathLikeAndTicketCases) {
    struct Case {
        std::string identifier;
        std::string path;
        std::optional<std::string> text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"./api.md", "docs/api.md", std::nullopt, true},
        {"docs/api.md", "docs/api.md", std::nullopt, true},
        {"cs/api.md", "docs/api.md", std::nullopt, false},
        {"././docs/api.md", "docs/api.md", std::nullopt, true},
        {"Docs/api.md", "docs/api.md", std::nullopt, false},
        {"a/b", "x/a/b", std::nullopt, false},  // three characters: too short
        {"PAY-1234", "x.y", "fix PAY-1234 now", true},
        {"PAY-1234", "x.y", "PAY-1234", true},
        {"PAY-1234", "x.y", "(PAY-1234).", true},
        {"PAY-1234", "x.y", "PAY-1234-5", true},
        {"PAY-1234", "x.y", "PAY-12345", false},
        {"PAY-1234", "x.y", "XPAY-1234", false},
        {"PAY-1234", "x.y", "PAY-1234_v2", false},
        {"PAY-1234", "x.y", "\u00e9PAY-1234", false},
        {"PAY-1234", "x.y", "PAY-1234\u0661", false},   // an Arabic-Indic digit
        {"PAY-1234", "x.y", "\u2460PAY-1234", false},   // a circled digit has a numeric value
        {"PAY-1234", "x.y", "\u00a0PAY-1234\u3000", true},
        {"PAY-1234", "x.y", "PAY-12345 and PAY-1234", true},
        {"PAY-1234", "x.y", std::nullopt, false},
        {"pay-1234", "x.y", "pay-1234", false},
        {"P_2X-9", "x.y", "see P_2X-9", true},
        {"2PAY-1", "x.y", "2PAY-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier + " | " + c.path + " | " + c.text.value_or("<none>"));
        const std::optional<std::string_view> text = c.text;
        const auto found = first_matching_identifier({c.identifier}, c.path, collect_defined_names(c.path, text), text);
        EXPECT_EQ(found.has_value(), c.matches);
    }
    // The cases fit tickets of an upper-case prefix of letters, digits and underscores beginning
    // with a letter, a hyphen, then digits alone; each rejected form breaks one part, such as
    // "PAY_-1-2", whose part after the first hyphen is not all digits.
    EXPECT_TRUE(is_ticket_form("PAY-1234"));
    EXPECT_TRUE(is_ticket_form("A-1"));
    for (const char* not_ticket : {"pay-1234", "PAY-", "-1234", "PAY-12a", "PaY-1", "PAY_-1-2", "PAY1234", "_A-1"}) {
        EXPECT_FALSE(is_ticket_form(not_ticket)) << not_ticket;
    }
}

// starts_with_keyword_ci needs blank space, including U+3000, before the keyword, ignores case,
// needs a non-word character or the end after it, and returns the rest. unquote_literal needs a
// quote first, trims the content up to the matching quote and ignores what follows;
// insert_qualified_name adds the lower-cased whole and its last dot part, and nothing for an empty
// name; camel_case_forms capitalises a leading letter.
TEST(IdentifierHelpers, KeywordsLiteralsAndNames) {
    EXPECT_EQ(starts_with_keyword_ci(" TABLE x", "table"), std::optional<std::string_view>(" x"));
    EXPECT_EQ(starts_with_keyword_ci("\u3000table", "table"), std::optional<std::string_view>(""));
    EXPECT_EQ(starts_with_keyword_ci("table x", "table"), std::nullopt);
    EXPECT_EQ(starts_with_keyword_ci(" tables", "table"), std::nullopt);
    EXPECT_EQ(starts_with_keyword_ci(" table(", "table"), std::optional<std::string_view>("("));
    EXPECT_EQ(unquote_literal("' a b '"), std::optional<std::string>("a b"));
    EXPECT_EQ(unquote_literal("\"x' y\" rest"), std::optional<std::string>("x' y"));
    EXPECT_EQ(unquote_literal("''"), std::optional<std::string>(""));
    EXPECT_EQ(unquote_literal("'open"), std::nullopt);
    EXPECT_EQ(unquote_literal("x'y'"), std::nullopt);
    DefinedNames names;
    insert_qualified_name(names, "App.Orders");
    insert_qualified_name(names, "plain");
    insert_qualified_name(names, "");
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"app.orders", "orders", "plain"}));
    EXPECT_EQ(camel_case_forms("user"), "User");
    EXPECT_EQ(camel_case_forms("2d"), "2d");
    EXPECT_EQ(camel_case_forms(""), "");
}

}  // namespace
}  // namespace quorvanel
