// The read-mostly routes toward the desktop application: the catalogue of the data root,
// the agent programs on this machine, and the doctor, matrix, insights and diff reports.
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

void projects_list(App& app, Ctx& ctx);
void inventory(App& app, Ctx& ctx);
void agents(App& app, Ctx& ctx);
void tools(App& app, Ctx& ctx);
void providers(App& app, Ctx& ctx);
void mcp_providers(App& app, Ctx& ctx);
void models(App& app, Ctx& ctx);
void doctor(App& app, Ctx& ctx);
void doctor_fix(App& app, Ctx& ctx);
void matrix(App& app, Ctx& ctx);
void insights(App& app, Ctx& ctx);
void diff(App& app, Ctx& ctx);

}  // namespace quillmesh::server
