// SHA-256 and HMAC-SHA256 with lowercase hexadecimal output.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::platform::crypto {

std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace quillmesh::platform::crypto
