// Job files of the dev-companion queue: one record, read from either layout's file and
// written in the workspace layout's form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/dir.h"
#include "core/base/leftovers.h"
#include "platform/result.h"

namespace quillmesh::core::devcompanion {

// Field order is the key order of a written file.
struct DcJob {
    std::string id;
    std::string created_at;
    std::string project;
    std::string project_path;
    std::string repo_path;  // harness files keep the project's directory here
    std::string request;
    std::string template_name;  // key "template"
    std::string status;         // workspace layout: pending, running, done or failed
    std::string completed_at;
    bool llm = false;
    // "<pid>:<start ticks>" of the worker that claimed the job; written only while set.
    std::string claimed_by;
};

// One listed job: the state it was listed under, its file and what the file holds.
struct DcJobItem {
    std::string state;
    std::string path;
    DcJob job;
};

// Job files are ours, but nothing stops a user from dropping a huge file into the queue.
inline constexpr std::uint64_t kMaxJobFileBytes = 4u << 20;

// "read failed: ..." or "decode failed: ..." with the line and column of the fault; never a
// partly filled record.
Result<DcJob> read_dc_job(const std::string& path);
// The same for `rel` below the queue `dir`; a link at the name is refused.
Result<DcJob> read_dc_job(const base::Dir& dir, const std::string& rel);
// The record of a job file's text: "decode failed: ..." as read_dc_job words it.
Result<DcJob> decode_dc_job(std::string_view text);
// The workspace form: one line of compact JSON, non-ASCII as \u escapes, then a line feed.
std::string dc_job_text(const DcJob& job);
// Replaces the file `rel` below the queue `dir` through a temporary file and a rename; its
// folder must exist. Errors name the file; callers add their own prefix.
[[nodiscard]] Status write_dc_job(const base::Dir& dir, const std::string& rel, const DcJob& job);
// The harness form, written once when the job is queued.
std::string harness_job_text(const std::string& id, const std::string& created_at,
                             const std::string& request, const std::string& repo_path);

// The claim record of the running process, and the holder a record names (none for a
// malformed one).
std::string claim_record();
std::optional<base::ProcessMark> claim_holder(const std::string& record);
// A harness file's text with its "claimed_by" member set to `record` (added after the "{"
// when absent), or without that member for an empty record; every other byte stays as it
// was. None for a text that is not an object.
std::optional<std::string> harness_text_with_claim(const std::string& text,
                                                   const std::string& record);

// The job's id, else its file name up to the last ".".
std::string job_id_label(const DcJob& job, const std::string& file_name);
// project, else the last component of project_path, else of repo_path, else "?".
std::string job_project_label(const DcJob& job);

}  // namespace quillmesh::core::devcompanion
