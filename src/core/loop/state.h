// A loop's durable state (STATE.md) and the totals read from its runs' trace lines. The views'
// readers never fail: whatever cannot be read counts as the defaults or as nothing. A run
// reads the state strictly: budgets must not vanish with an unreadable file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/below_root.h"
#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::loop {

struct LoopState {
    std::string last_run = "never";
    std::string last_run_status = "not_run";
    std::string last_run_id;
    std::int32_t runs_today = 0;
    std::vector<std::string> escalations;
};

struct LoopAuditCounts {
    std::int32_t completed = 0;
    std::int32_t failed = 0;
    std::int32_t tokens = 0;
    // What settling the killed runs could not do, each line naming the file and the error.
    std::vector<std::string> unsettled;
};

std::string state_md_text(const LoopState& state);
LoopState parse_state_md_text(std::string_view text);

LoopState read_state_md(const std::string& loop_dir);
// The writers below take the loop's folder open (opened from the workspace's handle), so a
// link leading out of the workspace never carries a write out of it.
// The state a run starts from: defaults for a missing file, a failure naming the file and
// why for one that cannot be read (too large, not a regular file...).
[[nodiscard]] Result<LoopState> load_state_md(const base::Dir& loop);
// Takes one of today's runs: under the state's lock the day's count is checked against
// `limit` (unless forced) and raised in the same step, so concurrent runs never pass it.
// False when the day is full; a failure when STATE.md cannot be read or written.
[[nodiscard]] Result<bool> reserve_run_slot(const base::Dir& loop, std::int32_t limit, bool force);
// Replaces STATE.md whole, through a temporary file.
[[nodiscard]] Status write_state_md(const base::Dir& loop, const std::string& last_run,
                                    const std::string& last_run_status,
                                    const std::string& last_run_id, std::int32_t runs_today,
                                    const std::vector<std::string>& escalations);
// Reads STATE.md, lets `change` edit it and writes it back, all under one lock, so that a
// run's count is taken from the file as it is at the moment of writing.
[[nodiscard]] Status update_state_md(const base::Dir& loop,
                                     const std::function<void(LoopState&)>& change);

// runs_today, or 0 when last_run lies on an earlier UTC day than `today` (YYYY-MM-DD).
std::int32_t runs_today_on(const LoopState& state, const std::string& today);

// Each line of a regular file, split at LF, CR LF or a lone CR, read in pieces so that
// memory stays bounded (an overlong line keeps only its start). How the read ended.
base::ReadFailure for_each_file_line(const std::string& path,
                                     const std::function<void(std::string_view)>& line);

std::int32_t count_runs(const std::string& loop_dir);
std::string trace_line_field(std::string_view line, std::string_view key);
std::int32_t trace_line_int(std::string_view line, std::string_view key);
// Today's tokens and the wall seconds of all runs, from one read of every trace.
struct LoopTotals {
    std::int32_t tokens_today = 0;
    std::int32_t wall = 0;
};
// Reads only the traces that changed since the last call; the shares of the others come from
// a file beside the runs (.run_totals) that this keeps up to date.
LoopTotals loop_totals(const base::Dir& loop);
// Adds the trace of the run `run` (a folder of the loop's runs/), as it now is, to what
// loop_totals keeps, so the next run need not read it.
void note_run_trace(const base::Dir& loop, const base::Dir& run);
// The same totals read from every trace, writing nothing.
std::int32_t total_tokens_for_loop(const std::string& loop_dir);
std::int32_t total_wall_for_loop(const std::string& loop_dir);
// The run_end lines of the runs' traces; a run folder with no run_end whose run has ended (no
// holder, or one naming a process that is gone) counts as failed: it is a run the views count
// too, whose end could not be recorded. A run still held counts as neither.
LoopAuditCounts audit_loop_dir(const std::string& loop_dir);
// The same after settle_killed_runs has recorded the killed runs.
LoopAuditCounts audit_loop_dir(const base::Dir& loop);

// The mark of a run in progress, <loop dir>/.holders/<run id>, naming this process until the
// value ends (make_held_run_dir writes it). A run killed before its run_end leaves it behind.
class RunSlotHold {
  public:
    RunSlotHold() = default;
    RunSlotHold(base::Dir holders, std::string name)
        : holders_(std::move(holders)), name_(std::move(name)) {}
    RunSlotHold(RunSlotHold&& other) noexcept
        : holders_(std::move(other.holders_)), name_(std::move(other.name_)) {
        other.name_.clear();
    }
    RunSlotHold& operator=(RunSlotHold&& other) noexcept;
    RunSlotHold(const RunSlotHold&) = delete;
    RunSlotHold& operator=(const RunSlotHold&) = delete;
    ~RunSlotHold();

  private:
    void drop();
    base::Dir holders_;
    std::string name_;  // "" when none is held
};

// A new run's folder, <loop>/runs/<id>, and its holder.
struct HeldRunDir {
    std::string id;
    std::string path;
    std::string error;  // set when no folder could be made
    RunSlotHold hold;
    base::Dir at;  // the run's folder, open: its files are written through it
};
// Makes a new run's folder together with its holder, so that no kill leaves one without the
// other: the holder is written first, under a temporary name, and moved into place as the
// claim of each id tried before that id's folder is made. Everything goes through `loop`,
// the loop's folder opened from the workspace.
HeldRunDir make_held_run_dir(const base::Dir& loop);

// Each run whose holder has ended without a run_end in its trace gets one, status "failed"
// and reason "killed", so the runs the day's count holds are the runs the traces show; the
// temporary files the ended run left in its folder (and the folders in it) go too. What could
// not be done is answered, a line for each run, naming the file and the error.
std::vector<std::string> settle_killed_runs(const base::Dir& loop);

// The temporary files dead writers left in the folders the loop family owns below the
// workspace: loops/, each loop's folder and its .holders/, and .github/workflows/.
void sweep_loop_temporaries(const base::Dir& workspace);

}  // namespace quillmesh::core::loop
