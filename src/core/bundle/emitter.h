// The contract between target compilation and the per-target emitters.
#pragma once

#include <string>

#include "core/bundle/compilation_result.h"
#include "core/bundle/output_tree.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::bundle {

// What one emitter call works on. The emitter writes only below out_dir, through `out`:
// write_text_artifact and the skill, agent and manifest writers, appends to result and
// staged (never removes), records failures in result.errors and never writes the manifest.
struct EmitRequest {
    CompilationResult& result;
    StagedOps& staged;
    const catalog::CanonicalGraph& graph;
    const catalog::LoadedProduct& product;
    std::string out_dir;    // <output root>/<product id>
    OutputTree& out;        // the run's output; staged paths are taken from its root
    std::string repo_root;  // the checkout, for emitters that read more of it (hook scripts, MCP)
};

using Emitter = void (*)(const EmitRequest& request);

}  // namespace quillmesh::core::bundle
