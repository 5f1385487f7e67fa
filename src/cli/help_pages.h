// The hand-written help pages shown for `<command> --help`.
#pragma once

#include <string>

namespace quillmesh::cli {

// The page for a top-level command name (or "prune"/"cleanup" for those swarm verbs);
// a key without a page gets a short generated page that calls it not implemented.
std::string subcommand_help(const std::string& key);

}  // namespace quillmesh::cli
