// Pieces shared by the readers of quoted text (JSON strings, YAML double-quoted scalars) and
// by anything else that turns code points back into UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmesh::platform::text {

// Appends the code point as UTF-8 (one to four bytes); the caller keeps it within range.
void append_utf8(std::string& out, char32_t cp);

// Decodes the group that starts at s[i] (a byte >= 0xC0) of `len` bytes; returns the code
// point, or -1 when the group breaks the UTF-8 rules (bad continuation, overlong form,
// surrogate, beyond U+10FFFF, or cut short by the end of the text).
long decode_utf8_group(std::string_view s, size_t i, size_t len);
// Whether every byte of the text belongs to a well-formed UTF-8 character.
bool is_valid_utf8(std::string_view s);

// The character a one-letter backslash escape stands for: \" \\ \/ \b \f \n \r \t. None for
// any other letter, so each reader reports the fault in its own words.
std::optional<char> short_escape(char letter);

// %XX escapes decoded; with `plus_is_space`, "+" becomes a blank (query and form text).
// None when an escape is broken.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace quillmesh::platform::text
