// `install`: copies each tool's profiles from the data root into the user's tool
// directories through one transaction per tool, and reports every decision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/install/copilot_project.h"
#include "core/install/mappings.h"
#include "core/install/receipt.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"

namespace quillmesh::platform::fs {
class Disk;
}

namespace quillmesh::core::install {

struct InstallOptions {
    // "--tools" was given: an empty list is then refused, never taken for every tool (a
    // script whose tool variable came out empty must not act on all of them).
    bool tools_given = false;
    std::vector<std::string> tools;  // empty: detect the installed tools
    bool dry_run = false;
    bool force = false;
    bool offline = false;
    std::string home;         // empty: the user's home directory
    std::string data_root;    // empty: discovery
    std::string receipt_dir;  // empty: the default receipt directory
};

struct InstallReport {
    bool ok = true;
    std::string message;
    std::string data_root;
    std::vector<std::string> targets;
    std::int32_t files_written = 0;
    std::int32_t tools_ok = 0;
    std::int32_t skipped = 0;
    bool dry_run = false;
    std::vector<std::string> failures;
};

struct ToolInstallResult {
    bool ok = false;
    std::int32_t files_written = 0;
    std::string output;
};

InstallReport run_install(const InstallOptions& options);
CommandResult install_result(InstallReport report);
// Holds the tool's receipt lock from reading the previous receipt to writing the new one.
ToolInstallResult install_one_tool(const std::string& tool, const std::string& data_root,
                                   const std::string& home, const std::string& receipt_dir,
                                   bool dry_run, bool force, platform::fs::Disk* disk = nullptr);

}  // namespace quillmesh::core::install
