// `swarm graph`: a run's roles as a graph, with live statuses from the trace and the handoff
// counts, as a text drawing or a JSON document. It only reads.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

SwarmReport swarm_graph(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm
