// The leading "---" block of a SKILL.md or AGENT.md text, as flat key/value pairs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::core::catalog {

// None when the text has no such block. Nesting is flattened; a later key wins.
std::optional<std::map<std::string, std::string>> parse_skill_frontmatter(std::string_view text);

// Removes tab, line feed, vertical tab, form feed, carriage return and space at both ends.
std::string trim_text(std::string_view s);

}  // namespace quillmesh::core::catalog
