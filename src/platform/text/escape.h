// Text that came from outside, made safe to show: no control byte reaches the terminal.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::platform::text {

// `s` appended to `out` with every control byte (below 32, and 127) written as \xNN.
void append_escaped(std::string& out, std::string_view s);
// The text with every control byte written as \xNN, so a name from a file or the command
// line cannot start a line of its own or drive the terminal.
std::string escape_control_bytes(std::string_view s);
// As escape_control_bytes, but every line feed stays: a text of many lines, each escaped.
std::string escape_control_bytes_by_line(std::string_view s);
// As escape_control_bytes_by_line, and every tab stays too: lines of tab-separated columns.
std::string escape_control_bytes_by_field(std::string_view s);
// As escape_control_bytes_by_line, but the two colour codes the JSON readers put around a
// failing value in their excerpt ("\033[31m" and "\033[0m") stay: every other control byte,
// also an escape that starts any other sequence, is escaped.
std::string escape_control_bytes_keeping_colour(std::string_view s);

}  // namespace quillmesh::platform::text
