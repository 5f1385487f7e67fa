// Which files of a data root each tool receives, and where under the home they go.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/install/data_root.h"
#include "platform/result.h"

namespace quillmesh::core::install {

// Agent name -> path of its compiled AGENT.md ("embedded/..." for the built-in data).
using CompiledAgents = std::map<std::string, std::string>;

// The tool's mappings in install order. Catalogue names that cannot be a single path
// component are left out, each with a warning line appended to `warnings` when given.
Result<InstallMappings> install_file_mappings(const std::string& tool, const std::string& root,
                                              const std::string& home,
                                              std::vector<std::string>* warnings = nullptr);
Result<InstallMappings> catalog_skill_mappings(const std::string& root, const std::string& dest_dir,
                                               std::vector<std::string>* warnings = nullptr);
InstallMappings agent_dest_mappings(const std::string& tool, const std::string& root,
                                    const CompiledAgents& agents, const std::string& dest_dir,
                                    std::vector<std::string>* warnings = nullptr);
CompiledAgents compiled_agent_files(const std::string& root);
std::string windsurf_config_dir(const std::string& home);

// A tool as detection sees it: its program and the directories it keeps under the home.
struct ToolProbe {
    const char* name;
    const char* program;
    std::vector<std::vector<std::string>> dirs;  // each below the home, part by part
};

// Every tool that keeps files under the home, in detection order.
const std::vector<ToolProbe>& tool_probes();
// Whether one of the probe's directories is there under `home`, as `exists` tells it.
bool tool_dir_present(const ToolProbe& probe, const std::string& home,
                      bool (*exists)(const std::string&));

// The line that reports a catalogue name refused as a path part.
std::string unsafe_name_line(const std::string& what, const std::string& name);

}  // namespace quillmesh::core::install
