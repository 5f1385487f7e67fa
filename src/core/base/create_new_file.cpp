/*
 * Puts a text into a freshly named file in the temporary directory, closes it and returns its
 * path, or removes the file again and returns an error that names the step that failed.
 */
#include "core/base/create_new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::base {

Result<std::string> write_private_temp_file(std::string_view prefix, std::string_view text) {
    const std::string dir = system_temp_dir();
    // Named after this process, so a later writer removes what a killed one left.
    (void)sweep_temp_files(
        dir, prefix, [prefix](const std::string& name) { return leftover_pid(name, prefix, '-'); });
    std::string path = path_join(dir, std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX");
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return Result<std::string>::failure("cannot create a temporary file in " + dir + ": " +
                                            std::strerror(errno));
    // err keeps the first failure: the text is written only while it is 0, and close runs in
    // either case because it can be the first call to report a failed write.
    int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    if (err == 0) err = platform::fs::write_all(fd, text);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        return Result<std::string>::failure("cannot write " + path + ": " + std::strerror(err));
    }
    return path;
}

}  // namespace quillmesh::core::base
