/*
 * Reports on a workspace's projects: project_list shows the links in projects/ with their targets,
 * and project_scan also sets them against the clones in repos/. Both call a link ok or broken by
 * symlink_target_exists, and both return text lines together with counts as report data.
 * project_list takes its rows from project_entries_for_workspace after settle_registry has run,
 * while project_scan walks the folders itself. A missing folder becomes a line in the report, not
 * a failure.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/base/paths.h"
#include "core/project/project.h"
#include "core/project/registry.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::project {

namespace {

// std::string compares its bytes as unsigned values, shorter prefix first.
std::vector<std::string> sorted(std::vector<std::string> names) {
    // Capitals therefore come before small letters: "Zed" stands ahead of "app".
    std::stable_sort(names.begin(), names.end());
    return names;
}

// A folder that cannot be listed counts as empty, so a scan goes on past it.
std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> out;
    // value_or returns a list of its own, which lets the names be moved out of it.
    for (auto& name : base::list_directory(dir).value_or(std::vector<std::string>{}))
        if (base::is_directory(base::path_join(dir, name))) out.push_back(std::move(name));
    return out;
}

}  // namespace

// A missing projects/ is an empty list, whereas one that cannot be listed is an error. Entries
// come in the byte order of their names.
Result<std::vector<ProjectListEntry>> project_entries_for_workspace(const std::string& root) {
    using R = Result<std::vector<ProjectListEntry>>;
    const std::string projects = projects_dir(root);
    if (!base::is_directory(projects)) return std::vector<ProjectListEntry>{};
    auto names = base::list_directory(projects);
    // errno must still be the one list_directory left, so nothing that could change it belongs
    // between the two.
    if (!names) return R::failure(std::string("could not list projects: ") + std::strerror(errno));
    std::vector<ProjectListEntry> entries;
    for (const auto& name : sorted(std::move(*names))) {
        const std::string link = base::path_join(projects, name);
        // Plain files and folders in projects/ are no projects and are passed over.
        if (!base::is_symlink(link)) continue;
        std::string target = link_target(link);
        // Tested before the next line moves `target` away.
        const bool there = symlink_target_exists(link, target);
        entries.push_back({name, std::move(target), there ? "ok" : "broken"});
    }
    return entries;
}

ProjectReport project_list(const std::string& root, const ProjectServices& services) {
    std::vector<std::string> lines;
    // What settling reports stands above the heading. If the workspace cannot be opened, this step
    // is skipped and the listing still goes ahead by path.
    if (auto ws = open_workspace(root, services.fs)) settle_registry(*ws, lines);
    lines.insert(lines.end(), {"", "=== Projects ===", ""});
    size_t count = 0;
    if (!base::is_directory(projects_dir(root))) {
        lines.insert(lines.end(), {"  (projects/ directory not found)", ""});
    } else {
        auto entries = project_entries_for_workspace(root);
        // A listing that failed and one without links print the same line, and the count stays 0
        // for both.
        if (!entries || entries->empty()) {
            lines.insert(lines.end(),
                         {"  (no projects — run: quillmesh project clone owner/repo)", ""});
        } else {
            for (const auto& e : *entries)
                lines.push_back("  [" + e.status + "]  " + e.name + " -> " + e.target);
            lines.push_back("");
            count = entries->size();
        }
    }
    // The report takes the finished lines, so they must be complete by now.
    ProjectReport r = verb_report(lines, "list", root);
    r.data.set("count", std::to_string(count));
    return r;
}

ProjectReport project_scan(const std::string& root) {
    std::vector<std::string> lines = {"", "=== Project Scan ===", "", "Symlinks in projects/:"};
    // Names of the ok links only. A clone whose link is broken is therefore shown below as having
    // no link.
    std::set<std::string> linked;
    size_t broken = 0;
    const std::string projects = projects_dir(root);
    if (base::is_directory(projects)) {
        // An unreadable projects/ adds no rows here, and the scan goes on to repos/.
        for (const auto& name :
             sorted(base::list_directory(projects).value_or(std::vector<std::string>{}))) {
            const std::string link = base::path_join(projects, name);
            if (!base::is_symlink(link)) continue;
            const std::string target = link_target(link);
            if (symlink_target_exists(link, target)) {
                lines.push_back("  ok      " + name);
                linked.insert(name);
            } else {
                lines.push_back("  broken  " + name + " -> " + target);
                ++broken;
            }
        }
    } else {
        lines.push_back("  (projects/ directory not found)");
    }

    lines.insert(lines.end(), {"", "Repos in repos/ (symlink status):"});
    size_t unlinked = 0;
    const std::string repos = base::path_join(root, "repos");
    if (base::is_directory(repos)) {
        // Three levels, host/owner/repo, each in the order the directory lists them.
        for (const auto& host : subdirectories(repos)) {
            const std::string host_dir = base::path_join(repos, host);
            for (const auto& owner : subdirectories(host_dir)) {
                const std::string owner_dir = base::path_join(host_dir, owner);
                for (const auto& repo : subdirectories(owner_dir)) {
                    const std::string label = host + "/" + owner + "/" + repo;
                    // Compared by the clone's folder name, which is also the name project_clone
                    // gives its link: with projects/app ok, a clone ending in /app is shown as
                    // linked.
                    if (linked.count(repo)) {
                        lines.push_back("  linked    " + label);
                    } else {
                        lines.push_back("  no link   " + label);
                        ++unlinked;
                    }
                }
            }
        }
    } else {
        lines.push_back("  (repos/ directory not found)");
    }

    // Linked and Broken count links in projects/, while Unlinked counts clones in repos/, so the
    // figures need not add up to the number of clones. One ok link to a folder elsewhere, with
    // repos/ empty, gives 1, 0 and 0.
    lines.insert(lines.end(), {"", "── Summary ──", "  Linked:    " + std::to_string(linked.size()),
                               "  Broken:    " + std::to_string(broken),
                               "  Unlinked:  " + std::to_string(unlinked)});
    // Each hint appears only when its count is above zero.
    if (broken)
        lines.insert(lines.end(),
                     {"", "  Run 'quillmesh project remove <name>' to clean up broken links."});
    if (unlinked)
        lines.insert(lines.end(),
                     {"", "  Run 'quillmesh project add <path>' to link unlinked repos."});
    lines.push_back("");

    ProjectReport r = verb_report(lines, "scan", root);
    // The same figures as in the summary, as decimal strings, so a caller need not parse the
    // lines.
    r.data.set("linked", std::to_string(linked.size()));
    r.data.set("broken", std::to_string(broken));
    r.data.set("unlinked", std::to_string(unlinked));
    return r;
}

// Writes the entries in the order given, so sorting is up to whoever filled the response.
std::string encode_project_list_response(const ProjectListResponse& response) {
    return platform::json::ok_list_json(
        response.ok, "projects", response.projects, [](auto& w, const ProjectListEntry& e) {
            w.member("name", e.name).member("target", e.target).member("status", e.status);
        });
}

}  // namespace quillmesh::core::project
