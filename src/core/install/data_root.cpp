#include "core/install/data_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/store.h"
#include "core/install/files.h"

namespace quillmesh::core::install {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files below dir as "/"-separated paths relative to the walk's root.
void collect_rel_files(const std::string& dir, const std::string& rel,
                       std::vector<std::string>& out, int depth) {
    if (depth > 64) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = dir + "/" + name;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat lst;
        if (::lstat(full.c_str(), &lst) != 0) continue;
        if (S_ISDIR(lst.st_mode)) {
            collect_rel_files(full, child, out, depth + 1);
        } else if (S_ISREG(lst.st_mode) || (S_ISLNK(lst.st_mode) && path_is_regular(full))) {
            out.push_back(child);
        }
    }
    ::closedir(d);
}

}  // namespace

bool is_embedded_src(const std::string& path) {
    return path == "embedded" || (path.size() >= 9 && path.compare(0, 8, "embedded") == 0 &&
                                  (path[8] == '/' || path[8] == '\\'));
}

std::string strip_embedded_prefix(const std::string& path) {
    if (path == "embedded") return "";
    if (!is_embedded_src(path)) return path;
    std::string rest = path.substr(9);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return rest;
}

bool data_is_dir(const std::string& root, const std::string& path) {
    if (root != "embedded") return path_is_dir(path);
    std::string rel = strip_embedded_prefix(path);
    return rel.empty() ? base::embedded_is_valid_root() : base::embedded_is_dir(rel);
}

bool data_is_file(const std::string& root, const std::string& path) {
    if (root != "embedded") return path_is_file(path);
    return base::embedded_is_file(strip_embedded_prefix(path));
}

std::vector<InstallMapping> map_tree_files(const std::string& src, const std::string& dst) {
    std::vector<InstallMapping> out;
    if (!path_is_dir(src)) return out;
    std::vector<std::string> rels;
    collect_rel_files(src, "", rels, 0);
    std::sort(rels.begin(), rels.end());
    for (const auto& rel : rels) {
        if (ends_with(rel, ".provenance.json")) continue;
        out.push_back({join_path({src, rel}), join_path({dst, rel})});
    }
    return out;
}

std::vector<InstallMapping> data_map_tree_files(const std::string& root, const std::string& src,
                                                const std::string& dst) {
    if (root != "embedded") return map_tree_files(src, dst);
    std::vector<InstallMapping> out;
    std::string rel = strip_embedded_prefix(src);
    if (!base::embedded_is_dir(rel)) return out;
    const std::string prefix = rel + "/";
    for (const auto& file : base::embedded_store().files()) {
        if (file.key.size() <= prefix.size() || file.key.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string rest(file.key.substr(prefix.size()));
        out.push_back({"embedded/" + prefix + rest, join_path({dst, rest})});
    }
    // Store files come in key order, which is the order of the relative paths too.
    return out;
}

Result<std::string> read_mapping_source(const std::string& source) {
    if (is_embedded_src(source)) {
        auto text = base::embedded_read_file(strip_embedded_prefix(source));
        if (!text) return Result<std::string>::failure(text.message());
        return std::string(*text);
    }
    return read_text_file(source);
}

bool mapping_source_exists(const std::string& source) {
    if (is_embedded_src(source)) return base::embedded_is_file(strip_embedded_prefix(source));
    return path_is_regular(source);
}

}  // namespace quillmesh::core::install
