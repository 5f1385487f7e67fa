// The doctor's findings on the data root: MCP providers, packs, loops, the capability matrix
// and the skills audit. The root is a directory, "embedded" for the built-in store, or empty
// when none was found.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::core::diag {

// Shown in the docker warning as where to get the container engine.
inline constexpr const char* kDockerInstallPage = "https://docs.docker.com/engine/install/";

std::vector<DoctorCheck> collect_mcp_checks(const std::string& root);
std::vector<DoctorCheck> collect_pack_checks(const std::string& root);
std::vector<DoctorCheck> collect_loop_checks(const std::string& root);
std::vector<DoctorCheck> collect_matrix_checks(const std::string& root);
std::vector<DoctorCheck> collect_audit_checks(const std::string& root);

}  // namespace quillmesh::core::diag
