// A run's state.json: the record, its exact JSON form, the reader's acceptance rules and
// the budget check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "core/swarm/catalogue/builtin_recipes.h"
#include "platform/json/json_writer.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

struct BudgetConsumed {
    int32_t total_tokens = 0;
    double total_cost = 0;
    bool operator==(const BudgetConsumed&) const = default;
};

struct SwarmWorktree {
    std::string role;
    std::string branch;
    std::string path;
    bool exists = false;  // something stood at the path already; no git command ran
    bool operator==(const SwarmWorktree&) const = default;
};

// Maps keep their insertion order through every rewrite.
using StringMap = OrderedData;

// The version that every rewrite stores; a file above it is refused.
constexpr int32_t kSwarmStateVersion = 2;

struct SwarmStateFile {
    int32_t version = 0;
    std::string run_id;
    std::string recipe;
    std::string backend;
    std::string runner;
    std::string model_profile;
    std::string run_state;
    std::string created_at;
    std::string task;
    Budget budget;
    BudgetConsumed budget_consumed;
    StringMap personas;
    StringMap policy;
    std::vector<std::string> active_roles;
    StringMap person_bindings;
    StringMap role_runners;
    StringMap role_models;
    std::vector<SwarmWorktree> worktrees;
};

bool operator==(const SwarmStateFile& a, const SwarmStateFile& b);

// An object of the map's entries in insertion order.
void write_string_map(platform::json::Writer& w, const StringMap& map);
// The map alone as compact, non-ASCII escaped text: "{}" when empty.
std::string encode_string_map(const StringMap& map);
// {"total_tokens":...,"total_cost":...}
void write_budget_consumed(platform::json::Writer& w, const BudgetConsumed& consumed);
// The members that name a run, from run_id to task, in the order every run document uses.
void write_run_identity(platform::json::Writer& w, const SwarmStateFile& s);
// The record's compact text, non-ASCII escaped, without the final line feed.
std::string encode_swarm_state(const SwarmStateFile& state);
// The reader's rules: an object whose members are read by kind, keys decoded, a repeated
// key taking the later value, a byte-order mark refused; a version above 2 refuses the
// file, and one below 2 (an absent one included) reads as 2.
Result<SwarmStateFile> decode_swarm_state(std::string_view text);

// None when <run dir>/state.json does not exist, is empty or holds what the reader refuses;
// a failure naming the path and why when something stands there that cannot be read (no
// regular file, over the cap, a read error), so that it is never taken for a missing run.
Result<std::optional<SwarmStateFile>> load_swarm_state(const std::string& run_dir);
// The state of a run that must exist: why state.json cannot be read, else "Run not found: <id>"
// when load_swarm_state gives none.
Result<SwarmStateFile> require_swarm_state(const std::string& run_dir, const std::string& run_id);
// As load_swarm_state, with a file that cannot be read giving none as well.
std::optional<SwarmStateFile> read_swarm_state(const std::string& run_dir);
// The whole record and a line feed, written atomically; the old file survives any failure.
// Callers that read, change and write hold lock_swarm_run around the three steps.
[[nodiscard]] Status write_swarm_state(const std::string& run_dir, const SwarmStateFile& state,
                                       const base::FsService& fs = {});
// The same through the open run folder.
[[nodiscard]] Status write_swarm_state(const base::Dir& run, const SwarmStateFile& state);

// Whole seconds from created_at to now; 0 when created_at is no RFC 3339 time, negative for
// a time in the future.
int64_t swarm_wall_seconds(const SwarmStateFile& state);
// The limits that count for a run: its own budget unless max_total_tokens is 0, else the
// budget of its recipe.
Budget effective_budget(const SwarmStateFile& state);
// "budget_exhausted" when tokens, cost or wall time since created_at reached a limit above
// 0; none otherwise, and when the state cannot be read.
std::optional<std::string> check_budget(const std::string& run_dir);
// The same check of a state already in hand.
std::optional<std::string> check_budget(const SwarmStateFile& state);

}  // namespace quillmesh::core::swarm
