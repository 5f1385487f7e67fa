// Where the dev-companion job queue lives, and in which of its two layouts.
#pragma once

#include <string>

#include "core/base/dir.h"
#include "platform/result.h"

namespace quillmesh::core::devcompanion {

// The harness layout keeps one directory per job state outside the workspace (<id>.job
// files); the workspace layout keeps every job in one directory of the workspace
// (<id>.json files, state in the job's status field), so there the four state
// directories all equal `queue`.
struct DcConfig {
    bool harness = false;
    std::string workspace;  // as given
    std::string base;
    std::string queue;
    std::string artifacts;
    std::string pending;
    std::string processing;
    std::string done;
    std::string failed;
};

// The queue's folders, opened once at a verb's start. The workspace layout's lie below the
// workspace's handle, so a link among them that leads out of the workspace is refused and
// one that stays inside is followed; the harness layout's queue is the user's own folder and
// its own root. Every job file, index and plan is written through these handles.
struct DcDirs {
    base::Dir queue;
    // The folder that holds the run folders, made when a run needs it; relative to `top`.
    base::Dir top;
    std::string artifacts_rel;
};

// Opens the queue of `config` (made with its parents when `create`); the workspace layout opens
// the config's workspace as its root. A refused link reads "<path of the link>: a link leading
// outside <root>"; a queue that is missing and not made fails with ENOENT.
[[nodiscard]] Result<DcDirs> open_dc_dirs(const DcConfig& config, bool create,
                                          platform::fs::Disk* disk = nullptr);
// The state folder `dir` (one of the config's) relative to the queue: "" for the queue itself.
std::string state_rel(const DcConfig& config, const std::string& dir);
// `name` in the state folder `dir`, relative to the queue.
std::string job_rel(const DcConfig& config, const std::string& dir, const std::string& name);

// HARNESS_RUNNER_DIR, then HARNESS_DC_HOME (trimmed, "~" expanded) name a harness base;
// a non-blank HARNESS_DIR selects the harness base under ~/.local/share; otherwise the
// queue lives in <workspace>/.devcompanion. Reads the environment only: nothing is created
// or tested on disk.
DcConfig get_dc_config(const std::string& workspace);

// The nearest directory at or above the current one holding a .devcompanion directory,
// else the current directory.
std::string find_devcompanion_workspace();

}  // namespace quillmesh::core::devcompanion
