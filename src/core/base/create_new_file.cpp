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
    if (int err = platform::fs::write_all(disk, fd, text)) return abandon(err);
    if (disk.close(fd) != 0) {
        error = std::strerror(errno);
        disk.remove(path);
        return Created::failed;
    }
    return Created::yes;
}

}  // namespace quillmesh::core::base
