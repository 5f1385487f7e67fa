#include "core/base/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/base/paths.h"
#include "core/base/remove_tree.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/dir_entries.h"
#include "platform/process/start_time.h"

namespace quillmesh::core::base {

bool process_gone(long pid) {
    return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

bool maker_gone(long pid, std::time_t modified) {
    if (pid <= 0 || pid == ::getpid()) return false;
    if (process_gone(pid) || platform::process::process_ended_uncollected(pid)) return true;
    // The start time is known to about a second; a live maker started before it wrote.
    const auto started = platform::process::process_start_time(pid);
    return started && *started > modified + 1;
}

std::optional<unsigned long long> process_start_ticks(long pid) {
    auto r = platform::process::read_process_stat(pid);
    if (!r || r->ended()) return std::nullopt;
    return r->start_ticks;
}

ProcessMark this_process_mark() {
    const long pid = ::getpid();
    return {pid, process_start_ticks(pid).value_or(0)};
}

std::string process_mark_text(const ProcessMark& mark) {
    return std::to_string(mark.pid) + ":" + std::to_string(mark.start);
}

std::optional<ProcessMark> parse_process_mark(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ProcessMark mark;
    const char* end = text.data() + text.size();
    auto pid = std::from_chars(text.data(), text.data() + colon, mark.pid);
    auto start = std::from_chars(text.data() + colon + 1, end, mark.start);
    if (pid.ec != std::errc{} || pid.ptr != text.data() + colon || start.ec != std::errc{} ||
        start.ptr != end || mark.pid <= 0)
        return std::nullopt;
    return mark;
}

bool process_mark_gone(const ProcessMark& mark) {
    if (mark.pid <= 0) return false;
    auto r = platform::process::read_process_stat(mark.pid);
    if (!r) return process_gone(mark.pid);
    // A start of 0 was not read when the mark was made; only liveness can be told then.
    return r->ended() || (mark.start != 0 && r->start_ticks != mark.start);
}

long leftover_pid(std::string_view name, std::string_view prefix, char after) {
    if (name.substr(0, prefix.size()) != prefix) return 0;
    size_t end = prefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    const size_t digits = end - prefix.size();
    if (digits == 0 || digits > 9) return 0;
    if (end < name.size() ? name[end] != after : after != '\0') return 0;
    long pid = 0;
    for (char c : name.substr(prefix.size(), digits)) pid = pid * 10 + (c - '0');
    return pid;
}

bool remove_leftover(const std::string& path, long pid, LeftoverKind kind) {
    if (pid <= 0) return false;
    struct stat st {};
    // The change time moves with every write and with a rename, so it is never earlier than
    // the maker's last touch.
    if (::lstat(path.c_str(), &st) != 0 || !maker_gone(pid, st.st_ctime)) return false;
    if (kind == LeftoverKind::any) return static_cast<bool>(remove_user_tree(path));
    if (kind == LeftoverKind::regular_file && S_ISREG(st.st_mode))
        return ::unlink(path.c_str()) == 0;
    if (kind == LeftoverKind::own_directory && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
        return static_cast<bool>(remove_user_tree(path));
    return false;
}

std::vector<std::string> sweep_leftovers(const std::string& dir,
                                         const std::function<long(const std::string&)>& owner_of,
                                         LeftoverKind kind) {
    std::vector<std::string> removed;
    for (const auto& name : list_directory(dir).value_or(std::vector<std::string>{})) {
        const long pid = owner_of(name);
        if (pid <= 0) continue;
        std::string path = path_join(dir, name);
        if (remove_leftover(path, pid, kind)) removed.push_back(std::move(path));
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

namespace {

// Whether this process should sweep `dir` for `pattern` now: at most once a minute.
bool sweep_due(const std::string& dir, std::string_view pattern) {
    using Clock = std::chrono::steady_clock;
    // Never destroyed: a server thread may write a file while the process ends.
    static auto& mutex = *new std::mutex;
    // Keyed by a digest of pattern and folder: a sweep is asked for at every write and at the
    // start of many verbs, and a key of text would be built and copied each time. Two folders
    // that share a digest only share their minute.
    static auto& last_sweep = *new std::unordered_map<std::uint64_t, Clock::time_point>;
    const std::uint64_t key = std::hash<std::string_view>{}(dir) * 0x9E3779B97F4A7C15ull ^
                              std::hash<std::string_view>{}(pattern);
    std::lock_guard<std::mutex> hold(mutex);
    const auto now = Clock::now();
    auto [at, first] = last_sweep.try_emplace(key, now);
    if (first) return true;
    if (now - at->second < std::chrono::minutes(1)) return false;
    at->second = now;
    return true;
}

}  // namespace

std::vector<std::string> sweep_temp_files(const std::string& dir, std::string_view pattern,
                                          const std::function<long(const std::string&)>& owner_of) {
    if (!sweep_due(dir, pattern)) return {};
    return sweep_leftovers(dir, owner_of, LeftoverKind::regular_file);
}

std::vector<std::string> sweep_temp_files_at(
    int dir_fd, const std::string& dir_path, std::string_view pattern,
    const std::function<long(const std::string&)>& owner_of) {
    std::vector<std::string> removed;
    if (!sweep_due(dir_path, pattern)) return removed;
    // A descriptor of its own (its own read offset), read straight into the stack: a sweep
    // runs at the start of many verbs, and most folders hold no temporary.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return removed;
    std::vector<std::pair<std::string, long>> owned;
    std::string candidate;
    platform::fs::for_each_dir_entry(fd, [&](const char* entry) {
        const std::string_view name(entry);
        // The rest of a large folder (a queue of finished jobs) costs a search each, no copy
        // and no parse.
        if (!has_temp_mark(name)) return;
        candidate.assign(name);
        if (const long pid = owner_of(candidate); pid > 0) owned.emplace_back(candidate, pid);
    });
    for (const auto& [name, pid] : owned) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            !maker_gone(pid, st.st_ctime))
            continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0) removed.push_back(path_join(dir_path, name));
    }
    ::close(fd);
    std::sort(removed.begin(), removed.end());
    return removed;
}

std::string temp_name_within_limit(std::string_view name, std::string_view unique) {
    if (name.size() + unique.size() <= NAME_MAX) return std::string(name) + std::string(unique);
    const std::string mark = "~" + platform::crypto::sha256_hex(name).substr(0, 8);
    size_t keep =
        NAME_MAX > unique.size() + mark.size() ? NAME_MAX - unique.size() - mark.size() : 0;
    keep = std::min(keep, name.size());
    // Never end inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && keep < name.size() &&
           (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(name.substr(0, keep)) + mark + std::string(unique);
}

std::string temp_path_within_limit(std::string_view path, std::string_view unique) {
    const std::string_view name = base_name_view(path);
    if (name.size() + unique.size() <= NAME_MAX) {
        std::string out;
        out.reserve(path.size() + unique.size());
        out.append(path).append(unique);
        return out;
    }
    return std::string(path.substr(0, path.size() - name.size())) +
           temp_name_within_limit(name, unique);
}

}  // namespace quillmesh::core::base
