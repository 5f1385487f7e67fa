/*
 * Decides whether a path lies in a place the server will work in. The path is resolved to its real
 * form first, then held against a list of roots built afresh for each question, so a link is
 * judged by where it leads. Below a root that others can write to, ownership is checked as well.
 * The workspace check refuses on the text of the path before it touches the disk.
 */
#include "server/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"

namespace quillmesh::server {

namespace {

using core::base::real_path;

bool world_writable(const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// The link itself is looked at, not its target, and a path that cannot be read counts as not ours.
bool owned_by_us(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Each directory below `root` down to `real`, and `real` itself, belongs to us.
bool owned_below(const std::string& root, const std::string& real) {
    // With root "/tmp" and real "/tmp/a/b" this checks "/tmp/a", then "/tmp/a/b"; the root itself
    // is not asked about.
    std::size_t pos = root.size();
    while (pos < real.size()) {
        std::size_t next = real.find('/', pos + 1);
        if (next == std::string::npos) next = real.size();
        if (!owned_by_us(real.substr(0, next))) return false;
        pos = next;
    }
    // When real equals the root the loop does not run, and this is the only check.
    return owned_by_us(real);
}

}  // namespace

std::vector<std::string> allowed_roots() {
    std::vector<std::string> roots;
    auto add = [&](const std::string& root) {
        if (!root.empty()) roots.push_back(root);
    };
    if (auto ws = core::base::find_workspace_root()) add(real_path(*ws));
    add(real_path(core::base::current_dir()));
    if (auto data = core::base::find_quillmesh_root_with(core::base::FsService{});
        data && data->root != core::base::embedded_root)
        add(real_path(data->root));
    std::string env_root = core::base::trim(core::base::env_or_empty("QUILLMESH_ROOT"));
    if (!env_root.empty() && core::base::is_directory(env_root)) add(real_path(env_root));
    add(real_path(core::base::system_temp_dir()));
    add("/tmp");
    return roots;
}

bool is_under_allowed_roots(const std::string& path) {
    if (!core::base::path_exists(path)) return false;
    const std::string real = real_path(path);
    if (real.empty()) return false;
    for (const auto& root : allowed_roots()) {
        // The added slash keeps root "/srv/a" from taking in "/srv/ab".
        bool inside = real == root || real.compare(0, root.size() + 1, root + "/") == 0;
        if (!inside) continue;
        // Goes on instead of refusing, since a later root may still admit the path.
        if (world_writable(root) && !owned_below(root, real)) continue;
        return true;
    }
    return false;
}

bool is_allowed_workspace(const std::string& path) {
    if (path.empty()) return false;
    if (path.find("..") != std::string::npos || path.find('%') != std::string::npos ||
        path.find('\0') != std::string::npos)
        return false;
    if (!core::base::is_directory(path) || real_path(path).empty()) return false;
    return is_under_allowed_roots(path);
}

}  // namespace quillmesh::server
