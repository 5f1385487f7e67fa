// The session snapshot of `workspace context` and its composition block.
#pragma once

#include <cstdint>
#include <string>

namespace quillmesh::core::workspace {

// The "Composition Sources" block: begins and ends with a line feed.
std::string context_explain(const std::string& root, const std::string& pack,
                            const std::string& persona, const std::string& knowledge,
                            const std::string& agents_md, std::int64_t learnings,
                            std::int64_t todos, std::int64_t processes);

}  // namespace quillmesh::core::workspace
