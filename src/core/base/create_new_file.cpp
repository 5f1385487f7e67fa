#include "core/base/create_new_file.h"

#include <cerrno>
#include <cstring>

namespace quillmesh::core::base {

Created create_new_file(const std::string& path, std::string_view text, std::string& error,
                        mode_t mode, platform::fs::Disk& disk) {
    int fd = disk.create_exclusive(path, mode);
    if (fd < 0) {
        if (errno == EEXIST) return Created::already_there;
        error = std::strerror(errno);
        return Created::failed;
    }
    auto abandon = [&](int err) {
        error = std::strerror(err);
        disk.close(fd);
        disk.remove(path);
        return Created::failed;
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = disk.write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
    if (disk.close(fd) != 0) {
        error = std::strerror(errno);
        disk.remove(path);
        return Created::failed;
    }
    return Created::yes;
}

}  // namespace quillmesh::core::base
