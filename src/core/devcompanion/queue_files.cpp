#include "core/devcompanion/queue_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/ident.h"
#include "core/base/paths.h"

namespace quillmesh::core::devcompanion {

std::vector<JobFile> job_files(const std::string& dir, std::string_view ext) {
    std::vector<JobFile> out;
    auto names = base::list_directory(dir);
    if (!names) return out;
    for (const auto& name : *names) {
        if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext))
            continue;
        std::string path = base::path_join(dir, name);
        if (!base::is_regular_file(path)) continue;
        out.push_back({name, std::move(path)});
    }
    return out;
}

std::string last_path_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::optional<std::string> move_job_file(const base::FsService& fs, const std::string& from,
                                         const std::string& dir) {
    if (Status made = fs.ensure_dir(dir); !made) return made.message();
    const std::string to = base::path_join(dir, last_path_component(from));
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

void sort_by_mtime(std::vector<DcJobItem>& items) {
    std::vector<std::pair<long long, size_t>> keys;
    for (size_t i = 0; i < items.size(); ++i) {
        struct stat st;
        long long t = ::stat(items[i].path.c_str(), &st) == 0 ? st.st_mtime : 0;
        keys.emplace_back(t, i);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DcJobItem> sorted;
    sorted.reserve(items.size());
    for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
    items = std::move(sorted);
}

std::string invalid_name(const std::string& what, const std::string& value) {
    return "invalid " + what + ": " + value;
}

bool valid_name(const std::string& value) {
    return !value.empty() && base::check_ident(value);
}

}  // namespace quillmesh::core::devcompanion
