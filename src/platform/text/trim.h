// The one trim of the system, shared by the YAML reader and every family above it.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::platform::text {

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool is_trim_byte(unsigned char c);
// Removes the trim bytes from both ends, nothing else.
std::string trim(std::string_view s);

}  // namespace quillmesh::platform::text
