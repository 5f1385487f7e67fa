/*
 * Works on files and folders below one root through open descriptors, refusing links found to lead
 * outside it. Opening a root makes an anchor that the folders opened below it share and return to
 * when a link must be continued from the top. Operations on a name first open the folder holding
 * it, then act on the bare name there. Reads and folder opens go through one lookup, which tries a
 * kernel-checked open and falls back to a walk that follows no link. An atomic write makes a
 * temporary file beside the target, then replaces the target with it.
 */
#include "core/base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "core/base/below_root.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/remove_tree.h"
#include "platform/fs/beneath.h"

namespace quillmesh::core::base {

// State shared by a root and the folders opened below it. Each holds it through a shared pointer
// to const, so the root's descriptor stays open as long as one of them lives, and nothing here
// changes once open_root has filled it.
struct Dir::Anchor {
    DirHandle root;
    std::string path;
    // The root's real path, taken when it was opened ("" when it could not be): where an
    // absolute link must lead to stay inside.
    std::string real;
    // Null means the real disk, a choice made in disk(). This is a bare pointer, so a disk passed
    // in must outlive every folder of the root.
    platform::fs::Disk* disk = nullptr;
};

// Also true for a link that could not be checked, so a caller asking whether a link was refused
// gets one answer for both; is_link_unchecked tells them apart.
bool is_link_outside(const Error& error) {
    return error.code == kLinkOutside || error.code == kLinkUnchecked;
}

bool is_link_unchecked(const Error& error) {
    return error.code == kLinkUnchecked;
}

std::string link_refusal_text(std::string_view prefix, const Error& error) {
    // The unchecked message already says that the link was refused and why, so it stands without
    // the prefix.
    if (is_link_unchecked(error)) return error.message;
    return std::string(prefix) + error.message;
}

namespace {

// The names of a relative path, "" and "." left out; ".." kept for the kernel to judge.
std::vector<std::string_view> names_of(std::string_view rel) {
    std::vector<std::string_view> names;
    // The bound is inclusive, so an empty path or a trailing slash yields one more, empty name,
    // which the last test drops: "a//./b/" gives "a" and "b".
    for (size_t from = 0; from <= rel.size();) {
        size_t end = rel.find('/', from);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view name = rel.substr(from, end - from);
        from = end + 1;
        if (!name.empty() && name != ".") names.push_back(name);
    }
    return names;
}

// Rebuilds the leading part of a path: of a, b and c, a count of 2 gives "a/b" and 0 gives "". The
// count must not exceed the number of names.
std::string joined(const std::vector<std::string_view>& names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += '/';
        out += names[i];
    }
    return out;
}

std::string joined(const std::vector<std::string_view>& names) {
    return joined(names, names.size());
}

// Whether `rel` is already in its folded form: names joined by single "/", none of them "" or
// "." (".." is kept, as names_of keeps it). Most paths the program passes are.
bool is_folded(std::string_view rel) {
    if (rel.empty()) return true;
    size_t from = 0;
    for (;;) {
        const size_t end = rel.find('/', from);
        const size_t len = (end == std::string_view::npos ? rel.size() : end) - from;
        // An empty stretch comes from a leading, doubled or trailing slash: "/a", "a//b", "a/" and
        // "./a" all fail here, while "../a" and ".x" pass.
        if (len == 0 || (len == 1 && rel[from] == '.')) return false;
        if (end == std::string_view::npos) return true;
        from = end + 1;
    }
}

// The names of `rel` joined by "/" ("" for none): joined(names_of(rel)).
std::string folded(std::string_view rel) {
    if (is_folded(rel)) return std::string(rel);
    return joined(names_of(rel));
}

// An empty side stands for the folder itself and adds no slash, so the result never gains a
// leading or trailing one from the join.
std::string rel_join(const std::string& a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return a;
    return a + "/" + std::string(b);
}

// The errno goes into the code as well as the text, because callers branch on it: make and remove
// on ENOENT, read_file on ELOOP.
Error system_error(const std::string& path, int err) {
    return Error{path + ": " + std::strerror(err), err};
}

}  // namespace

Dir::Dir(std::shared_ptr<const Anchor> anchor, int fd, std::string rel)
    : anchor_(std::move(anchor)), handle_(fd), rel_(std::move(rel)) {
    // Built from the members, since the parameters have been moved from by now.
    path_ = rel_.empty() ? anchor_->path : path_join(anchor_->path, rel_);
}

Result<Dir> Dir::open_root(const std::string& path, const Options& options) {
    using R = Result<Dir>;
    if (path.empty()) return R::failure("cannot open an empty path as a root", EINVAL);
    if (options.create) {
        FsService fs;
        fs.disk = options.disk;
        // Whatever kept the folder from being made, the code is ENOENT; the cause is in the
        // message only.
        if (auto made = fs.ensure_user_dir(path); !made) return R::failure(made.message(), ENOENT);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return R(system_error(path, errno));
    auto anchor = std::make_shared<Anchor>();
    // The anchor gets a descriptor of its own, because the Dir returned here may go away before
    // the folders opened from it, and those still need the root to continue links.
    anchor->root = DirHandle(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (anchor->root.fd() < 0) {
        // No Dir owns fd yet, so it is closed by hand, with errno saved first because close may
        // change it.
        const int err = errno;
        ::close(fd);
        return R(system_error(path, err));
    }
    anchor->path = path;
    // path_is_real is the caller's word that the path holds no links and spares the lookup. If it
    // were wrong, inside_target would compare real targets with a place they do not lie under.
    anchor->real = options.path_is_real ? path : real_path(path);
    anchor->disk = options.disk;
    return Dir(std::move(anchor), fd, "");
}

// A Dir that was never opened has no anchor; the static string gives the reference something to
// point at.
const std::string& Dir::root_path() const {
    static const std::string none;
    return anchor_ ? anchor_->path : none;
}

const std::string& Dir::root_real_path() const {
    static const std::string none;
    return anchor_ ? anchor_->real : none;
}

// Works on the text alone and looks nothing up: "a/./b" and "a//b" give the same path, and a ".."
// stays as written.
std::string Dir::path_of(std::string_view rel) const {
    const std::string r = folded(rel);
    return r.empty() ? path_ : path_join(path_, r);
}

platform::fs::Disk& Dir::disk() const {
    return anchor_ && anchor_->disk ? *anchor_->disk : platform::fs::real_disk();
}

Result<Dir> Dir::dup() const {
    // Either copy can be closed without touching the other, but both share one directory read
    // position; list() opens the folder afresh and so does not depend on it.
    const int fd = ::fcntl(handle_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Result<Dir>(system_error(path_, errno));
    return Dir(anchor_, fd, rel_);
}

namespace {

Error unchecked(const std::string& link, const std::string& root_path) {
    return Error{link + ": a link, refused: whether it stays inside " + root_path +
                     " cannot be checked here",
                 kLinkUnchecked};
}

Error leads_outside(const std::string& link, const std::string& root_path) {
    return Error{link + ": a link leading outside " + root_path, kLinkOutside};
}

// A repository's ".git" is the user's local state, never committed content: a link (which a
// clone may bring) leading into one is refused, so no write through it can plant a command
// in a config or a hook. The ".git" folder that `below` (a path below the root) lies in, or
// none.
std::optional<std::string> git_folder_of(std::string_view below) {
    const auto names = names_of(below);
    const auto git = std::find(names.begin(), names.end(), ".git");
    if (git == names.end()) return std::nullopt;
    // The added one keeps ".git" itself: in "sub/.git/hooks" it has index 1, so two names are
    // joined and "sub/.git" is returned.
    return joined(names, static_cast<size_t>(git - names.begin()) + 1);
}

// Shares its code with links that leave the root, so callers treat both as the same refusal.
Error leads_into_git(const std::string& link, const std::string& root_path,
                     const std::string& git) {
    return Error{link + ": a link leading into " + path_join(root_path, git), kLinkOutside};
}

// Whether a name of `path` is ".git", without a copy: every folder open asks.
bool names_a_git_folder(std::string_view path) {
    for (size_t from = 0; from <= path.size();) {
        // For the last name find gives npos, the largest size_t, which min turns into the end of
        // the path. Whole names are compared, so ".gitignore" does not match.
        const size_t end = std::min(path.find('/', from), path.size());
        if (path.substr(from, end - from) == ".git") return true;
        from = end + 1;
    }
    return false;
}

// Where the open folder `fd` really is, below the real root `root`, when a name of that is
// ".git": the path below the root, else nothing. Read into a buffer of its own, since every
// folder open asks; a folder whose place cannot be told is not one.
std::optional<std::string> git_place_of_fd(int fd, std::string_view root) {
    // Holds the 14 characters of the prefix, a descriptor of up to 10 digits and the closing zero.
    char proc[32] = "/proc/self/fd/";
    constexpr size_t kPrefix = sizeof "/proc/self/fd/" - 1;
    *std::to_chars(proc + kPrefix, proc + sizeof proc - 1, fd).ptr = '\0';
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(proc, buf, sizeof buf);
    // readlink cuts a long path short without an error, so a completely full buffer may hold only
    // part of one and counts as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    const std::string_view real(buf, static_cast<size_t>(n));
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // With the root "/w", "/w/sub/.git" passes and leaves "sub/.git", while "/w2/.git" fails
    // because no slash follows the root. A root of "/" is empty by now, and the slash is then
    // found at index 0.
    if (real.size() <= root.size() + 1 || !real.starts_with(root) || real[root.size()] != '/')
        return std::nullopt;
    const std::string_view below = real.substr(root.size() + 1);
    if (!names_a_git_folder(below)) return std::nullopt;
    return std::string(below);
}

// Lookups that may pass through links before one fails (each link counts as the kernel's do).
constexpr int kMaxLinkHops = 40;

}  // namespace

// Turns the stored text of a link into the path below the root it leads to, or refuses it;
// past_link and follow_name_links both decide through this. With the root "/w", a link in folder
// "a" holding "../b" is resolved as "/w/a/../b" and gives "b" if no other link is on the way. The
// result is empty when the link leads to the root itself, so callers must handle that.
Result<std::string> Dir::inside_target(const std::string& link, std::string_view folder_rel,
                                       const std::string& text) const {
    using R = Result<std::string>;
    const std::string& real_root = anchor_->real;
    // Without the root's real path there is nothing to compare a target with, so every link that
    // gets here is refused.
    if (text.empty() || real_root.empty()) return R(leads_outside(link, anchor_->path));
    // Read, never made: the target's real path as far as it exists. The stored text may be
    // a logical path (through a linked workspace path); what counts is where it leads.
    const std::string target =
        text.front() == '/'
            ? text
            : path_join(
                  folder_rel.empty() ? real_root : path_join(real_root, std::string(folder_rel)),
                  text);
    const auto real = resolved_path(target);
    if (!real) return R(system_error(link, ENOENT));
    auto below = relative_to_real(*real, real_root);
    if (!below) return R(leads_outside(link, anchor_->path));
    if (auto git = git_folder_of(*below)) return R(leads_into_git(link, anchor_->path, *git));
    return std::move(*below);
}

// Finds the first name at which a lookup from the root leaves it, and replaces the path up to
// there by the place the link leads to. Take "a/l/b" where l holds the absolute path of the root's
// folder x: "a" opens, "a/l" fails with EXDEV, and "x/b" is returned. One call replaces one link;
// resolve tries the new path and calls again if that leaves the root too.
Result<std::string> Dir::past_link(const std::string& full) const {
    using R = Result<std::string>;
    const int root_fd = anchor_->root.fd();
    const auto names = names_of(full);
    for (size_t n = 1; n <= names.size(); ++n) {
        const std::string prefix = joined(names, n);
        // O_PATH is enough to learn whether the lookup stays below the root, and needs no read
        // permission on what is found.
        const int fd = platform::fs::open_beneath(root_fd, prefix, O_PATH);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // EXDEV marks a lookup that left the root. Any other error, such as a missing name, is
        // final and is reported for the prefix where it arose.
        if (errno != EXDEV) return R(system_error(path_join(anchor_->path, prefix), errno));
        const std::string link = path_join(anchor_->path, prefix);
        // A ".." has no link text to continue from: the step itself goes above the root.
        if (names[n - 1] == "..")
            return R(Error{link + ": leads outside " + anchor_->path, kLinkOutside});
        // Everything above the name stayed below the root.
        const std::string above = joined(names, n - 1);
        const int parent =
            platform::fs::open_beneath(root_fd, above.empty() ? "." : above, O_PATH | O_DIRECTORY);
        if (parent < 0) return R(system_error(path_join(anchor_->path, above), errno));
        DirHandle held(parent);
        std::string text(256, '\0');
        for (;;) {
            const std::string name(names[n - 1]);
            const ssize_t got = ::readlinkat(parent, name.c_str(), text.data(), text.size());
            if (got < 0) return R(leads_outside(link, anchor_->path));
            // readlinkat cuts a long text short without an error, so a result that fills the
            // buffer is read again into one of twice the size, 256 then 512 and so on.
            if (static_cast<size_t>(got) < text.size()) {
                text.resize(static_cast<size_t>(got));
                break;
            }
            text.resize(text.size() * 2);
        }
        auto inside = inside_target(link, above, text);
        if (!inside) return inside;
        std::string rest;
        // The names after the link still apply, now counted from its target.
        for (size_t i = n; i < names.size(); ++i) rest = rel_join(rest, names[i]);
        return rel_join(*inside, rest);
    }
    // Nothing leads out now: the link was changed meanwhile, so the caller looks again.
    return full;
}

// The lookup behind reads and folder opens; the caller must close the descriptor it returns. It
// tries a checked open from this folder, then the same from the root for links that leave this
// folder, and last, where the kernel has no such check, a walk name by name. With quiet set, an
// ENOENT failure may come back without a message, so such callers must go by the code.
Result<int> Dir::resolve(std::string_view rel, int flags, mode_t mode, bool quiet) const {
    using R = Result<int>;
    if (!valid()) return R::failure("a folder that was never opened", EBADF);
    // Tested before folding, which would drop the leading slash and turn "/x" into "x" below this
    // folder.
    if (!rel.empty() && rel.front() == '/')
        return R(Error{std::string(rel) + ": not a relative path", EINVAL});
    std::string r = folded(rel);
    if (r.empty()) r = ".";
    int fd = platform::fs::open_beneath(handle_.fd(), r, flags, mode);
    if (fd >= 0) return fd;
    int err = errno;
    // A missing name is the common failure (a file about to be made): its code is all a
    // quiet caller reads.
    if (err == ENOENT && quiet) return R(Error{std::string(), ENOENT});
    // Counted from the root and not from this folder, because the retries and the walk below both
    // start there.
    const std::string full = rel_join(rel_, r == "." ? "" : r);
    if (err == EXDEV) {
        // A link may lead out of this folder and still stay in the root, or be absolute and
        // lead back inside it: each is continued from the root, kernel-checked again.
        std::string at = full;
        for (int hops = 0;; ++hops) {
            // In the first round at the root itself, this same lookup has just failed above, so it
            // is left out; later rounds have a new path to try.
            if (hops > 0 || !rel_.empty()) {
                fd = platform::fs::open_beneath(anchor_->root.fd(), at.empty() ? "." : at, flags,
                                                mode);
                if (fd >= 0) return fd;
                err = errno;
                // Any other code ends the search: ENOTSUP goes on to the walk below, the rest are
                // reported.
                if (err != EXDEV) break;
            }
            // Ends links that lead to each other: after 40 replaced links the answer is ELOOP, as
            // the kernel gives for too many.
            if (hops == kMaxLinkHops) return R(system_error(path_of(rel), ELOOP));
            auto next = past_link(at);
            if (!next) return R(next.error());
            at = std::move(*next);
        }
        if (err == ENOENT && quiet) return R(Error{std::string(), ENOENT});
    }
    if (err != ENOTSUP) return R(system_error(path_of(rel), err));

    // The kernel cannot keep the lookup below the root here: walk one name at a time and
    // follow no link at all.
    std::vector<std::string> kept;
    // Each ".." is resolved on the text alone, which fits a walk that enters no link: "a/../b"
    // becomes "b". One with no name left to take back would go above the root.
    for (const auto name : names_of(full)) {
        if (name != "..")
            kept.emplace_back(name);
        else if (kept.empty())
            return R(Error{path_of(rel) + ": leads outside " + anchor_->path, kLinkOutside});
        else
            kept.pop_back();
    }
    // A duplicate, because at is replaced at each step while the anchor's descriptor must stay
    // open.
    DirHandle at(::fcntl(anchor_->root.fd(), F_DUPFD_CLOEXEC, 0));
    if (at.fd() < 0) return R(system_error(path_of(rel), errno));
    // The path walked so far, for messages only: built when one is needed.
    size_t depth = 0;
    auto walked = [&] {
        std::string out = anchor_->path;
        for (size_t i = 0; i < depth; ++i) out = path_join(out, kept[i]);
        return out;
    };
    // A failed open does not tell a link from other causes by its errno alone, so the name itself
    // is examined: a link gives the unchecked refusal, anything else the errno passed in. Both
    // ways return an error, so callers may dereference the result.
    auto refuse_if_link = [&](int dir_fd, const std::string& name, int e) -> std::optional<Error> {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return unchecked(path_join(walked(), name), anchor_->path);
        return system_error(path_join(walked(), name), e);
    };
    // Stops before the last name, which is opened with the caller's flags. For "a/b/c" it opens a
    // and b and leaves depth at 2, so walked() then names the folder holding c.
    for (; depth + 1 < kept.size(); ++depth) {
        const int next =
            ::openat(at.fd(), kept[depth].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return R(*refuse_if_link(at.fd(), kept[depth], errno));
        at = DirHandle(next);
    }
    // No name is left for the root itself, reached by "." or "a/.." for example.
    if (kept.empty()) {
        fd = ::openat(anchor_->root.fd(), ".", flags | O_CLOEXEC, mode);
        if (fd < 0) return R(system_error(anchor_->path, errno));
        return fd;
    }
    const std::string& last = kept.back();
    fd = ::openat(at.fd(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        const int e = errno;
        // The codes a link at the last name can cause: ELOOP from O_NOFOLLOW, ENOTDIR when a
        // folder was asked for, EEXIST from an exclusive create. If the name is no link, the errno
        // is reported as it is below.
        if (e == ELOOP || e == ENOTDIR || e == EEXIST) {
            if (auto refused = refuse_if_link(at.fd(), last, e); is_link_outside(*refused))
                return R(*refused);
        }
        if (e == ENOENT && quiet) return R(Error{std::string(), ENOENT});
        return R(system_error(path_join(walked(), last), e));
    }
    if (flags & O_PATH) {
        // O_PATH with O_NOFOLLOW opens a link itself.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
            ::close(fd);
            return R(unchecked(path_join(walked(), last), anchor_->path));
        }
    }
    return fd;
}

Result<Dir> Dir::open(std::string_view rel) const {
    return open_in(rel, false);
}

// Opens a folder and then compares the path asked for with the place reached. A path that spells
// ".git" itself is let through; the check is for paths that arrive in one without naming it. It
// needs the root's real path and is left out when that is unknown.
Result<Dir> Dir::open_in(std::string_view rel, bool quiet) const {
    auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, quiet);
    if (!fd) return Result<Dir>(fd.error());
    Dir opened(anchor_, *fd, rel_join(rel_, folded(rel)));
    // The kernel follows a link that stays in its folder by itself: where the folder really
    // is tells whether one led into a ".git".
    if (!anchor_->real.empty() && !names_a_git_folder(opened.rel())) {
        // git_place_of_fd returns a path only if one of its names is ".git", so git_folder_of
        // finds one and can be dereferenced.
        if (auto below = git_place_of_fd(opened.fd(), anchor_->real))
            return Result<Dir>(leads_into_git(path_of(rel), anchor_->path, *git_folder_of(*below)));
    }
    return opened;
}

// Opens the folder at rel and creates what is missing on the way. If given, made receives the full
// path of each folder created here, outer before inner, as remove_made_dirs expects. For "a/b/c"
// with only "a" present, a is opened, b is looked for and then made, and c is made at once. After
// a failure midway the folders already made stay, and made lists them for the caller to undo.
Result<Dir> Dir::make(std::string_view rel, std::vector<std::string>* made) const {
    using R = Result<Dir>;
    // An existing folder costs this one lookup. Failures other than ENOENT, a refused link among
    // them, go straight back, since making folders would not cure them.
    if (auto whole = open_in(rel, true); whole || whole.error().code != ENOENT) return whole;
    const Dir* cur = this;
    // Holds the folder reached so far, with cur pointing at it after the first step; it is
    // replaced only once the next folder is open.
    Dir owned;
    const auto names = names_of(rel);
    bool made_above = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        // Below a folder this call made, and at the last name (the whole path was missing and
        // everything above it opened), the folder is made first, not looked for first.
        if (name == ".." || (!made_above && i + 1 < names.size())) {
            auto found = cur->open_in(name, true);
            if (found) {
                owned = std::move(*found);
                cur = &owned;
                continue;
            }
            if (found.error().code != ENOENT) return found;
            // A quiet failure carries no message: asked again, it names the place.
            if (name == "..") return cur->open(name);
        }
        const std::string n(name);
        // The umask cuts the mode down. EEXIST is no failure, since another process may have made
        // the folder first: the open below decides whether the name can be entered, and the folder
        // is not listed in made.
        if (::mkdirat(cur->fd(), n.c_str(), 0777) == 0) {
            made_above = true;
            if (made) made->push_back(cur->path_of(n));
        } else if (errno != EEXIST) {
            return R(system_error(cur->path_of(n), errno));
        }
        auto next = cur->open(name);
        if (!next) return next;
        owned = std::move(*next);
        cur = &owned;
    }
    if (cur == this) return dup();
    return owned;
}

void Dir::remove_made_dirs(const std::vector<std::string>& made) const {
    // Backwards, because make lists a parent before its child and a folder can be removed only
    // once it is empty.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // Entries outside this folder, and the folder itself, are passed over, as no relative path
        // could be cut from them.
        if (!lies_below(path_, *it) || *it == path_) continue;
        const std::string rel = it->substr(path_join_lead(path_).size());
        // Only while empty: what another writer has put there since stays.
        if (auto removed = remove_dir(rel); !removed) continue;
    }
}

// The folder holding a name, and the name: this folder itself when the path is one name (the
// common case, which costs no new descriptor), else one opened below it.
struct Dir::Parent {
    Dir owned;
    // Null when owned is the folder. Otherwise it points at the Dir that parent_of was called on,
    // which must outlive this object; it never points at owned, so a Parent can be moved.
    const Dir* borrowed = nullptr;
    std::string name;
    const Dir& dir() const { return borrowed ? *borrowed : owned; }
};

Result<Dir::Parent> Dir::parent_of(std::string_view rel) const {
    using R = Result<Parent>;
    if (!rel.empty() && rel.front() == '/')
        return R(Error{std::string(rel) + ": not a relative path", EINVAL});
    // Mostly the path is folded already: its folder is the text before the last "/".
    std::string_view name;
    // Views either rel or joined_above, which is declared outside the branches so that the view
    // stays valid until the open below.
    std::string_view above;
    std::string joined_above;
    if (!rel.empty() && is_folded(rel)) {
        const size_t slash = rel.rfind('/');
        name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
        if (slash != std::string_view::npos) above = rel.substr(0, slash);
    } else if (auto names = names_of(rel); !names.empty()) {
        name = names.back();
        names.pop_back();
        joined_above = joined(names);
        above = joined_above;
    }
    // An empty path, "." and a path ending in ".." stand for a folder and not for a name in one,
    // so there is nothing to create, replace or remove.
    if (name.empty() || name == "..") return R(Error{path_of(rel) + ": names no file", EINVAL});
    Parent found;
    found.name = std::string(name);
    if (above.empty()) {
        found.borrowed = this;
        return found;
    }
    // Goes through the checked folder open, so links above the name are judged before the name is
    // acted on.
    auto parent = open(above);
    if (!parent) return R(parent.error());
    found.owned = std::move(*parent);
    return found;
}

// First half of a write in two steps: the temporary file is made in the folder that holds rel, and
// its path is returned relative to this Dir, ready for replace. For "a/f" that is "a/" and the
// temporary name.
Result<std::string> Dir::write_temp(std::string_view rel, std::string_view content,
                                    const WriteOptions& options) const {
    auto at = parent_of(rel);
    if (!at) return Result<std::string>(at.error());
    const Dir& parent = at->dir();
    auto tmp = detail::write_temp_in(disk(), parent.fd(), parent.path(), at->name, content,
                                     options.flush, options.mode);
    if (!tmp) return tmp;
    auto names = names_of(rel);
    // There is at least one name to drop, since parent_of fails on a path without any.
    names.pop_back();
    return rel_join(joined(names), *tmp);
}

// Of tmp_rel only the last name is used, and it is looked up in the folder of rel. Both must
// therefore lie in the same folder, as they do when tmp_rel comes from write_temp for the same
// rel.
Status Dir::replace(std::string_view tmp_rel, std::string_view rel) const {
    auto at = parent_of(rel);
    if (!at) return Status(at.error());
    const auto tmp_names = names_of(tmp_rel);
    if (tmp_names.empty()) return Status(Error{path_of(tmp_rel) + ": names no file", EINVAL});
    return detail::replace_in(disk(), at->dir().fd(), at->dir().path(),
                              std::string(tmp_names.back()), at->name);
}

Status Dir::write_atomic(std::string_view rel, std::string_view content,
                         const WriteOptions& options) const {
    auto at = parent_of(rel);
    if (!at) return Status(at.error());
    const Dir* parent = &at->dir();
    const std::string* name = &at->name;
    // Declared out here because parent and name may point into it until the replace is done.
    Located followed;
    struct stat st {};
    if (options.link == LinkAtName::follow_inside &&
        ::fstatat(parent->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        // The link stays; the file it leads to is replaced in its own folder.
        auto self = parent->dup();
        // Located owns its folder, while parent may be this very object, so it gets a duplicate.
        if (!self) return Status(self.error());
        followed = Located{std::move(*self), *name};
        if (Status s = follow_name_links(followed); !s) return s;
        parent = &followed.dir;
        name = &followed.name;
    }
    auto tmp = detail::write_temp_in(disk(), parent->fd(), parent->path(), *name, content,
                                     options.flush, options.mode);
    if (!tmp) return tmp.error();
    return detail::replace_in(disk(), parent->fd(), parent->path(), *tmp, *name);
}

// The open descriptor passes to the caller, who must close it. create_new also writes the text and
// treats a taken name as an answer instead of a failure.
Result<int> Dir::create_exclusive(std::string_view rel, mode_t mode) const {
    auto at = parent_of(rel);
    if (!at) return Result<int>(at.error());
    const int fd = disk().create_exclusive_at(at->dir().fd(), at->name, mode);
    if (fd < 0) return Result<int>(system_error(path_of(rel), errno));
    return fd;
}

Result<Dir::Created> Dir::create_new(std::string_view rel, std::string_view text,
                                     mode_t mode) const {
    using R = Result<Created>;
    auto at = parent_of(rel);
    if (!at) return R(at.error());
    platform::fs::Disk& d = disk();
    const int fd = d.create_exclusive_at(at->dir().fd(), at->name, mode);
    if (fd < 0) {
        if (errno == EEXIST) return Created::already_there;
        return R(system_error(path_of(rel), errno));
    }
    int err = platform::fs::write_all(d, fd, text);
    // Closed even after a failed write; an error from close counts only if the write reported
    // none.
    if (d.close(fd) != 0 && !err) err = errno;
    if (err) {
        // A half-written file would be skipped by every later reader: it goes.
        if (d.remove_at(at->dir().fd(), at->name) != 0) {
            // The write's failure is the one to tell.
        }
        return R(system_error(path_of(rel), err));
    }
    return Created::yes;
}

// Gives a folder and a bare name that the caller can act on directly. The result owns its folder,
// so a borrowed one is duplicated and an opened one moved out. With refuse_link the name is
// returned unexamined, and the caller's own operation must refuse a link there, as append does
// with nofollow.
Result<Dir::Located> Dir::locate(std::string_view rel, AtName at) const {
    using R = Result<Located>;
    auto first = parent_of(rel);
    if (!first) return R(first.error());
    Located found;
    if (first->borrowed) {
        auto self = dup();
        if (!self) return R(self.error());
        found.dir = std::move(*self);
    } else {
        found.dir = std::move(first->owned);
    }
    found.name = std::move(first->name);
    if (at == AtName::refuse_link) return found;
    if (Status followed = follow_name_links(found); !followed) return R(followed.error());
    return found;
}

// Moves found from link to link until its name is not one. A name that does not exist also ends
// the loop with success, so a link may lead to a file still to be created. After a failure found
// may already stand at a later link than the one it came with.
Status Dir::follow_name_links(Located& found) const {
    for (int hops = 0; hops < kMaxLinkHops; ++hops) {
        struct stat st {};
        if (::fstatat(found.dir.fd(), found.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            return ok_status();
        const std::string link = found.dir.path_of(found.name);
        auto text = found.dir.read_link(found.name);
        if (!text) return Status(text.error());
        // Where the kernel cannot keep a lookup below the root, resolve enters no link, and this
        // one is refused in the same way.
        if (!platform::fs::beneath_available()) return Status(unchecked(link, root_path()));
        // Where the link leads, relative or absolute, as a path below the root; its folder
        // is then opened from the root, kernel-checked like any other lookup.
        auto target = inside_target(link, found.dir.rel(), *text);
        if (!target) return Status(target.error());
        // The target "a/b/f" is split into the folder "a/b" and the name "f"; without a slash the
        // file lies in the root itself. An empty target is the root, a folder, and is refused
        // below.
        const size_t slash = target->rfind('/');
        std::string name = slash == std::string::npos ? *target : target->substr(slash + 1);
        if (name.empty()) return Status(Error{link + ": a link to a folder, not a file", EISDIR});
        Dir root(anchor_, ::fcntl(anchor_->root.fd(), F_DUPFD_CLOEXEC, 0), "");
        if (!root.valid()) return Status(system_error(anchor_->path, errno));
        Result<Dir> next = slash == std::string::npos ? Result<Dir>(std::move(root))
                                                      : root.open(target->substr(0, slash));
        if (!next) return Status(Error{link + ": " + next.message(), next.error().code});
        found = Located{std::move(*next), std::move(name)};
    }
    return Status(system_error(found.dir.path_of(found.name), ELOOP));
}

Status Dir::append(std::string_view rel, std::string_view data,
                   const platform::fs::AppendOptions& options, AtName at) const {
    auto found = locate(rel, at);
    if (!found) return Status(Error{"cannot append to " + found.message(), found.error().code});
    platform::fs::AppendOptions strict = options;
    // What locate found is appended to as it stands: a link put there since is refused.
    strict.nofollow = true;
    if (disk().append_at(found->dir.fd(), found->name, data.data(), data.size(), strict) != 0)
        return Status(
            Error{"cannot append to " + path_of(rel) + ": " + std::strerror(errno), errno});
    return ok_status();
}

namespace {

Status renamed(platform::fs::Disk& d, bool noreplace, const Dir& from_dir, const std::string& from,
               const Dir& to_dir, const std::string& to) {
    const int rc = noreplace ? d.rename_noreplace_at(from_dir.fd(), from, to_dir.fd(), to)
                             : d.rename_at(from_dir.fd(), from, to_dir.fd(), to);
    if (rc == 0) return ok_status();
    // Saved before the message is built, since building the paths may change errno.
    const int err = errno;
    return Status(Error{"rename failed: " + from_dir.path_of(from) + " -> " + to_dir.path_of(to) +
                            ": " + std::strerror(err),
                        err});
}

}  // namespace

// Each side is resolved through its own Dir, so the two may have different roots; the disk of this
// one does the renaming.
Status Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to) const {
    auto a = parent_of(from);
    if (!a) return Status(a.error());
    auto b = to_dir.parent_of(to);
    if (!b) return Status(b.error());
    return renamed(disk(), false, a->dir(), a->name, b->dir(), b->name);
}

Status Dir::rename_noreplace(std::string_view from, const Dir& to_dir, std::string_view to) const {
    auto a = parent_of(from);
    if (!a) return Status(a.error());
    auto b = to_dir.parent_of(to);
    if (!b) return Status(b.error());
    return renamed(disk(), true, a->dir(), a->name, b->dir(), b->name);
}

// Unless must_exist is set, a missing file counts as removed, and so does one whose folder is
// missing, which already shows as ENOENT from parent_of.
Status Dir::remove(std::string_view rel, bool must_exist) const {
    auto at = parent_of(rel);
    if (!at) {
        if (!must_exist && at.error().code == ENOENT) return ok_status();
        return Status(at.error());
    }
    if (disk().remove_at(at->dir().fd(), at->name) == 0) return ok_status();
    const int err = errno;
    if (err == ENOENT && !must_exist) return ok_status();
    return Status(Error{"cannot remove " + path_of(rel) + ": " + std::strerror(err), err});
}

Status Dir::remove_dir(std::string_view rel) const {
    auto at = parent_of(rel);
    if (!at) return Status(at.error());
    // With AT_REMOVEDIR this acts as rmdir and fails on a folder that still holds something, which
    // remove_made_dirs relies on.
    if (::unlinkat(at->dir().fd(), at->name.c_str(), AT_REMOVEDIR) == 0) return ok_status();
    const int err = errno;
    return Status(Error{"cannot remove " + path_of(rel) + ": " + std::strerror(err), err});
}

Status Dir::remove_tree(std::string_view rel) const {
    auto at = parent_of(rel);
    if (!at) {
        // If the folder above is gone, the tree is gone with it.
        if (at.error().code == ENOENT) return ok_status();
        return Status(at.error());
    }
    auto removed = base::remove_tree_at(at->dir().fd(), at->name);
    if (!removed)
        return Status(Error{"cannot remove " + path_of(rel) + ": " + removed.message(),
                            removed.error().code});
    return removed;
}

// The target is stored as given, without a check of where it leads; that is judged when a lookup
// passes through the link. An existing name is not replaced but fails with EEXIST.
Status Dir::symlink(const std::string& target, std::string_view rel) const {
    auto at = parent_of(rel);
    if (!at) return Status(at.error());
    if (::symlinkat(target.c_str(), at->dir().fd(), at->name.c_str()) == 0) return ok_status();
    const int err = errno;
    return Status(Error{"cannot make the link " + path_of(rel) + ": " + std::strerror(err), err});
}

Result<std::string> Dir::read_link(std::string_view rel) const {
    using R = Result<std::string>;
    auto at = parent_of(rel);
    if (!at) return R(at.error());
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at->dir().fd(), at->name.c_str(), buf.data(), buf.size());
        if (n < 0) return R(system_error(path_of(rel), errno));
        // A text that fills the buffer may have been cut short, so it is read again with twice the
        // room, as in past_link.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

FileRead Dir::read_file(std::string_view rel, std::optional<std::uint64_t> max_bytes,
                        AtName at) const {
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer.
    const int flags = O_RDONLY | O_NONBLOCK | (at == AtName::refuse_link ? O_NOFOLLOW : 0);
    auto fd = resolve(rel, flags, 0, true);
    if (!fd) {
        FileRead r;
        const int code = fd.error().code;
        // Under refuse_link the kernel answers ELOOP for a link at the last name, so that code
        // means a refused link. When links are followed it means too many of them and stays an
        // open failure.
        r.failure = is_link_outside(fd.error()) || (code == ELOOP && at == AtName::refuse_link)
                        ? ReadFailure::link
                        : ReadFailure::open;
        r.error_number = code;
        if (r.failure == ReadFailure::link)
            r.link = is_link_outside(fd.error()) ? fd.error().message
                                                 : path_of(rel) + ": a link, never followed";
        return r;
    }
    return read_regular_fd(*fd, max_bytes);
}

OpenedFile Dir::open_file(std::string_view rel) const {
    auto fd = resolve(rel, O_RDONLY | O_NONBLOCK, 0, true);
    if (fd) return opened_regular_file(*fd, 0);
    // Given -1 and the errno, the helper builds the failed result, which is then marked as a link
    // if the lookup refused one.
    OpenedFile failed = opened_regular_file(-1, fd.error().code);
    if (is_link_outside(fd.error())) {
        failed.failure = ReadFailure::link;
        failed.refusal = fd.error().message;
    }
    return failed;
}

Result<struct stat> Dir::stat(std::string_view rel) const {
    using R = Result<struct stat>;
    auto names = names_of(rel);
    // parent_of rejects a path without names, so this folder is described through its own
    // descriptor.
    if (names.empty()) {
        struct stat st {};
        if (::fstat(handle_.fd(), &st) != 0) return R(system_error(path_, errno));
        return st;
    }
    auto at = parent_of(rel);
    if (!at) return R(at.error());
    struct stat st {};
    // A link at the last name is described itself and not its target; stat_followed is the one
    // that goes through it.
    if (::fstatat(at->dir().fd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return R(system_error(path_of(rel), errno));
    return st;
}

Result<struct stat> Dir::stat_followed(std::string_view rel) const {
    using R = Result<struct stat>;
    // O_PATH needs no read permission on the file and does not start a pipe or device, yet fstat
    // accepts the descriptor.
    auto fd = resolve(rel, O_PATH);
    if (!fd) return R(fd.error());
    struct stat st {};
    const int rc = ::fstat(*fd, &st);
    const int err = errno;
    ::close(*fd);
    if (rc != 0) return R(system_error(path_of(rel), err));
    return st;
}

// A link that leads nowhere exists too, because stat does not follow it. Every failure counts as
// absent, even a folder above that may not be searched.
bool Dir::exists(std::string_view rel) const {
    return stat(rel).ok();
}

Result<std::vector<std::string>> Dir::list() const {
    using R = Result<std::vector<std::string>>;
    // A new open instead of a duplicate, which would share its read position, so that a second
    // listing would begin where the first one ended.
    const int fd = ::openat(handle_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return R(system_error(path_, errno));
    // On success the stream owns fd and closedir closes both; after a failure fd must still be
    // closed by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return R(system_error(path_, err));
    }
    std::vector<std::string> names;
    // readdir returns null at the end and on an error alike, and only errno tells them apart, so
    // it is cleared first and read before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err) return R(system_error(path_, err));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Dir::sweep_temp_files() const {
    return sweep_temp_files_at(handle_.fd(), path_, "atomic", write_temp_owner);
}

std::vector<std::string> Dir::sweep_temp_files_in(std::string_view rel) const {
    // The folder's descriptor alone: a handle would be made and let go for nothing.
    auto fd = resolve(rel, O_RDONLY | O_DIRECTORY, 0, true);
    // A folder that is missing or refused gives an empty list, the same as one with nothing to
    // sweep.
    if (!fd) return {};
    DirHandle folder(*fd);
    return sweep_temp_files_at(folder.fd(), path_of(rel), "atomic", write_temp_owner);
}

// Takes the pattern and the owner test from the caller, for files named by another scheme than the
// one the two sweeps above use.
std::vector<std::string> Dir::sweep_temp_files(
    std::string_view pattern, const std::function<long(const std::string&)>& owner_of) const {
    return sweep_temp_files_at(handle_.fd(), path_, pattern, owner_of);
}

}  // namespace quillmesh::core::base
