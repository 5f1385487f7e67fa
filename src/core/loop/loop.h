// `loop`: scheduled agent work with budgets. run_loop answers every verb with a VerbReport;
// loop_result turns it into the command's result. The loop routes of the server reach the
// loops through the views declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/base/dir.h"
#include "core/loop/definition.h"
#include "core/loop/gate.h"
#include "core/loop/gate_exec.h"
#include "core/loop/names.h"
#include "core/loop/receipt.h"
#include "core/loop/runner.h"
#include "core/loop/state.h"
#include "platform/result.h"

namespace quillmesh::core::loop {

// The options of every loop verb; the command line and the server fill it alike.
struct LoopOptions {
    std::string subcommand;
    std::string workspace;
    std::string name;         // the loop; for init the template pattern
    std::string custom_name;  // "--name": the new loop's name for init
    bool force = false;
    bool quiet = false;
    std::string runner;  // the command line sets "skeleton" for --no-llm without a runner
    std::string model;
    std::string pack;
    bool no_llm = false;
    bool dry_run = false;
    std::string cron;
    bool list_mode = false;
    bool remove_mode = false;
    bool status_mode = false;
    std::string platform;
    // The words of this process's own command line, without the program; only the command
    // line fills it. The gate verbs read their words from it.
    std::vector<std::string> process_args;
    // The file operations of the writes below the workspace (a test's Disk fails them on
    // demand); null: the real disk.
    platform::fs::Disk* disk = nullptr;
};

using VerbReport = Report;

// Never fails: every outcome is a report.
VerbReport run_loop(const LoopOptions& options);
CommandResult loop_result(const VerbReport& report);

// One loop as the lists and status views show it.
struct LoopInfo {
    std::string name;
    std::string tier;
    std::string cadence;
    std::string goal;
    std::int32_t runs = 0;
    std::string last;    // when the last run was, "never" before the first
    std::string status;  // how it ended, "not_run" before the first
};

// <root>/loops/<name> when it holds a regular loop.yaml or LOOP.md; none for a name that
// could leave loops/.
std::optional<std::string> resolve_loop_dir(const std::string& root, const std::string& name);
// The workspace's loop directories, sorted by name.
std::vector<std::string> list_loop_dirs(const std::string& root);
LoopInfo loop_info_from_dir(const std::string& loop_dir);
// The lookup of requests from outside: "invalid loop name" or "loop not found".
Result<std::string> require_loop_dir(const std::string& workspace, const std::string& name);
// The data root's loop templates ("embedded/loops/<name>" for the built-in store), sorted.
std::vector<std::string> bundled_loop_dirs();
// Every template name that init accepts, from the workspace and the data root, sorted.
std::vector<std::string> list_loop_templates(const std::string& root);

// The writing verbs take the workspace's folder, opened once at the verb's start from the path
// the user chose; everything they write is reached from it.
VerbReport loop_run(const base::Dir& workspace, const LoopOptions& options);
// One run of the loop by an agent program; STATE.md and the run's trace record how it ended,
// and a run whose closing writes fail fails, naming what was not recorded. `loop` and `run`
// are the loop's and the run's folders. A run whose slot of the day was reserved already
// (reserve_run_slot) is not counted again.
VerbReport run_loop_llm(const std::string& root, const std::string& name, const LoopMeta& meta,
                        const base::Dir& loop, const std::string& run_id, const base::Dir& run,
                        std::int32_t wall_seconds, const std::string& runner,
                        const std::string& model, bool slot_reserved = false);
VerbReport loop_schedule(const base::Dir& workspace, const LoopOptions& options);
VerbReport loop_sync(const base::Dir& workspace, const LoopOptions& options);
VerbReport loop_init(const base::Dir& workspace, const LoopOptions& options);
VerbReport loop_cost(const std::string& root, const LoopOptions& options);
VerbReport loop_audit(const base::Dir& workspace, const LoopOptions& options);

std::string loop_run_id();
std::string skeleton_loop_plan(const std::string& name, const std::string& tier,
                               const std::string& cadence, const std::string& goal,
                               const std::string& request, const std::string& run_id);

}  // namespace quillmesh::core::loop

#include "core/loop/reports.h"
