// `project`: the workspace's registry of code repositories. Clones live under
// repos/<host>/<owner>/<repo>, each registered project has one link projects/<name>, and
// projects.yaml indexes them. Every verb answers with a ProjectReport; project_result turns
// it into the command's result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/base/fs_service.h"
#include "core/base/process_service.h"
#include "platform/result.h"

namespace quillmesh::core::project {

struct ProjectOptions {
    std::string subcommand;
    std::string workspace;  // as the user gave it; also "--repo", "--C" and "-C"
    std::string arg;        // owner/repo of clone, path of add, name of remove
    bool ssh = false;
};

using ProjectReport = Report;

// What the verbs reach outside themselves; tests replace parts of it.
struct ProjectServices {
    base::FsService fs;  // home for "~", the disk of file writes, the lock directory
    base::ProcessService process;
    std::chrono::nanoseconds clone_timeout = std::chrono::seconds(600);
};

// Never fails: every outcome, a missing workspace included, is a report.
ProjectReport run_project(const ProjectOptions& options, const ProjectServices& services = {});
CommandResult project_result(const ProjectReport& report);

ProjectReport project_init(const std::string& root, const ProjectServices& services = {});
ProjectReport project_add(const std::string& root, const ProjectOptions& options,
                          const ProjectServices& services = {});
ProjectReport project_remove(const std::string& root, const ProjectOptions& options,
                             const ProjectServices& services = {});
ProjectReport project_clone(const std::string& root, const ProjectOptions& options,
                            const ProjectServices& services = {});
// Settles the registry first (a link an add left without its line gets it).
ProjectReport project_list(const std::string& root, const ProjectServices& services = {});
ProjectReport project_scan(const std::string& root);

// The only writer of projects.yaml: inserts the entry or updates the first of its name (the
// date of an existing entry stays; an empty source keeps the old one). The rewrite keeps
// only the lines the registry understands. Fails, writing nothing, when an existing file
// cannot be read or the new one cannot be written; the error says why.
Status upsert_project(const std::string& root, const std::string& name, const std::string& path,
                      const std::string& source, const base::FsService& fs = {});

// Whether the target text read from the link at `link_path` names something that exists
// (links followed). A relative target is taken from the link's own directory, never from
// the current one; an empty target is false.
bool symlink_target_exists(const std::string& link_path, const std::string& target);

struct ProjectListEntry {
    std::string name;
    std::string target;  // as stored in the link; "" when it cannot be read
    std::string status;  // "ok" or "broken"
};

// The links directly in <root>/projects, by byte order of their names; other entries are
// skipped. A missing projects/ is an empty list; one that cannot be listed is an error.
Result<std::vector<ProjectListEntry>> project_entries_for_workspace(const std::string& root);

// A project that counts: listed in projects.yaml, and its link projects/<name> leads to the
// path recorded there. A workspace cloned with a link and a line of someone else's still has
// both, so verbs that delete act on a project only when the user names it.
struct RegisteredProject {
    std::string name;
    std::string path;  // the link's real path
};
struct ProjectsSeen {
    std::vector<RegisteredProject> registered;
    // Other entries of projects/ (unlisted, a link leading elsewhere, not a link), by name:
    // passed over everywhere.
    std::vector<std::string> unregistered;
};
// Read-only; a registry that cannot be read leaves every entry unregistered.
ProjectsSeen registered_projects(const std::string& workspace);

// The body of GET /api/v1/projects.
struct ProjectListResponse {
    bool ok = true;
    std::vector<ProjectListEntry> projects;
};
// Compact JSON, non-ASCII text left as UTF-8.
std::string encode_project_list_response(const ProjectListResponse& response);

}  // namespace quillmesh::core::project
