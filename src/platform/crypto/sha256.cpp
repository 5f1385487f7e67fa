// The block functions of libcrypto rather than its EVP layer: EVP brings the whole provider
// machinery into the executable, tens of thousands of relocations that every start pays
// for, to compute one digest. These functions stay in every OpenSSL 3 release; naming the
// 1.1.1 interface level keeps their declarations plain.
#define OPENSSL_API_COMPAT 10101
#include "platform/crypto/sha256.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace quillmesh::platform::crypto {

namespace {

// Two digits a byte from one table lookup, written into storage sized once.
std::string to_hex(const unsigned char* bytes, unsigned int n) {
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> t{};
        for (int b = 0; b < 256; ++b) {
            t[b * 2] = digits[b >> 4];
            t[b * 2 + 1] = digits[b & 0xf];
        }
        return t;
    }();
    std::string out(size_t{n} * 2, '\0');
    char* at = out.data();
    for (unsigned int i = 0; i < n; ++i, at += 2) std::memcpy(at, &pairs[bytes[i] * 2], 2);
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(md, &ctx);
    return to_hex(md, SHA256_DIGEST_LENGTH);
}

// HMAC as RFC 2104 defines it, over 64-byte SHA-256 blocks.
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) {
        SHA256_CTX k;
        SHA256_Init(&k);
        SHA256_Update(&k, key.data(), key.size());
        SHA256_Final(block, &k);
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    unsigned char inner[SHA256_DIGEST_LENGTH];
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, pad, sizeof pad);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(inner, &ctx);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, pad, sizeof pad);
    SHA256_Update(&ctx, inner, sizeof inner);
    SHA256_Final(md, &ctx);
    return to_hex(md, SHA256_DIGEST_LENGTH);
}

Sha256Stream::Sha256Stream() : ctx_(new SHA256state_st) {
    SHA256_Init(ctx_);
}

Sha256Stream::~Sha256Stream() {
    delete ctx_;
}

void Sha256Stream::update(std::string_view data) {
    SHA256_Update(ctx_, data.data(), data.size());
}

std::string Sha256Stream::hex() {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, ctx_);
    return to_hex(md, SHA256_DIGEST_LENGTH);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmesh::platform::crypto
