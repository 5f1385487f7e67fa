// Line scanners and path helpers for the workspace's hand-written text files. Other families
// (swarm configuration, memory, file routes) rely on these exact grammars, quirks included,
// so none of them understands YAML.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace quillmesh::core::workspace
