/*
 * Builds reports from lines, tests environment variables and searches id lists.
 */
#include "core/mcp/text_util.h"

#include <algorithm>
#include <cstdlib>

#include "core/base/strings.h"

namespace quillmesh::core::mcp {

bool env_is_set(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v && *v;
}

McpReport reported(bool ok, const std::vector<std::string>& lines, int count) {
    return {ok, base::join_strings(lines, "\n"), count, base::join_report_lines(lines)};
}

// Compares the ids one by one, so the list need not be sorted and case matters.
bool contains_id(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace quillmesh::core::mcp
