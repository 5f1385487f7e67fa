/*
 * Sets up a workspace directory with its starting files and never overwrites one that exists.
 * workspace_init opens or creates the root, has unsafe_destination examine the whole list of
 * paths, and only then writes files through the root's handle. What was created and what was
 * skipped is gathered on the way and becomes the report, so a repeated run mostly lists skips.
 */
#include <algorithm>
#include <optional>

#include "core/base/dir.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/workspace/scaffold_texts.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

namespace {

struct ScaffoldEntry {
    // The path is an owned copy, but text is only a view, so the bytes behind it must outlive the
    // entry.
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
    // The root must already exist to be resolved, which is why workspace_init opens it with create
    // set before calling this.
    std::string root = base::real_path(target);
    if (root.empty()) return "path outside workspace";
    for (const auto& rel : rels) {
        std::string path = root;
        size_t pos = 0;
        // Walks the path one component at a time, so a linked parent folder is caught as well as a
        // linked file. For "repos/.gitkeep" it tests "repos", then the full path; pos then becomes
        // 15, past the length of 14, and the loop ends.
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

}  // namespace

WorkspaceReport workspace_init(const WorkspaceOptions& o) {
    // The name is added below the chosen directory: dir "/w" with name "demo" gives "/w/demo".
    std::string target = o.dir.empty() ? base::current_dir() : o.dir;
    if (!o.name.empty()) target = base::path_join(target, o.name);
    // The workspace is the user's choice, a link to it too; everything below goes through
    // its handle.
    base::Dir::Options open;
    open.create = true;
    auto ws = base::Dir::open_root(target, open);
    if (!ws) return WorkspaceReport::failure("failed to create workspace: " + ws.message());

    auto files = scaffold_in_order();
    std::vector<std::string> rels;
    for (const auto& f : files) rels.push_back(f.rel);
    // The placeholders are not taken from the scaffold table, so they are added here to be checked
    // along with it.
    rels.push_back("projects/.gitkeep");
    rels.push_back("repos/.gitkeep");
    if (auto reason = unsafe_destination(target, rels))
        return WorkspaceReport::failure("workspace init rejected: " + *reason);

    std::vector<std::string> created, skipped;
    // A file already there (or one that appears meanwhile) is left alone.
    auto create = [&](const std::string& rel, std::string_view text) -> std::optional<std::string> {
        // The parent folder has to exist before the file: "projects/.gitkeep" first makes
        // "projects". A path without a slash lies in the root and needs no folder.
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos)
            if (auto made = ws->make(rel.substr(0, slash)); !made)
                return "mkdir failed: " + made.message();
        auto made = ws->create_new(rel, text);
        if (!made) return "write failed: " + made.message();
        (*made == base::Dir::Created::yes ? created : skipped).push_back(rel);
        return std::nullopt;
    };
    for (const auto& f : files) {
        // An existing file is skipped before create runs, so its folder is not made or touched
        // either.
        if (ws->exists(f.rel)) {
            skipped.push_back(f.rel);
            continue;
        }
        if (auto failed = create(f.rel, f.text)) return WorkspaceReport::failure(*failed);
    }
    for (const char* folder : {"projects", "repos"}) {
        const std::string keep = std::string(folder) + "/.gitkeep";
        // The placeholders are not reported when they are there already.
        if (ws->exists(keep)) continue;
        if (auto failed = create(keep, "")) return WorkspaceReport::failure(*failed);
        // If the placeholder appeared after the exists test, create has just listed it as skipped.
        // Removing that entry keeps it out of the report.
        if (!skipped.empty() && skipped.back() == keep) skipped.pop_back();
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
    // Placeholders made in this run are included in the number.
    r.data.set("created", std::to_string(created.size()));
    return r;
}

}  // namespace quillmesh::core::workspace
