// Files of a workspace's knowledge/ tree that several families read and write: the memory
// store, the workspace's context view and sync, the loop and dev-companion todo syncs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmesh::core::base {

// One cap for every reader and writer of a knowledge file, so a file that one command reads
// another can change, and none refuses what another wrote.
inline constexpr std::uint64_t knowledge_file_cap = 8ull * 1024 * 1024;

// The list of pending follow-ups, relative to knowledge/.
inline constexpr std::string_view todo_list_file = "todos/pending.md";

// The text of <kdir>/<rel>; "" when it is absent, unreadable, over the cap, or reached
// through a link that leads out of kdir.
std::string read_knowledge_file(const std::string& kdir, std::string_view rel);

}  // namespace quillmesh::core::base
