// The `workspace` command family: scaffold, personas and history, packs and profiles,
// validation, the context snapshot, the loop escalation sync and the budget estimate.
#pragma once

#include <string>
#include <string_view>

#include "core/base/command_result.h"
#include "core/base/fs_service.h"
#include "core/workspace/text_fields.h"

namespace quillmesh::core::workspace {

// One record for every subcommand; each handler reads the fields it needs.
struct WorkspaceOptions {
    std::string subcommand;
    std::string dir;
    std::string name;
    std::string workspace;
    bool explain = false;
    bool json = false;
    std::string arg;  // persona, pack file, history count or surface, by verb
    std::string profile;
    std::string pack;
};

using WorkspaceReport = Report;

// The message of every family's command that finds no workspace: two lines, no final line
// feed.
extern const std::string_view workspace_missing;

WorkspaceReport run_workspace(const WorkspaceOptions& o);
CommandResult workspace_result(const WorkspaceReport& report);
// The reply of a subcommand that finds no workspace root.
WorkspaceReport missing_workspace(const std::string& subcommand);

WorkspaceReport workspace_init(const WorkspaceOptions& o);
WorkspaceReport workspace_personas(const WorkspaceOptions& o);
WorkspaceReport workspace_use_persona(const WorkspaceOptions& o);
WorkspaceReport workspace_handoff(const WorkspaceOptions& o);
WorkspaceReport workspace_history(const WorkspaceOptions& o);
// `fs` carries the file operations of the state-file rewrite.
WorkspaceReport workspace_load_pack(const std::string& root, const std::string& pack,
                                    const base::FsService& fs = {});
WorkspaceReport workspace_load_profile(const std::string& root, const std::string& name,
                                       const base::FsService& fs = {});
WorkspaceReport workspace_profiles(const WorkspaceOptions& o);
// `surface` is one of all, packs, loops, personas, profiles, knowledge, jobs.
WorkspaceReport workspace_validate(const std::string& root, const std::string& surface);
WorkspaceReport workspace_context(const WorkspaceOptions& o);
WorkspaceReport workspace_sync(const WorkspaceOptions& o);
WorkspaceReport workspace_budget(const WorkspaceOptions& o);

}  // namespace quillmesh::core::workspace
