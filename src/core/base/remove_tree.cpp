#include "core/base/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmesh::core::base {

namespace {

void note(int& first_error, int error) {
    if (first_error == 0) first_error = error;
}

// Empties the directory open as `fd` (which it closes). Every entry is unlinked first; only
// what the system then reports as a directory is opened, with O_NOFOLLOW and O_DIRECTORY,
// so a link put in a directory's place meanwhile is never followed.
void empty_directory(int fd, int& first_error) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        note(first_error, errno);
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const auto& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        const int unlink_error = errno;
        if (unlink_error != EISDIR && unlink_error != EPERM) {
            note(first_error, unlink_error);
            continue;
        }
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // Not a directory after all: the unlink's own reason is the one that counts.
            note(first_error, errno == ENOTDIR || errno == ELOOP ? unlink_error : errno);
            continue;
        }
        empty_directory(sub, first_error);
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            note(first_error, errno);
    }
    ::closedir(d);
}

}  // namespace

Status remove_user_tree(const std::string& path) {
    return remove_tree_at(AT_FDCWD, path);
}

Status remove_tree_at(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ok_status() : Status::failure(std::strerror(errno));
    int first_error = 0;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) first_error = errno;
    } else {
        const int fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Replaced by a link or a file since the stat: remove that, unfollowed.
            if ((errno != ENOTDIR && errno != ELOOP) ||
                (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT))
                first_error = errno;
        } else {
            empty_directory(fd, first_error);
            if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                note(first_error, errno);
        }
    }
    if (first_error != 0) return Status::failure(std::strerror(first_error));
    return ok_status();
}

}  // namespace quillmesh::core::base
