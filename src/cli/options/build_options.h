// Options of build, diff, doctor, mcp, plugin and insights. None of these readers can fail:
// wrong values are for the core functions to judge. Build, diff, plugin and mcp read straight
// into their family's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/build/build_command.h"
#include "core/build/diff_command.h"
#include "core/build/plugin_command.h"
#include "core/mcp/command.h"

namespace quillmesh::cli::options {

struct DoctorOptions {
    bool fix = false;
    bool provenance = false;
    std::string home;       // never set by the command line
    std::string data_root;  // never set by the command line
    bool offline = false;   // never set by the command line
};

struct InsightsOptions {
    std::string tool = "all";
    int32_t days = 0;
    std::string output;
    bool json = false;
    bool no_llm = false;
};

// The command line writes into the output root unless "--check" is given; the record's own
// default (no writing) is the server's.
core::build::BuildOptions parse_build_options(const std::vector<std::string>& args);
core::build::DiffOptions parse_diff_options(const std::vector<std::string>& args);
DoctorOptions parse_doctor_options(const std::vector<std::string>& args);
core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args);
core::build::PluginOptions parse_plugin_options(const std::vector<std::string>& args);
InsightsOptions parse_insights_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
