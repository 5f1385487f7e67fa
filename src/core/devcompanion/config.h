// Where the dev-companion job queue lives, and in which of its two layouts.
#pragma once

#include <string>

namespace quillmesh::core::devcompanion {

// The harness layout keeps one directory per job state outside the workspace (<id>.job
// files); the workspace layout keeps every job in one directory of the workspace
// (<id>.json files, state in the job's status field), so there the four state
// directories all equal `queue`.
struct DcConfig {
    bool harness = false;
    std::string base;
    std::string queue;
    std::string artifacts;
    std::string pending;
    std::string processing;
    std::string done;
    std::string failed;
};

// HARNESS_RUNNER_DIR, then HARNESS_DC_HOME (trimmed, "~" expanded) name a harness base;
// a non-blank HARNESS_DIR selects the harness base under ~/.local/share; otherwise the
// queue lives in <workspace>/.devcompanion. Reads the environment only: nothing is created
// or tested on disk.
DcConfig get_dc_config(const std::string& workspace);

// The nearest directory at or above the current one holding a .devcompanion directory,
// else the current directory.
std::string find_devcompanion_workspace();

}  // namespace quillmesh::core::devcompanion
