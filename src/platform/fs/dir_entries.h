// The names in an open directory, read straight from the kernel (getdents64) into a buffer on
// the stack: no allocation and no C library state, so it serves a forked copy of a process
// that had threads as well as a sweep of a folder of 10,000 files.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillmesh::platform::fs {

// Calls `each(name)` (a NUL-terminated const char*) for every entry of the directory open as
// `fd`, from the descriptor's present offset; "." and ".." are left out. False when a read
// failed part way.
template <class Each>
bool for_each_dir_entry(int fd, Each&& each) {
    alignas(8) char buf[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got == 0) return true;
        if (got < 0) return false;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            each(name);
        }
    }
}

}  // namespace quillmesh::platform::fs
