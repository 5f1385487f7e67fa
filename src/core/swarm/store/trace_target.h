// Whether a writing verb may go on: the run's trace must take its events.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillmesh::core::swarm {

// Refuses, naming the file, when <run dir>/trace.jsonl is there but is no regular file (a
// FIFO, a device, a link, a directory): a verb checks it before it changes anything, so no
// change of the run goes unrecorded.
Status check_swarm_trace(const std::string& run_dir);

}  // namespace quillmesh::core::swarm
