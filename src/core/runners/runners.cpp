/*
 * Answers questions about runners from the agent tool table, and holds a fixed table of models per
 * profile. Lookups by name share one filter that gives null for a tool outside the swarm, and
 * callers turn that null into an empty string. The model listing flattens the profile table into
 * sorted rows, which the JSON function writes out in the order it receives them.
 */
#include "core/runners/runners.h"

#include <algorithm>

#include "core/agent_tools/agent_tools.h"
#include "platform/json/json_writer.h"
#include "platform/process/child.h"

namespace quillmesh::core::runners {

namespace {

// The runner without an agent program: no bin, official everywhere.
constexpr std::string_view kSkeleton = "skeleton";
constexpr std::string_view kOfficial = "official";

// A tool can be in the table and still be no swarm runner: a swarm_order of 0 or less gives null
// here, just as an unknown name does.
const agent_tools::AgentTool* swarm_runner(std::string_view runner) {
    const auto* tool = agent_tools::find_runner(runner);
    return tool && tool->swarm_order > 0 ? tool : nullptr;
}

}  // namespace

std::vector<std::string> runner_names() {
    std::vector<std::string> names = {"auto", std::string(kSkeleton)};
    for (const auto* tool : agent_tools::swarm_runners()) names.emplace_back(tool->runner);
    return names;
}

std::string runner_bin(std::string_view runner) {
    const auto* tool = swarm_runner(runner);
    return tool ? std::string(tool->runner_bin) : std::string();
}

std::string runner_cap(std::string_view runner) {
    if (runner == kSkeleton) return std::string(kOfficial);
    const auto* tool = swarm_runner(runner);
    return tool ? std::string(tool->runner_cap) : std::string();
}

std::string runner_herdr(std::string_view runner) {
    if (runner == kSkeleton) return std::string(kOfficial);
    const auto* tool = swarm_runner(runner);
    return tool ? std::string(tool->runner_herdr) : std::string();
}

bool runner_available(const std::string& runner) {
    // Has to come before the program lookup, since an empty program name means unavailable below.
    if (runner == kSkeleton) return true;
    const std::string bin = runner_bin(runner);
    if (bin.empty()) return false;
    return !platform::process::find_program(bin).empty();
}

ModelProfiles model_profiles() {
    // The arguments are matched to runners by position and all share one type, so two swapped
    // models would still compile. Keep each row below in this parameter order.
    auto row = [](const char* opencode, const char* claude, const char* codex, const char* cursor,
                  const char* copilot, const char* muse) {
        return RunnerModels{{"opencode", opencode}, {"claude", claude},   {"codex", codex},
                            {"cursor", cursor},     {"copilot", copilot}, {"muse", muse}};
    };
    return {
        {"economy", row("haiku", "haiku", "o3-mini", "composer-1", "gpt-4o-mini", "auto")},
        {"balanced", row("sonnet", "sonnet", "o3", "composer-2", "gpt-4o", "auto")},
        {"quality", row("opus", "opus", "o4-mini", "composer-2", "gpt-4o", "auto")},
        {"private", row("local", "local", "local", "local", "local", "auto")},
    };
}

std::vector<ModelInfo> list_models() {
    auto profiles = model_profiles();
    // Sorts a private copy, so model_profiles keeps its own order. The four profiles with six
    // runners each give 24 rows, from balanced/claude/sonnet to quality/opencode/opus.
    std::sort(profiles.begin(), profiles.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModelInfo> out;
    for (auto& [profile, runners] : profiles) {
        std::sort(runners.begin(), runners.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [runner, model] : runners) out.push_back({profile, runner, model});
    }
    return out;
}

std::string models_json(const ModelsResponse& response) {
    return platform::json::ok_list_json(
        response.ok, "models", response.models, [](auto& w, const ModelInfo& m) {
            w.member("profile", m.profile).member("runner", m.runner).member("model", m.model);
        });
}

}  // namespace quillmesh::core::runners
