// GET /api/v1/inventory: the counts of the data root's catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// The body of GET /api/v1/inventory.
struct InvResp {
    bool ok = true;
    std::string root;
    int32_t skill_count = 0;
    int32_t agent_count = 0;
    int32_t product_count = 0;
    int32_t domain_count = 0;
    std::string message;
};
std::string to_json(const InvResp& body);

void inventory(App& app, Ctx& ctx);

}  // namespace quillmesh::server
