// Version and commit of the system and its data.
#pragma once

#include <optional>
#include <string>

#include "core/base/command_result.h"

namespace quillmesh::core::base {

std::optional<std::string> read_version_file(const std::string& path);
std::string resolve_commit();
std::string resolve_quillmesh_version();
CommandResult version_result(const std::string& version);

}  // namespace quillmesh::core::base
