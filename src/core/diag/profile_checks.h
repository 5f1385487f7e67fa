// The doctor's profile findings: whether each detected tool's installed profile files are in
// place, and leftovers of an earlier install that still name retired agents.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::core::diag {

// "ok" with the path when it exists (file or directory), else "warn" "Not installed: ".
DoctorCheck profile_check(const std::string& name, const std::string& path);
// The checks of every tool whose directory exists under `home`, in tool order.
std::vector<DoctorCheck> collect_profile_checks(const std::string& home);
// Empty, or one text naming the stale files of the tool's last profile install.
std::vector<std::string> detect_stale_install_check(const std::string& tool,
                                                    const std::string& home);

}  // namespace quillmesh::core::diag
