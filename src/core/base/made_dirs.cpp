#include "core/base/made_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/paths.h"

namespace quillmesh::core::base {

Result<MadeDir> make_dir_below(const std::string& root, const std::string& dir) {
    using R = Result<MadeDir>;
    if (!lies_below(root, dir)) return R::failure(std::strerror(EINVAL), EINVAL);
    // The folders from the root down to `dir`, each opened without following a link; one that
    // is missing is made in its parent's descriptor, so a made one is known to be ours.
    std::vector<std::string> chain;
    for (std::string at = dir; at != root && lies_below(root, at); at = parent_path(at))
        chain.insert(chain.begin(), at);
    MadeDir out;
    auto parent = open_dir_below(root, root, false);
    if (!parent) return R::failure(parent.message(), parent.error().code);
    for (const std::string& path : chain) {
        auto opened = open_dir_below(root, path, false);
        if (!opened && opened.error().code == ENOENT) {
            const std::string name = base_name(path);
            if (::mkdirat(parent->fd(), name.c_str(), 0777) == 0) {
                out.made.push_back(path);
            } else if (errno != EEXIST) {
                const int err = errno;
                remove_made_dirs(root, out.made);
                return R::failure(std::strerror(err), err);
            }
            opened = open_dir_below(root, path, false);
        }
        if (!opened) {
            remove_made_dirs(root, out.made);
            return R::failure(opened.message(), opened.error().code);
        }
        parent = std::move(opened);
    }
    out.dir = std::move(*parent);
    return out;
}

void remove_made_dirs(const std::string& root, const std::vector<std::string>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        auto parent = open_dir_below(root, parent_path(*it), false);
        // Not empty, gone already or no longer reachable: left as it is.
        if (parent) (void)::unlinkat(parent->fd(), base_name(*it).c_str(), AT_REMOVEDIR);
    }
}

}  // namespace quillmesh::core::base
