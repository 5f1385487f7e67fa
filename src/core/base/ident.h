// The rule for names that become one path component or a word handed to another program.
#pragma once

#include <string_view>

namespace quillmesh::core::base {

// Identifiers (runner, role, gate, template, provider names, job ids): at most 128 bytes of
// A-Z, a-z, 0-9, "_", "-" and "."; no leading "-" or "."; no "..". The empty value passes:
// callers that need a value test for it themselves.
bool check_ident(std::string_view value);

}  // namespace quillmesh::core::base
