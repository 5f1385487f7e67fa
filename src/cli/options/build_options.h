// Options of build, diff, doctor, mcp, plugin and insights. None of these readers can fail:
// wrong values are for the core functions to judge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillmesh::cli::options {

struct BuildOptions {
    bool check = false;
    std::string target;
    std::string product;
    std::string output;
    bool write = true;  // cleared by "--check"
};

struct DiffOptions {
    std::string target;
    std::string product;
    std::string plugins_dir;  // never set by the command line
};

struct DoctorOptions {
    bool fix = false;
    bool provenance = false;
    std::string home;       // never set by the command line
    std::string data_root;  // never set by the command line
    bool offline = false;   // never set by the command line
};

struct McpOptions {
    std::string subcommand;
    std::string provider;
    bool offline = false;
    std::string root;         // never set by the command line
    std::string config_path;  // never set by the command line
};

struct PluginOptions {
    std::string subcommand;
    std::string root;  // never set by the command line
};

struct InsightsOptions {
    std::string tool = "all";
    int32_t days = 0;
    std::string output;
    bool json = false;
    bool no_llm = false;
};

BuildOptions parse_build_options(const std::vector<std::string>& args);
DiffOptions parse_diff_options(const std::vector<std::string>& args);
DoctorOptions parse_doctor_options(const std::vector<std::string>& args);
McpOptions parse_mcp_options(const std::vector<std::string>& args);
PluginOptions parse_plugin_options(const std::vector<std::string>& args);
InsightsOptions parse_insights_options(const std::vector<std::string>& args);

// Simple (one-to-one) Unicode lower-case mapping of UTF-8 text; malformed bytes are kept.
std::string simple_lower(const std::string& text);

}  // namespace quillmesh::cli::options
