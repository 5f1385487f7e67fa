#include "core/base/create_new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/leftovers.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

Created create_new_user_file(const std::string& path, std::string_view text, std::string& error,
                        mode_t mode, platform::fs::Disk& disk) {
    int fd = disk.create_exclusive_path(path, mode);
    if (fd < 0) {
        if (errno == EEXIST) return Created::already_there;
        error = std::strerror(errno);
        return Created::failed;
    }
    // The half-written file goes; one that cannot is named, so nobody takes it for whole.
    auto abandon = [&](int err, bool close) {
        error = std::strerror(err);
        if (close) disk.close(fd);
        if (disk.remove_path(path) != 0)
            error += "; the half-written " + path + " stays: " + std::strerror(errno);
        return Created::failed;
    };
    if (int err = platform::fs::write_all(disk, fd, text)) return abandon(err, true);
    if (disk.close(fd) != 0) return abandon(errno, false);
    return Created::yes;
}

std::string write_private_temp_file(std::string_view prefix, std::string_view text,
                                    std::string& error) {
    const std::string dir = system_temp_dir();
    // Named after this process, so a later writer removes what a killed one left.
    (void)sweep_temp_files(
        dir, prefix, [prefix](const std::string& name) { return leftover_pid(name, prefix, '-'); });
    std::string path = path_join(dir, std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
        return "";
    }
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (err == 0) err = platform::fs::write_all(fd, text);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        error = "cannot write " + path + ": " + std::strerror(err);
        ::unlink(path.c_str());
        return "";
    }
    return path;
}

}  // namespace quillmesh::core::base
