/*
 * Changes a text file below a root in one locked pass: the folder is made, the lock taken, the old
 * text read, the caller's change run on it, and the new text written atomically. One variant works
 * from path strings and opens directories itself, the other goes through an open Dir that resolves
 * links. Both report through a RewriteOutcome, whose step tells how far the pass got, and the two
 * text functions at the end turn a failed one into words for the user.
 */
#include "core/base/rewrite_text_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/below_root.h"
#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

// The order carries the guarantees: the path is judged before any folder is made, and the lock is
// held before the first look at the file, so the text given to `change` cannot be made stale by
// another holder of the lock.
RewriteOutcome rewrite_text_file_by_path(const std::string& root, const std::string& path,
                                         std::uint64_t max_bytes, const TextChange& change,
                                         const FsService& fs, LinkAtFile link) {
    RewriteOutcome out;
    auto fail = [&](RewriteStep step, std::string reason, MadeAt where = MadeAt::here()) {
        out.fail(step, std::move(reason), where);
        return out;
    };
    const std::string dir_path = parent_path(path);
    const std::string name = base_name(path);
    if (name.empty() || name == "." || name == ".." || !lies_below(root, dir_path))
        return fail(RewriteStep::outside, path + ": outside " + root);
    // The lock is taken on the file's directory, which a writer makes first.
    auto dir = open_dir_below(root, dir_path, true);
    if (!dir) {
        if (dir.error().code == ELOOP) return fail(RewriteStep::outside, dir.message());
        return fail(RewriteStep::write, "mkdir_all failed: " + dir_path + ": " + dir.message());
    }
    FileLock lock = FileLock::of_file(path, fs);
    if (!lock.held()) return fail(RewriteStep::lock, lock.error());

    // These three say where the file really is: first the path's own folder and name, later the
    // link target's if a link is followed. The read and the write both use them, so they reach the
    // same directory even if a path is swapped in between.
    const DirHandle* at = &*dir;
    std::string at_path = dir_path;
    std::string at_name = name;
    // Declared out here because `at` may point to it after the link branch has ended.
    DirHandle target_dir;
    std::optional<std::string> old;
    struct stat st;
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        out.target = path;
        if (S_ISLNK(st.st_mode)) {
            if (link == LinkAtFile::refuse)
                return fail(RewriteStep::outside, path + ": a link, never followed");
            out.target = real_path(path);
            if (out.target.empty()) return fail(RewriteStep::read, std::strerror(errno));
            // The target is fully resolved, so the root must be too: with /w a link to /data/w,
            // the target /data/w/b.txt shares no prefix with /w. The root itself is refused as a
            // target.
            const std::string real_root = real_path(root);
            if (real_root.empty() || out.target == real_root || !lies_below(real_root, out.target))
                return fail(RewriteStep::outside, path + ": a link leading outside " + root);
            // Resolved, so no link stands between the root and the target any more; one put
            // there meanwhile is refused.
            auto opened = open_dir_below(real_root, parent_path(out.target), false);
            if (!opened)
                return fail(opened.error().code == ELOOP ? RewriteStep::outside : RewriteStep::read,
                            opened.message());
            target_dir = std::move(*opened);
            at = &target_dir;
            at_path = parent_path(out.target);
            at_name = base_name(out.target);
        }
        FileRead r = read_regular_file_at(at->fd(), at_name, max_bytes);
        if (!r) return fail(RewriteStep::read, read_failure_text(r));
        // An existing empty file gives an empty string, while a missing one leaves `old` without a
        // value, so `change` can tell them apart.
        old = std::move(r.text);
    } else if (errno == ENOENT) {
        out.target = path;
    } else {
        return fail(RewriteStep::read, std::strerror(errno));
    }

    std::optional<std::string> next = change(old);
    // Declining to change is a success: ok() holds and `written` stays false.
    if (!next) return out;
    if (Status w = fs.write_atomic_at(*at, at_path, at_name, *next); !w)
        return fail(RewriteStep::write, w.message());
    out.written = true;
    return out;
}

RewriteOutcome rewrite_text_file(const Dir& root, std::string_view rel, std::uint64_t max_bytes,
                                 const TextChange& change, LinkAtFile link) {
    RewriteOutcome out;
    auto fail = [&](RewriteStep step, std::string reason, MadeAt where = MadeAt::here()) {
        out.fail(step, std::move(reason), where);
        return out;
    };
    // Sorts a refusal by Dir: a link leading outside becomes step `outside`, anything else
    // `write`. `unchecked` is kept so that rewrite_refusal_text can drop its prefix.
    auto refused = [&](const Error& e) {
        out.unchecked = is_link_unchecked(e);
        return fail(is_link_outside(e) ? RewriteStep::outside : RewriteStep::write, e.message);
    };
    const std::string path = root.path_of(rel);
    // "notes/a.txt" gives "notes"; a bare "a.txt" gives "", the root itself.
    const std::string folder(
        rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/')));
    // The file's folder is made first: the lock is taken on it.
    if (auto made = root.make(folder); !made) {
        if (is_link_outside(made.error())) return refused(made.error());
        return fail(RewriteStep::write, "mkdir_all failed: " + made.message());
    }
    auto found =
        root.locate(rel, link == LinkAtFile::refuse ? AtName::refuse_link : AtName::follow_inside);
    if (!found) return refused(found.error());
    const Dir& at = found->dir;
    const std::string& name = found->name;
    out.target = at.path_of(name);
    // The lock belongs to the folder that locate found, so a file reached through a link is locked
    // where it really lies. The name was resolved before the lock was held, which is why it is
    // examined again below.
    FileLock lock = FileLock::on(at);
    if (!lock.held()) return fail(RewriteStep::lock, lock.error());

    std::optional<std::string> old;
    auto st = at.stat(name);
    if (st) {
        if (S_ISLNK(st->st_mode)) {
            // Either refused by the caller's rule, or put there since it was followed.
            return fail(RewriteStep::outside, path + ": a link, never followed");
        }
        FileRead r = at.read_file(name, max_bytes, AtName::refuse_link);
        if (!r) return fail(RewriteStep::read, read_failure_text(r));
        old = std::move(r.text);
    } else if (st.error().code == ENOENT) {
        // A link whose target is missing creates nothing through it.
        if (out.target != path) return fail(RewriteStep::read, std::string(std::strerror(ENOENT)));
    } else {
        return fail(RewriteStep::read, std::strerror(st.error().code));
    }

    std::optional<std::string> next = change(old);
    if (!next) return out;
    if (Status w = at.write_atomic(name, *next); !w) return fail(RewriteStep::write, w.message());
    out.written = true;
    return out;
}

// For failed outcomes only: a successful one would read "cannot write <path>: unknown error". Step
// `lock` with reason "busy" on /w/a gives "cannot lock /w/a: busy".
std::string rewrite_failure_text(const RewriteOutcome& out, const std::string& path) {
    // A refusal names the link it met, which may lie above the file.
    if (out.failed() == RewriteStep::outside) return "cannot write " + out.reason();
    const char* step = out.failed() == RewriteStep::lock   ? "lock"
                       : out.failed() == RewriteStep::read ? "read"
                                                           : "write";
    return std::string("cannot ") + step + " " + path + ": " +
           (out.reason().empty() ? std::string("unknown error") : out.reason());
}

std::string rewrite_refusal_text(std::string_view prefix, const RewriteOutcome& out) {
    if (out.unchecked) return out.reason();
    return std::string(prefix) + out.reason();
}

}  // namespace quillmesh::core::base
