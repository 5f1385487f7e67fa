// What this machine offers: the model of every profile and runner, the runner providers with
// their availability and version, and where an agent program lives.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/runners/runners.h"

namespace quillmesh::core::swarm {

using runners::list_models;
using runners::ModelInfo;

struct ProviderInfo {
    std::string id;
    std::string bin;
    bool available = false;
    std::string capability;
    std::string version;
};

// The program on PATH, else in <home>/.local/bin, <home>/.opencode/bin or /usr/local/bin;
// "" when none (and always while QMX_GUI_FREEZE is set).
std::string resolve_bin(const std::string& name, const std::string& home);
// The entries that exist, in their order; none while QMX_GUI_FREEZE is set.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths);
// The first line the program prints for "--version", when the name is one of the probed tools
// and the answer is a short printable line; {"", false} otherwise.
std::pair<std::string, bool> probe_cli_version(const std::string& bin, const std::string& path);
// One entry per runner but "auto", in runner-name order.
std::vector<ProviderInfo> list_providers();

// The body of GET /api/v1/providers.
struct ProvidersResponse {
    bool ok = true;
    std::vector<ProviderInfo> providers;
};
// Compact JSON, every member always written, non-ASCII text as UTF-8.
std::string providers_json(const ProvidersResponse& response);

}  // namespace quillmesh::core::swarm
