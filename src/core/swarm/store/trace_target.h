// Whether a writing verb may go on: the run's trace must take its events; and the one reader
// of a whole trace.
#pragma once

#include <string>

#include "core/base/dir.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// Refuses, naming the file, when <run dir>/trace.jsonl is there but is no regular file (a
// FIFO, a device, a directory) or is a link leading out of the root: a verb checks it before
// it changes anything, so no change of the run goes unrecorded.
Status check_swarm_trace(const std::string& run_dir);
// The same in the run folder already open as `run` (`run_dir` names it in messages).
Status check_swarm_trace(const base::Dir& run, const std::string& run_dir);

// The whole trace of a run, "" when there is none; a trace that cannot be read (over
// kSwarmTraceMaxBytes, not a regular file, a failed read) fails with a message naming it.
Result<std::string> read_swarm_trace(const std::string& run_dir);

}  // namespace quillmesh::core::swarm
