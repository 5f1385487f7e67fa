// The forgiving text-to-integer reading used for every whole number the command line reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmesh::cli {

// Never fails: an optional sign, an optional 0x/0o/0b prefix, digits with single "_"
// separators; reading stops at the first other character; malformed separators give 0;
// the result is clamped to the signed 32-bit range.
int32_t lenient_int(std::string_view text);

}  // namespace quillmesh::cli
