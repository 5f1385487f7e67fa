/*
 * Reads regular files in three ways: whole into a string, piece by piece to a callback, or through
 * a handle that keeps the descriptor open. The file type is checked with fstat on the open
 * descriptor, not by path, so the file checked is the file read. Whole reads meet in
 * read_open_file, which applies the cap and closes the descriptor. Failures travel as a kind plus
 * the saved errno, and read_text_file turns them into worded errors.
 */
#include "core/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmesh::core::base {

namespace {

// Takes over fd and closes it unless it is negative. Callers pass errno as an argument, so its
// value is copied before close can overwrite it.
FileRead fail(int fd, ReadFailure why, int error_number = 0) {
    if (fd >= 0) ::close(fd);
    FileRead r;
    r.failure = why;
    r.error_number = error_number;
    return r;
}

FileRead over_cap(int fd, std::uint64_t size, std::uint64_t cap) {
    FileRead r = fail(fd, ReadFailure::too_large);
    r.size = size;
    r.cap = cap;
    return r;
}

// Opens a regular file without blocking on a pipe; -1 with `failed` set otherwise.
int open_regular(int dir_fd, const std::string& path, int flags, FileRead& failed,
                 struct stat& st) {
    // Non-blocking so that opening a pipe returns at once; regular files ignore the flag.
    int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
    if (fd < 0) {
        // ELOOP means a refused link only under O_NOFOLLOW; without that flag it comes from a
        // chain of links too long to resolve, and counts as a plain open failure.
        failed =
            fail(-1, (flags & O_NOFOLLOW) && errno == ELOOP ? ReadFailure::link : ReadFailure::open,
                 errno);
        return -1;
    }
    // Each refusal below closes fd through fail, so a caller that gets -1 has nothing to close. On
    // success st stays filled for the caller.
    if (::fstat(fd, &st) != 0)
        failed = fail(fd, ReadFailure::stat, errno);
    else if (S_ISDIR(st.st_mode))
        failed = fail(fd, ReadFailure::directory);
    else if (!S_ISREG(st.st_mode))
        failed = fail(fd, ReadFailure::not_regular);
    else
        return fd;
    return -1;
}

// Hands the rest of fd to `sink` in pieces until the end or until `sink` says stop. 0, or the
// errno of a failed read.
int read_pieces(int fd, const std::function<bool(std::string_view)>& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            // A signal arrived before any byte was read, so nothing is lost by trying again.
            if (errno == EINTR) continue;
            return errno;
        }
        // A stop by the sink also returns 0, so a caller that must tell it from the end of the
        // file keeps its own flag, as read_open_file does with too_large.
        if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return 0;
    }
}

FileRead read_open_file(int fd, const struct stat& st, std::optional<std::uint64_t> max_bytes) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of exactly the cap passes: with a cap of 100, 100 bytes are read and 101 are refused
    // before any read.
    if (max_bytes && size > *max_bytes) return over_cap(fd, size, *max_bytes);
    std::string out;
    // An uncapped read trusts no size a sparse file may claim.
    if (max_bytes) out.reserve(static_cast<size_t>(size));
    bool too_large = false;
    int error = read_pieces(fd, [&](std::string_view piece) {
        out.append(piece);
        // The size from fstat may be out of date if the file grows, so the cap is tested again
        // after each piece. The text can pass the cap by at most one piece before the reading
        // stops.
        too_large = max_bytes && out.size() > *max_bytes;
        return !too_large;
    });
    if (error) return fail(fd, ReadFailure::read, error);
    if (too_large) return over_cap(fd, out.size(), *max_bytes);
    ::close(fd);
    FileRead r;
    r.text = std::move(out);
    return r;
}

FileRead read_regular_in(int dir_fd, const std::string& path,
                         std::optional<std::uint64_t> max_bytes, int flags) {
    FileRead failed;
    struct stat st;
    int fd = open_regular(dir_fd, path, flags, failed, st);
    if (fd < 0) return failed;
    return read_open_file(fd, st, max_bytes);
}

}  // namespace

// A negative fd makes fstat fail with EBADF, which comes back as a stat failure with nothing
// closed.
FileRead read_regular_fd(int fd, std::optional<std::uint64_t> max_bytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(fd, ReadFailure::stat, errno);
    if (S_ISDIR(st.st_mode)) return fail(fd, ReadFailure::directory);
    if (!S_ISREG(st.st_mode)) return fail(fd, ReadFailure::not_regular);
    return read_open_file(fd, st, max_bytes);
}

FileRead read_regular_file(const std::string& path, std::optional<std::uint64_t> max_bytes) {
    return read_regular_in(AT_FDCWD, path, max_bytes, 0);
}

FileRead read_regular_file_at(int dir_fd, const std::string& name,
                              std::optional<std::uint64_t> max_bytes) {
    // O_NOFOLLOW covers only the last component of the name; links in directories before it are
    // still followed.
    return read_regular_in(dir_fd, name, max_bytes, O_NOFOLLOW);
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : failure(other.failure),
      error_number(other.error_number),
      size(other.size),
      inode(other.inode),
      refusal(std::move(other.refusal)),
      fd_(other.fd_) {
    // Leaves the source without a descriptor, so only the new owner closes it.
    other.fd_ = -1;
}

OpenedFile open_regular_file_nofollow(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    // errno is stale when the open succeeded; it is looked at only for a negative fd.
    return opened_regular_file(fd, errno);
}

OpenedFile opened_regular_file(int fd, int open_errno) {
    OpenedFile f;
    if (fd < 0) {
        f.failure = open_errno == ELOOP ? ReadFailure::link : ReadFailure::open;
        f.error_number = open_errno;
        return f;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        f.failure = ReadFailure::stat;
        f.error_number = errno;
    } else if (S_ISDIR(st.st_mode)) {
        f.failure = ReadFailure::directory;
    } else if (!S_ISREG(st.st_mode)) {
        f.failure = ReadFailure::not_regular;
    }
    if (f.failure != ReadFailure::none) {
        ::close(fd);
        return f;
    }
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.inode = static_cast<std::uint64_t>(st.st_ino);
    // Set only after all checks have passed, so a handle that tests true has its size and inode
    // filled in.
    f.fd_ = fd;
    return f;
}

bool OpenedFile::read_pieces(const std::function<bool(std::string_view)>& sink) const {
    return read_pieces_from(0, sink);
}

bool OpenedFile::read_pieces_from(std::uint64_t from,
                                  const std::function<bool(std::string_view)>& sink) const {
    if (fd_ < 0) return false;
    char buf[65536];
    std::uint64_t done = from;
    while (done < size) {
        // Never asks past the size seen at opening, so bytes appended later are left out. With
        // size 70000 and from 0, the pieces asked for are 65536 and then 4464 bytes. A start at or
        // past size skips the loop and returns true without calling sink.
        auto want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, size - done));
        // pread leaves the descriptor's position alone, so one handle can be read repeatedly and
        // from different offsets.
        ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero here means the file ended before the recorded size.
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
        if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return false;
    }
    return true;
}

ReadFailure stream_regular_file(const std::string& path,
                                const std::function<void(std::string_view)>& sink) {
    FileRead failed;
    struct stat st;
    int fd = open_regular(AT_FDCWD, path, 0, failed, st);
    if (fd < 0) return failed.failure;
    int error = read_pieces(fd, [&](std::string_view piece) {
        sink(piece);
        return true;
    });
    ::close(fd);
    return error ? ReadFailure::read : ReadFailure::none;
}

bool read_found_nothing(const FileRead& r) {
    // ENOTDIR counts too: a parent in the path is not a directory, so nothing can stand below it.
    // Other errors, such as EACCES, leave open whether the file exists.
    return r.failure == ReadFailure::open &&
           (r.error_number == ENOENT || r.error_number == ENOTDIR);
}

std::string read_failure_text(const FileRead& r) {
    switch (r.failure) {
        case ReadFailure::open:
        case ReadFailure::read:
            return std::strerror(r.error_number);
        case ReadFailure::too_large:
            return "file too large: " + std::to_string(r.size) + " bytes over " +
                   std::to_string(r.cap);
        case ReadFailure::link:
            return r.link.empty() ? "symbolic link not followed" : r.link;
        default:
            return "not a regular file";
    }
}

Result<std::string> read_text_file(const std::string& path, const TextRead& how) {
    FileRead r = read_regular_file(path, how.max_bytes);
    if (r) return std::move(*r.text);
    std::string text;
    if (how.wording == ReadWording::usual) {
        text = read_failure_text(r);
    } else if (r.failure == ReadFailure::directory) {
        // A directory opens without error, so its error_number is 0 and the system's wording has
        // to be supplied here.
        text = std::strerror(EISDIR);
    } else if (how.wording == ReadWording::system_for_stat) {
        text =
            r.failure == ReadFailure::stat ? std::strerror(r.error_number) : read_failure_text(r);
    } else {
        // Refusals made by our own checks, such as a pipe or a file over the cap, carry no errno
        // and fall back to EINVAL.
        text = std::strerror(r.error_number != 0 ? r.error_number : EINVAL);
    }
    return Result<std::string>::failure(how.prefix + text, how.code);
}

}  // namespace quillmesh::core::base
