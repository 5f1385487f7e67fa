/*
 * Opens a directory by splitting its path into names and entering them one by one, each relative
 * to the descriptor of the one before. Both public functions check and split the text first, then
 * pass a starting handle to walk, which does the opening and creating. DirHandle owns one
 * descriptor at a time, so intermediate ones close as the walk goes down. Directories made before
 * a later step fails are left in place.
 */
#include "core/base/below_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/paths.h"

namespace quillmesh::core::base {

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
    if (this != &other) {
        // Without the self-assignment test, this would close the descriptor and then store its
        // dead number again.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

DirHandle::~DirHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// After this the caller must close the descriptor; the handle holds -1 and its destructor does
// nothing.
int DirHandle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Text only: "/d/../x" counts as below "/d", and open_dir_below rejects it later when it folds the
// "..".
bool lies_below(const std::string& root, const std::string& path) {
    return path == root || path.starts_with(path_join_lead(root));
}

namespace {

// Enters `names` one at a time from `at` (whose path is `walked`), never through a link.
Result<DirHandle> walk(DirHandle at, std::string walked, const std::vector<std::string>& names,
                       bool create) {
    using R = Result<DirHandle>;
    auto failure = [](int err) { return R::failure(std::strerror(err), err); };
    for (const std::string& name : names) {
        walked = path_join(walked, name);
        int fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because another process may have made the name since the first
            // open; the second open still refuses it if it is a link or not a directory.
            if (::mkdirat(at.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return failure(errno);
            fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // Saved before fstatat, which may overwrite errno. The extra look is needed because
            // ENOTDIR can mean a plain file as well as a link.
            const int err = errno;
            struct stat st {};
            if ((err == ELOOP || err == ENOTDIR) &&
                ::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                return R::failure(walked + ": a link, never followed", ELOOP);
            return failure(err);
        }
        // The move closes the parent, which is no longer needed once its child is open.
        at = DirHandle(fd);
    }
    return at;
}

}  // namespace

Result<DirHandle> open_dir_below(const std::string& root, const std::string& dir, bool create) {
    using R = Result<DirHandle>;
    auto failure = [](int err) { return R::failure(std::strerror(err), err); };
    if (!lies_below(root, dir)) return failure(EINVAL);
    const std::string lead = path_join_lead(root);
    const std::string_view rest =
        dir.size() > lead.size() ? std::string_view(dir).substr(lead.size()) : std::string_view();
    // Folded as text: with no link followed below the root, that is where ".." leads.
    std::vector<std::string> names;
    // With root "/d", "/d/a/../b" leaves only "b", while "/d/a/../../x" finds no name left to drop
    // and fails. A dir equal to the root gives no names, so the root's own handle is returned.
    for (size_t from = 0; from < rest.size();) {
        size_t end = rest.find('/', from);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view name = rest.substr(from, end - from);
        from = end + 1;
        if (name.empty() || name == ".") continue;
        if (name != "..")
            names.emplace_back(name);
        else if (names.empty())
            return failure(EINVAL);
        else
            names.pop_back();
    }
    DirHandle at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd() < 0) return failure(errno);
    return walk(std::move(at), root, names, create);
}

Result<DirHandle> open_dir_at(const DirHandle& at, const std::string& at_path, std::string_view rel,
                              bool create) {
    std::vector<std::string> names;
    for (size_t from = 0; from <= rel.size();) {
        size_t end = rel.find('/', from);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view name = rel.substr(from, end - from);
        from = end + 1;
        if (name.empty() || name == ".") continue;
        // Refused, not folded as in open_dir_below, even where it would stay below `at`.
        if (name == "..") return Result<DirHandle>::failure(std::strerror(EINVAL), EINVAL);
        names.emplace_back(name);
    }
    // walk closes the handle it is given, so it gets a duplicate and the caller's stays open. An
    // empty `rel` returns that duplicate, which shares its read position with `at`.
    DirHandle start(::fcntl(at.fd(), F_DUPFD_CLOEXEC, 0));
    if (start.fd() < 0) return Result<DirHandle>::failure(std::strerror(errno), errno);
    return walk(std::move(start), at_path, names, create);
}

}  // namespace quillmesh::core::base
