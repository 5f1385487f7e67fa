#include <sys/stat.h>

#include <algorithm>

#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "core/memory/entry.h"
#include "core/memory/memory.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::memory {
namespace {

bool is_md_name(std::string_view name) {
    return name.size() >= 3 && name.ends_with(".md");
}

// Only what lies inside `within` by its real path is walked or listed, the rule by which
// resolve_knowledge_file refuses a path: a link never leads a reader out of the store.
bool inside_real(const std::string& real, const std::string& real_within) {
    return !real_within.empty() && !real.empty() && base::contain_in_workspace(real_within, real);
}

bool inside(const std::string& path, const std::string& real_within) {
    return inside_real(base::real_path(path), real_within);
}

void walk_md(const std::string& dir, const std::string& real_dir, const std::string& real_within,
             std::vector<base::DirIdentity>& walking, std::vector<std::string>& out);

// One entry of a directory whose real path, inside `real_within`, is `real_parent`. An entry
// that is no link has the real path real_parent/name, so only links are resolved: the walk
// does not resolve every path again from the top.
void visit(const std::string& path, std::string_view name, base::EntryType type,
           const std::string& real_parent, const std::string& real_within,
           std::vector<base::DirIdentity>& walking, std::vector<std::string>& out) {
    using base::EntryType;
    if (type == EntryType::unknown) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;  // gone since it was listed
        type = S_ISLNK(st.st_mode)   ? EntryType::link
               : S_ISDIR(st.st_mode) ? EntryType::directory
                                     : EntryType::file;
    }
    if (type == EntryType::directory) {
        walk_md(path, real_parent + "/" + std::string(name), real_within, walking, out);
    } else if (type != EntryType::link) {
        if (is_md_name(name)) out.push_back(path);
    } else if (base::is_directory(path)) {
        const std::string real = base::real_path(path);
        if (inside_real(real, real_within)) walk_md(path, real, real_within, walking, out);
    } else if (is_md_name(name) && inside(path, real_within)) {
        out.push_back(path);
    }
}

void walk_md(const std::string& dir, const std::string& real_dir, const std::string& real_within,
             std::vector<base::DirIdentity>& walking, std::vector<std::string>& out) {
    auto id = base::directory_identity(dir);
    if (!id) return;
    // A link back into a directory of the current walk would never end.
    if (std::find(walking.begin(), walking.end(), *id) != walking.end()) return;
    auto entries = base::list_directory_entries(dir);
    if (!entries) return;
    std::stable_sort(
        entries->begin(), entries->end(),
        [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
    walking.push_back(*id);
    for (const auto& e : *entries)
        visit(dir + "/" + e.name, e.name, e.type, real_dir, real_within, walking, out);
    walking.pop_back();
}

}  // namespace

std::vector<std::string> list_md_files(const std::string& dir) {
    return list_md_files(dir, dir);
}

std::vector<std::string> list_md_files(const std::string& dir, const std::string& within) {
    std::vector<std::string> out;
    std::vector<base::DirIdentity> walking;
    const std::string real_within = base::real_path(within);
    const std::string real_dir = base::real_path(dir);
    if (inside_real(real_dir, real_within)) walk_md(dir, real_dir, real_within, walking, out);
    return out;
}

namespace {

// The .md files below `dir`, a folder below the workspace's handle, as paths below the
// workspace (dir.rel() joined with the names): a link is followed while it stays inside the
// workspace, as every writer follows one, and one leading out is passed over; a folder
// already on the walk is never entered again.
void walk_md_in(const base::Dir& dir, std::vector<std::pair<dev_t, ino_t>>& walking,
                std::vector<std::string>& out) {
    auto self = dir.stat("");
    if (!self) return;
    const std::pair<dev_t, ino_t> id{self->st_dev, self->st_ino};
    if (std::find(walking.begin(), walking.end(), id) != walking.end()) return;
    auto names = dir.list();
    if (!names) return;
    walking.push_back(id);
    for (const auto& name : *names) {
        auto st = dir.stat(name);
        if (st && S_ISLNK(st->st_mode)) st = dir.stat_followed(name);
        if (!st) continue;  // gone since the listing, or a link leading out or to nothing
        if (S_ISDIR(st->st_mode)) {
            if (auto sub = dir.open(name)) walk_md_in(*sub, walking, out);
        } else if (is_md_name(name)) {
            out.push_back(dir.rel().empty() ? name : dir.rel() + "/" + name);
        }
    }
    walking.pop_back();
}

}  // namespace

std::vector<std::string> list_memory_md_files(const base::Dir& ws) {
    std::vector<std::string> out;
    std::vector<std::pair<dev_t, ino_t>> walking;
    for (const char* dir : {"knowledge/learnings", "knowledge/processes", "knowledge/todos"})
        if (auto at = ws.open(dir)) walk_md_in(*at, walking, out);
    return out;
}

MemoryReport memory_search(const std::string& kdir, const MemoryOptions& o) {
    const std::string& text = o.query.empty() ? o.content : o.query;
    if (text.empty()) return {false, "Usage: quillmesh memory search \"query\"", {}};
    std::vector<std::string> out = {"", "=== Searching: " + text + " ===", ""};
    OrderedData data;
    data.set("subcommand", "search");
    const size_t slash = kdir.rfind('/');
    const std::string root = slash == std::string::npos ? std::string() : kdir.substr(0, slash);
    // Read as the writers reach it: below the workspace's handle, by the one link rule.
    auto ws = base::Dir::open_root(root.empty() ? "." : root);
    auto knowledge = ws ? ws->open(base::base_name(kdir)) : Result<base::Dir>(ws.error());
    if (!knowledge) {
        out.insert(out.end(), {"  (knowledge/ directory not found)", ""});
        data.set("hits", "0");
        return {true, base::join_strings(out, "\n"), std::move(data), base::join_report_lines(out)};
    }
    const std::string needle = base::simple_lower(text);
    int files = 0;
    std::vector<std::string> unreadable;
    std::vector<std::string> found;
    std::vector<std::pair<dev_t, ino_t>> walking;
    walk_md_in(*knowledge, walking, found);
    for (const auto& rel : found) {
        const std::string path = ws->path_of(rel);
        auto read = ws->read_file(rel, knowledge_file_cap);
        // A file that is there but cannot be read is named: its matches would be missing.
        if (!read && !base::read_found_nothing(read))
            unreadable.push_back("  cannot read " + workspace::pack_rel_path(root, path) + ": " +
                                 base::read_failure_text(read));
        if (!read) continue;
        const auto lines = base::split_lines(*read.text);
        std::vector<size_t> hits;
        for (size_t i = 0; i < lines.size(); ++i)
            if (base::simple_lower(std::string(lines[i])).find(needle) != std::string::npos)
                hits.push_back(i);
        if (hits.empty()) continue;
        out.push_back("  " + workspace::pack_rel_path(root, path) + ":");
        for (size_t k = 0; k < hits.size() && k < 5; ++k) {
            const size_t i = hits[k];
            const size_t last = std::min(i + 1, lines.size() - 1);
            for (size_t l = i == 0 ? 0 : i - 1; l <= last; ++l)
                out.push_back("  " + std::to_string(l + 1) + ": " + base::trim(lines[l]));
        }
        if (hits.size() > 5)
            out.push_back("    ... and " + std::to_string(hits.size() - 5) + " more matches");
        out.emplace_back("");
        ++files;
    }
    if (files == 0)
        out.insert(out.end(), {"  (no results found)", ""});
    else
        out.emplace_back("");
    data.set("hits", std::to_string(files));
    if (!unreadable.empty()) {
        out.insert(out.end(), unreadable.begin(), unreadable.end());
        out.emplace_back("");
    }
    return {unreadable.empty(), base::join_strings(out, "\n"), std::move(data),
            base::join_report_lines(out)};
}

}  // namespace quillmesh::core::memory
