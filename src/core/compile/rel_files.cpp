/*
 * Walks a tree depth first and lists its files by relative path. collect gathers them in the order
 * directories are listed, carrying the chain of open directories to cut loops, and list_rel_files
 * sorts the result once at the end.
 */
#include "core/compile/rel_files.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

namespace {

void collect(const std::string& root, const std::string& dir,
             std::vector<base::DirIdentity>& ancestors, std::vector<std::string>& out) {
    auto names = base::list_directory(dir);
    // A directory that cannot be listed adds nothing, and the caller is not told.
    if (!names) return;
    for (const auto& name : *names) {
        std::string path = base::path_join(dir, name);
        if (auto key = base::directory_identity(path)) {
            // A link back to a directory on the way down would make the walk endless.
            if (std::find(ancestors.begin(), ancestors.end(), *key) != ancestors.end()) continue;
            ancestors.push_back(*key);
            collect(root, path, ancestors, out);
            // Popping keeps ancestors to the directories on the current path, so only a real loop
            // is cut, not a second route to the same directory.
            ancestors.pop_back();
            continue;
        }
        if (!base::path_exists(path)) continue;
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
    if (!base::is_directory(root)) return out;
    std::vector<base::DirIdentity> ancestors;
    // Seeding the root stops a link back to it at the first meeting.
    if (auto key = base::directory_identity(root)) ancestors.push_back(*key);
    collect(root, root, ancestors, out);
    bundle::sort_bytes(out);
    return out;
}

}  // namespace quillmesh::core::compile
