#include "core/workspace/state_files.h"

#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/workspace/text_fields.h"

namespace quillmesh::core::workspace {

std::optional<std::string> write_state_file(const std::string& root, const std::string& file,
                                            const std::string& content, const base::FsService& fs) {
    auto outcome = base::rewrite_text_file(
        base::path_join(root, file), kMaxTextBytes,
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return content; },
        fs);
    if (outcome.ok()) return std::nullopt;
    return outcome.reason;
}

}  // namespace quillmesh::core::workspace
