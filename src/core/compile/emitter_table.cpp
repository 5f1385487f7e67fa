// Target id to emitter, in build order.
#include "core/bundle/bundle.h"
#include "core/compile/targets.h"
#include "core/emit/emit.h"

namespace quillmesh::core::compile {

namespace {

// The target views a string literal, which lives as long as the program, so a Row owns no text.
struct Row {
    std::string_view target;
    bundle::Emitter emit;
};

// Row order is the build order that all_emit_targets hands out. Short aliases have no row, so
// callers pass them through normalize_emit_target first.
const Row kRows[] = {
    {"cursor", emit::emit_cursor},
    {"claude-code", emit::emit_claude_code},
    {"opencode", emit::emit_opencode},
    {"copilot-cli", emit::emit_copilot_cli},
    {"copilot-repository", emit::emit_copilot_repository},
    {"windsurf", emit::emit_windsurf},
    {"pi", emit::emit_pi},
    {"gemini-cli", emit::emit_gemini_cli},
    {"muse-code", emit::emit_muse_code},
    {"codex", emit::emit_codex},
    {"agent-plugins", emit::emit_agent_plugins},
};

}  // namespace

bundle::Emitter find_emitter(std::string_view target) {
    for (const Row& r : kRows)
        if (r.target == target) return r.emit;
    // is_known_emit_target relies on null meaning that no row matched.
    return nullptr;
}

std::vector<std::string> all_emit_targets() {
    std::vector<std::string> ids;
    for (const Row& r : kRows) ids.emplace_back(r.target);
    return ids;
}

}  // namespace quillmesh::core::compile
