/*
 * Known-answer tests for SHA-256 as lower-case hex, BLAKE2b-512 as raw bytes, and Ed25519
 * verification. Verification must accept a valid signature and refuse a changed message, a changed
 * signature byte, or a signature whose S is not reduced.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.hpp"
#include "support/ed25519_order.hpp"

namespace quorvanel {
namespace {

// Three standard vectors: the empty string, abc, and a 56-byte message, each with its lower-case
// hex digest.
TEST(Crypto, DigestKnownAnswers) {
    struct Case {
        std::string input;
        std::string sha256;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.sha256) << c.input;

    // blake2b512_bytes returns the 64 raw digest bytes, which are hex-encoded here for comparison.
    auto blake = blake2b512_bytes("abc");
    EXPECT_EQ(hex_encode(blake.data(), blake.size()),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

// RFC 8032, section 7.1, test 2 (one-byte message).
TEST(Crypto, Ed25519VerifiesRfcVectorAndRejectsTampering) {
    // Turns each pair of hex digits into one byte; the input must have even length and valid
    // digits.
    auto bytes = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    std::string key = bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    std::string sig = bytes(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    std::string message = bytes("72");
    auto k = reinterpret_cast<const std::uint8_t*>(key.data());
    auto s = reinterpret_cast<const std::uint8_t*>(sig.data());
    EXPECT_TRUE(ed25519_verify(k, s, message));
    // One changed message byte, 0x72 to 0x73, and then one flipped bit in the signature's sixth
    // byte must each fail.
    EXPECT_FALSE(ed25519_verify(k, s, bytes("73")));
    sig[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(k, reinterpret_cast<const std::uint8_t*>(sig.data()), message));
}

// S + L (L the order of the Ed25519 group) satisfies the verification
// equation as well as S does; RFC 8032 asks for S < L, so that a signature
// has only one form.
TEST(Crypto, Ed25519RefusesSignatureWhoseSIsNotBelowTheGroupOrder) {
    auto bytes = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    const std::string key = bytes("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const std::string good = bytes(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const std::string message = bytes("72");
    const std::string unreduced = testing::ed25519_unreduced(good);
    auto k = reinterpret_cast<const std::uint8_t*>(key.data());
    EXPECT_TRUE(ed25519_verify(k, reinterpret_cast<const std::uint8_t*>(good.data()), message));
    // The unreduced form must fail although the good one passes, so the range check on S rejects
    // it on its own.
    EXPECT_FALSE(ed25519_verify(k, reinterpret_cast<const std::uint8_t*>(unreduced.data()), message));
}

}  // namespace
}  // namespace quorvanel
