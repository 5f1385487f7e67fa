// Git worktrees of a run's roles: start's creation, cleanup's and promote's check and
// removal, and prune's pair. A dirty check that cannot tell counts as dirty everywhere.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/dir.h"
#include "core/base/process_service.h"
#include "core/swarm/store/state_file.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// Runs `argv` in `dir` (the current directory when empty) with a time-out; a program that
// cannot start is exit code -1 with the reason as standard error.
base::ProcessResult swarm_run_tool(const std::vector<std::string>& argv, const std::string& dir,
                                   std::chrono::seconds timeout);
// git with `args` in `dir` (the current directory when empty), 15 seconds unless `timeout`
// says otherwise; a git that cannot start is exit code -1 with the reason as standard error.
base::ProcessResult swarm_git_run(const std::string& dir, const std::vector<std::string>& args,
                                  std::chrono::seconds timeout = std::chrono::seconds(15));

// git with `args`, started in the open folder `dir` (names in `args` are taken from there).
base::ProcessResult swarm_git_run_in(const base::Dir& dir, const std::vector<std::string>& args,
                                     std::chrono::seconds timeout = std::chrono::seconds(15));

// "quillmesh-swarm/" + the run id (bytes outside [A-Za-z0-9._-] as "-", at most 32) + "/" + role.
std::string swarm_worktree_branch(const std::string& run_id, const std::string& role);

// <run dir>/worktrees/<role> on its branch, made from `base_ref` ("HEAD" when empty) unless
// the branch exists, by a git started in the worktrees folder of `run` (the run folder, open).
// Something at the path already is returned with `exists` true.
Result<SwarmWorktree> swarm_create_worktree(const std::string& repo_root, const base::Dir& run,
                                            const std::string& run_dir, const std::string& role,
                                            const std::string& run_id, const std::string& base_ref);
// The same with the run folder opened from `run_dir`.
Result<SwarmWorktree> swarm_create_worktree(const std::string& repo_root,
                                            const std::string& run_dir, const std::string& role,
                                            const std::string& run_id, const std::string& base_ref);
// "" when removal may act on `path`: a real directory in the real worktrees directory of a
// real run directory that git lists as a worktree of the repository. Otherwise the line
// "Skipped <path>: <why>".
std::string swarm_worktree_unowned(const std::string& repo_root, const std::string& path);
// The skip lines, each followed by a line feed, then the message.
std::string swarm_with_skipped(const std::vector<std::string>& skipped, const std::string& message);
// Uncommitted changes, or a status that could not be had, or a directory git does not answer
// for as a checkout of its own; false where nothing exists.
bool swarm_is_worktree_dirty(const std::string& path);
// The code of a removal refused because the worktree is dirty.
inline constexpr int kWorktreeDirty = 3;
// False when nothing is at the path; refuses a path swarm_worktree_unowned names and a
// dirty worktree without force; otherwise asks git to remove it and deletes what is left
// through the run's handle. Fails naming the worktree while anything of it stays. A removal
// that git refused but that was finished by hand adds a line to `notes` (when given) with git's
// answer.
Result<bool> swarm_remove_worktree(const std::string& repo_root, const std::string& path,
                                   bool force, std::vector<std::string>* notes = nullptr);

// Prune's pair: the same rules with git -C and 5 and 10 seconds.
bool is_worktree_dirty(const std::string& path);
Status remove_worktree(const std::string& repo_root, const std::string& path, bool force,
                       std::vector<std::string>* notes = nullptr);

}  // namespace quillmesh::core::swarm
