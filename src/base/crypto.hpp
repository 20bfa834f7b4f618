// Digests and signature checks, from libgcrypt. Random bytes come from the
// system's generator instead (base/random_source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanel {

// Lowercase hexadecimal SHA-256 of the bytes of a text.
std::string sha256_hex(std::string_view data);

// Raw SHA-256 and BLAKE2b-512 digests.
std::vector<std::uint8_t> sha256_bytes(std::string_view data);
std::vector<std::uint8_t> blake2b512_bytes(std::string_view data);

// The CRC-32 of the bytes as 8 lowercase hexadecimal digits: finds damage to
// a file (a torn write, a cut, a flipped byte), proves nothing about who
// wrote it.
std::string crc32_hex(std::string_view data);

// Initialises libgcrypt now, on the calling thread, if that has not happened
// yet. Every function here does so on first use; a run calls it early only
// when another thread may reach libgcrypt on its own (libcurl's SSH library
// does, while it loads), since libgcrypt's initialisation is not made for two
// threads at once.
void initialize_crypto();
// Whether libgcrypt's initialisation has finished in this process, by
// whichever caller.
bool crypto_initialized();

// Lowercase hexadecimal text of bytes.
std::string hex_encode(const std::uint8_t* data, std::size_t size);

// Checks an Ed25519 signature over a message with a 32-byte public key. A
// signature whose S is not below the group order is refused (RFC 8032).
bool ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t signature[64],
                    std::string_view message);

}  // namespace quorvanel
