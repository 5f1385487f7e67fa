#include <algorithm>

#include "core/base/create_new_file.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/workspace/scaffold_texts.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

namespace {

struct ScaffoldEntry {
    std::string rel;
    std::string_view text;
};

// The table files in byte order of their paths: the order of both passes.
std::vector<ScaffoldEntry> scaffold_in_order() {
    std::vector<ScaffoldEntry> out;
    for (const auto& f : workspace_scaffold_files()) out.push_back({std::string(f.path), f.text});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
    return out;
}

// Every destination must be reached without a symbolic link and stay inside the root.
std::optional<std::string> unsafe_destination(const std::string& target,
                                              const std::vector<std::string>& rels) {
    std::string root = base::real_path(target);
    if (root.empty()) return "path outside workspace";
    for (const auto& rel : rels) {
        std::string path = root;
        size_t pos = 0;
        while (pos <= rel.size()) {
            size_t slash = rel.find('/', pos);
            if (slash == std::string::npos) slash = rel.size();
            path = base::path_join(path, rel.substr(pos, slash - pos));
            if (base::is_symlink(path)) return "symlinked destination rejected at " + rel;
            pos = slash + 1;
        }
        auto resolved = base::resolved_path(path);
        auto inside = base::contain_in_workspace(root, resolved.value_or(""));
        if (!inside) return inside.error().message;
    }
    return std::nullopt;
}

using base::create_new_user_file;
using base::Created;

}  // namespace

WorkspaceReport workspace_init(const WorkspaceOptions& o) {
    std::string target = o.dir.empty() ? base::current_dir() : o.dir;
    if (!o.name.empty()) target = base::path_join(target, o.name);
    base::FsService fs;
    if (auto made = fs.ensure_user_dir(target); !made)
        return WorkspaceReport::failure("failed to create workspace: " + made.error().message);

    auto files = scaffold_in_order();
    std::vector<std::string> rels;
    for (const auto& f : files) rels.push_back(f.rel);
    rels.push_back("projects/.gitkeep");
    rels.push_back("repos/.gitkeep");
    if (auto reason = unsafe_destination(target, rels))
        return WorkspaceReport::failure("workspace init rejected: " + *reason);

    std::vector<std::string> created, skipped;
    for (const auto& f : files) {
        std::string path = base::path_join(target, f.rel);
        if (base::path_lexists(path)) {
            skipped.push_back(f.rel);
            continue;
        }
        if (auto made = fs.ensure_user_dir(base::parent_path(path)); !made)
            return WorkspaceReport::failure("mkdir failed: " + made.error().message);
        std::string error;
        switch (create_new_user_file(path, f.text, error)) {
            case Created::yes:
                created.push_back(f.rel);
                break;
            case Created::already_there:
                skipped.push_back(f.rel);
                break;
            case Created::failed:
                return WorkspaceReport::failure("write failed: " + error);
        }
    }
    for (const char* folder : {"projects", "repos"}) {
        std::string dir = base::path_join(target, folder);
        (void)fs.ensure_user_dir(dir);
        std::string keep = base::path_join(dir, ".gitkeep");
        std::string ignored;
        if (!base::path_lexists(keep) && create_new_user_file(keep, "", ignored) == Created::yes)
            created.push_back(std::string(folder) + "/.gitkeep");
    }

    std::vector<std::string> lines{"", "Workspace initialized: " + target, ""};
    for (const auto& c : created) lines.push_back("  ++  " + c);
    for (const auto& s : skipped) lines.push_back("  skip  " + s + " (already exists)");
    lines.insert(lines.end(), {"", "Next steps:", "  cd " + target, "  quillmesh workspace context",
                               "  quillmesh project clone owner/my-repo", ""});
    WorkspaceReport r;
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.data.set("subcommand", "init");
    r.data.set("path", target);
    r.data.set("created", std::to_string(created.size()));
    return r;
}

}  // namespace quillmesh::core::workspace
