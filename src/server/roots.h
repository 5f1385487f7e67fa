// Which request paths the server is willing to work in.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::server {

// The roots, built anew on each call, in order: the workspace root, the working directory,
// the data root, QUILLMESH_ROOT, the system's temporary directory (all as real paths), and
// "/tmp". Empty entries are left out.
std::vector<std::string> allowed_roots();

// The path exists and its real path is a root or lies below one. Below a world-writable root
// (as /tmp is) the path and every directory between the root and it must also belong to the
// server's effective user, so that no other user can prepare a place for the server to work.
bool is_under_allowed_roots(const std::string& path);

// Not empty, no "..", "%" or NUL byte, an existing directory under the allowed roots.
bool is_allowed_workspace(const std::string& path);

}  // namespace quillmesh::server
