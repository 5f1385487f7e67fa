// Removal of files a previous install created and the current one no longer maps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/install/data_root.h"
#include "core/install/receipt.h"

namespace quillmesh::core::install {

// Removes (or, in a dry run, lists) the previous receipt's created files that are no
// longer mapped, lie inside the home and are unchanged since install. Returns report lines.
std::vector<std::string> cleanup_stale_install_files(const std::string& target,
                                                     const std::string& receipt_dir,
                                                     const std::string& home,
                                                     const InstallMappings& mappings, bool dry_run);
// The same, from the previous receipt the caller has already loaded.
std::vector<std::string> cleanup_stale_install_files(const std::optional<InstallReceipt>& previous,
                                                     const std::string& home,
                                                     const InstallMappings& mappings, bool dry_run);

}  // namespace quillmesh::core::install
