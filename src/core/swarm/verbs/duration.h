// Short age texts such as "7d", "24h" or "30m", read into whole seconds for prune's threshold.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::swarm {

// Blanks around the text and letter case do not matter; blanks and tabs inside the number
// are skipped. The unit counts by its first letter (s, m, h, d, w; none means seconds), "ms"
// is refused. The product is truncated toward zero and capped at 2147483647, so a huge
// threshold never wraps into a small one. Failures carry code 0.
Result<int32_t> parse_duration(std::string_view text);

}  // namespace quillmesh::core::swarm
