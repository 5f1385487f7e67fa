// `devcompanion` (alias `dc`): the dev-companion job queue. run_devcompanion answers every
// verb with a report; devcompanion_result turns it into the command's result. It keeps no
// state of its own and changes nothing process-wide, so server threads can call it too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/devcompanion/config.h"
#include "core/devcompanion/job.h"

namespace quillmesh::core::devcompanion {

// The options of every verb; the command line and the server fill it alike.
struct DevcompanionOptions {
    std::string subcommand;
    std::string workspace;
    std::string arg;  // the project of queue; the job id of done
    std::string template_name;
    std::string request;
    std::string job_id;
    bool no_llm = false;
    // The file operations of the queue's writes (a test's Disk fails them); null: the disk.
    platform::fs::Disk* disk = nullptr;
};

using DevcompanionReport = Report;

// The workspace a command works in: `given` when it is a directory, else the workspace
// root found from it, else the queue's own workspace.
std::string resolve_devcompanion_workspace(const std::string& given);

// Never fails: every outcome is a report.
DevcompanionReport run_devcompanion(const DevcompanionOptions& options);
CommandResult devcompanion_result(const DevcompanionReport& report);

// The verbs behind the dispatcher.
// The writing verbs open the queue's folders once, at their first write, and sweep the dead
// writers' temporaries there first.
DevcompanionReport dc_queue(const std::string& workspace, const DcConfig& config,
                            const DevcompanionOptions& options);
DevcompanionReport dc_run_once(const DcConfig& config, const DevcompanionOptions& options);
DevcompanionReport dc_status(const DcConfig& config, const std::string& workspace);
DevcompanionReport dc_sync_todos(const std::string& workspace, const DcConfig& config,
                                 platform::fs::Disk* disk = nullptr);

// The real path of the project that <workspace>/projects links under `name`: the link of
// that name, else the first link (in listing order) whose name contains it.
std::optional<std::string> resolve_dc_project(const std::string& workspace,
                                              const std::string& name);
// The request text of <workspace>/templates/jobs/<name>.yaml; the error is shown as it is.
Result<std::string> load_dc_template(const std::string& workspace, const std::string& name);
// The `request:` value of a job template's text, inline or as a "|" block; "" without one.
std::string template_request(const std::string& text);

// Pending jobs, oldest file first (by modification second, ties in listing order).
std::vector<DcJobItem> pending_dc_jobs(const DcConfig& config);

struct SkeletonOutcome {
    int code = 0;  // 0: plan.md written
    std::string message;
};
// Writes the fixed plan of a job into <rel>/plan.md below `top`, making the folder.
SkeletonOutcome skeleton_run(const DcJob& job, const base::Dir& top, const std::string& rel);
std::string skeleton_plan_text(const DcJob& job);

// Harness layout: moves <id>.job from pending, processing or failed into done; true when it
// lies in done afterwards, false when there is no such job. The caller holds the queue lock.
[[nodiscard]] Result<bool> mark_job_done(const DcConfig& config, const base::Dir& queue,
                                         const std::string& id);

// Appends the open "- [ ]" items of every plan.md at or below dir, depth first.
void collect_plan_todos(const std::string& dir, std::vector<std::string>& items);

}  // namespace quillmesh::core::devcompanion
