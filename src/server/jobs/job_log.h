// Writes of job logs, below the jobs folder's handle. Logs grow by appends; none of these
// follows a link at the log's name.
#pragma once

#include <string>
#include <string_view>

#include "core/base/dir.h"
#include "platform/result.h"

namespace quillmesh::server {

// Creates the log `name` in `dir`, or replaces the file there, holding `text`.
[[nodiscard]] Status start_log(const core::base::Dir& dir, const std::string& name,
                               std::string_view text);
// Appends to an existing log; with `create`, a missing log is made.
[[nodiscard]] Status append_log(const core::base::Dir& dir, const std::string& name,
                                std::string_view text, bool create = false);
// The log's last byte, or none for a missing, empty or unreadable log.
int last_log_byte(const std::string& path);
// The log's last line, without its line feed; "" for a missing, empty or unreadable log.
std::string last_log_line(const std::string& path);

}  // namespace quillmesh::server
