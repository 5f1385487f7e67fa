// The packaged Copilot instructions placed into (and taken out of) a linked project as
// .github/copilot-instructions.md. Each direction is reviewed first and applied only with
// the token of a review of the same project state.
#pragma once

#include "platform/fs/disk.h"

#include <cstdint>
#include <string>

namespace quillmesh::core::install {

struct CopilotProjectInstallReport {
    bool ok = false;
    std::string message;
    std::string project;
    std::string path;
    std::string content;
    std::string status;
    std::string review_token;
    std::int32_t files_written = 0;
    std::int32_t files_removed = 0;
};

// `disk`: the file operations below the checkout (a test's Disk); null: the real disk.
CopilotProjectInstallReport copilot_project_install(const std::string& workspace,
                                                    const std::string& project,
                                                    const std::string& review_token, bool apply,
                                                    const std::string& receipt_dir,
                                                    platform::fs::Disk* disk = nullptr);
CopilotProjectInstallReport copilot_project_remove(const std::string& workspace,
                                                   const std::string& project,
                                                   const std::string& review_token, bool apply,
                                                   const std::string& receipt_dir);

}  // namespace quillmesh::core::install
