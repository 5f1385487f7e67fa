#include "core/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmesh::core::base {

namespace {

FileRead fail(int fd, ReadFailure why, int error_number = 0) {
    if (fd >= 0) ::close(fd);
    FileRead r;
    r.failure = why;
    r.error_number = error_number;
    return r;
}

}  // namespace

FileRead read_regular_file(const std::string& path, std::optional<std::uint64_t> max_bytes) {
    // Non-blocking so that opening a pipe returns at once; regular files ignore the flag.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(-1, ReadFailure::open, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(fd, ReadFailure::stat, errno);
    if (S_ISDIR(st.st_mode)) return fail(fd, ReadFailure::directory);
    if (!S_ISREG(st.st_mode)) return fail(fd, ReadFailure::not_regular);
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (max_bytes && size > *max_bytes) return fail(fd, ReadFailure::too_large);
    std::string out;
    // An uncapped read trusts no size a sparse file may claim.
    if (max_bytes) out.reserve(static_cast<size_t>(size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fd, ReadFailure::read, errno);
        }
        out.append(buf, static_cast<size_t>(n));
        if (max_bytes && out.size() > *max_bytes) return fail(fd, ReadFailure::too_large);
    }
    ::close(fd);
    FileRead r;
    r.text = std::move(out);
    return r;
}

std::string read_failure_text(const FileRead& r) {
    switch (r.failure) {
        case ReadFailure::open:
        case ReadFailure::read:
            return std::strerror(r.error_number);
        case ReadFailure::too_large:
            return "file too large";
        default:
            return "not a regular file";
    }
}

}  // namespace quillmesh::core::base
