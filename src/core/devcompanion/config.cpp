/*
 * Decides where the dev companion's queue and artifacts lie, and opens them. get_dc_config chooses
 * between a harness layout, taken from the environment, and the workspace's own .devcompanion
 * folder; open_dc_dirs follows that choice through c.harness. state_rel and job_rel turn the
 * config's full paths into names relative to the queue handle.
 */
#include "core/devcompanion/config.h"

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::devcompanion {

namespace {

// Without a home directory the tilde stays as written, which is at least what the user
// typed rather than a path relative to wherever the command happens to run.
std::string home_without_trailing_separators() {
    auto home = base::home_directory();
    if (!home) return "~";
    // "/home/a//" becomes "/home/a", while a home of "/" keeps its one character.
    std::string h = home.value();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h;
}

// Only "~" and a leading "~/" are expanded; "~bob/x" is returned as written.
std::string expand_tilde(const std::string& value) {
    if (value == "~") return home_without_trailing_separators();
    if (value.rfind("~/", 0) == 0) {
        std::string home = home_without_trailing_separators();
        // With a home of "/", "~/x" becomes "/x" rather than "//x".
        if (home != "/") home += "/";
        return home + value.substr(2);
    }
    return value;
}

}  // namespace

DcConfig get_dc_config(const std::string& workspace) {
    DcConfig c;
    c.workspace = workspace;
    // The first variable that is not blank wins, so HARNESS_RUNNER_DIR goes before
    // HARNESS_DC_HOME. One holding only spaces counts as unset.
    for (const char* name : {"HARNESS_RUNNER_DIR", "HARNESS_DC_HOME"}) {
        std::string v = base::trim(base::env_or_empty(name));
        if (!v.empty()) {
            c.harness = true;
            c.base = expand_tilde(v);
            break;
        }
    }
    // HARNESS_DIR only switches the harness layout on; its value is not used in the path.
    if (!c.harness && !base::trim(base::env_or_empty("HARNESS_DIR")).empty()) {
        c.harness = true;
        c.base = base::path_join(home_without_trailing_separators(), ".local", "share",
                                 "morrow-bench", "dev-companion");
    }
    if (c.harness) {
        c.queue = base::path_join(c.base, "queue");
        c.artifacts = base::path_join(c.queue, "artifacts");
        c.pending = base::path_join(c.queue, "pending");
        c.processing = base::path_join(c.queue, "processing");
        c.done = base::path_join(c.queue, "done");
        c.failed = base::path_join(c.queue, "failed");
        return c;
    }
    c.base = base::path_join(workspace, ".devcompanion");
    c.queue = base::path_join(c.base, "queue");
    c.artifacts = base::path_join(c.base, "runs");
    // Here the four states share one folder, so the folder does not tell a job's state, and
    // state_rel gives an empty string for each.
    c.pending = c.processing = c.done = c.failed = c.queue;
    return c;
}

Result<DcDirs> open_dc_dirs(const DcConfig& c, bool create, platform::fs::Disk* disk) {
    using R = Result<DcDirs>;
    base::Dir::Options options;
    options.disk = disk;
    DcDirs dirs;
    if (c.harness) {
        // create covers the queue root only in the harness layout. In the workspace layout it
        // decides just whether the queue folder is made, and the workspace is opened with the
        // default.
        options.create = create;
        auto queue = base::Dir::open_root(c.queue, options);
        if (!queue) return R(queue.error());
        // Artifacts lie below the queue here, so top is a second handle on the same folder, and
        // artifacts_rel is read relative to top.
        auto top = queue->dup();
        if (!top) return R(top.error());
        dirs.queue = std::move(*queue);
        dirs.top = std::move(*top);
        dirs.artifacts_rel = "artifacts";
        return dirs;
    }
    auto ws = base::Dir::open_root(c.workspace, options);
    if (!ws) return R(ws.error());
    // A committed link at the runs folder is refused before the queue is touched.
    if (auto runs = ws->open(".devcompanion/runs"); !runs && base::is_link_outside(runs.error()))
        return R(runs.error());
    auto queue = create ? ws->make(".devcompanion/queue") : ws->open(".devcompanion/queue");
    if (!queue) return R(queue.error());
    dirs.queue = std::move(*queue);
    // ws is moved only now, because the queue had to be opened through it first.
    dirs.top = std::move(*ws);
    dirs.artifacts_rel = ".devcompanion/runs";
    return dirs;
}

std::string state_rel(const DcConfig& c, const std::string& dir) {
    return dir == c.queue ? std::string() : base::final_component(dir);
}

// For job "j1" in the harness's pending folder this gives "pending/j1"; in the workspace layout it
// gives "j1".
std::string job_rel(const DcConfig& c, const std::string& dir, const std::string& name) {
    const std::string state = state_rel(c, dir);
    return state.empty() ? name : state + "/" + name;
}

std::string find_devcompanion_workspace() {
    auto found = base::walk_up_from_cwd(
        [](const std::string& dir) { return base::is_directory(dir + "/.devcompanion"); });
    // With no .devcompanion folder found on the way up, the current directory serves as the
    // workspace.
    return found ? *found : base::current_dir();
}

}  // namespace quillmesh::core::devcompanion
