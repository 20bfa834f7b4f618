/*
 * Checks pluralize_name against a table of word and plural pairs, and the helpers char_before and
 * ends_with_any. Uncountable, irregular and already plural words come back unchanged or in their
 * irregular form, and in the snake_case pairs only the last part changes.
 */
#include "anchors/pluralize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvanel {
namespace {

// Which rule applies depends on how the word ends: "goldfish" and "dormouse" take regular endings
// while "fish" and "mouse" do not, and "salesperson" follows "person".
TEST(PluralizeName, RuleTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"user_profile", "user_profiles"}, {"order_item", "order_items"},   {"order_v2", "order_v2s"},
        {"category", "categories"},        {"day", "days"},                  {"soliloquy", "soliloquies"},
        {"fish", "fish"},                  {"legacy fish", "legacy fish"},   {"goldfish", "goldfishes"},
        {"user_equipment", "user_equipments"}, {"café-money", "café-money"}, {"series", "series"},
        {"person", "people"},              {"salesperson", "salespeople"},   {"people", "people"},
        {"human", "humen"},                {"chairman", "chairmen"},         {"women", "women"},
        {"child", "children"},             {"grandchildren", "grandchildren"}, {"zombie", "zombies"},
        {"remove", "removes"},             {"unisex", "unisexes"},           {"sexes", "sexes"},
        {"quiz", "quizzes"},               {"ox", "oxen"},                   {"oxen", "oxen"},
        {"box", "boxes"},                  {"mouse", "mice"},                {"louse", "lice"},
        {"mice", "mice"},                  {"dormouse", "dormouses"},        {"index", "indices"},
        {"vertex", "vertices"},            {"matrix", "matrices"},           {"church", "churches"},
        {"glass", "glasses"},              {"wish", "wishes"},               {"beehive", "beehives"},
        {"knife", "knives"},               {"wolf", "wolves"},               {"safe", "saves"},
        {"staff", "staffs"},               {"giraffe", "giraffes"},          {"scarf", "scarves"},
        {"analysis", "analyses"},          {"medium", "media"},              {"datum", "data"},
        {"data", "data"},                  {"criteria", "criteria"},         {"buffalo", "buffaloes"},
        {"tomato", "tomatoes"},            {"bus", "buses"},                 {"tax_status", "tax_statuses"},
        {"alias", "aliases"},              {"octopus", "octopi"},            {"virus", "viri"},
        {"octopi", "octopi"},              {"axis", "axes"},                 {"testis", "testes"},
        {"taxis", "taxis"},                {"users", "users"},               {"toy", "toys"},
        {"boy", "boys"},                   {"caf\u00e9y", "caf\u00e9ies"},    {"x", "xes"},
    };
    // The word is streamed into any failure so a broken rule names its input.
    for (const auto& [word, plural] : cases) {
        EXPECT_EQ(pluralize_name(word), plural) << word;
    }
}

// char_before(word, n) gives the whole code point before the last n characters: "knife" with 2
// skips "fe" and gives 'i', café followed by y gives the two-byte é, and "y" with 1 leaves
// nothing. ends_with_any is true when the word ends with any listed suffix.
TEST(PluralizeName, CharBeforeReadsWholeCharacters) {
    EXPECT_EQ(char_before("caf\u00e9y", 1), std::optional<char32_t>(U'\u00e9'));
    EXPECT_EQ(char_before("ay", 1), std::optional<char32_t>(U'a'));
    EXPECT_EQ(char_before("y", 1), std::nullopt);
    EXPECT_EQ(char_before("knife", 2), std::optional<char32_t>(U'i'));
    EXPECT_TRUE(ends_with_any("church", {"x", "ch"}));
    EXPECT_FALSE(ends_with_any("chur", {"x", "ch"}));
}

}  // namespace
}  // namespace quorvanel
