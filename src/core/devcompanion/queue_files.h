// Listing and locking of the queue's directories, shared by the dev-companion verbs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/devcompanion/config.h"
#include "core/devcompanion/job.h"

namespace quillmesh::core::devcompanion {

struct JobFile {
    std::string name;
    std::string path;
    std::uint64_t ino = 0;  // as the listing gave it
};

// The entries of dir whose names end in ext (case-sensitive), in listing order; empty when dir
// cannot be listed. Nothing is opened or examined: read_job_file refuses what is no regular
// file. Entries that `pass_by` names (by name and inode) are left out before anything is built
// for them. With `saw_temporary`, whether an entry named like a temporary file
// (base::has_temp_mark) was listed.
std::vector<JobFile> job_files(
    const std::string& dir, std::string_view ext,
    const std::function<bool(std::string_view, std::uint64_t)>& pass_by = {},
    bool* saw_temporary = nullptr);

// Removes the temporary files that writers which have ended left in the queue and, in the
// harness layout, in each state folder: the first step of every verb that writes the queue.
void sweep_dc_temporaries(const DcConfig& config, const base::Dir& queue);

// A listed job and the modification second it is ordered by.
struct ListedJob {
    DcJobItem item;
    std::time_t mtime = 0;
};
// The job in a listed file that is a regular file; `st` receives the file's status as taken
// before the read, so a file replaced meanwhile never passes for the one read. A file that
// stands there but cannot be read (no regular file, over the cap, a read error) gives none
// and, when `unreadable` is given, "<path>: <why>" there.
std::optional<DcJob> read_job_file(const JobFile& f, struct stat& st,
                                   std::string* unreadable = nullptr);
// The job's request up to its first line feed, cut to 60 bytes.
std::string request_summary(const std::string& request);
// Moves the job file `from` (relative to the queue) into the state folder `to_state` (relative
// to it, made as needed) under its own name, replacing a file of that name there; the failure
// names the paths.
[[nodiscard]] Status move_job_file(const base::Dir& queue, const std::string& from,
                                   const std::string& to_state);
// Oldest modification second first; equal seconds keep their order.
std::vector<DcJobItem> sorted_by_mtime(std::vector<ListedJob> jobs);

// The answer for a name that may not become part of a path: "invalid <what>: <value>".
std::string invalid_name(const std::string& what, const std::string& value);
// Names that become path parts: non-empty identifiers.
bool valid_name(const std::string& value);

}  // namespace quillmesh::core::devcompanion
