// Read-change-write of a user's text file, safe against other writers of the same file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/fs_service.h"

namespace quillmesh::core::base {

enum class RewriteStep { none, lock, read, write };

struct RewriteOutcome {
    RewriteStep failed = RewriteStep::none;  // the step that failed; none on success
    std::string reason;                      // the system's reason for that failure
    bool written = false;
    std::string target;  // the file read and written: the path with links resolved

    bool ok() const { return failed == RewriteStep::none; }
};

// Gets the old text (none for a missing file) and returns the new text, or none to leave
// the file as it is.
using TextChange = std::function<std::optional<std::string>(const std::optional<std::string>& old)>;

// Under the FileLock of `path`, held from the read to the end of the write: a link is
// followed to its target (a link whose target is missing fails and nothing is created
// through it), an existing file must be a regular file of at most `max_bytes`, and the new
// text replaces the target through fs.write_atomic, so a link stays a link.
RewriteOutcome rewrite_text_file(const std::string& path, std::uint64_t max_bytes,
                                 const TextChange& change, const FsService& fs = {});

// A failed outcome in words that name the file and the step: "cannot lock|read|write <path>:
// <reason>".
std::string rewrite_failure_text(const RewriteOutcome& out, const std::string& path);

}  // namespace quillmesh::core::base
