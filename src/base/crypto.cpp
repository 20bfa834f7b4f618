#include "base/crypto.hpp"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvanel {

namespace {

// libgcrypt reports failures through its return values; what it logs on
// the side (on Windows a note about disk statistics when the entropy
// gatherer starts) would land on standard error, where a hook must write
// nothing at all.
void discard_gcrypt_log(void*, int, const char*, va_list) {}

// libgcrypt must be initialised once per process before any other call.
void ensure_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_set_log_handler(discard_gcrypt_log, nullptr);
        if (!gcry_check_version(GCRYPT_VERSION)) {
            std::fputs("quorvanel: libgcrypt version mismatch\n", stderr);
            std::abort();
        }
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

std::vector<std::uint8_t> digest(int algorithm, std::string_view data) {
    ensure_gcrypt();
    std::vector<std::uint8_t> out(gcry_md_get_algo_dlen(algorithm));
    gcry_md_hash_buffer(algorithm, out.data(), data.data(), data.size());
    return out;
}

}  // namespace

void initialize_crypto() { ensure_gcrypt(); }

// libgcrypt answers this one before its initialisation as well.
bool crypto_initialized() { return gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0; }

std::string hex_encode(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::vector<std::uint8_t> sha256_bytes(std::string_view data) { return digest(GCRY_MD_SHA256, data); }

std::vector<std::uint8_t> blake2b512_bytes(std::string_view data) {
    return digest(GCRY_MD_BLAKE2B_512, data);
}

std::string crc32_hex(std::string_view data) {
    auto bytes = digest(GCRY_MD_CRC32, data);
    return hex_encode(bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view data) {
    auto bytes = sha256_bytes(data);
    return hex_encode(bytes.data(), bytes.size());
}

namespace {

// L, the order of the Ed25519 group, little-endian.
constexpr std::uint8_t ed25519_group_order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Whether the little-endian number S is below L.
bool is_reduced_scalar(const std::uint8_t s[32]) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] != ed25519_group_order[i]) return s[i] < ed25519_group_order[i];
    }
    return false;
}

}  // namespace

bool ed25519_verify(const std::uint8_t public_key[32], const std::uint8_t signature[64],
                    std::string_view message) {
    // S + L satisfies the verification equation as well as S does, and
    // libgcrypt takes it; RFC 8032 refuses it, so a signature has one form.
    if (!is_reduced_scalar(signature + 32)) return false;
    ensure_gcrypt();
    gcry_sexp_t key = nullptr;
    gcry_sexp_t sig = nullptr;
    gcry_sexp_t data = nullptr;
    bool ok = false;
    if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        public_key) == 0 &&
        gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature, 32,
                        signature + 32) == 0 &&
        gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) == 0) {
        ok = gcry_pk_verify(sig, data, key) == 0;
    }
    gcry_sexp_release(key);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return ok;
}

}  // namespace quorvanel
