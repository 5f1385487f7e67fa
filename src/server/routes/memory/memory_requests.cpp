#include "server/routes/memory/memory_requests.h"

#include "server/bodies.h"

namespace quillmesh::server::routes::memory {
namespace {

// Lone surrogate escapes fail; everything else follows the shared reader.
Status read_record(std::string_view body, const BodyMembers& table) {
    return read_members(body, table, platform::json::ParseOptions{.lone_surrogate_error = true});
}

}  // namespace

Status read_memory_file_add_req(std::string_view body, MemoryFileAddReq& out) {
    return read_record(body, {{"workspace", &out.workspace},
                              {"entry_type", &out.entry_type},
                              {"title", &out.title},
                              {"content", &out.content}});
}

Status read_memory_file_mut_req(std::string_view body, MemoryFileMutReq& out) {
    return read_record(
        body, {{"workspace", &out.workspace}, {"path", &out.path}, {"content", &out.content}});
}

}  // namespace quillmesh::server::routes::memory
