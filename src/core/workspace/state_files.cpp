/*
 * Opens the workspace as a directory handle and replaces single files below it through that
 * handle, turning the outcome of a rewrite into a status with a readable reason.
 */
#include "core/workspace/state_files.h"

#include "core/base/rewrite_text_file.h"
#include "core/workspace/text_fields.h"

namespace quillmesh::core::workspace {

Result<base::Dir> open_workspace(const std::string& root, const base::FsService& fs) {
    base::Dir::Options options;
    options.disk = fs.disk;
    auto ws = base::Dir::open_root(root, options);
    if (ws) ws->sweep_temp_files();
    return ws;
}

// The callback ignores the old text, so `content` replaces whatever was there. A path that leads
// outside gets its own prefix.
Status write_state_file(const base::Dir& ws, const std::string& file, const std::string& content) {
    auto outcome = base::rewrite_text_file(
        ws, file, kMaxTextBytes,
        [&](const std::optional<std::string>&) -> std::optional<std::string> { return content; });
    if (outcome.ok()) return ok_status();
    if (outcome.failed() == base::RewriteStep::outside)
        return Status::failure(base::rewrite_refusal_text("path outside workspace: ", outcome));
    return Status::failure(base::rewrite_failure_text(outcome, ws.path_of(file)));
}

}  // namespace quillmesh::core::workspace
