// Target id to emitter. A target's own emitter replaces emit_standin in its row.
#include "core/build/emitter.h"
#include "core/emit/agent_plugins.h"
#include "core/emit/claude_code.h"
#include "core/emit/cursor.h"
#include "core/emit/muse_code.h"
#include "core/emit/opencode.h"

namespace quillmesh::core::build {

namespace {

struct Row {
    std::string_view target;
    Emitter emit;
};

const Row kRows[] = {
    {"cursor", emit::emit_cursor},
    {"claude-code", emit::emit_claude_code},
    {"opencode", emit::emit_opencode},
    {"copilot-cli", emit_standin},
    {"copilot-repository", emit_standin},
    {"windsurf", emit_standin},
    {"pi", emit_standin},
    {"gemini-cli", emit_standin},
    {"muse-code", emit::emit_muse_code},
    {"codex", emit_standin},
    {"agent-plugins", emit::emit_agent_plugins},
};

}  // namespace

Emitter find_emitter(std::string_view target) {
    for (const Row& r : kRows)
        if (r.target == target) return r.emit;
    return nullptr;
}

}  // namespace quillmesh::core::build
