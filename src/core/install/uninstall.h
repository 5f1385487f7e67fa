// `uninstall`: removes the files that profile installs created and still own, behind a
// reviewed removal plan, through a quarantine name so a file changed meanwhile survives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::platform::fs {
class Disk;
}

namespace quillmesh::core::install {

struct UninstallOptions {
    // "--tools" was given: an empty list is then refused, never taken for every tool (a
    // script whose tool variable came out empty must not act on all of them).
    bool tools_given = false;
    std::vector<std::string> tools;  // empty: every tool with a profiles receipt
    bool dry_run = false;
    std::string receipt_dir;             // empty: the default receipt directory
    std::string review_token;            // non-empty: remove only if the plan still has this token
    std::string home;                    // empty: the user's home; nothing outside it is removed
    platform::fs::Disk* disk = nullptr;  // renames and removals; null: the real disk
};

struct UninstallReport {
    bool ok = true;
    std::string message;
    std::int32_t tools_processed = 0;
    std::int32_t files_removed = 0;
    std::int32_t skipped = 0;
    std::vector<std::string> failures;
    std::string review_token;
    bool dry_run = false;  // set once the run got as far as the tools
};

struct ToolUninstallResult {
    bool ok = true;
    std::string output;
    std::int32_t files_removed = 0;
    std::int32_t skipped = 0;
};

UninstallReport run_uninstall(const UninstallOptions& options);
// Removes (or, in a dry run, reviews) one tool's owned files, then its receipt.
ToolUninstallResult uninstall_one_tool(const std::string& tool, const std::string& target,
                                       const std::string& receipt_dir, bool dry_run,
                                       const std::string& home = "",
                                       platform::fs::Disk* disk = nullptr);
CommandResult uninstall_result(const UninstallReport& report);

// The removal plan: one line per receipt and per owned artifact, in the tools' order.
std::vector<std::string> uninstall_plan_lines(const std::vector<std::string>& tools,
                                              const std::string& receipt_dir);
std::string uninstall_review_token(std::vector<std::string> plan_lines);

}  // namespace quillmesh::core::install
