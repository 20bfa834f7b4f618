/*
 * Turns IPv4 dotted-quad and IPv6 text into octet arrays and decides whether a host text names a
 * loopback address. parse_ipv6_text splits the text at its one "::" and has parse_groups read the
 * 16-bit groups on each side. Only the tail side, or a whole address without "::", may end in a
 * dotted quad; parse_ipv4_dotted_quad reads it and it becomes two groups. Zero groups fill the
 * gap, and each group is then written high byte first. is_loopback_host strips URL brackets and
 * tries IPv4 before IPv6.
 */
#include "base/ip_address.hpp"

#include <vector>

#include "base/pystr.hpp"

namespace quorvanel {
namespace {


// The 16-bit groups of one side of a "::" (or of a whole address without one).
// An empty side has no groups. A dotted quad is allowed only as the last piece,
// and only where the caller says the address may end with one.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view side, bool ipv4_may_end) {
    std::vector<std::uint16_t> groups;
    // An empty side gives no groups, as for the head of "::1" or the tail of "1::".
    if (side.empty()) return groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = side.find(':', start);
        const bool last = colon == std::string_view::npos;
        const std::string_view piece = side.substr(start, last ? std::string_view::npos : colon - start);
        // An empty piece comes from a stray colon, as in ":1" or "1:", or from the tail ":2" of
        // "1:::2"; each is refused.
        if (piece.empty()) return std::nullopt;
        if (last && ipv4_may_end && piece.find('.') != std::string_view::npos) {
            const auto v4 = parse_ipv4_dotted_quad(piece);
            if (!v4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
            groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
            return groups;
        }
        // Four hex digits at most, so the value always fits in 16 bits.
        if (piece.size() > 4) return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            const int digit = hex_digit_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        groups.push_back(static_cast<std::uint16_t>(value));
        if (last) return groups;
        start = colon + 1;
    }
}

}  // namespace

// Each of the four parts must be preceded by a dot, except the first.
std::optional<Ipv4Octets> parse_ipv4_dotted_quad(std::string_view text) {
    Ipv4Octets octets{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t begin = pos;
        unsigned value = 0;
        // The digit loop stops after three digits, so "1234.0.0.1" reads 123 and then fails the
        // dot check.
        while (pos < text.size() && is_ascii_digit(text[pos]) && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - begin;
        // Three digits can reach 999, so values above 255 are refused here.
        if (digits == 0 || value > 255) return std::nullopt;
        // A lone "0" is accepted; "00" and "012" are not.
        if (digits > 1 && text[begin] == '0') return std::nullopt;
        octets[part] = static_cast<std::uint8_t>(value);
    }
    // Text left after the fourth part is refused, as in "1.2.3.4.5".
    if (pos != text.size()) return std::nullopt;
    return octets;
}

std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text) {
    const std::size_t gap = text.find("::");
    std::vector<std::uint16_t> groups;
    if (gap == std::string_view::npos) {
        auto all = parse_groups(text, true);
        if (!all || all->size() != 8) return std::nullopt;
        groups = std::move(*all);
    } else {
        const std::string_view tail = text.substr(gap + 2);
        // find returns the first "::", so a second one can only appear in the tail.
        if (tail.find("::") != std::string_view::npos) return std::nullopt;
        auto head_groups = parse_groups(text.substr(0, gap), false);
        auto tail_groups = parse_groups(tail, true);
        if (!head_groups || !tail_groups) return std::nullopt;
        // "::" stands for at least one zero group.
        if (head_groups->size() + tail_groups->size() > 7) return std::nullopt;
        groups = std::move(*head_groups);
        // Zeros fill up to the tail's place: "1::2" gives head [1] resized to seven groups, then
        // the tail's 2 is appended as the eighth.
        groups.resize(8 - tail_groups->size(), 0);
        groups.insert(groups.end(), tail_groups->begin(), tail_groups->end());
    }
    Ipv6Octets octets{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each group is stored high byte first: 0x1234 gives octets 0x12 and 0x34.
        octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return octets;
}

bool is_loopback_host(std::string_view host) {
    // The name is compared exactly, so "LOCALHOST" falls through to the address checks and is
    // refused.
    if (host == "localhost") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Any address 127.x.x.x counts as loopback.
    if (const auto v4 = parse_ipv4_dotted_quad(host)) return (*v4)[0] == 127;
    if (const auto v6 = parse_ipv6_text(host)) {
        static constexpr Ipv6Octets loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return *v6 == loopback;
    }
    return false;
}

}  // namespace quorvanel
