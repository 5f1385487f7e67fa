// The pi target: pi-package.json naming the package and its skill and agent files, with the
// skills under skills/ and the agents under agents/.
#pragma once

#include <string>

#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

// Host of the package registry Pi installs from, named in the marketplace note.
inline constexpr const char* pi_registry_host = "npmjs.com";

std::string compose_pi_package_json(const catalog::CanonicalGraph& graph,
                                    const catalog::LoadedProduct& product,
                                    const std::string& version);

void emit_pi_package_json(const bundle::EmitRequest& request);
void emit_pi(const bundle::EmitRequest& request);

}  // namespace quillmesh::core::emit
