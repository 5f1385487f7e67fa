// The agent runners (the programs a role or a person's session runs), whether each is
// installed here, and the models each offers per profile. Swarm and people both read it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmesh::core::runners {

// "auto", "skeleton", then the agent runners of the tool table in the swarm's order; a new
// list on each call.
std::vector<std::string> runner_names();
// A runner's program: "" for "skeleton" and for a name that is no runner.
std::string runner_bin(std::string_view runner);
// Its support class, "official" or "custom", in listings (`runner_caps`) and under the Herdr
// backend (`runner_herdr`); "" for a name that is no runner.
std::string runner_cap(std::string_view runner);
std::string runner_herdr(std::string_view runner);
// "skeleton" always; an agent runner when its program is on PATH; anything else never.
bool runner_available(const std::string& runner);

// Runner name to model name, in the table's order.
using RunnerModels = std::vector<std::pair<std::string, std::string>>;
// Profile name to its runner models: economy, balanced, quality, private.
using ModelProfiles = std::vector<std::pair<std::string, RunnerModels>>;
ModelProfiles model_profiles();

struct ModelInfo {
    std::string profile;
    std::string runner;
    std::string model;
};

// Every profile and runner pair, profiles and runners each in byte order.
std::vector<ModelInfo> list_models();

// The body of GET /api/v1/models.
struct ModelsResponse {
    bool ok = true;
    std::vector<ModelInfo> models;
};
// Compact JSON, every member always written, non-ASCII text as UTF-8.
std::string models_json(const ModelsResponse& response);

}  // namespace quillmesh::core::runners
