#include "core/base/knowledge.h"

#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

Result<std::string> load_knowledge_file(const std::string& kdir, std::string_view rel) {
    const std::string path = path_join(kdir, rel);
    if (!resolves_within(path, kdir)) return std::string();
    FileRead r = read_regular_file(path, knowledge_file_cap);
    if (r) return std::move(*r.text);
    if (read_found_nothing(r)) return std::string();
    return Result<std::string>::failure("cannot read " + path + ": " + read_failure_text(r), 1);
}

Result<std::string> load_knowledge_file(const Dir& ws, std::string_view rel) {
    const std::string in(rel);
    FileRead r = ws.read_file(in, knowledge_file_cap);
    if (r) return std::move(*r.text);
    // A link leading out of the workspace is passed over as nothing there; one that could not
    // be checked is a file the reader cannot read, as any other.
    if (read_found_nothing(r) ||
        (r.failure == ReadFailure::link && r.error_number != kLinkUnchecked))
        return std::string();
    return Result<std::string>::failure(
        "cannot read " + ws.path_of(in) + ": " + read_failure_text(r), 1);
}

std::string read_knowledge_file(const std::string& kdir, std::string_view rel) {
    return load_knowledge_file(kdir, rel).value_or("");
}

}  // namespace quillmesh::core::base
