// `update`: settles the data root (refreshing the capability-data cache when needed), then
// rewrites each tool's profile files whose content differs from the data root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/install/data_root.h"

namespace quillmesh::platform::fs {
class Disk;
}

namespace quillmesh::core::install {

struct UpdateOptions {
    // "--tools" was given: an empty list is then refused, never taken for every tool (a
    // script whose tool variable came out empty must not act on all of them).
    bool tools_given = false;
    std::vector<std::string> tools;      // empty: detect_update_tools
    bool check = false;                  // list what would be written, write nothing
    std::string pin;                     // data version; empty: the program's own
    std::string home;                    // empty: the user's home
    std::string data_root;               // used as given: no refresh, no check
    bool offline = false;                // no refresh; root discovery decides
    std::string receipt_dir;             // empty: the default receipt directory
    std::string release_base;            // empty: release_base_url()
    platform::fs::Disk* disk = nullptr;  // file writes and renames; null: the real disk
};

struct UpdateReport {
    bool ok = false;
    std::string message;
    std::string data_root;
    std::int32_t files_updated = 0;
    std::int32_t tools_planned = 0;
    bool check = false;  // set once a data root was settled
};

struct ToolUpdatePlan {
    std::string tool;
    std::vector<std::string> changed;
    std::vector<std::string> added;
    std::vector<std::string> unchanged;
    InstallMappings mappings;
};

struct ToolUpdateResult {
    std::int32_t updated = 0;
    std::int32_t failed = 0;  // files that could not be read, backed up or written
    std::vector<std::string> lines;
};

UpdateReport run_update(const UpdateOptions& options);
CommandResult update_result(const UpdateReport& report);

std::vector<std::string> detect_update_tools(const std::string& home);
InstallMappings mappings_for_tool(const std::string& tool, const std::string& data_root,
                                  const std::string& home);
// Lowercase hex SHA-256 of the file (store paths read from the store), "" when unreadable.
std::string update_file_hash(const std::string& path);
ToolUpdatePlan plan_tool_update(const std::string& tool, InstallMappings mappings);
// Writes the plan's pending files. A file the user changed since install is saved beside
// itself first, JSON settings are merged rather than replaced, and the tool's receipt
// follows the new digests.
ToolUpdateResult apply_tool_update(const ToolUpdatePlan& plan, const std::string& home, bool check,
                                   const std::string& receipt_dir = "",
                                   platform::fs::Disk* disk = nullptr);

}  // namespace quillmesh::core::install
