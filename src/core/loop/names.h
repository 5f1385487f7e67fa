// Which texts may name a loop, before any of them becomes part of a path.
#pragma once

#include <string_view>

namespace quillmesh::core::loop {

// The strict rule of requests from outside (server routes, schedules): 1 to 64 bytes of
// [A-Za-z0-9._-], not starting with "-" or ".", and no "..".
bool is_valid_loop_name(std::string_view name);

// The looser rule every lookup of loops/<name> applies before joining: names that the strict
// rule refuses may still name a loop made by hand, but none may leave loops/. Refuses the
// empty name, one over 64 bytes, ".", and one holding "..", "/", "\" or a NUL byte.
bool is_joinable_loop_name(std::string_view name);

}  // namespace quillmesh::core::loop
