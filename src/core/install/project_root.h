// The checkout of a project linked into an AI workspace (<workspace>/projects/<name>).
#pragma once

#include <string>

#include "platform/result.h"

namespace quillmesh::core::install {

// The real path of the linked project's checkout. Errors: "workspace not found",
// "invalid project", "project not found".
Result<std::string> resolve_project_files_root(const std::string& workspace,
                                               const std::string& project);

}  // namespace quillmesh::core::install
