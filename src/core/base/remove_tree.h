// Removing a file or a whole directory tree.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillmesh::core::base {

// Removes `path` and, for a directory, everything below it. A symbolic link, at the top or
// inside, is removed as a link: its target is never entered or touched. A missing path is
// success. The error is the system's reason for the first entry that stayed; the rest of the
// tree is still removed as far as it can be.
Status remove_user_tree(const std::string& path);
// The same for the entry `name` of the open directory `dir_fd`; nothing is reached by path.
Status remove_tree_at(int dir_fd, const std::string& name);

}  // namespace quillmesh::core::base
