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
};

std::string state_md_text(const LoopState& state);
LoopState parse_state_md_text(std::string_view text);

LoopState read_state_md(const std::string& loop_dir);
// The state a run starts from: defaults for a missing file, a failure naming the file and
// why for one that cannot be read (too large, not a regular file...).
Result<LoopState> load_state_md(const std::string& loop_dir);
// Takes one of today's runs: under the state's lock the day's count is checked against
// `limit` (unless forced) and raised in the same step, so concurrent runs never pass it.
// False when the day is full; a failure when STATE.md cannot be read or written.
Result<bool> reserve_run_slot(const std::string& loop_dir, std::int32_t limit, bool force);
// Replaces STATE.md whole, through a temporary file.
Status write_state_md(const std::string& loop_dir, const std::string& last_run,
                      const std::string& last_run_status, const std::string& last_run_id,
                      std::int32_t runs_today, const std::vector<std::string>& escalations);
// Reads STATE.md, lets `change` edit it and writes it back, all under one lock, so that a
// run's count is taken from the file as it is at the moment of writing.
Status update_state_md(const std::string& loop_dir, const std::function<void(LoopState&)>& change);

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
// a file beside the runs that this keeps up to date.
LoopTotals loop_totals(const std::string& loop_dir);
// Adds the trace of the run in `run_dir` (a directory of the loop's runs/), as it now is, to
// what loop_totals keeps, so the next run need not read it.
void note_run_trace(const std::string& run_dir);
std::int32_t total_tokens_for_loop(const std::string& loop_dir);
std::int32_t total_wall_for_loop(const std::string& loop_dir);
// Records, first, the runs settle_killed_runs finds.
LoopAuditCounts audit_loop_dir(const std::string& loop_dir);

// The mark of a run in progress, <loop dir>/.holders/<run id>, naming this process until the
// value ends (make_held_run_dir writes it). A run killed before its run_end leaves it behind.
class RunSlotHold {
  public:
    RunSlotHold() = default;
    explicit RunSlotHold(std::string path) : path_(std::move(path)) {}
    RunSlotHold(RunSlotHold&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    RunSlotHold& operator=(RunSlotHold&& other) noexcept;
    RunSlotHold(const RunSlotHold&) = delete;
    RunSlotHold& operator=(const RunSlotHold&) = delete;
    ~RunSlotHold();

  private:
    std::string path_;  // "" when none is held
};

// A new run's directory, <loop dir>/runs/<id>, and its holder.
struct HeldRunDir {
    std::string id;
    std::string path;
    std::string error;  // set when no directory could be made
    RunSlotHold hold;
    base::DirHandle at;  // the run directory, open: its files are written through it
};
// Makes a new run's directory together with its holder, so that no kill leaves one without
// the other: the holder is written first, under a temporary name, and moved into place as
// the claim of each id tried before that id's directory is made. A built-in loop gets no
// holder. `fs` carries the holder's writes (a test's Disk seam). With `root`, a directory the
// loop folder lies below, no link from there on is followed (see create_run_dir).
HeldRunDir make_held_run_dir(const std::string& loop_dir, const base::FsService& fs = {},
                             const std::string& root = "");

// Each run whose holder has ended without a run_end in its trace gets one, status "failed"
// and reason "killed", so the runs the day's count holds are the runs the traces show; the
// temporary files the ended run left in its directory (and the directories in it) go too.
void settle_killed_runs(const std::string& loop_dir);

}  // namespace quillmesh::core::loop
