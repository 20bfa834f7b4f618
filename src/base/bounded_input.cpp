/*
 * Fills a BoundedInput from an InputReader in chunks of at most 64 KiB. It uses the deadline-aware
 * read_until when a deadline is given and plain read otherwise, and stops at end of input, a
 * failed read, a passed deadline or an excess byte.
 */
#include "base/bounded_input.hpp"

#include <algorithm>

namespace quorvanel {

BoundedInput read_input_bounded(InputReader& reader, std::optional<SteadyTime> deadline, std::size_t limit) {
    BoundedInput input;
    char buffer[65536];
    for (;;) {
        // One byte past the limit is enough to know the input is too long.
        const std::size_t room = std::min(sizeof buffer, limit - input.bytes.size() + 1);
        std::size_t got = 0;
        if (deadline) {
            auto read = reader.read_until(buffer, room, *deadline);
            if (!read) {
                input.end = BoundedInput::End::Failed;
                return input;
            }
            // An empty optional means the deadline passed before any byte came.
            if (!*read) {
                input.end = BoundedInput::End::CutShort;
                return input;
            }
            got = **read;
        } else {
            auto read = reader.read(buffer, room);
            if (!read) {
                input.end = BoundedInput::End::Failed;
                return input;
            }
            got = *read;
        }
        if (got == 0) {
            input.end = BoundedInput::End::Complete;
            return input;
        }
        // With limit 10 and 10 bytes held, room is 1, so one more byte means too long.
        if (got > limit - input.bytes.size()) {
            input.end = BoundedInput::End::CutShort;
            return input;
        }
        input.bytes.append(buffer, got);
    }
}

}  // namespace quorvanel
