#include "core/base/version.h"

#include <cstdlib>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::base {

namespace {

std::string trimmed_env(const char* name) {
    return trim(env_or_empty(name));
}

bool holds_data_tree(const std::string& d) {
    for (const char* sub : {"skills", "loops", "profiles"})
        if (is_directory(path_join(d, sub))) return true;
    return false;
}

}  // namespace

std::optional<std::string> read_version_file(const std::string& path) {
    if (!is_file(path)) return std::nullopt;
    auto content = read_text_file(path);
    if (!content) return std::nullopt;
    std::string v = trim(*content);
    if (v.empty()) return std::nullopt;
    return v;
}

std::string resolve_commit() {
    std::string v = trimmed_env("QUILLMESH_COMMIT");
    return v.empty() ? std::string(embedded_commit) : v;
}

std::string resolve_quillmesh_version() {
    for (const char* name : {"QUILLMESH_ROOT", "AI_WORKSPACE"}) {
        std::string dir = trimmed_env(name);
        if (dir.empty()) continue;
        if (auto v = read_version_file(path_join(dir, "VERSION"))) return *v;
    }
    std::optional<std::string> found;
    auto hit = walk_up_from_cwd([&](const std::string& d) {
        found = read_version_file(path_join(d, "VERSION"));
        return found && holds_data_tree(d);
    });
    return hit ? *found : std::string(embedded_version);
}

CommandResult version_result(const std::string& version) {
    CommandResult r;
    r.command = "version";
    r.ok = true;
    r.message = "quillmesh " + version;
    r.data.set("version", version);
    r.data.set("engine", std::string(engine_id));
    r.data.set("commit", resolve_commit());
    return r;
}

}  // namespace quillmesh::core::base
