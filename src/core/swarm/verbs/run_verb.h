// What the verbs acting on one existing run share: the steps from the run id to the loaded
// state (the preamble) and from a changed state to the report (the epilogue), with the run
// lock held from before the read until the change is written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

struct OpenRun {
    std::string run_id;
    std::string run_dir;
    SwarmStateFile state;
    // Taken once the id has passed its rule, before state.json is read; released with this.
    std::unique_ptr<base::FileLock> lock;
};

// ok false, the message, and no data at all: how every run verb fails.
SwarmReport run_verb_failure(std::string message);

// A verb whose step was done but whose trace line could not be written: the report as it
// stands, no longer ok, with the trace's failure after its message.
SwarmReport untraced(SwarmReport done, const Status& traced);

// The preamble: `usage` for an empty id, the invalid-id message, then "Run not found: <id>"
// when the run has no state.json (or one the reader refuses), or why state.json cannot be read.
// Nothing is written on any of these paths.
std::optional<SwarmReport> open_swarm_run(const std::string& workspace, const std::string& run_id,
                                          const std::string& usage, OpenRun& run);

using TraceLines = std::vector<std::pair<std::string, std::string>>;  // kind, detail

// The epilogue: writes the state with `target_state` ("write state failed: <error>" and no
// trace when that fails), appends `trace` in order (the first that cannot be written ends it
// and fails the report, see untraced), and answers ok with
// `message` and {"subcommand", "run_id", "run_state"}; callers may add keys after these.
SwarmReport change_run_state(const OpenRun& run, const std::string& verb,
                             const std::string& target_state, std::string message,
                             const TraceLines& trace);

SwarmReport swarm_cancel(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_pause(const std::string& workspace, const SwarmOptions& options);
SwarmReport swarm_resume(const std::string& workspace, const SwarmOptions& options);

}  // namespace quillmesh::core::swarm
