// Options of install, update and uninstall, read from the rebuilt argument list into the
// install family's own records.
#pragma once

#include <string>
#include <vector>

#include "core/install/install.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "platform/result.h"

namespace quillmesh::cli::options {

Result<core::install::InstallOptions> parse_install_options(const std::vector<std::string>& args);
Result<core::install::UpdateOptions> parse_update_options(const std::vector<std::string>& args);
// "--dry-run" wins wherever it stands: "--rollback" only names the command again.
Result<core::install::UninstallOptions> parse_uninstall_options(
    const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
