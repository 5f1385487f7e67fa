#include "platform/fs/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <cerrno>
#include <cstdio>
#include <string>

namespace quillmesh::platform::fs {

int Disk::create_exclusive_at(int dir_fd, const std::string& name, mode_t mode) {
    return ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
}
int Disk::create_exclusive_path(const std::string& path, mode_t mode) {
    return create_exclusive_at(AT_FDCWD, path, mode);
}

ssize_t Disk::write(int fd, const char* data, size_t size) {
    ssize_t n;
    do n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    return n;
}

int Disk::set_mode(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int Disk::sync(int fd) {
    return ::fsync(fd);
}
int Disk::close(int fd) {
    return ::close(fd);
}
int Disk::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}
int Disk::rename_path(const std::string& from, const std::string& to) {
    return rename_at(AT_FDCWD, from, AT_FDCWD, to);
}
int Disk::open_directory(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int Disk::remove_at(int dir_fd, const std::string& name) {
    return ::unlinkat(dir_fd, name.c_str(), 0);
}
int Disk::remove_path(const std::string& path) {
    return remove_at(AT_FDCWD, path);
}

int Disk::rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                              const std::string& to) {
    return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
}
int Disk::rename_noreplace_path(const std::string& from, const std::string& to) {
    return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

int open_regular_for_writing(const std::string& path, int flags, mode_t mode, bool follow_links) {
    return open_regular_for_writing_at(AT_FDCWD, path, flags, mode, follow_links);
}

int open_regular_for_writing_at(int dir_fd, const std::string& path, int flags, mode_t mode,
                                bool follow_links) {
    int fd = ::openat(dir_fd, path.c_str(),
                      flags | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW), mode);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        err = errno;
    if (err) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

namespace {

// True when the file of `fd` (opened for reading too) has content whose last byte is no line
// feed. A file that cannot be read back is taken as ending in one.
bool ends_mid_line(int fd, off_t size) {
    char last = '\n';
    ssize_t n;
    do n = ::pread(fd, &last, 1, size - 1);
    while (n < 0 && errno == EINTR);
    return size > 0 && n == 1 && last != '\n';
}

// A file an append made and could not write to goes again, while it is still empty and the
// name still leads to it: another writer may have appended to it, or put another file there,
// meanwhile. One that cannot go stays empty; the caller hears of the failed write.
void remove_if_still_empty(int dir_fd, const std::string& name, int fd) {
    struct stat now, named;
    if (::fstat(fd, &now) != 0 || now.st_size != 0) return;
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (named.st_dev != now.st_dev || named.st_ino != now.st_ino) return;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        // Nothing more can be done: the next writer of the file appends to the empty one.
    }
}

}  // namespace

int Disk::append_path(const std::string& path, const char* data, size_t size,
                      const AppendOptions& options) {
    return append_at(AT_FDCWD, path, data, size, options);
}

int Disk::append_at(int dir_fd, const std::string& name, const char* data, size_t size,
                    const AppendOptions& options) {
    // Opened for reading as well when the last byte must be looked at; a file we may only
    // write to is still appended to.
    auto open_with = [&](int flags) {
        int fd = -1;
        if (options.lines)
            fd = open_regular_for_writing_at(dir_fd, name, O_RDWR | O_APPEND | flags, options.mode,
                                             !options.nofollow);
        if (fd < 0 && (!options.lines || errno == EACCES))
            fd = open_regular_for_writing_at(dir_fd, name, O_WRONLY | O_APPEND | flags,
                                             options.mode, !options.nofollow);
        return fd;
    };
    // A new file is made by an exclusive create, so the append knows it made it.
    bool made = false;
    int fd = options.create ? open_with(O_CREAT | O_EXCL) : open_with(0);
    if (options.create) {
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = open_with(O_CREAT);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        if (made) remove_if_still_empty(dir_fd, name, fd);
        ::close(fd);
        errno = err;
        return -1;
    }
    std::string_view text(data, size);
    std::string mended;
    if (options.lines && ends_mid_line(fd, st.st_size)) {
        mended.reserve(size + 1);
        mended.append(1, '\n').append(data, size);
        text = mended;
    }
    // The append is the seam as a whole: its writes are the system's, whatever this Disk does.
    if (int err = write_all(real_disk(), fd, text)) {
        if (::ftruncate(fd, st.st_size) != 0) {
            // Nothing more can be done; the caller hears of the first failure.
        }
        if (made) remove_if_still_empty(dir_fd, name, fd);
        ::close(fd);
        errno = err;
        return -1;
    }
    return ::close(fd);
}

namespace {

// Runs `call` on a descriptor of `path` opened for reading; -1 with errno on failure.
template <class Call>
int on_descriptor(const std::string& path, int flags, Call call) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) return -1;
    int rc = call(fd);
    int err = errno;
    ::close(fd);
    errno = err;
    return rc;
}

}  // namespace

int Disk::start_writeback(const std::string& path) {
    return on_descriptor(path, O_NOFOLLOW,
                         [](int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
}

int Disk::sync_data(const std::string& path) {
    return on_descriptor(path, O_NOFOLLOW, [](int fd) { return ::fdatasync(fd); });
}

int Disk::sync_directory(const std::string& path) {
    return on_descriptor(path, O_DIRECTORY, [](int fd) { return ::fsync(fd); });
}

int write_all(Disk& disk, int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = disk.write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

Disk& real_disk() {
    static auto& disk = *new Disk;  // never destroyed: threads may write while we exit
    return disk;
}

}  // namespace quillmesh::platform::fs
