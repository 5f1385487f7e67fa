// Target id to emitter. A target's own emitter replaces emit_standin in its row.
#include "core/build/emitter.h"
#include "core/emit/codex.h"
#include "core/emit/copilot_cli.h"
#include "core/emit/copilot_repository.h"
#include "core/emit/gemini_cli.h"
#include "core/emit/pi.h"
#include "core/emit/windsurf.h"

namespace quillmesh::core::build {

namespace {

struct Row {
    std::string_view target;
    Emitter emit;
};

// Targets are string literals, so the views in the rows stay valid for the whole run.
const Row kRows[] = {
    {"cursor", emit_standin},
    {"claude-code", emit_standin},
    {"opencode", emit_standin},
    {"copilot-cli", emit::emit_copilot_cli},
    {"copilot-repository", emit::emit_copilot_repository},
    {"windsurf", emit::emit_windsurf},
    {"pi", emit::emit_pi},
    {"gemini-cli", emit::emit_gemini_cli},
    {"muse-code", emit_standin},
    {"codex", emit::emit_codex},
    {"agent-plugins", emit_standin},
};

}  // namespace

// The match is exact and case-sensitive, and an unknown target gives nullptr. Callers must test
// for that before calling; compile_with_emitter turns it into an "unknown emit target" error.
Emitter find_emitter(std::string_view target) {
    for (const Row& r : kRows)
        if (r.target == target) return r.emit;
    return nullptr;
}

}  // namespace quillmesh::core::build
