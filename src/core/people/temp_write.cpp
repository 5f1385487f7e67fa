#include "core/people/temp_write.h"

#include <unistd.h>

#include <cerrno>

#include "core/base/paths.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::people {

std::string temp_path_for(const std::string& target) {
    return target + "." + std::to_string(::getpid()) + ".tmp";
}

Status replace_through_temp(platform::fs::Disk& disk, const std::string& target,
                            std::string_view content, const TempWriteMessages& messages) {
    const std::string tmp = temp_path_for(target);
    // A dangling link there is busy too: nothing of ours may be written through it.
    if (base::path_lexists(tmp)) return Status::failure(messages.busy);
    int fd = disk.create_exclusive(tmp, 0644);
    if (fd < 0) return Status::failure(errno == EEXIST ? messages.busy : messages.not_written);
    bool written = platform::fs::write_all(disk, fd, content) == 0;
    if (written && disk.sync(fd) != 0) written = false;
    if (disk.close(fd) != 0) written = false;
    if (!written) {
        disk.remove(tmp);
        return Status::failure(messages.not_written);
    }
    if (messages.exists) {
        // link(2) never replaces an existing name, unlike rename(2).
        const int linked = ::link(tmp.c_str(), target.c_str());
        const int err = errno;
        disk.remove(tmp);
        if (linked == 0) return ok_status();
        return Status::failure(err == EEXIST ? messages.exists : messages.not_saved);
    }
    if (disk.rename(tmp, target) != 0) {
        disk.remove(tmp);
        return Status::failure(messages.not_saved);
    }
    return ok_status();
}

}  // namespace quillmesh::core::people
