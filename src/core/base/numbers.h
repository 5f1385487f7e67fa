// The forgiving number reading and the number text shared by the command line and the cores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmesh::core::base {

// Never fails: an optional sign, an optional 0x/0o/0b prefix, digits with single "_"
// separators; reading stops at the first other character; malformed separators give 0;
// the result is clamped to the signed 32-bit range.
int32_t lenient_int(std::string_view text);

// Shortest text that reads back as the same double: plain between 1e-4 and 1e6,
// exponent form otherwise; "0.0", "-0.0", "nan", "+inf", "-inf" for the special values.
std::string format_double(double v);

}  // namespace quillmesh::core::base
