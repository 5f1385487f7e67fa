// SHA-256 and HMAC-SHA256 with lowercase hexadecimal output.
#pragma once

#include <string>
#include <string_view>

struct SHA256state_st;

namespace quillmesh::platform::crypto {

std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// Equal texts, compared in a time that does not depend on where they first differ (only on
// their length), so a signature check tells a guesser nothing.
bool constant_time_equal(std::string_view a, std::string_view b);

// SHA-256 over data handed in pieces, for content too large to hold whole.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view data);
    // The digest of everything handed in; the stream is spent afterwards.
    std::string hex();

  private:
    ::SHA256state_st* ctx_;
};

}  // namespace quillmesh::platform::crypto
