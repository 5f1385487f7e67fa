// The one way a compile writes a file: write it, record it in the result and stage it for
// the provenance manifest with the digests of its source and of its bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bundle/compilation_result.h"
#include "core/bundle/output_tree.h"

namespace quillmesh::core::bundle {

// `source` is the canonical file the text came from, or "generated"; the staged path is
// taken from the tree's root, the build's output root. Failures land in result.errors.
// `at_run_end` leaves the write to the run's end (OutputTree::write_at_end), for a file that
// several targets of one product write in turn, each with bytes of its own.
void write_text_artifact(OutputTree& out, const std::string& path, std::string_view content,
                         const std::string& source, CompilationResult& result, StagedOps& staged,
                         bool at_run_end = false);

// Regular files below dir at any depth, depth first in byte order of names; names starting with
// "." are skipped at every depth. Empty when dir is no directory.
std::vector<std::string> collect_all_files(const std::string& dir);

}  // namespace quillmesh::core::bundle
