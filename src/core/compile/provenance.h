// `.provenance.json`: what one compile wrote into a product directory, with the digests
// of each file's source and bytes; its writer, its reader and the check of its digests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bundle/bundle.h"
#include "platform/result.h"

namespace quillmesh::core::compile {

inline constexpr std::string_view provenance_file_name = ".provenance.json";

struct ArtifactRecord {
    std::string path;
    std::string source_file;
    std::string source_digest;
    std::string generated_digest;
};

struct ProvenanceManifest {
    std::string generator_version;
    std::string product;
    std::string target;
    std::vector<ArtifactRecord> artifacts;
};

// Compact JSON, non-ASCII escaped, followed by one line feed.
std::string encode_provenance(const ProvenanceManifest& manifest);
// Unknown members are skipped, the last of repeated keys wins, absent ones keep defaults.
Result<ProvenanceManifest> decode_provenance(std::string_view text);

// Leaves <out_dir>/.provenance.json to be written through `out` when the run finishes (the
// last compile of the folder decides its bytes) and returns its path.
Result<std::string> write_provenance(bundle::OutputTree& out, const std::string& out_dir,
                                     const std::string& product, const std::string& target,
                                     const bundle::StagedOps& artifacts);

// One line per recorded artifact whose file under `base_dir` no longer has its recorded
// digest, in manifest order. A manifest that is absent or does not read gives no lines.
// An artifact path that leads outside `base_dir` is reported, never read.
std::vector<std::string> verify_generated_digests(const std::string& base_dir,
                                                  const std::string& manifest_path);

}  // namespace quillmesh::core::compile
