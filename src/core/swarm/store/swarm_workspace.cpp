#include "core/swarm/store/swarm_workspace.h"

#include <filesystem>
#include <vector>

#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/workspace_root.h"

namespace quillmesh::core::swarm {

namespace {

// How far up from the current directory an .ai-workspace is looked for.
constexpr int kAiWorkspaceWalk = 10;

// OWNER and REPO of an alias, or none when the text is no alias. Both become path parts, so
// an empty, "." or ".." part makes the text an ordinary one.
std::optional<std::pair<std::string, std::string>> split_alias(const std::string& text) {
    if (text.find('/') == std::string::npos || text[0] == '/' || text[0] == '.')
        return std::nullopt;
    const size_t first = text.find('/');
    const size_t second = text.find('/', first + 1);
    std::string owner = text.substr(0, first);
    std::string repo = text.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!base::is_plain_component(owner) || !base::is_plain_component(repo)) return std::nullopt;
    return std::make_pair(std::move(owner), std::move(repo));
}

std::vector<std::string> alias_candidates(const std::string& owner, const std::string& repo) {
    const std::string host(base::code_host);
    std::vector<std::string> out;
    auto under = [&](const std::string& ai_workspace) {
        out.push_back(base::path_join(ai_workspace, "repos", host, owner, repo));
        out.push_back(base::path_join(ai_workspace, "repos", owner, repo));
    };
    if (auto home = base::home_directory(); home && !home->empty())
        under(base::path_join(*home, ".ai-workspace"));
    std::string dir = base::current_dir();
    for (int i = 0; i < kAiWorkspaceWalk && !dir.empty(); ++i) {
        if (base::base_name(dir) == ".ai-workspace" &&
            base::is_directory(base::path_join(dir, "repos"))) {
            under(dir);
            break;
        }
        std::string parent = base::parent_path(dir);
        if (parent.empty() || parent == dir) break;
        dir = std::move(parent);
    }
    out.push_back(base::path_join(base::current_dir(), repo));
    return out;
}

std::string absolute_dir(const std::string& dir) {
    if (dir.starts_with("/")) return dir;
    std::string out = std::filesystem::path(base::path_join(base::current_dir(), dir))
                          .lexically_normal()
                          .string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

std::string find_swarm_workspace(const std::string& workspace) {
    // Made absolute once here: every path, git call and exported variable is built from it,
    // and a relative one would be read again from another directory.
    if (!workspace.empty() && base::is_directory(workspace)) return absolute_dir(workspace);
    if (!workspace.empty()) {
        if (auto alias = split_alias(workspace)) {
            for (const auto& candidate : alias_candidates(alias->first, alias->second))
                if (base::is_checkout(candidate)) return absolute_dir(candidate);
            return workspace;
        }
    }
    if (auto root = base::find_workspace_root(workspace)) return absolute_dir(*root);
    if (auto git = find_git_root("")) return *git;
    return base::current_dir();
}

std::optional<std::string> find_git_root(const std::string& start) {
    std::string dir = start.empty() ? base::current_dir() : start;
    if (dir.empty()) return std::nullopt;
    // Walking up textually from a relative path would stop at its first component.
    dir = absolute_dir(dir);
    while (true) {
        if (base::is_checkout(dir)) return dir;
        std::string parent = base::parent_path(dir);
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = std::move(parent);
    }
}

}  // namespace quillmesh::core::swarm
