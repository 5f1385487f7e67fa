/*
 * Keeps JSON answers in memory and decides from counts of inotify reports whether one may be given
 * again. The calls are meant to run in this order: answer(), on a miss take_turn() and watch(),
 * then naming the paths, reading them, and keep(). Each mark stores the value a counter had when
 * its watch was taken, and an answer holds while the counters still show those values. One mutex
 * guards the descriptors, counters and kept answers; the methods ending in _locked expect the
 * caller to hold it.
 */
#include "server/runtime/answer_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>

#include "core/base/paths.h"

namespace quillmesh::server {

namespace {

thread_local bool connection_thread = false;

// A directory may hold this many watched entries of all the answers together before the
// watches are dropped and taken again; one answer may need at most this many.
constexpr std::size_t kMostWatches = 16384;
constexpr std::size_t kMostMarksPerAnswer = 8192;
constexpr std::size_t kMostKept = 256;
// As many links as the kernel follows in one lookup.
constexpr int kMostLinks = 40;

// Opens and plain reads are left out, since the server's own reading would otherwise count as a
// change. The two IN_MOVED flags cover renames out of and into a watched directory.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM |
                                     IN_MOVED_TO;

// File systems whose every change is made by this machine's kernel, which reports it. A
// network file system changed from elsewhere reports nothing: its answers are never kept.
bool reports_every_change(const std::string& path) {
    struct statfs fs {};
    // A file system that cannot be identified is treated like one that does not report.
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x794C7630:  // overlayfs
        case 0x2FC12FC1:  // zfs
            return true;
        default:
            return false;
    }
}

// The entry counters of all watches share one map, so the key joins both parts: watch 7 and
// "a.txt" give "7/a.txt". The number holds no slash, so two different pairs cannot give the same
// key.
std::string named_key(int wd, std::string_view name) {
    std::string key = std::to_string(wd);
    key.push_back('/');
    key.append(name);
    return key;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" stays "/", so ".." cannot climb above the root.
std::string parent_of(const std::string& real) {
    const auto slash = real.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return real.substr(0, slash);
}

void push_front_components(std::deque<std::string>& rest, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    // Pushing in reverse keeps the order: "a/b" put before a rest of "c" leaves a, b, c. Doubled
    // and trailing slashes have already dropped out as empty parts.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_front(std::move(*it));
}

}  // namespace

// The flag belongs to the thread, and the former value is saved so that a nested turn does not
// clear the outer one when it ends.
ConnectionThreadTurn::ConnectionThreadTurn() : was_(connection_thread) {
    connection_thread = true;
}

ConnectionThreadTurn::~ConnectionThreadTurn() {
    connection_thread = was_;
}

bool on_connection_thread() {
    return connection_thread;
}

// A failure is final: with one mark missing, a change could go unseen, so the whole answer is
// given up and later calls do nothing.
void AnswerWatch::add(const std::string& path, std::string_view name) {
    if (failed_) return;
    if (marks_.size() >= kMostMarksPerAnswer || !reports_every_change(path)) {
        failed_ = true;
        return;
    }
    auto mark = cache_->mark(path, name, epoch_);
    if (!mark) {
        failed_ = true;
        return;
    }
    marks_.push_back(std::move(*mark));
}

// Walks the path one component at a time, as a kernel lookup does, so that each entry and link on
// the way gets its own mark. For "/a/l/f" with l linking to "../b", it marks a in "/", l in "/a",
// b in "/" and f in "/b", and returns "/b/f".
std::optional<std::string> AnswerWatch::path(const std::string& path) {
    if (failed_) return std::nullopt;
    if (path.empty() || path.front() != '/') {
        failed_ = true;
        return std::nullopt;
    }
    std::deque<std::string> rest;
    push_front_components(rest, path);
    std::string current = "/";
    int links = 0;
    while (!rest.empty() && !failed_) {
        const std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            current = parent_of(current);  // `current` holds no link: its parent is lexical
            continue;
        }
        // The mark comes before the lstat, so an entry created or replaced between the two still
        // moves the counter.
        add(current, name);
        std::string next = core::base::path_join(current, name);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // A missing entry is a valid result that the mark above keeps watched. Other errors
            // leave open what is there, so they fail the watch.
            if (errno != ENOENT && errno != ENOTDIR) failed_ = true;
            return std::nullopt;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) {
                failed_ = true;
                return std::nullopt;
            }
            // readlink does not say when it cuts a target short, so the buffer is one byte longer
            // than the expected length, and a completely filled one counts as failure. The 255
            // serves links that report size 0.
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1,
                               '\0');
            const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                failed_ = true;
                return std::nullopt;
            }
            target.resize(static_cast<std::size_t>(n));
            // An absolute target starts again at the root; a relative one goes on from the
            // directory that holds the link, which `current` still names.
            if (target.front() == '/') current.assign(1, '/');
            push_front_components(rest, target);
            continue;
        }
        // A plain file with components left leads nowhere, but the watch stays complete: replacing
        // the file is reported through the entry's mark.
        if (!S_ISDIR(st.st_mode) && !rest.empty()) return std::nullopt;
        current = std::move(next);
    }
    // The empty name asks for a mark on every report about the target itself, such as a write to
    // the file or a new entry in the directory.
    add(current, "");
    if (failed_) return std::nullopt;
    return current;
}

void AnswerWatch::tree(const std::string& path, int depth, bool (*skip)(std::string_view)) {
    // Resolving first gives list() the real, already marked path it requires. The parameter hides
    // the method of the same name, hence `this->`.
    auto real = this->path(path);
    if (!real) return;
    list(*real, depth, skip);
}

// `dir` is a real path, already watched.
void AnswerWatch::list(const std::string& dir, int depth, bool (*skip)(std::string_view)) {
    struct stat st {};
    if (failed_ || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Device and inode identify the directory whatever path led to it, so a link back to a parent
    // ends here instead of recursing.
    if (!listed_.insert({st.st_dev, st.st_ino}).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        failed_ = true;
        return;
    }
    // The names are collected and the directory closed before the descent, so recursion does not
    // hold a descriptor open for each level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == ".." || (skip && skip(name))) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) {
        if (failed_) return;
        std::string child = core::base::path_join(dir, name);
        struct stat entry {};
        if (::lstat(child.c_str(), &entry) != 0) continue;  // gone: its directory reported it
        if (S_ISLNK(entry.st_mode)) {
            // path() marks both the link's entry and what it leads to. A dangling link is skipped
            // here, yet its failed lookup stays watched.
            auto target = this->path(child);
            if (!target) continue;
            child = std::move(*target);
        } else {
            add(child, "");
        }
        // At depth 0 the entries are marked but not opened; depth 1 lists one level further.
        // Entries that are not directories return at once from the call.
        if (depth > 0) list(child, depth - 1, skip);
    }
}

AnswerCache::~AnswerCache() {
    if (fd_ >= 0) ::close(fd_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
}

// Without the reports of either, nothing is ever kept.
bool AnswerCache::open_locked() {
    if (fd_ >= 0) return true;
    if (unavailable_) return false;
    // reset_locked() closes only the inotify descriptor, so this one may still be open from before
    // and is used again.
    if (mounts_fd_ < 0) mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts_fd_ >= 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) unavailable_ = true;
    return fd_ >= 0;
}

// The table reports a change once to each open description of it, at the first poll after
// the change.
void AnswerCache::check_mounts_locked() {
    if (mounts_fd_ < 0) return;
    pollfd p{mounts_fd_, POLLPRI, 0};
    int n;
    while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    // A failed poll says nothing about the mounts, so it is taken as a change.
    if (n < 0 || (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
        ++mount_changes_;
        forget_all_locked();
    }
}

void AnswerCache::forget_locked(std::unordered_map<std::string, Kept>::iterator it) {
    kept_bytes_ -= it->second.bytes;
    // The list entry has to go first, because its iterator is stored in the map element that the
    // next line destroys.
    order_.erase(it->second.age);
    kept_.erase(it);
}

void AnswerCache::forget_all_locked() {
    kept_.clear();
    order_.clear();
    kept_bytes_ = 0;
}

// Brings the counters up to date by reading until the non-blocking descriptor has nothing left.
// Comparing marks without this step would miss reports still in the queue.
void AnswerCache::drain_locked() {
    if (fd_ < 0) return;
    // Events are read in place through inotify_event pointers, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            ++reports_;
            // An overflow names no watch, so it is unknown whose reports were lost. The separate
            // count outdates every kept answer and every watch under way.
            if (event->mask & IN_Q_OVERFLOW) {
                ++overflows_;
                continue;
            }
            if (auto all = all_.find(event->wd); all != all_.end()) ++all->second;
            // The kernel pads names with NUL bytes, so the view ends at the first NUL and not at
            // event->len.
            const std::string_view name(event->len > 0 ? event->name : "");
            if (name.empty()) {
                if (auto self = self_.find(event->wd); self != self_.end()) ++self->second;
            } else if (auto named = named_.find(named_key(event->wd, name));
                       named != named_.end()) {
                ++named->second;
            }
        }
    }
}

// The watches go with the descriptor; kept answers and watches under way lose their marks.
void AnswerCache::reset_locked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A new inotify descriptor numbers its watches afresh, so an old mark could match the counter
    // of another inode. The epoch tells the two apart.
    ++epoch_;
    all_.clear();
    self_.clear();
    named_.clear();
    forget_all_locked();
}

// A mark without a name compares all reports of its watch; a named one compares its entry and the
// inode itself. A report about "b" in watch 7 thus leaves a mark on "7/a" standing but breaks a
// whole mark on 7.
bool AnswerCache::holds_locked(const std::vector<AnswerMark>& marks) const {
    auto count = [](const auto& map, const auto& key) -> std::uint64_t {
        auto it = map.find(key);
        return it == map.end() ? 0 : it->second;
    };
    for (const auto& m : marks) {
        if (m.name.empty()) {
            if (count(all_, m.wd) != m.count) return false;
        } else if (count(named_, m.name) != m.count || count(self_, m.wd) != m.self_count) {
            return false;
        }
    }
    return true;
}

std::optional<AnswerMark> AnswerCache::mark(const std::string& path, std::string_view name,
                                            std::uint64_t epoch) {
    std::lock_guard<std::mutex> hold(lock_);
    // Marks of one answer must all belong to the same descriptor, so a watch begun before a reset
    // gets no more of them.
    if (epoch != epoch_ || !open_locked()) return std::nullopt;
    if (all_.size() >= kMostWatches || named_.size() >= kMostWatches) {
        reset_locked();
        return std::nullopt;
    }
    // Under the lock no report is counted between the watch and the count read here: any
    // report after the watch makes the count move.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) return std::nullopt;
    AnswerMark m;
    m.wd = wd;
    // An inode already watched gives the same number again, so its counter may be above 0 and the
    // mark starts from the present value. A new watch creates its counter at 0. A report still
    // queued from earlier moves the count later, which only costs a refusal in keep().
    m.count = all_[wd];
    m.self_count = self_[wd];
    if (!name.empty()) {
        m.name = named_key(wd, name);
        m.count = named_[m.name];
    }
    return m;
}

AnswerWatch AnswerCache::watch() {
    std::lock_guard<std::mutex> hold(lock_);
    // A null cache makes the watch fail from the start, so keep() turns its answer away.
    if (!open_locked()) return AnswerWatch(nullptr, 0, 0, 0);
    // No poll of the mount table here: the request's answer() has just made one, and keep()
    // makes the next, so a change in between still keeps this answer out.
    return AnswerWatch(this, epoch_, overflows_, mount_changes_);
}

bool AnswerCache::answer(const std::string& key, Ctx& ctx) {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ < 0) return false;
    // Both sources of change are read before the lookup: the reports decide whether the marks
    // hold, and a mount change may empty the map.
    drain_locked();
    check_mounts_locked();
    auto it = kept_.find(key);
    if (it == kept_.end()) return false;
    Kept& kept = it->second;
    // With no report since the last check the marks need no comparing: checked_at 40 and reports_
    // 40 pass at once, while at 41 every mark is compared and, if all hold, checked_at becomes 41.
    if (kept.overflows != overflows_ ||
        (kept.checked_at != reports_ && !holds_locked(kept.marks))) {
        forget_locked(it);
        return false;
    }
    kept.checked_at = reports_;
    ctx.set_status(200);
    ctx.send_kept_json(kept.body);
    return true;
}

// The turn carries no answer itself. A caller that waited has to ask answer() again to get what
// the former holder kept.
AnswerCache::Turn AnswerCache::take_turn(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // Past the limit the request reads on its own: a read that hangs holds up no other.
    if (read_.wait_for(hold, limit, [&] { return reading_.count(key) == 0; }))
        reading_.insert(key);
    else
        return Turn(nullptr, key);
    return Turn(this, key);
}

AnswerCache::Turn::~Turn() {
    // A turn that was moved from, or that ran past its limit, holds no cache and must not release
    // a key another request may be reading.
    if (!cache_) return;
    {
        std::lock_guard<std::mutex> hold(cache_->lock_);
        cache_->reading_.erase(key_);
    }
    // Waiters for different keys share one condition, so all are woken and each checks its own
    // key.
    cache_->read_.notify_all();
}

void AnswerCache::keep(const std::string& key, const AnswerWatch& watch, Ctx& ctx) {
    // The size is noted before the tests below, so answers that turn out too large to keep also
    // shape the estimate. A shared body is left out because response_body does not hold it.
    if (ctx.status == 200 && !ctx.kept_body) {
        std::lock_guard<std::mutex> hold(lock_);
        // The route is the key up to its first newline, or the whole key when there is none.
        const std::string route = key.substr(0, key.find('\n'));
        // The largest seen, not the last: a small answer (one small workspace) must not let
        // the next first reads of large ones reserve too little and build past the bound.
        std::size_t& seen = route_sizes_[route];
        seen = std::max(seen, ctx.response_body.size());
    }
    // Only the body is stored, and answer() restores just status 200 and JSON, so an answer with
    // further headers could not be given back whole.
    if (!watch.complete() || ctx.status != 200 || ctx.content_type != "application/json" ||
        !ctx.response_headers.empty() || ctx.taken_over || ctx.kept_body)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    if (watch.epoch_ != epoch_ || fd_ < 0) return;
    // Changes made while the answer was read are counted now, before its marks are compared below.
    drain_locked();
    check_mounts_locked();
    // The former answer goes even if the new one is refused. This also leaves at most one place
    // per key in `order_`.
    if (auto old = kept_.find(key); old != kept_.end()) forget_locked(old);
    if (watch.overflows_ != overflows_ || watch.mount_changes_ != mount_changes_ ||
        !holds_locked(watch.marks_))
        return;
    std::size_t bytes = key.size() + ctx.response_body.size();
    for (const auto& m : watch.marks_) bytes += sizeof m + m.name.size();
    if (bytes > budget_.largest || bytes > budget_.bytes) return;
    // The test above guarantees that the loop can make enough room. With a budget of 64 MiB, 60
    // MiB kept and 6 MiB to add, the oldest go until at most 58 MiB remain.
    while (!order_.empty() && (kept_.size() >= kMostKept || kept_bytes_ + bytes > budget_.bytes))
        forget_locked(kept_.find(order_.front()));
    order_.push_back(key);
    // The size was taken before this move empties the body; from here the context and the cache
    // share one read-only string.
    ctx.kept_body = std::make_shared<const std::string>(std::move(ctx.response_body));
    ctx.response_body.clear();
    kept_[key] =
        Kept{ctx.kept_body, watch.marks_, overflows_, reports_, bytes, std::prev(order_.end())};
    kept_bytes_ += bytes;
}

std::size_t AnswerCache::expected_bytes(std::string_view route) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [name, bytes] : route_sizes_)
        if (name == route) return bytes;
    return budget_.largest;
}

// Outdated answers count too until answer() or keep() meets and drops them.
std::size_t AnswerCache::kept_bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return kept_bytes_;
}

}  // namespace quillmesh::server
