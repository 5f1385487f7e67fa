/*
 * Walks a tree depth first, gathers the files as relative paths and sorts them at the end, so the
 * result does not depend on the order the system lists entries in.
 */
#include "core/build/rel_files.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/build/fs_ops.h"

namespace quillmesh::core::build {

namespace {

void collect(const std::string& root, const std::string& dir, std::vector<DirKey>& ancestors,
             std::vector<std::string>& out) {
    auto names = list_entries(dir);
    if (!names) return;
    for (const auto& name : *names) {
        std::string path = join_path(dir, name);
        // Only the directories on the current path are remembered, hence the pop after the
        // recursion; a directory reached through two separate branches is walked both times.
        if (auto key = dir_key(path)) {
            // A link back to a directory on the way down would make the walk endless.
            if (std::find(ancestors.begin(), ancestors.end(), *key) != ancestors.end()) continue;
            ancestors.push_back(*key);
            collect(root, path, ancestors, out);
            ancestors.pop_back();
            continue;
        }
        // Dangling links end here, because path_exists follows links.
        if (!path_exists(path)) continue;
        auto rel = base::relative_to(path, root);
        if (!rel) continue;
        std::replace(rel->begin(), rel->end(), '\\', '/');
        if (rel->ends_with(".provenance.json")) continue;
        out.push_back(std::move(*rel));
    }
}

}  // namespace

std::vector<std::string> list_rel_files(const std::string& root) {
    std::vector<std::string> out;
    if (!is_dir(root)) return out;
    std::vector<DirKey> ancestors;
    // The root itself goes in first, so a link inside the tree pointing back to it is cut as well.
    if (auto key = dir_key(root)) ancestors.push_back(*key);
    collect(root, root, ancestors, out);
    sort_bytes(out);
    return out;
}

}  // namespace quillmesh::core::build
