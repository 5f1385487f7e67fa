#include "core/people/temp_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::people {

namespace {

// The process id in "<name>.<pid>.tmp"; 0 for any other name.
long temp_owner(const std::string& entry) {
    constexpr std::string_view tail = ".tmp";
    if (entry.size() <= tail.size() ||
        entry.compare(entry.size() - tail.size(), tail.size(), tail.data()) != 0)
        return 0;
    const std::string rest = entry.substr(0, entry.size() - tail.size());
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    return base::leftover_pid(std::string_view(rest).substr(dot), ".", '\0');
}

}  // namespace

std::string temp_path_for(const std::string& target) {
    return base::temp_path_within_limit(target, "." + std::to_string(::getpid()) + ".tmp");
}

Status replace_through_temp(platform::fs::Disk& disk, const std::string& target,
                            std::string_view content, const TempWriteMessages& messages) {
    const std::string tmp = temp_path_for(target);
    (void)base::sweep_temp_files(base::parent_path(target), "people", temp_owner);
    // A dangling link there is busy too: nothing of ours may be written through it.
    if (base::path_lexists(tmp)) return Status::failure(messages.busy);
    int fd = disk.create_exclusive_path(tmp, 0644);
    if (fd < 0) return Status::failure(errno == EEXIST ? messages.busy : messages.not_written);
    // A rewrite keeps the mode the owner gave the file (a private 600 stays private).
    bool written = true;
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        written = ::fchmod(fd, old.st_mode & 07777) == 0;
    written = written && platform::fs::write_all(disk, fd, content) == 0;
    if (written && disk.sync(fd) != 0) written = false;
    if (disk.close(fd) != 0) written = false;
    if (!written) {
        // A temporary that stays is swept by the next writer once this process has ended.
        (void)disk.remove_path(tmp);
        return Status::failure(messages.not_written);
    }
    if (messages.exists) {
        // link(2) never replaces an existing name, unlike rename(2).
        const int linked = ::link(tmp.c_str(), target.c_str());
        const int err = errno;
        // The name is linked already, or not at all: the temporary only waits for a sweep.
        (void)disk.remove_path(tmp);
        if (linked == 0) return ok_status();
        return Status::failure(err == EEXIST ? messages.exists : messages.not_saved);
    }
    if (disk.rename_path(tmp, target) != 0) {
        // As above: the next writer sweeps it.
        (void)disk.remove_path(tmp);
        return Status::failure(messages.not_saved);
    }
    return ok_status();
}

}  // namespace quillmesh::core::people
