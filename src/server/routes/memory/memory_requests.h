// The request bodies of the memory file routes.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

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

// Reads a body that the caller has trimmed and found to be JSON into a record whose members
// are all empty. Keys match as written; a null reads as "", an object or array as its JSON
// text; a number or a boolean fails, and the last occurrence of a key wins.
Status read_memory_file_add_req(std::string_view body, MemoryFileAddReq& out);
Status read_memory_file_mut_req(std::string_view body, MemoryFileMutReq& out);

}  // namespace quillmesh::server::routes::memory
