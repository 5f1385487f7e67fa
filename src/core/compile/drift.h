// Whether the skill and agent documents of a fresh compile match the copies committed in
// the plugin tree; used by `build --check` for the bundle products.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

// (generated file, committed copy) for each entry of generated_dir in `work` that holds
// file_name, in listing order.
std::vector<std::pair<std::string, std::string>> skill_agent_pairs(const bundle::OutputTree& work,
                                                                   const std::string& generated_dir,
                                                                   const std::string& committed_dir,
                                                                   const std::string& file_name);

// Drift lines for one product and target, the compile's files read from `work`; only
// "cursor" and "claude-code" are compared.
std::vector<std::string> detect_plugin_drift(bundle::OutputTree& work,
                                             const std::string& plugins_root,
                                             const std::string& product, const std::string& target);

}  // namespace quillmesh::core::compile
