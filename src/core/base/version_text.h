// The version and commit texts without copies, for answers polled often.
#pragma once

#include <string>
#include <string_view>

namespace quillmesh::core::base {

// resolve_commit's text: it stays valid while the environment is not changed.
std::string_view commit_text();
// resolve_quillmesh_version's text into `out`, whose room is reused. It is resolved afresh on
// every call, but while nothing it rests on has changed, that costs one stat per path it
// looked at.
void resolve_quillmesh_version_into(std::string& out);

}  // namespace quillmesh::core::base
