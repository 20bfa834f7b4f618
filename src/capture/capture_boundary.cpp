#include "capture/capture_boundary.hpp"

#include <algorithm>

#include "base/timestamps.hpp"

namespace quorvanel {

std::optional<std::int64_t> turn_at_or_before(const std::vector<TranscriptTurn>& turns,
                                              const std::optional<std::string>& time) {
    if (!time) return 0;
    const auto boundary = parse_timestamp_as_utc(*time);
    if (!boundary) return std::nullopt;
    std::int64_t found = 0;
    for (const TranscriptTurn& turn : turns) {
        // A turn whose time cannot be read is taken as covered: it must not
        // open a gap before the boundary.
        const auto at = turn.timestamp ? parse_timestamp_as_utc(*turn.timestamp) : std::nullopt;
        if (!at || *at <= *boundary) found = std::max(found, static_cast<std::int64_t>(turn.number));
    }
    return found;
}

}  // namespace quorvanel
