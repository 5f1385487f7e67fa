// The page the server shows at its root. The OpenAPI document is a data file: openapi_json()
// in core/base/store.h.
#pragma once

#include <string_view>

namespace quillmesh::server {

// One line of HTML, no line feed.
extern const std::string_view status_html;

}  // namespace quillmesh::server
