/*
 * Drives read_input_bounded with a scripted reader that hands out fixed pieces and then ends,
 * fails or lets its deadline pass. Each case checks how the read ended and, unless it was cut
 * short, which bytes were kept. The second test passes no deadline and expects the scripted
 * deadline ending to play no part, so the pieces end plainly.
 */
#include "base/bounded_input.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace quorvanel {
namespace {

using namespace std::chrono_literals;
using End = BoundedInput::End;

// Gives its pieces one read at a time; then fails, waits in vain or ends.
class ScriptedReader : public InputReader {
public:
    enum class After { End, Fail, Deadline };
    ScriptedReader(std::deque<std::string> pieces, After after) : pieces_(std::move(pieces)), after_(after) {}

    // Copies at most size bytes from the front piece and keeps the rest for the next call, so a
    // piece longer than the buffer spans several reads. Once the pieces run out, Fail gives an
    // error and the other endings give zero bytes.
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        if (pieces_.empty()) {
            if (after_ == After::Fail) return unexpected(std::string("Broken pipe (os error 32)"));
            return std::size_t{0};
        }
        std::string& piece = pieces_.front();
        const std::size_t count = std::min(size, piece.size());
        std::copy_n(piece.data(), count, buffer);
        piece.erase(0, count);
        if (piece.empty()) pieces_.pop_front();
        return count;
    }
    Expected<std::optional<std::size_t>, std::string> read_until(char* buffer, std::size_t size,
                                                                 SteadyTime deadline) override {
        // Only a spent Deadline reader reports an empty optional, the sign that time ran out;
        // every other call goes to the base class.
        if (pieces_.empty() && after_ == After::Deadline) return std::optional<std::size_t>();
        return InputReader::read_until(buffer, size, deadline);
    }

private:
    std::deque<std::string> pieces_;
    After after_;
};

TEST(ReadInputBounded, EndsAtTheEndTheLimitTheDeadlineOrAFailure) {
    using After = ScriptedReader::After;
    struct Case {
        const char* name;
        std::deque<std::string> pieces;
        After after;
        std::size_t limit;
        End end;
        std::string bytes;
    };
    // The limit is inclusive: eight bytes against a limit of 8 complete, while 4 + 5 = 9 bytes are
    // cut short.
    const Case cases[] = {
        {"empty", {}, After::End, 8, End::Complete, ""},
        {"exactly the limit", {"abcd", "efgh"}, After::End, 8, End::Complete, "abcdefgh"},
        {"one byte over", {"abcd", "efghi"}, After::End, 8, End::CutShort, ""},
        {"over in one piece", {"abcdefghijklmnop"}, After::End, 8, End::CutShort, ""},
        {"failure keeps what came", {"ab", "cd"}, After::Fail, 8, End::Failed, "abcd"},
        {"deadline", {"{\"a\": "}, After::Deadline, 8, End::CutShort, ""},
    };
    for (const Case& c : cases) {
        ScriptedReader reader(c.pieces, c.after);
        BoundedInput input = read_input_bounded(reader, SteadyClock::now() + 1h, c.limit);
        EXPECT_EQ(input.end, c.end) << c.name;
        if (c.end != End::CutShort) {
            EXPECT_EQ(input.bytes, c.bytes) << c.name;
        }
    }
}

TEST(ReadInputBounded, WithoutDeadlineReadsPlainly) {
    ScriptedReader reader({"x", "y"}, ScriptedReader::After::Deadline);
    BoundedInput input = read_input_bounded(reader, std::nullopt, 8);
    EXPECT_EQ(input.end, End::Complete);
    EXPECT_EQ(input.bytes, "xy");
}

}  // namespace
}  // namespace quorvanel
