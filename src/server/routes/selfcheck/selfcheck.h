// The self-check: the embedded OpenAPI document against the runtime, the jobs directory and
// the bind policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

struct SelfcheckCheck {
    std::string name;
    std::string status;  // "ok" | "warn" | "err"
    std::string detail;
};

struct SelfcheckResp {
    bool ok = true;
    std::string version;
    std::string commit;
    std::vector<SelfcheckCheck> checks;
};
std::string to_json(const SelfcheckResp& body);

// The four checks against a given document, so that tests can hand in their own.
SelfcheckResp run_selfcheck(const App& app, std::string_view openapi_document);

// The text after the first `"version": "` up to the next quote; "" when there is none.
std::string declared_openapi_version(std::string_view document);
// Every quoted string that starts with /api/v1, in document order, "{x}" written ":x";
// strings ending in ":" or holding "#" are skipped.
std::vector<std::string> declared_openapi_paths(std::string_view document);

void selfcheck(App& app, Ctx& ctx);

}  // namespace quillmesh::server
