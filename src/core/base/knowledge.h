// Files of a workspace's knowledge/ tree that several families read and write: the memory
// store, the workspace's context view and sync, the loop and dev-companion todo syncs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillmesh::core::base {

// One cap for every reader and writer of a knowledge file, so a file that one command reads
// another can change, and none refuses what another wrote.
inline constexpr std::uint64_t knowledge_file_cap = 8ull * 1024 * 1024;

// The list of pending follow-ups, relative to knowledge/.
inline constexpr std::string_view todo_list_file = "todos/pending.md";

// The text of <kdir>/<rel>; "" when nothing stands there or it is reached through a link that
// leads out of kdir; "cannot read <path>: <why>" when what stands there cannot be read (no
// regular file, over the cap, a read error).
Result<std::string> load_knowledge_file(const std::string& kdir, std::string_view rel);
// The same for `rel` below the workspace's handle (its knowledge folder's name joined with the
// file's path there), read as every writer reaches it: a link followed while it stays inside
// the workspace; "" for one leading out.
class Dir;
Result<std::string> load_knowledge_file(const Dir& ws, std::string_view rel);
// As load_knowledge_file, with "" for a file that cannot be read as well.
std::string read_knowledge_file(const std::string& kdir, std::string_view rel);

}  // namespace quillmesh::core::base
