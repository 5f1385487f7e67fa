// Writing one file below the workspace root, through the root's handle.
#include <sys/stat.h>

#include <cerrno>

#include "core/base/paths.h"
#include "core/files/files.h"

namespace quillmesh::core::files {

namespace {

// The prefixes of AWS access key IDs and of classic GitHub personal access tokens.
constexpr std::string_view secret_markers[] = {"AKIA", "ghp_"};

// A refused link is what the route answers as any path outside the root.
Error refused(const Error& e) {
    if (base::is_link_unchecked(e)) return Error{"path refused: " + e.message, 0};
    if (base::is_link_outside(e)) return Error{"path outside workspace", 0};
    return Error{"write failed: " + e.message, 0};
}

}  // namespace

Result<WorkspaceFileWriteResponse> write_file_in_root(const base::Dir& root,
                                                      const std::string& path,
                                                      const std::string& content) {
    if (content.size() > content_cap) return Error{"content too large", 0};
    if (content.find('\0') != std::string::npos) return Error{"binary content not allowed", 0};
    auto rel = normalize_rel(path);
    if (!rel) return rel.error();
    if (rel->empty()) return Error{"invalid path", 0};
    // A link at the file's name is followed while it stays inside the root: the file it leads
    // to is replaced, and the link stays. Every folder on the way is resolved by the kernel
    // below the root, in the same lookup that the write uses.
    auto found = root.locate(*rel, base::AtName::follow_inside);
    if (!found && found.error().code != ENOENT && found.error().code != ENOTDIR)
        return refused(found.error());
    if (found) {
        auto st = found->dir.stat_followed(found->name);
        if (st && S_ISDIR(st->st_mode)) return Error{"is a directory", 0};
    }
    const std::string name = found ? found->name : base::base_name(*rel);
    if (is_secret_file_name(name))
        for (auto marker : secret_markers)
            if (content.find(marker) != std::string::npos) return Error{"secret in content", 0};
    if (!found) {
        const size_t slash = rel->rfind('/');
        auto dir = root.make(slash == std::string::npos ? "" : rel->substr(0, slash));
        if (!dir) return refused(dir.error());
        found = dir->locate(name, base::AtName::follow_inside);
        if (!found) return refused(found.error());
    }
    if (Status written = found->dir.write_atomic(found->name, content); !written)
        return refused(written.error());
    const std::string& folder = found->dir.rel();
    const std::string answered = folder.empty() ? found->name : folder + "/" + found->name;
    return WorkspaceFileWriteResponse{true, "updated " + answered, answered};
}

}  // namespace quillmesh::core::files
