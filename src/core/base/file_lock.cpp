/*
 * Takes a blocking exclusive flock on a directory and counts nested holds per thread. The
 * factories differ in how they reach the directory; take_open then locks the descriptor and
 * records it in held_locks, or joins the entry already there. The lock object keeps just the
 * device and inode, by which its destructor finds that entry again. A failure leaves held_ false
 * and a reason in error_, so callers must check before touching the data.
 */
#include "core/base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "core/base/paths.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::base {

namespace {

// The directories whose lock this thread holds: the descriptor that holds it and how many
// locks of this thread share it. The last one to end closes the descriptor.
struct Held {
    int fd = -1;
    int count = 0;
};
using DirKey = std::pair<dev_t, ino_t>;
thread_local std::map<DirKey, Held> held_locks;

}  // namespace

FileLock FileLock::directory(const std::string& dir, const FsService& fs) {
    FileLock lock;
    lock.take(dir, fs);
    return lock;
}

FileLock FileLock::of_file(const std::string& path, const FsService& fs) {
    FileLock lock;
    auto resolved = resolved_path(path);
    if (!resolved) {
        lock.error_ = "cannot lock the directory of " + path + ": " + std::strerror(EINVAL);
        return lock;
    }
    lock.take(parent_path(*resolved), fs);
    return lock;
}

FileLock FileLock::on(const Dir& dir) {
    FileLock lock;
    lock.dir_ = dir.path();
    // A fresh open is needed here: a dup of dir.fd() would share its open file description, and
    // flock treats such descriptors as one holder.
    lock.take_open(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return lock;
}

void FileLock::take(const std::string& dir, const FsService& fs) {
    dir_ = dir;
    platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();
    take_open(disk.open_directory(dir));
}

void FileLock::take_open(int fd) {
    auto refuse = [&](int err) { error_ = "cannot lock " + dir_ + ": " + std::strerror(err); };
    if (fd < 0) return refuse(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return refuse(err);
    }
    const DirKey key{st.st_dev, st.st_ino};
    if (auto it = held_locks.find(key); it != held_locks.end()) {
        // This thread holds it already: the inner lock shares the outer one's descriptor.
        ::close(fd);
        // An outer and an inner lock make 2; the first to end leaves 1 and the flock stays.
        ++it->second.count;
    } else {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return refuse(err);
        }
        held_locks[key] = Held{fd, 1};
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    held_ = true;
}

// Clearing other.held_ keeps its destructor from lowering the count, so one move leaves one hold.
FileLock::FileLock(FileLock&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      dev_(other.dev_),
      ino_(other.ino_),
      dir_(std::move(other.dir_)),
      error_(std::move(other.error_)) {}

FileLock::~FileLock() {
    if (!held_) return;
    auto it = held_locks.find({dev_, ino_});
    if (it == held_locks.end()) return;
    // Closing the descriptor releases the lock.
    if (--it->second.count == 0) {
        ::close(it->second.fd);
        held_locks.erase(it);
    }
}

Status FileLock::status() const {
    if (held_) return ok_status();
    return Error{error_, 1};
}

}  // namespace quillmesh::core::base
