// The install family's own file operations, whose error texts its reports carry verbatim.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/base/file_read.h"
#include "platform/fs/disk.h"
#include "platform/result.h"

namespace quillmesh::core::install {

// Destinations and receipts are the user's files: anything absurdly large is refused.
inline const base::TextRead user_file_read{.max_bytes = 256ULL * 1024 * 1024};

[[nodiscard]] Status remove_file(const std::string& path);
[[nodiscard]] Status rename_path(const std::string& from, const std::string& to);
// Below `real_dir` (already resolved) once every link of `path` is resolved.
bool resolves_inside(const std::string& path, const std::string& real_dir);

// Where a removal sets a file aside before deleting it: beside it, named after this process
// ("<name>.quillmesh-removal-<pid>", then "-<n>" while taken), within the longest file name.
std::string removal_quarantine_name(const std::string& path);
// What became of a file a killed removal had set aside.
struct SetAsideFile {
    enum class Fate { put_back, removed, left };
    std::string path;       // where it stood
    std::string set_aside;  // where the removal moved it
    Fate fate = Fate::left;
    std::string why;  // for one left: what keeps it there

    // The report line.
    std::string line() const;
};

// A removal killed between setting `path` aside and deleting it left the file at a
// quarantine name. While `path` is free it goes back there, so the receipt that still owns it
// decides anew. When `path` was taken meanwhile, a regular file holding what the receipt
// recorded for it (one of `digests`) was ours to remove and goes; anything else stays where it
// is for the user, and is reported. Files set aside by running processes are left alone.
[[nodiscard]] std::vector<SetAsideFile> settle_abandoned_quarantines(
    const std::string& path, const std::set<std::string>& digests = {},
    platform::fs::Disk& disk = platform::fs::real_disk());

}  // namespace quillmesh::core::install
