#include "core/base/fs_service.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/random.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::base {

namespace {

Status fs_error(std::string message) {
    return Status::failure(std::move(message), 1);
}

// Removes the temporary of a failed write; one that cannot go is named after the failure, so
// nobody takes it for a file of its own (the sweep takes it once this process has ended).
std::string remove_failed_temp(platform::fs::Disk& d, int dir_fd, const std::string& tmp,
                               const std::string& shown) {
    if (d.remove_at(dir_fd, tmp) == 0) return "";
    return "; the temporary " + shown + " stays: " + std::strerror(errno);
}

bool all_of_class(std::string_view text, bool hex) {
    if (text.empty()) return false;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        if (!digit && !(hex && c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

// Where ".tmp.<pid>.<counter>.<8 hex>", the end write_temp gives its temporary files, starts
// in `entry`, with the process id; npos and 0 for any other name. Read from the end: the name
// before it may have been shortened.
std::pair<size_t, long> atomic_temp_suffix(std::string_view entry) {
    std::string_view parts[3];
    std::string_view rest = entry;
    for (int i = 2; i >= 0; --i) {
        const size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) return {std::string_view::npos, 0};
        parts[i] = rest.substr(dot + 1);
        rest = rest.substr(0, dot);
    }
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".tmp" ||
        !all_of_class(parts[0], false) || parts[0].size() > 9 || !all_of_class(parts[1], false) ||
        parts[2].size() != 8 || !all_of_class(parts[2], true))
        return {std::string_view::npos, 0};
    return {rest.size() - 4, std::stol(std::string(parts[0]))};
}

}  // namespace

long write_temp_owner(const std::string& name) {
    return atomic_temp_suffix(name).second;
}

Result<std::string> home_directory() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        std::string v = env_or_empty(name);
        if (!v.empty()) return v;
    }
    return account_home_directory();
}

Result<std::string> account_home_directory() {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return Result<std::string>::failure("cannot determine the home directory", 1);
}

std::string FsService::home_dir() const {
    if (!home.empty()) return home;
    auto h = home_directory();
    return h ? *h : std::string();
}

// Without a home and without the XDG variable these are "": joined on, an empty base would
// turn every per-user path into one below whatever directory the user stands in.
std::string FsService::quillmesh_data_dir() const {
    std::string base = env_or_empty("XDG_DATA_HOME");
    if (base.empty()) {
        const std::string h = home_dir();
        if (h.empty()) return "";
        base = path_join(h, ".local", "share");
    }
    return path_join(base, "quillmesh", "data");
}

std::string FsService::quillmesh_config_dir() const {
    std::string base = env_or_empty("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string h = home_dir();
        if (h.empty()) return "";
        base = path_join(h, ".config");
    }
    return path_join(base, "quillmesh");
}

std::string FsService::receipt_dir() const {
    const std::string config = quillmesh_config_dir();
    return config.empty() ? "" : path_join(config, "receipts");
}

Status FsService::ensure_user_dir(const std::string& dir) const {
    auto fail = [&](const std::string& reason) {
        return fs_error("mkdir_all failed: " + dir + ": " + reason);
    };
    if (dir.empty()) return fail("empty path");
    // Create each prefix in turn, so a file in the way is named precisely.
    size_t pos = 0;
    while (true) {
        size_t next = dir.find('/', pos);
        std::string prefix = dir.substr(0, next);
        pos = next == std::string::npos ? dir.size() : next + 1;
        if (!prefix.empty()) {
            struct stat st;
            if (::stat(prefix.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail("`" + prefix + "` already exists, and is not a folder");
            } else if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                return fail(std::strerror(errno));
            } else if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                return fail("`" + prefix + "` already exists, and is not a folder");
            }
        }
        if (next == std::string::npos) break;
    }
    return ok_status();
}

Status FsService::write_user_file(const std::string& path, const std::string& content) const {
    Status made = ensure_user_dir(parent_path(path));
    if (!made) return made;
    auto tmp = write_user_temp(path, content, true);
    if (!tmp) return tmp.error();
    return replace_user_file(*tmp, path);
}

namespace detail {

Result<std::string> write_temp_in(platform::fs::Disk& d, int dir_fd, const std::string& dir_path,
                                  const std::string& name, std::string_view content, bool flush,
                                  std::optional<mode_t> mode) {
    using R = Result<std::string>;
    // Unique per call: threads of one process may write the same target at once.
    static std::atomic<unsigned long> counter{0};
    // ".tmp.<pid>.<n>.<8 hex digits>", put together in place: every file written makes one.
    char digits[24];
    std::string unique;
    unique.reserve(48);
    unique += ".tmp.";
    unique.append(digits, std::to_chars(digits, digits + sizeof digits, long(::getpid())).ptr);
    unique += '.';
    unique.append(digits, std::to_chars(digits, digits + sizeof digits, counter.fetch_add(1)).ptr);
    unique += '.';
    std::uint64_t bits = random_u64();
    for (int i = 0; i < 8; ++i, bits >>= 4) unique += "0123456789abcdef"[bits & 0xf];
    const std::string tmp = temp_path_within_limit(name, unique);
    if (dir_fd == AT_FDCWD)
        (void)sweep_temp_files(parent_path(name), "atomic", write_temp_owner);
    else
        (void)sweep_temp_files_at(dir_fd, dir_path, "atomic", write_temp_owner);
    const std::string shown = dir_fd == AT_FDCWD ? tmp : path_join(dir_path, tmp);
    auto write_failed = [&](int err, const std::string& left = "") {
        return R::failure("write temp failed: " + shown + ": " + std::strerror(err) + left, 1);
    };

    // The mode of a regular file at the name, never of what a link there leads to: the link
    // is replaced, and its target's bits are not ours to copy.
    struct stat old;
    const bool keep_mode = !mode &&
                           ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(old.st_mode);

    int fd = d.create_exclusive_at(dir_fd, tmp, mode ? *mode : 0666);
    if (fd < 0) return write_failed(errno);
    auto abandon = [&](int err) {
        // The write failed already: what closing says adds nothing to it.
        (void)d.close(fd);
        return write_failed(err, remove_failed_temp(d, dir_fd, tmp, shown));
    };
    if (int err = platform::fs::write_all(d, fd, content)) return abandon(err);
    if (keep_mode && d.set_mode(fd, old.st_mode & 07777) != 0) return abandon(errno);
    // A mode asked for is the mode given, whatever the umask took from it.
    if (mode && d.set_mode(fd, *mode) != 0) return abandon(errno);
    if (flush && d.sync(fd) != 0) return abandon(errno);
    if (d.close(fd) != 0) {
        int err = errno;
        return write_failed(err, remove_failed_temp(d, dir_fd, tmp, shown));
    }
    return tmp;
}

Status replace_in(platform::fs::Disk& d, int dir_fd, const std::string& dir_path,
                  const std::string& tmp, const std::string& name) {
    if (d.rename_at(dir_fd, tmp, dir_fd, name) != 0) {
        int err = errno;
        const bool at = dir_fd != AT_FDCWD;
        const std::string shown = at ? path_join(dir_path, tmp) : tmp;
        const std::string left = remove_failed_temp(d, dir_fd, tmp, shown);
        return fs_error("rename failed: " + shown + " -> " +
                        (at ? path_join(dir_path, name) : name) + ": " + std::strerror(err) + left);
    }
    return ok_status();
}

}  // namespace detail

Result<std::string> FsService::write_user_temp(const std::string& path, std::string_view content,
                                               bool flush) const {
    return detail::write_temp_in(disk ? *disk : platform::fs::real_disk(), AT_FDCWD, "", path,
                                 content, flush, std::nullopt);
}

Status FsService::replace_user_file(const std::string& tmp, const std::string& path) const {
    return detail::replace_in(disk ? *disk : platform::fs::real_disk(), AT_FDCWD, "", tmp, path);
}

Status FsService::write_atomic_at(const DirHandle& dir, const std::string& dir_path,
                                  const std::string& name, std::string_view content) const {
    auto tmp = write_temp_at(dir, dir_path, name, content, true);
    if (!tmp) return tmp.error();
    return replace_at(dir, dir_path, *tmp, name);
}

Result<std::string> FsService::write_temp_at(const DirHandle& dir, const std::string& dir_path,
                                             const std::string& name, std::string_view content,
                                             bool flush) const {
    return detail::write_temp_in(disk ? *disk : platform::fs::real_disk(), dir.fd(), dir_path, name,
                                 content, flush, std::nullopt);
}

Status FsService::replace_at(const DirHandle& dir, const std::string& dir_path,
                             const std::string& tmp, const std::string& name) const {
    return detail::replace_in(disk ? *disk : platform::fs::real_disk(), dir.fd(), dir_path, tmp,
                              name);
}

namespace {

// Runs `call` on every item and returns the first failure (its index and errno), or none.
// On the real disk the calls run side by side: each flush waits for the disk, and the file
// system commits flushes that arrive together at once. A test's Disk sees them one by one.
std::optional<std::pair<size_t, int>> for_each_item(
    const std::vector<std::string>& items, bool side_by_side,
    const std::function<int(const std::string&)>& call) {
    std::optional<std::pair<size_t, int>> failed;
    if (!side_by_side || items.size() < 2) {
        for (size_t i = 0; i < items.size(); ++i)
            if (call(items[i]) != 0) return std::make_pair(i, errno);
        return failed;
    }
    std::atomic<size_t> next{0};
    std::mutex mu;
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < items.size();) {
            if (call(items[i]) == 0) continue;
            const int err = errno;
            std::lock_guard<std::mutex> hold(mu);
            if (!failed || i < failed->first) failed = std::make_pair(i, err);
        }
    };
    // The calling thread only waits: how many items each worker takes varies from run to run,
    // and the caller's own calls stay the same, so a fault injector that counts them fails the
    // same step every time.
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(items.size(), 16);
    for (size_t t = 0; t < n; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    return failed;
}

}  // namespace

Status FsService::flush_files(const std::vector<std::string>& files) const {
    platform::fs::Disk& d = disk ? *disk : platform::fs::real_disk();
    auto failure = [&](const std::pair<size_t, int>& f) {
        return fs_error("flush failed: " + files[f.first] + ": " + std::strerror(f.second));
    };
    if (auto f = for_each_item(files, false, [&](const auto& p) { return d.start_writeback(p); }))
        return failure(*f);
    if (auto f =
            for_each_item(files, disk == nullptr, [&](const auto& p) { return d.sync_data(p); }))
        return failure(*f);
    return ok_status();
}

Status FsService::flush_directories(const std::vector<std::string>& dirs) const {
    platform::fs::Disk& d = disk ? *disk : platform::fs::real_disk();
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (const auto& dir : dirs)
        if (seen.insert(dir).second) unique.push_back(dir);
    if (auto f = for_each_item(unique, disk == nullptr,
                               [&](const auto& p) { return d.sync_directory(p); }))
        return fs_error("flush failed: " + unique[f->first] + ": " + std::strerror(f->second));
    return ok_status();
}

std::vector<std::string> remove_abandoned_temp_files(const std::vector<std::string>& paths) {
    std::map<std::string, std::set<std::string>> names_by_dir;
    for (const auto& path : paths) {
        names_by_dir[parent_path(path)].insert(base_name(path));
    }
    std::vector<std::string> removed;
    for (const auto& [dir, listed] : names_by_dir) {
        // A name, not the binding, is captured: clang 14 parses src/ too.
        const std::set<std::string>& names = listed;
        auto owner = [&names](const std::string& entry) -> long {
            const auto [mark, pid] = atomic_temp_suffix(entry);
            if (pid == 0) return 0;
            const std::string suffix = entry.substr(mark);
            for (const auto& name : names)
                if (temp_name_within_limit(name, suffix) == entry) return pid;
            return 0;
        };
        for (auto& path : sweep_leftovers(dir, owner, LeftoverKind::regular_file))
            removed.push_back(std::move(path));
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace quillmesh::core::base
