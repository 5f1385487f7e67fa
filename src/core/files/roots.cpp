// The browse root and the path rules.
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/files/files.h"

namespace quillmesh::core::files {

Result<std::string> require_files_workspace(const std::string& workspace) {
    auto root = base::find_workspace_root(workspace);
    std::string real = root ? base::real_path(*root) : std::string();
    if (real.empty()) return Error{"workspace not found", 0};
    return real;
}

namespace {

// <root>/projects/<name>, the name trimmed, or "invalid project".
Result<std::string> project_link(const std::string& root, const std::string& project) {
    const std::string name = base::trim(project);
    // The name must stay a single path component below "projects": "a/b" or ".." would lead
    // elsewhere. The explicit length 4 puts the NUL into the searched set; taken from the bare
    // literal, the set would end before it.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\%\0", 4)) != std::string::npos)
        return Error{"invalid project", 0};
    return base::path_join(root, "projects", name);
}

}  // namespace

Result<std::string> browse_root_path(const std::string& workspace, const std::string& project) {
    auto root = require_files_workspace(workspace);
    // An empty project means the workspace root itself. Otherwise the link's own path is returned,
    // not its target, and nothing here checks that it exists; resolve_project_files_root does
    // both.
    if (!root || project.empty()) return root;
    return project_link(*root, project);
}

Result<std::string> resolve_project_files_root(const std::string& workspace,
                                               const std::string& project) {
    auto root = require_files_workspace(workspace);
    if (!root) return root;
    auto link = project_link(*root, project);
    if (!link) return link;
    // Only a link is a registered project; a directory placed there is not.
    if (!base::is_symlink(*link)) return Error{"project not found", 0};
    std::string real = base::real_path(*link);
    if (real.empty() || !base::is_directory(real)) return Error{"project not found", 0};
    return real;
}

// Turns a requested path into one relative to the root, where the empty string stands for the
// root. "/src/core/" becomes "src/core", while "", "///" and "/./" all become empty.
Result<std::string> normalize_rel(std::string_view path) {
    std::string text = base::trim(path);
    const size_t first = text.find_first_not_of('/');
    if (first == std::string::npos) return std::string();
    text.erase(0, first);
    text.erase(text.find_last_not_of('/') + 1);
    if (text == ".") return std::string();
    // Looks for two dots anywhere in the text, so "a/../b" is refused and so is a plain name like
    // "v1..2".
    if (text.find("..") != std::string::npos ||
        text.find_first_of(std::string_view("%\0", 2)) != std::string::npos)
        return Error{"invalid path", 0};
    return text;
}

// Judges the lower-cased name alone, never the content: "Server.PEM" matches through its suffix
// and ".env.local" through its prefix.
bool is_secret_file_name(std::string_view name) {
    const std::string lower = base::to_lower_ascii(name);
    for (std::string_view exact : {".env", "id_rsa", "id_ecdsa", "id_ed25519", "credentials.json",
                                   "secrets.json", "secrets.yaml", "secrets.yml"})
        if (lower == exact) return true;
    if (lower.starts_with(".env.")) return true;
    for (std::string_view suffix : {".pem", ".key", ".p12", ".pfx", ".keystore"})
        if (lower.ends_with(suffix)) return true;
    return false;
}

bool skip_tree_name(std::string_view name) {
    for (std::string_view skip : {".git", "dist", "node_modules", ".v", "target", "__pycache__",
                                  ".venv", "venv", ".turbo", "coverage"})
        if (name == skip) return true;
    return false;
}

// Zero or a negative depth takes the default, and larger ones are capped: 0 gives 3, 5 stays 5, 9
// gives 6. walk_workspace_tree counts from 0 and includes the limit, so 3 lists up to four levels.
std::int32_t list_depth_limit(std::int32_t depth) {
    if (depth <= 0) return 3;
    return depth > 6 ? 6 : depth;
}

}  // namespace quillmesh::core::files
