// The real path of each spelling of a folder that requests name, resolved once. A spelling
// met again is checked with one stat against the folder it resolved to (its device and
// inode), so a link re-pointed since is seen and the spelling resolved afresh. The server's
// own workspace, which most requests read, is taken with no stat when it was its own real
// path at start.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/base/paths.h"

namespace quillmesh::server {

class RealPaths {
  public:
    // The folder's real path; "" when the spelling names no folder or cannot be resolved.
    std::string of(const std::string& spelling);
    // Resolves the server's own workspace; called before the first request, and once.
    void resolve_own(const std::string& spelling);

  private:
    struct Known {
        std::string real;
        core::base::DirIdentity folder;
    };
    // Written before any request is served, read without the lock after.
    std::string own_spelling_;
    std::mutex lock_;
    // Few spellings name the workspaces of one server; one that names ever new ones empties
    // it now and then.
    std::unordered_map<std::string, Known> known_;
};

}  // namespace quillmesh::server
