// Line scanners and path helpers for the workspace's hand-written text files. Other families
// (swarm configuration, memory, file routes) rely on these exact grammars, quirks included,
// so none of them understands YAML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_read.h"

namespace quillmesh::core::workspace {

// The value of the first trimmed line that begins with "<key>:", trimmed, with leading and
// trailing double quotes and then single quotes removed. An empty value ends the search;
// a block indicator ("|" or ">") is skipped so that a later line may supply the value.
// "" when no line gives one.
std::string yaml_string_field(std::string_view text, std::string_view key);

// The path relative to root when it begins with root and one separator, else the path
// unchanged.
std::string pack_rel_path(std::string_view root, std::string_view path);

// The first 10-byte window of the form DDDD-DD-DD (ASCII digits, not checked against the
// calendar), or "".
std::string first_iso_date(std::string_view text);

// Cap on every workspace text file read whole; larger files read as unreadable.
inline constexpr std::uint64_t kMaxTextBytes = 16ull << 20;

// The text without every leading and trailing double-quote character.
std::string strip_double_quotes(std::string_view value);
// A section header: two U+2500, the title between spaces, then `after` more U+2500.
std::string box_header(std::string_view title, int after);
// A run of n U+2500 characters.
std::string box_rule(int n);

// The trimmed content of a regular file; "" when missing, a directory or unreadable.
std::string read_strip(const std::string& path);
// The active persona's name: the first line of root/.active-persona, trimmed; "" when the
// marker is missing or resolves outside the workspace.
std::string read_active_persona(const std::string& root);
// How the family reads a whole text file.
inline const base::TextRead text_read{.max_bytes = kMaxTextBytes};

// The lines between a first line "---" and the next "---", joined with LF; "" when absent.
std::string extract_frontmatter(std::string_view text);
// The "- " items below a `key:` line (with nothing or "|" after the colon).
std::vector<std::string> yaml_string_list(std::string_view text, std::string_view key);

// A persona or profile name that stays one file name: no "/", "\", NUL or "..".
bool is_safe_name(std::string_view name);
// personas/<name>.md under root; none for a name that would leave personas/.
std::optional<std::string> persona_path(const std::string& root, const std::string& name);
// profiles/<name>.yaml under root, joined whether or not the name is safe (for messages).
std::string profile_file(const std::string& root, const std::string& name);

// A pack as given (absolute), or under root as given, packs/<pack> or packs/<pack>.yaml:
// the first that exists and is not a directory.
std::optional<std::string> resolve_pack_file(const std::string& root, const std::string& pack);
// The pack when absolute, else joined under root; nothing is checked on disk.
std::string resolve_pack_abs(const std::string& root, const std::string& pack);
bool is_absolute_path(std::string_view path);

// Every *.yaml file below dir, relative to root where it lies below it, sorted.
std::vector<std::string> list_yaml_rel(const std::string& root, const std::string& dir);
// Files (anything but directories) in the tree below a directory; 0 for anything else.
std::int64_t count_files(const std::string& path);
// Size of a file, or the sum over a directory tree; 0 when missing.
std::int64_t approx_size(const std::string& path);

}  // namespace quillmesh::core::workspace
