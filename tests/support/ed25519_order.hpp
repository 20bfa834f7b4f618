// Unreduced Ed25519 signatures for tests: the group order L added to a
// signature's S gives a second encoding that satisfies the same equation.
#pragma once

#include <cstdint>
#include <string>

namespace quorvanel::testing {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
inline constexpr std::uint8_t ed25519_group_order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The 32-byte little-endian number plus L, modulo 2^256.
inline std::string ed25519_add_group_order(const std::string& s) {
    std::string out(32, '\0');
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<std::uint8_t>(s.at(i)) + ed25519_group_order[i] + carry;
        out[i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    return out;
}

// A 64-byte signature R || S with L added to S.
inline std::string ed25519_unreduced(const std::string& signature) {
    return signature.substr(0, 32) + ed25519_add_group_order(signature.substr(32, 32));
}

}  // namespace quorvanel::testing
