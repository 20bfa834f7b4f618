// IPv4 and IPv6 address text, read by rules of our own rather than by the
// platform's address parsers, so that every build accepts and refuses exactly
// the same host texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvanel {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

// Four-part dotted decimal: exactly four decimal parts from 0 to 255, each of
// one to three digits and without leading zeros ("01" is refused, because
// other readers take it as octal).
std::optional<Ipv4Octets> parse_ipv4_dotted_quad(std::string_view text);

// The standard IPv6 text form: eight groups of one to four hexadecimal digits
// (either case) separated by ":", at most one "::" standing for one or more
// zero groups, and optionally a dotted quad in place of the last two groups.
// No brackets, no zone index ("%..."), no prefix length.
std::optional<Ipv6Octets> parse_ipv6_text(std::string_view text);

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (with
// or without the brackets of a URL host).
bool is_loopback_host(std::string_view host);

}  // namespace quorvanel
