// One reader per coding-agent tool: usage figures from the tool's own local data under the
// user's home. Readers never fail; missing data shows as a status, an error text or 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/base/command_result.h"

namespace quillmesh::core::diag {

using Figures = OrderedData;

struct InsightsSeams {
    // A locked or slow database must not hold the command (or a server worker) for ever.
    std::chrono::nanoseconds child_timeout = std::chrono::seconds(30);
};

Figures extract_opencode_stats(int32_t days, const InsightsSeams& seams = {});
Figures extract_claude_stats(int32_t days);
Figures extract_cursor_stats();
Figures extract_windsurf_stats();
Figures extract_copilot_stats(const InsightsSeams& seams = {});
Figures extract_codex_stats();
Figures extract_pi_stats();
Figures extract_muse_stats();

// Entries at any depth below `dir` (directories too) whose names match one of the patterns
// ("*suffix" or an exact name); links are not followed. Stops at `cap` when it is above 0. A
// directory that cannot be read adds nothing below it; the walk goes on with the others and
// holds one descriptor at a time, however deep the tree.
int64_t count_matching_entries(const std::string& dir, std::initializer_list<const char*> patterns,
                               int64_t cap = 0);

}  // namespace quillmesh::core::diag
