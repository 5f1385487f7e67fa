// Placeholder until the version rules land: the built-in version and no commit lookup.
#include "core/base/version.h"

namespace quillmesh::core::base {

std::optional<std::string> read_version_file(const std::string&) { return std::nullopt; }
std::string resolve_commit() { return "unknown"; }
std::string resolve_quillmesh_version() { return "1.43.0"; }

CommandResult version_result(const std::string& version) {
    CommandResult r;
    r.command = "version";
    r.ok = true;
    r.message = "quillmesh " + version;
    r.data.set("version", version);
    r.data.set("engine", "cpp");
    r.data.set("commit", resolve_commit());
    return r;
}

}  // namespace quillmesh::core::base
