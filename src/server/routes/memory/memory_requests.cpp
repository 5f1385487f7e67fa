/*
 * Ties each JSON name of the memory file bodies to the struct field that receives it; the lists
 * hold field addresses, so the request must outlive them.
 */
#include "server/routes/memory/memory_requests.h"

namespace quillmesh::server::routes::memory {

BodyMembers body_members(MemoryFileAddReq& req) {
    return {{"workspace", &req.workspace},
            {"entry_type", &req.entry_type},
            {"title", &req.title},
            {"content", &req.content}};
}

BodyMembers body_members(MemoryFileMutReq& req) {
    return {{"workspace", &req.workspace}, {"path", &req.path}, {"content", &req.content}};
}

}  // namespace quillmesh::server::routes::memory
