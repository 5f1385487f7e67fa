// Which session backends exist, whether each can be used here, which one "auto" means, and
// the two read-only verbs built on those answers.
#pragma once

#include <string>

#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

struct SwarmBackendStatus {
    std::string name;  // "headless" when "auto" was asked
    bool available = false;
    std::string kind;  // "filesystem" for headless, else empty
    std::string detail;
};

// tmux and herdr are available when their version probe ("tmux -V", "herdr --version")
// exits 0; headless always is. An unknown name is an answer, not an error.
SwarmBackendStatus doctor_backend(const std::string& name);
// A named backend unchanged; "" and "auto" give herdr, else tmux, else headless, by
// availability.
std::string resolve_swarm_backend(const std::string& name);

SwarmReport swarm_backends();
// `workspace` is the resolved swarm workspace, shown as given.
SwarmReport swarm_doctor(const std::string& workspace);

}  // namespace quillmesh::core::swarm
