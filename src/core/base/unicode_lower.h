// Unicode lower-casing for words the user types (tool and shell names).
#pragma once

#include <string>

namespace quillmesh::core::base {

// Simple (one-to-one) Unicode lower-case mapping of UTF-8 text; malformed bytes are kept.
std::string simple_lower(const std::string& text);

}  // namespace quillmesh::core::base
