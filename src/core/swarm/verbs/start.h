// `swarm start`: from the options to a run on disk and, when asked, its live role sessions.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

// Checks, resolution and the dry run; then the run's files, its gates, prompts and budget
// check; then the role sessions, the attach and the start report. Every refusal is a report
// with ok false. A successful attach replaces this process and never returns.
SwarmReport swarm_start(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm
