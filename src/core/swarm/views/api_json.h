// The JSON bodies of the API's swarm read routes: compact, non-ASCII text as raw UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/swarm/store/approvals.h"
#include "core/swarm/views/api_views.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

// The catalogue's records (catalogue/catalog.h, which includes the family's header first).
struct SwarmRecipeRoleView;
struct SwarmRecipeView;
struct SwarmBackendView;
struct SwarmRecipesResponse;

struct SwarmBudgetView {
    int32_t max_total_tokens = 0;
    int32_t total_tokens = 0;
    double max_cost_usd = 0;
    double total_cost = 0;
    int32_t max_wall_seconds = 0;
    std::string cost_status;
};

struct SwarmRunResponse {
    bool ok = true;
    SwarmRunInfo run;
    std::string runner;
    std::string model;
    SwarmBudgetView budget;
    std::vector<SwarmGate> approvals;
    std::vector<SwarmHandoffView> handoffs;
    std::vector<SwarmTaskView> tasks;
    std::vector<SwarmArtifactView> artifacts;
    std::vector<std::string> trace_tail;
};

// The state's numbers as stored; "accounted" when either cost is above zero.
SwarmBudgetView swarm_budget_view(const SwarmStateFile& state);
// The last `count` non-empty lines of the file, oldest first; lines end at LF, CR LF or a
// lone CR. Empty when the path is no readable regular file.
std::vector<std::string> swarm_trace_tail(const std::string& path, std::size_t count = 5);
// The whole detail of a found run.
SwarmRunResponse swarm_run_response(const SwarmRunRef& run);

// The API's options: compact, non-ASCII text unescaped.
platform::json::WriteOptions api_json_options();

void write_members(platform::json::Writer& w, const SwarmRunInfo& v);
void write_members(platform::json::Writer& w, const SwarmBudgetView& v);
void write_members(platform::json::Writer& w, const SwarmHandoffView& v);
void write_members(platform::json::Writer& w, const SwarmTaskView& v);
void write_members(platform::json::Writer& w, const SwarmArtifactView& v);
void write_members(platform::json::Writer& w, const SwarmRecipeRoleView& v);
void write_members(platform::json::Writer& w, const SwarmRecipeView& v);
void write_members(platform::json::Writer& w, const SwarmBackendView& v);

std::string swarm_run_json(const SwarmRunResponse& body,
                           const platform::json::WriteOptions& options = api_json_options());
std::string swarm_handoffs_json(const std::string& run_id,
                                const std::vector<SwarmHandoffView>& handoffs);
std::string swarm_tasks_json(const std::string& run_id, const std::vector<SwarmTaskView>& tasks);
std::string swarm_approvals_json(const std::string& run_id, const std::vector<SwarmGate>& gates);
std::string swarm_artifacts_json(const std::string& run_id,
                                 const std::vector<SwarmArtifactView>& artifacts);
std::string swarm_list_json(const SwarmListResponse& body);
std::string swarm_recipes_json(const SwarmRecipesResponse& body);
// The recipes and backends as they are now: rebuilt and re-probed on every call.
std::string swarm_recipes_json();

}  // namespace quillmesh::core::swarm
