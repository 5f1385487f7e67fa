// The workspace file backend: the browse root of a workspace or of a project linked into it,
// the path rules that hold every request inside that root, the tree walk, and the listing,
// reading, search and writing of files, with the JSON bodies of their answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::files {

// The real path of the workspace root that find_workspace_root gives for `workspace` (a
// non-empty text must name a directory), or "workspace not found".
Result<std::string> require_files_workspace(const std::string& workspace);
// What a read's browse root is reached through, for the answer and for whatever watches what
// the answer was read from: the workspace root (require_files_workspace) when `project` is
// empty, else the link <workspace root>/projects/<name>, the name trimmed. Errors: those of
// require_files_workspace, "invalid project".
Result<std::string> browse_root_path(const std::string& workspace, const std::string& project);
// The real path of the checkout that <workspace root>/projects/<name> links to, wherever it
// lies. Errors: those of require_files_workspace, "invalid project", "project not found".
Result<std::string> resolve_project_files_root(const std::string& workspace,
                                               const std::string& project);
// A request's path relative to a root, trimmed and without leading or trailing "/"; "" for
// the root itself. "invalid path" when it holds "..", "%" or a NUL byte.
Result<std::string> normalize_rel(std::string_view path);
// Names whose content is never shown or searched (ASCII case ignored).
bool is_secret_file_name(std::string_view name);
// The names a walk never lists or enters (exact bytes).
bool skip_tree_name(std::string_view name);

struct WorkspaceFileNode {
    std::string name;
    std::string path;  // relative to the walk root
    std::string kind;  // "dir" or "file"
    std::int32_t size = 0;
    std::int32_t depth = 0;
    bool masked = false;
};

// The most nodes a walk lists, counting those the list held before.
inline constexpr std::size_t walk_node_limit = 500;

// Appends the entries below `dir` (the root or a directory inside it, as a path that begins
// with the root) to `nodes`: per directory its sub-directories in byte order, each followed by
// what lies beneath it, then its files. Links count only when their real path stays inside
// `root`. Never fails.
void walk_workspace_tree(const std::string& root, const std::string& dir, std::int32_t depth,
                         std::int32_t max_depth, std::vector<WorkspaceFileNode>& nodes);

struct WorkspaceFileListResponse {
    bool ok = true;
    std::string root;  // "." for the browse root
    std::vector<WorkspaceFileNode> nodes;
};

// The walk's depth limit for a requested depth: 0 or less gives 3, more than 6 gives 6.
std::int32_t list_depth_limit(std::int32_t depth);

// Walks the directory that `path` names below the root to list_depth_limit(depth). Errors:
// "invalid path", "path outside workspace", "not a directory".
Result<WorkspaceFileListResponse> list_files_from_root(const std::string& root,
                                                       const std::string& path, std::int32_t depth);

struct WorkspaceFileReadResponse {
    bool ok = true;
    std::string path;
    std::string name;
    std::string content;
    std::int32_t size = 0;
    bool binary = false;
    bool truncated = false;
    bool masked = false;
};

inline constexpr std::size_t binary_window = 8192;
inline constexpr std::size_t content_cap = 262144;

// Errors: "invalid path", "is a directory", "path outside workspace", "file not found".
Result<WorkspaceFileReadResponse> read_file_from_root(const std::string& root,
                                                      const std::string& path);

struct WorkspaceFileHit {
    std::string path;
    std::int32_t line = 0;  // 0 for a hit on the name or path
    std::string snippet;
};

struct WorkspaceFileSearchResponse {
    bool ok = true;
    std::string query;
    std::vector<WorkspaceFileHit> hits;
};

inline constexpr std::size_t search_hit_limit = 50;

// At most 50 hits over the files of a depth-3 walk, case folded. Error: "query is required".
Result<WorkspaceFileSearchResponse> search_files_from_root(const std::string& root,
                                                           const std::string& query);

struct WorkspaceFileWriteResponse {
    bool ok = true;
    std::string message;
    std::string path;
};

// Creates or replaces a text file below the workspace root `root`, opened once for the
// request: a link on the way or at the file's name is followed while it stays inside the root
// (the file it leads to is replaced, the link stays), one leading out is refused. Errors:
// "content too large", "binary content not allowed", "invalid path", "path outside
// workspace", "is a directory", "secret in content", "write failed: " and the system's reason.
Result<WorkspaceFileWriteResponse> write_file_in_root(const base::Dir& root,
                                                      const std::string& path,
                                                      const std::string& content);

// Compact JSON, non-ASCII text as UTF-8.
std::string to_json(const WorkspaceFileListResponse& body);
std::string to_json(const WorkspaceFileReadResponse& body);
std::string to_json(const WorkspaceFileSearchResponse& body);
std::string to_json(const WorkspaceFileWriteResponse& body);

}  // namespace quillmesh::core::files
