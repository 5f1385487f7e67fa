// The input queue of a terminal: what was typed into it and not read yet.
#pragma once

#include <optional>
#include <string>

namespace quillmesh::platform::process {

// The bytes typed into the terminal device at `tty` ("/dev/pts/3") that no process has read
// yet; none when it cannot be opened or asked.
std::optional<int> unread_terminal_input(const std::string& tty);

// Drops what was typed into our standard input's terminal and not read (nothing when standard
// input is no terminal), so the next reader there (a shell) never gets it.
void drop_unread_terminal_input();

}  // namespace quillmesh::platform::process
