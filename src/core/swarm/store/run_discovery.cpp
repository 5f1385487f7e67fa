/*
 * Finds run folders by reading the disk anew on each call. Listings gather pairs of modification
 * time and path from one or several runs folders and sort them newest first. The search for one id
 * goes from the most direct place to the widest: the home's runs folder, then the checkouts below
 * the repository folders of the home and of the nearest AI workspace at or above the current
 * directory. The first hit ends it, and a folder that is missing or cannot be listed adds nothing.
 */
#include "core/swarm/store/run_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/project/project.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

namespace {

// Appends every directory directly below `runs` with its modification time in seconds, both
// from one stat; a failed listing adds nothing.
void collect_runs(const std::string& runs, std::vector<std::pair<int64_t, std::string>>& out) {
    if (!base::is_directory(runs)) return;
    for (const auto& name : base::list_directory(runs).value_or(std::vector<std::string>{})) {
        std::string path = base::path_join(runs, name);
        struct stat st {};
        // stat follows links, so a link to a run folder is listed too; an entry that vanished
        // since the listing is dropped.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            out.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec), std::move(path));
    }
}

std::optional<std::string> run_in_checkout(const std::string& checkout, const std::string& id) {
    std::string c = base::path_join(checkout, ".quillmesh", "swarm", "runs", id);
    if (base::is_directory(c)) return c;
    return std::nullopt;
}

// A checkout directly below the root, or an owner directory whose entries are checkouts.
std::optional<std::string> search_root(const std::string& root, const std::string& id) {
    if (!base::is_directory(root)) return std::nullopt;
    for (const auto& entry : base::list_directory(root).value_or(std::vector<std::string>{})) {
        const std::string p = base::path_join(root, entry);
        if (!base::is_directory(p)) continue;
        // A checkout is tested for the run and not entered further, so its subfolders are never
        // taken for checkouts.
        if (base::is_checkout(p)) {
            if (auto c = run_in_checkout(p, id)) return c;
            continue;
        }
        for (const auto& sub : base::list_directory(p).value_or(std::vector<std::string>{})) {
            const std::string q = base::path_join(p, sub);
            if (!base::is_directory(q) || !base::is_checkout(q)) continue;
            if (auto c = run_in_checkout(q, id)) return c;
        }
    }
    return std::nullopt;
}

// The host's folder goes first, so a checkout there wins over one elsewhere below repos. The
// second root covers checkouts at repos/<name> and repos/<owner>/<name>.
void add_repo_roots(const std::string& ai_workspace, std::vector<std::string>& roots) {
    roots.push_back(base::path_join(ai_workspace, "repos", std::string(base::code_host)));
    roots.push_back(base::path_join(ai_workspace, "repos"));
}

}  // namespace

int64_t modified_seconds(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
}

namespace {

// Stable, so runs of the same second keep the order they were gathered in: 100 a, 200 b, 100 c
// becomes b, a, c.
std::vector<std::string> newest_first(std::vector<std::pair<int64_t, std::string>> keyed) {
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& [time, path] : keyed) out.push_back(std::move(path));
    return out;
}

}  // namespace

std::vector<std::string> list_all_swarm_runs(const std::string& workspace) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    // Gathered before the projects' runs, so on equal seconds the workspace's own come first.
    collect_runs(swarm_runs_dir(workspace), keyed);
    for (const auto& p : project::registered_projects(workspace).registered)
        collect_runs(swarm_runs_dir(p.path), keyed);
    return newest_first(std::move(keyed));
}

std::vector<std::string> list_own_swarm_runs(const std::string& workspace) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    collect_runs(swarm_runs_dir(workspace), keyed);
    return newest_first(std::move(keyed));
}

std::optional<std::string> swarm_find_run_dir_global(const std::string& run_id) {
    // The id becomes a path component of every candidate.
    if (!swarm_valid_run_id(run_id)) return std::nullopt;

    std::vector<std::string> roots;
    const std::string home = base::env_or_empty("USERPROFILE");
    if (!home.empty()) {
        std::string c = base::path_join(home, ".quillmesh", "swarm", "runs", run_id);
        if (base::is_directory(c)) return c;
        add_repo_roots(base::path_join(home, ".ai-workspace"), roots);
    }

    std::string dir = base::current_dir();
    // Looks at the current directory and at most nine above it, and ends earlier at the top, where
    // the parent is empty or the directory itself. An .ai-workspace without repos does not end the
    // climb.
    for (int visited = 0; visited < 10 && !dir.empty(); ++visited) {
        if (base::final_component(dir) == ".ai-workspace" &&
            base::is_directory(base::path_join(dir, "repos"))) {
            add_repo_roots(dir, roots);
            break;
        }
        const std::string parent = base::parent_path(dir);
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }

    for (const auto& root : roots)
        if (auto found = search_root(root, run_id)) return found;
    return std::nullopt;
}

}  // namespace quillmesh::core::swarm
