// Options of build, diff, doctor, mcp, plugin and insights. None of these readers can fail:
// wrong values are for the core functions to judge. Build, diff, plugin and mcp read straight
// into their family's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/compile/compile.h"
#include "core/diag/doctor.h"
#include "core/diag/insights.h"
#include "core/mcp/command.h"

namespace quillmesh::cli::options {

// The cores' own records; home, data_root and offline are never set by the command line.
using DoctorOptions = core::diag::DoctorOptions;
using InsightsOptions = core::diag::InsightsOptions;

// The command line writes into the output root unless "--check" is given; the record's own
// default (no writing) is the server's.
core::compile::BuildOptions parse_build_options(const std::vector<std::string>& args);
core::compile::DiffOptions parse_diff_options(const std::vector<std::string>& args);
DoctorOptions parse_doctor_options(const std::vector<std::string>& args);
core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args);
core::compile::PluginOptions parse_plugin_options(const std::vector<std::string>& args);
InsightsOptions parse_insights_options(const std::vector<std::string>& args);

}  // namespace quillmesh::cli::options
