// GET /api/v1/doctor and POST /api/v1/doctor/fix: the doctor's report, and its repair.
#pragma once

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

void doctor(App& app, Ctx& ctx);
void doctor_fix(App& app, Ctx& ctx);

}  // namespace quillmesh::server
