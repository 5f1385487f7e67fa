// Writing one file below the workspace root.
#include "core/base/paths.h"
#include "core/files/detail/file_paths.h"
#include "core/files/files.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::files {

namespace {

// The prefixes of AWS access key IDs and of classic GitHub personal access tokens.
constexpr std::string_view secret_markers[] = {"AKIA", "ghp_"};

bool inside(const std::string& root, const std::string& path) {
    return base::contain_in_workspace(root, detail::real_or_same(path)).ok();
}

// The nearest of the path and the directories above it that exists (links followed).
std::string nearest_existing(std::string path, const std::string& root) {
    while (path != root && !base::path_exists(path)) {
        std::string up = base::parent_path(path);
        if (up == path) break;
        path = std::move(up);
    }
    return path;
}

}  // namespace

Result<WorkspaceFileWriteResponse> write_file_in_root(const std::string& root,
                                                      const std::string& path,
                                                      const std::string& content,
                                                      const base::FsService& fs) {
    if (content.size() > content_cap) return Error{"content too large", 0};
    if (content.find('\0') != std::string::npos) return Error{"binary content not allowed", 0};
    auto rel = normalize_rel(path);
    if (!rel) return rel.error();
    if (rel->empty()) return Error{"invalid path", 0};
    const std::string target = base::path_join(root, *rel);
    if (!inside(root, nearest_existing(base::parent_path(target), root)))
        return Error{"path outside workspace", 0};
    std::string final_target = target;
    if (base::path_exists(target)) {
        final_target = detail::real_or_same(target);
        if (!base::contain_in_workspace(root, final_target).ok())
            return Error{"path outside workspace", 0};
        if (base::is_directory(final_target)) return Error{"is a directory", 0};
    }
    const std::string name = base::base_name(final_target);
    if (is_secret_file_name(name))
        for (auto marker : secret_markers)
            if (content.find(marker) != std::string::npos) return Error{"secret in content", 0};
    const std::string dir = base::parent_path(final_target);
    if (auto made = fs.ensure_user_dir(dir); !made) return Error{"write failed: " + made.message(), 0};
    // A link planted on the way since the test above must not carry the file out.
    if (!inside(root, dir)) return Error{"path outside workspace", 0};
    if (auto written = fs.write_user_file(final_target, content); !written)
        return Error{"write failed: " + written.message(), 0};
    const std::string answered = workspace::pack_rel_path(root, final_target);
    return WorkspaceFileWriteResponse{true, "updated " + answered, answered};
}

}  // namespace quillmesh::core::files
