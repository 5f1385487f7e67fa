#include "core/people/temp_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// The store's words, then the path and the system's reason: "<what>: <path>: <why>".
Status failed(const char* what, const std::string& path, int err) {
    return Status::failure(std::string(what) + ": " + path + ": " + std::strerror(err));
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
    if (fd < 0) {
        if (errno == EEXIST) return Status::failure(messages.busy);
        return failed(messages.not_written, target, errno);
    }
    // A rewrite keeps the mode the owner gave the file (a private 600 stays private).
    int err = 0;
    struct stat old {};
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
        ::fchmod(fd, old.st_mode & 07777) != 0)
        err = errno;
    if (!err) err = platform::fs::write_all(disk, fd, content);
    if (!err && disk.sync(fd) != 0) err = errno;
    if (disk.close(fd) != 0 && !err) err = errno;
    if (err) {
        // A temporary that stays is swept by the next writer once this process has ended.
        (void)disk.remove_path(tmp);
        return failed(messages.not_written, target, err);
    }
    if (messages.exists) {
        // link(2) never replaces an existing name, unlike rename(2).
        const int linked = ::link(tmp.c_str(), target.c_str());
        const int err = errno;
        // The name is linked already, or not at all: the temporary only waits for a sweep,
        // and one that stays beside a saved person is named.
        const bool removed = disk.remove_path(tmp) == 0;
        const int remove_err = errno;
        if (linked == 0) {
            if (!removed)
                std::fprintf(stderr, "[people] note: temporary %s not removed (%s); the next "
                             "writer sweeps it\n", tmp.c_str(), std::strerror(remove_err));
            return ok_status();
        }
        if (err == EEXIST) return Status::failure(messages.exists);
        return failed(messages.not_saved, target, err);
    }
    if (disk.rename_path(tmp, target) != 0) {
        const int renamed = errno;
        // As above: the next writer sweeps it.
        (void)disk.remove_path(tmp);
        return failed(messages.not_saved, target, renamed);
    }
    return ok_status();
}

}  // namespace quillmesh::core::people
