// The tree walk and the listing built on it.
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "core/base/paths.h"
#include "core/files/detail/file_paths.h"
#include "core/files/files.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::files {

namespace detail {

// Takes the minimum in unsigned 64 bits before narrowing, so a file of 3 GiB reports 2147483647
// instead of wrapping to a negative size.
std::int32_t clamped_size(std::uint64_t bytes) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(bytes, most));
}

// stat follows links, so a link reports its target's size. A file that cannot be looked at counts
// as 0 and does not fail the listing.
std::int32_t file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return clamped_size(static_cast<std::uint64_t>(st.st_size));
}

std::string real_or_same(const std::string& path) {
    std::string real = base::real_path(path);
    return real.empty() ? path : real;
}

}  // namespace detail

using detail::file_size_of;
using detail::real_or_same;

// Appends to one vector shared by the whole recursion: each folder, then its subtree, then the
// files beside it. The node limit counts across all levels, so a large first folder can use it up
// and leave files of the outer levels out.
void walk_workspace_tree(const std::string& root, const std::string& dir, std::int32_t depth,
                         std::int32_t max_depth, std::vector<WorkspaceFileNode>& nodes) {
    if (depth > max_depth || nodes.size() >= walk_node_limit) return;
    auto entries = base::list_directory_entries(dir);
    // A folder that cannot be listed keeps the node its parent added and simply shows no children.
    if (!entries) return;
    std::vector<std::string> dirs, files;
    for (auto& entry : *entries) {
        if (skip_tree_name(entry.name)) continue;
        bool is_dir = entry.type == base::EntryType::directory;
        // The listing tells what an entry is; only links, and entries of file systems that do
        // not tell, cost a look of their own.
        if (entry.type == base::EntryType::link || entry.type == base::EntryType::unknown) {
            const std::string full = base::path_join(dir, entry.name);
            // A link counts only while it leads to a place inside the root; a dangling one
            // stands for itself.
            if (base::is_symlink(full) &&
                !base::contain_in_workspace(root, real_or_same(full)).ok())
                continue;
            is_dir = base::is_directory(full);
        }
        (is_dir ? dirs : files).push_back(std::move(entry.name));
    }
    // Sorted so that the order, and the place where the node limit cuts, do not depend on how the
    // file system lists its entries.
    std::stable_sort(dirs.begin(), dirs.end());
    std::stable_sort(files.begin(), files.end());
    for (const auto& name : dirs) {
        if (nodes.size() >= walk_node_limit) return;
        const std::string full = base::path_join(dir, name);
        nodes.push_back({name, workspace::pack_rel_path(root, full), "dir", 0, depth, false});
        walk_workspace_tree(root, full, depth + 1, max_depth, nodes);
    }
    for (const auto& name : files) {
        if (nodes.size() >= walk_node_limit) return;
        const std::string full = base::path_join(dir, name);
        // The last field rests on the file's name alone; a file with a secret name is flagged but
        // still listed.
        nodes.push_back({name, workspace::pack_rel_path(root, full), "file", file_size_of(full),
                         depth, is_secret_file_name(name)});
    }
}

Result<WorkspaceFileListResponse> list_files_from_root(const std::string& root,
                                                       const std::string& path,
                                                       std::int32_t depth) {
    auto rel = normalize_rel(path);
    if (!rel) return rel.error();
    std::string dir = root;
    if (!rel->empty()) {
        // Links are resolved before the containment check, since a path that reads as inside the
        // root may lead out of it through one.
        dir = real_or_same(base::path_join(root, *rel));
        if (auto inside = base::contain_in_workspace(root, dir); !inside)
            return Error{"path outside workspace", 0};
        if (!base::is_directory(dir)) return Error{"not a directory", 0};
    }
    WorkspaceFileListResponse out;
    // Depth counts from the requested folder, while node paths are taken against the root: when
    // "src" is requested, the entries directly in it have depth 0.
    walk_workspace_tree(root, dir, 0, list_depth_limit(depth), out.nodes);
    out.root = dir == root ? std::string(".") : workspace::pack_rel_path(root, dir);
    return out;
}

}  // namespace quillmesh::core::files
