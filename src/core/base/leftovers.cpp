#include "core/base/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "core/base/paths.h"
#include "core/base/remove_tree.h"

namespace quillmesh::core::base {

bool process_gone(long pid) {
    return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
}

namespace {

struct StatRecord {
    char state = 0;
    unsigned long long start = 0;
};

// The name field may hold spaces and parentheses, so fields are counted from the last ')'.
std::optional<StatRecord> read_stat(long pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        const size_t b = rest.find_first_not_of(" \n");
        if (b == std::string_view::npos) break;
        rest.remove_prefix(b);
        const size_t e = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, e));
        rest.remove_prefix(e);
    }
    // fields[0] is field 3 (state); field 22 (starttime) is fields[19].
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    StatRecord r;
    r.state = fields[0][0];
    const auto f = fields[19];
    if (std::from_chars(f.data(), f.data() + f.size(), r.start).ec != std::errc{})
        return std::nullopt;
    return r;
}

}  // namespace

std::optional<unsigned long long> process_start_ticks(long pid) {
    auto r = read_stat(pid);
    if (!r || r->state == 'Z' || r->state == 'X') return std::nullopt;
    return r->start;
}

ProcessMark this_process_mark() {
    const long pid = ::getpid();
    return {pid, process_start_ticks(pid).value_or(0)};
}

bool process_mark_gone(const ProcessMark& mark) {
    if (mark.pid <= 0) return false;
    auto r = read_stat(mark.pid);
    if (!r) return process_gone(mark.pid);
    // A start of 0 was not read when the mark was made; only liveness can be told then.
    return r->state == 'Z' || r->state == 'X' || (mark.start != 0 && r->start != mark.start);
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

std::vector<std::string> sweep_leftovers(const std::string& dir,
                                         const std::function<long(const std::string&)>& owner_of,
                                         LeftoverKind kind) {
    std::vector<std::string> removed;
    for (const auto& name : list_directory(dir).value_or(std::vector<std::string>{})) {
        if (!process_gone(owner_of(name))) continue;
        const std::string path = path_join(dir, name);
        bool gone = false;
        if (kind == LeftoverKind::any) {
            gone = static_cast<bool>(remove_tree(path));
        } else {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (kind == LeftoverKind::regular_file && S_ISREG(st.st_mode))
                gone = ::unlink(path.c_str()) == 0;
            else if (kind == LeftoverKind::own_directory && S_ISDIR(st.st_mode) &&
                     st.st_uid == ::getuid())
                gone = static_cast<bool>(remove_tree(path));
        }
        if (gone) removed.push_back(path);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

}  // namespace quillmesh::core::base
