// Folders made below a root by a step that may still fail: the step takes away again what it
// made, and only that, so a failure leaves the tree as the step found it.
#pragma once

#include <string>
#include <vector>

#include "core/base/below_root.h"
#include "platform/result.h"

namespace quillmesh::core::base {

struct MadeDir {
    DirHandle dir;
    // The folders this very call made, outermost first, as root joined with their names.
    std::vector<std::string> made;
};

// Opens `dir` below `root` as open_dir_below does with `create`, and names the folders it made.
// A call that fails has removed what it made.
Result<MadeDir> make_dir_below(const std::string& root, const std::string& dir);

// Removes the folders `made` names (as make_dir_below returned them), innermost first, each
// only while it is still empty: what another writer has put there since stays.
void remove_made_dirs(const std::string& root, const std::vector<std::string>& made);

}  // namespace quillmesh::core::base
