// SHA-256 and HMAC-SHA256 against published vectors (FIPS 180, RFC 4231).
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

namespace quillmesh::platform::crypto {
namespace {

std::string bytes(std::size_t n, unsigned char b) {
    return std::string(n, static_cast<char>(b));
}

// Turns two hex digits at a time into one byte, so "0102" gives the bytes 1 and 2. The loop needs
// a full pair: an odd last digit is left out, and an empty text gives an empty string.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        std::string key, data, mac;
    };
    // The expected codes are 64 lower-case hex digits and are compared as text, so the letter case
    // of the output counts too. Keys and data with bytes above 0x7f show that the sign of char
    // does not leak into the result.
    const Case cases[] = {
        {bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than the block are hashed first.
        {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size "
         "data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.mac) << c.data;
    // Case 5 is truncated to 128 bits in the RFC; its prefix must match.
    EXPECT_EQ(hmac_sha256_hex(bytes(20, 0x0c), "Test With Truncation").substr(0, 32),
              "a3b6167473100ee06e0c796c2955552b");
}

TEST(Crypto, Sha256MatchesFips180VectorsWholeOrInPieces) {
    struct Case {
        std::string data, digest;
    };
    // The 56-byte text is a padding edge: with the marker byte and the eight length bytes it comes
    // to 65, one more than a 64-byte block, so the padding spills into a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.data), c.digest) << c.data.size();
        // A new stream for each case, since the digest covers what was fed to this object. Empty
        // data never enters the loop, so hex() must also work with no update before it.
        Sha256Stream stream;
        // 4099 is 64 * 64 + 3, so the pieces do not line up with the 64-byte blocks and the stream
        // has to carry a partial block from one update to the next. The million bytes take 244
        // pieces; substr shortens the last to 3943.
        for (std::size_t at = 0; at < c.data.size(); at += 4099)
            stream.update(std::string_view(c.data).substr(at, 4099));
        EXPECT_EQ(stream.hex(), c.digest) << c.data.size();
    }
}

}  // namespace
}  // namespace quillmesh::platform::crypto
