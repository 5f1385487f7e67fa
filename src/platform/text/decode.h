// Pieces shared by the readers of quoted text (JSON strings, YAML double-quoted scalars) and
// by anything else that turns code points back into UTF-8.
#pragma once

#include <optional>
#include <string>

namespace quillmesh::platform::text {

// Appends the code point as UTF-8 (one to four bytes); the caller keeps it within range.
void append_utf8(std::string& out, char32_t cp);

// The character a one-letter backslash escape stands for: \" \\ \/ \b \f \n \r \t. None for
// any other letter, so each reader reports the fault in its own words.
std::optional<char> short_escape(char letter);

}  // namespace quillmesh::platform::text
