// `swarm handoff create`: the commit check and audit gate, the round-trip limit, the
// queueing of the record and the start or wake-up of the receiving role.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/fs_service.h"
#include "core/swarm/swarm.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// Resolves a commit to its 40-hex id in the workspace's repository; refusals read
// "Invalid or ambiguous commit SHA: " + the commit as given, or "Commit not found: " + id.
Result<std::string> verify_handoff_commit(const std::string& workspace, const std::string& commit);
// SHA-256 hex of run|from|to|commit|branch|priority|artifact.
std::string handoff_audit_key(const std::string& run_id, const std::string& from_role,
                              const std::string& to_role, const std::string& commit,
                              const std::string& branch, int32_t priority,
                              const std::string& artifact);
// Passes (nullopt) when it claims the key's challenge; otherwise writes a challenge and
// refuses with AUDIT_REQUIRED, or refuses when another create claimed first.
std::optional<SwarmReport> audit_commit_handoff(const std::string& run_dir,
                                                const std::string& run_id,
                                                const std::string& from_role,
                                                const std::string& to_role,
                                                const std::string& commit, const std::string& key);
void clear_handoff_audit_claim(const std::string& run_dir, const std::string& key);

// How handoff create reaches the role sessions: the auto-start, the Herdr pane lookup and the
// wake-up by default; tests may put stand-ins in their place.
struct RoleSessionHooks {
    std::function<SwarmReport(const std::string& workspace, const std::string& run_id,
                              const std::string& recipe, const std::string& role,
                              const std::string& runner, const std::string& backend)>
        autostart;
    std::function<std::string(const std::string& run_id, const std::string& role)> herdr_pane;
    // False unless the text reached the agent.
    std::function<bool(const std::string& run_dir, const std::string& run_id,
                       const std::string& role, const std::string& backend, const std::string& pane,
                       const std::string& text)>
        wake;
};
RoleSessionHooks& role_session_hooks();

// `fs` carries the queue's writes and moves (a test's Disk seam).
SwarmReport swarm_handoff_create(const std::string& workspace, const SwarmOptions& options,
                                 const base::FsService& fs = {});

}  // namespace quillmesh::core::swarm
