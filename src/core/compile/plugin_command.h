// `plugin sync` and `plugin check`: the three bundle products carry copies of canonical
// skill and agent directories (their surfaces); sync replaces stale copies, check reports
// them and any generated file whose digest left its `.provenance.json`.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/base/command_result.h"
#include "core/base/dir.h"
#include "platform/result.h"

namespace quillmesh::core::compile {

struct PluginOptions {
    std::string subcommand;
    std::string root;  // empty: the checkout found from the environment and working directory
};

struct PluginReport {
    bool ok = false;
    std::string message;
    int32_t drift = 0;
};

// (source relative to the checkout, destination relative to the bundle directory)
using SurfacePair = std::pair<std::string, std::string>;
// Bundle id to its pairs; std::map keeps the byte order the run walks them in.
using SurfaceTable = std::map<std::string, std::vector<SurfacePair>>;

PluginReport run_plugin(const PluginOptions& options);
CommandResult plugin_result(const PluginReport& report);

PluginReport run_plugin_surfaces(const std::string& root, bool check);
SurfaceTable build_plugin_surfaces(const std::string& root);

// Replaces dst, a path below the plugins tree `plugins`, with a copy of the files below src
// (provenance manifests left out), each file written whole. A link at dst or at any folder
// between the root and it that leads out of the tree is refused, naming it, and nothing is
// removed or written through it; one that stays inside is followed.
Status copy_tree(const std::string& src, const base::Dir& plugins, const std::string& dst);

}  // namespace quillmesh::core::compile
