// Random values for ids (jobs, sessions, temporary names), drawn from the system's entropy
// source rather than a clock-seeded generator.
#pragma once

#include <cstdint>
#include <string>

namespace quillmesh::core::base {

std::uint64_t random_u64();
// `digits` lowercase hexadecimal characters.
std::string random_hex(int digits);

}  // namespace quillmesh::core::base
