/*
 * Writes a minimal opencode.json at the output root, then has the shared writer place the skills
 * and agents under .opencode/. The config comes first, and an error stops the run before the rest.
 * The fixed notes on unsupported features are appended last, so they are missing after such a
 * stop.
 */
#include "core/emit/opencode.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"

namespace quillmesh::core::emit {

namespace {

// Everything else OpenCode offers plugins needs an executable plugin, not a static file.
constexpr const char* kUnsupported[] = {
    "lifecycle hooks \u2014 requires packages/opencode-plugin/ TypeScript runtime (issue #10)",
    "custom tools \u2014 requires TypeScript plugin with tool registration API",
    "MCP server config \u2014 requires TypeScript plugin (no static opencode.json format)",
    "model/tool-call interception \u2014 requires TypeScript plugin",
    "plugin marketplace install \u2014 OpenCode uses npm/Bun; no marketplace format",
};

}  // namespace

void emit_opencode(const bundle::EmitRequest& r) {
    using base::path_join;
    const std::string config =
        "{\n  \"$schema\": \"" + std::string(opencode_schema_url) + "\"\n}\n";
    bundle::write_text_artifact(r.out, path_join(r.out_dir, "opencode.json"), config, "generated",
                                r.result, r.staged);
    // The outcome is read from the shared result, so an error recorded there before this call
    // stops the run too.
    if (!r.result.errors.empty()) return;
    r.result.emitted.push_back("opencode-config");

    const std::string base = path_join(r.out_dir, ".opencode");
    bundle::emit_skills_and_agents(r, base);
    for (const char* note : kUnsupported) r.result.unsupported.push_back(note);
}

}  // namespace quillmesh::core::emit
