// The request bodies of the memory file routes, read by decode_sub_body.
#pragma once

#include <string>

#include "server/bodies.h"

namespace quillmesh::server::routes::memory {

struct MemoryFileAddReq {
    std::string workspace;
    std::string entry_type;
    std::string title;
    std::string content;
};

struct MemoryFileMutReq {
    std::string workspace;
    std::string path;
    std::string content;
};

BodyMembers body_members(MemoryFileAddReq& req);
BodyMembers body_members(MemoryFileMutReq& req);

}  // namespace quillmesh::server::routes::memory
