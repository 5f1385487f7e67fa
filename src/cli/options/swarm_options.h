// The swarm family's argument parser; it fills the core's options record.
#pragma once

#include <string>
#include <vector>

#include "core/swarm/swarm.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

// Reads nothing but the file named by "--request-file", and only when no positional task
// was given.
Result<core::swarm::SwarmOptions> parse_swarm_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
