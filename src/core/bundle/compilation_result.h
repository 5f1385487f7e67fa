// What one compile of one target for one product did, and the files it staged for the
// product's provenance manifest.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::bundle {

// Every list is append-only; entries stand in the order the work was done.
struct CompilationResult {
    std::string target;  // normalised id
    std::string product;
    std::vector<std::string> emitted;
    std::vector<std::string> transformed;
    std::vector<std::string> omitted;
    std::vector<std::string> unsupported;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;  // non-empty: the compile failed
    std::vector<std::string> written_files;
};

// One file written by a compile, as its provenance manifest records it.
struct StagedOp {
    std::string path;         // relative to the output root, "/"-separated
    std::string source_file;  // as the emitter named it, or "generated"
    std::string source_digest;
    std::string generated_digest;
};

using StagedOps = std::vector<StagedOp>;

}  // namespace quillmesh::core::bundle
