#include "core/base/leftovers.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/paths.h"
#include "core/base/remove_tree.h"

namespace quillmesh::core::base {

bool process_gone(long pid) {
    return pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
           errno == ESRCH;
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
