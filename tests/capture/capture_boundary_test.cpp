#include "capture/capture_boundary.hpp"

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvanel {
namespace {

std::vector<TranscriptTurn> turns_at(const std::vector<std::optional<std::string>>& times) {
    std::vector<TranscriptTurn> turns;
    for (const auto& time : times) {
        TranscriptTurn turn;
        turn.number = turns.size() + 1;
        turn.timestamp = time;
        turns.push_back(turn);
    }
    return turns;
}

TEST(TurnAtOrBefore, FindsTheLastTurnNotAfterTheTime) {
    const std::vector<std::optional<std::string>> five = {
        "2025-05-07T10:00:00Z", "2025-05-07T10:01:00.5Z", "2025-05-07T10:02:00+00:00", "2025-05-07T10:03:00Z",
        "2025-05-07T10:04:00Z"};
    auto no_time_last = five;
    no_time_last[4] = std::nullopt;
    auto unreadable_last = five;
    unreadable_last[4] = "yesterday";
    struct Case {
        std::vector<std::optional<std::string>> times;
        std::optional<std::string> boundary;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {five, std::nullopt, 0},
        {five, "2025-05-07T10:02:30Z", 3},
        // Equal times count as at or before, whatever the spelling.
        {five, "2025-05-07T10:02:00.000Z", 3},
        {five, "2025-05-07T10:01:00.4999Z", 1},
        {five, "2025-05-07T09:00:00Z", 0},
        {five, "2026-01-01T00:00:00Z", 5},
        // An offset from UTC is taken out before the times are compared.
        {five, "2025-05-07T12:02:30+02:00", 3},
        {five, "2025-05-07T10:02:30+02:00", 0},
        {five, "2025-05-07T04:33:00-05:30", 4},
        {five, "2025-05-07T04:30:00.5-05:30", 1},
        {five, "2025-05-07T10:02:30Z", 3},
        {five, "2025-05-07T10:02:30+00:00", 3},
        // A boundary that cannot be read places no turn: none, not "all".
        {five, "2025-05-07 10:02:30", std::nullopt},
        {five, "2025-05-07T10:02:30+24:00", std::nullopt},
        {five, "not a time", std::nullopt},
        {{}, "not a time", std::nullopt},
        // A turn without a readable time counts as before the boundary.
        {no_time_last, "2025-05-07T10:02:30Z", 5},
        {unreadable_last, "2025-05-07T10:02:30Z", 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(turn_at_or_before(turns_at(c.times), c.boundary), c.expected) << c.boundary.value_or("(none)");
    }
}

// RFC 3339 allows the "T" and the "Z" in lower case; the service's boundary
// written so places the same turns as its upper-case form.
TEST(TurnAtOrBefore, LowerCaseLettersOfRfc3339) {
    const auto turns = turns_at({"2025-05-07T10:00:00Z", "2025-05-07T10:01:00Z", "2025-05-07T10:02:00Z"});
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"2025-05-07t10:01:30z", 2},
        {"2025-05-07t10:01:30Z", 2},
        {"2025-05-07T10:01:30z", 2},
        {"2025-05-07t10:01:00.000z", 2},
        {"2025-05-07t10:00:59.999z", 1},
        {"2025-05-07t12:01:30+02:00", 2},
        {"2025-05-07t08:01:30-02:00", 2},
        // Still no time at all.
        {"2025-05-07 10:01:30z", std::nullopt},
        {"2025-05-07x10:01:30z", std::nullopt},
        {"2025-05-07t10:01:30", std::nullopt},
        {"2025-05-07t10:01:30zz", std::nullopt},
        {"2025-05-07t10:01:30+02:00z", std::nullopt},
        {"2025-05-07t25:01:30z", std::nullopt},
        {"t", std::nullopt},
        {"z", std::nullopt},
    };
    for (const auto& [boundary, expected] : cases) {
        EXPECT_EQ(turn_at_or_before(turns, boundary), expected) << boundary;
    }
    // The turns' own times are read the same way.
    EXPECT_EQ(turn_at_or_before(turns_at({"2025-05-07t10:00:00z", "2025-05-07t10:05:00z"}), "2025-05-07T10:01:00Z"), 1);
}

}  // namespace
}  // namespace quorvanel
