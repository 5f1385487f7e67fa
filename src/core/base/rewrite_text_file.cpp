#include "core/base/rewrite_text_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

RewriteOutcome rewrite_text_file(const std::string& path, std::uint64_t max_bytes,
                                 const TextChange& change, const FsService& fs) {
    RewriteOutcome out;
    auto fail = [&](RewriteStep step, std::string reason) {
        out.failed = step;
        out.reason = std::move(reason);
        return out;
    };
    // The lock is taken on the file's directory, which a writer makes first.
    if (Status made = fs.ensure_dir(parent_path(path)); !made)
        return fail(RewriteStep::write, made.message());
    FileLock lock = FileLock::of_file(path, fs);
    if (!lock.held()) return fail(RewriteStep::lock, lock.error());

    std::optional<std::string> old;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        out.target = real_path(path);
        if (out.target.empty()) return fail(RewriteStep::read, std::strerror(errno));
        FileRead r = read_regular_file(out.target, max_bytes);
        if (!r) return fail(RewriteStep::read, read_failure_text(r));
        old = std::move(r.text);
    } else if (errno == ENOENT) {
        out.target = path;
    } else {
        return fail(RewriteStep::read, std::strerror(errno));
    }

    std::optional<std::string> next = change(old);
    if (!next) return out;
    if (Status w = fs.write_atomic(out.target, *next); !w)
        return fail(RewriteStep::write, w.message());
    out.written = true;
    return out;
}

std::string rewrite_failure_text(const RewriteOutcome& out, const std::string& path) {
    const char* step = out.failed == RewriteStep::lock   ? "lock"
                       : out.failed == RewriteStep::read ? "read"
                                                         : "write";
    return std::string("cannot ") + step + " " + path + ": " +
           (out.reason.empty() ? std::string("unknown error") : out.reason);
}

}  // namespace quillmesh::core::base
