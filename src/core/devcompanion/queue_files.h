// Listing and locking of the queue's directories, shared by the dev-companion verbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/devcompanion/job.h"

namespace quillmesh::core::devcompanion {

struct JobFile {
    std::string name;
    std::string path;
};

// The regular files of dir whose names end in ext (case-sensitive), in listing order; empty
// when dir cannot be listed. Anything else (a FIFO named x.json) would hang or confuse a read.
std::vector<JobFile> job_files(const std::string& dir, std::string_view ext);
// The text after the last "/", trailing separators ignored.
std::string last_path_component(const std::string& path);
// Moves a job file into dir (created as needed) under its own name, replacing a file of that
// name there; the system's reason on failure.
std::optional<std::string> move_job_file(const base::FsService& fs, const std::string& from,
                                         const std::string& dir);
// Oldest modification second first; equal seconds keep their order; unreadable times count 0.
void sort_by_mtime(std::vector<DcJobItem>& items);

// The answer for a name that may not become part of a path: "invalid <what>: <value>".
std::string invalid_name(const std::string& what, const std::string& value);
// Names that become path parts: non-empty identifiers.
bool valid_name(const std::string& value);

}  // namespace quillmesh::core::devcompanion
