// Whole texts built into the program: the server's status page. The OpenAPI document and the
// command reference are data files: openapi_json() and cli_help_md() in store.h.
#pragma once

#include <string_view>

namespace quillmesh::core::base {

// One line of HTML, no line feed.
extern const std::string_view status_html;

}  // namespace quillmesh::core::base
