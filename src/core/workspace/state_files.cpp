#include "core/workspace/state_files.h"

#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/workspace/text_fields.h"

namespace quillmesh::core::workspace {

std::optional<std::string> write_state_file(const std::string& root, const std::string& file,
                                            const std::string& content, const base::FsService& fs) {
    const std::string path = base::path_join(root, file);
    // A link may stand for the file, but never one that leads out of the workspace.
    auto outcome = base::rewrite_text_file_by_path(
        root, path, kMaxTextBytes,
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return content; },
        fs);
    if (outcome.ok()) return std::nullopt;
    if (outcome.failed == base::RewriteStep::outside) return "path outside workspace";
    return base::rewrite_failure_text(outcome, path);
}

}  // namespace quillmesh::core::workspace
