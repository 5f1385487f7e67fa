#include "platform/fs/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillmesh::platform::fs {

int Disk::create_exclusive(const std::string& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
int Disk::rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}
int Disk::remove(const std::string& path) {
    return ::unlink(path.c_str());
}

Disk& real_disk() {
    static Disk disk;
    return disk;
}

}  // namespace quillmesh::platform::fs
