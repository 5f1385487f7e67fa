// Writes of job logs. Logs grow by appends; none of these follows a symbolic link at the
// log's path.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::server {

// Creates the log, or truncates an existing regular file, holding `text`.
bool start_log(const std::string& path, std::string_view text);
// Creates the log only when nothing is at the path yet.
bool create_log_if_missing(const std::string& path, std::string_view text);
// Appends to an existing log; with `create`, a missing log is made.
bool append_log(const std::string& path, std::string_view text, bool create = false);
// Replaces the log whole through a temporary file.
bool replace_log(const std::string& path, const std::string& text);
// The log's last byte, or none for a missing, empty or unreadable log.
int last_log_byte(const std::string& path);

}  // namespace quillmesh::server
