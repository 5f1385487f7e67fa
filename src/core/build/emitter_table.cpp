// Target id to emitter. A target's own emitter replaces emit_standin in its row.
#include "core/build/emitter.h"

namespace quillmesh::core::build {

namespace {

struct Row {
    std::string_view target;
    Emitter emit;
};

const Row kRows[] = {
    {"cursor", emit_standin},
    {"claude-code", emit_standin},
    {"opencode", emit_standin},
    {"copilot-cli", emit_standin},
    {"copilot-repository", emit_standin},
    {"windsurf", emit_standin},
    {"pi", emit_standin},
    {"gemini-cli", emit_standin},
    {"muse-code", emit_standin},
    {"codex", emit_standin},
    {"agent-plugins", emit_standin},
};

}  // namespace

Emitter find_emitter(std::string_view target) {
    for (const Row& r : kRows)
        if (r.target == target) return r.emit;
    return nullptr;
}

}  // namespace quillmesh::core::build
