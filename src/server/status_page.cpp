/*
 * Defines the root page as adjacent string literals that the compiler joins into one, so the view
 * points at static storage and stays valid for the whole run.
 */
#include "server/status_page.h"

namespace quillmesh::server {

extern const std::string_view status_html =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width\"><title>Quillmesh API</title></head><body><main>"
    "<h1>Quillmesh backend</h1><p>The API is running. Open Quillmesh Ziriziv to use the "
    "workspace.</p><p><a href=\"/api/v1/openapi.json\">OpenAPI schema</a> \xC2\xB7 "
    "<a href=\"/api/v1/health\">Health</a></p></main></body></html>";

}  // namespace quillmesh::server
