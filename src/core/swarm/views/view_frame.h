// What the view verbs share: the usage texts, the id check, the lookup of the run and the
// reports of a refused step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/store/trace_target.h"
#include "core/swarm/swarm.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

struct ViewRun {
    std::optional<SwarmReport> refusal;  // set when a step of the frame failed
    std::string run_dir;
    std::optional<SwarmStateFile> state;  // read for the verbs that need it
};

// The verb's answer to a missing run id (not for list and status).
SwarmReport view_missing_run_id(const std::string& verb);
// A refusal as the verb words it: with "subcommand" for the directory verbs and watch,
// with no data for status, approve and reject.
SwarmReport view_refusal(const std::string& verb, std::string message);
// The id check, then the lookup: the run directory for the directory verbs, a readable
// state for status, watch, approve and reject.
ViewRun open_view_run(const std::string& workspace, const std::string& verb,
                      const std::string& run_id);
// ok, "subcommand" = verb, "run_id" = id.
SwarmReport view_answer(const std::string& verb, const std::string& run_id, std::string message);
// As view_answer, with the lines as the message and escaped for a terminal: they show names
// and text from the run's files.
SwarmReport view_lines(const std::string& verb, const std::string& run_id,
                       const std::vector<std::string>& lines);
// The JSON form's answer: the document as message and, for the verbs that carry it, as
// data "json".
SwarmReport view_json_answer(const std::string& verb, const std::string& run_id,
                             std::string document);

// Compact, non-ASCII escaped: the options of every view document.
platform::json::Writer view_writer();

// Names of a directory's entries without those beginning with ".", in byte order; empty
// when the directory is missing or cannot be listed.
std::vector<std::string> visible_sorted_entries(const std::string& dir);
// What the trace says of one recipe role: "running" (its agent was started), "waiting",
// "unspawned", "stopped" (running until a later "role_stopped"), or "exited" with the
// agent's exit code when the role's last start or exit line is "agent_exited".
struct RoleActivity {
    std::string role;
    std::string status;
    int exit_code = 0;  // only for "exited"
};
std::vector<RoleActivity> swarm_role_activity(const std::vector<std::string>& roles,
                                              const std::string& trace);
// A text column: spaces up to `width` bytes, or one space when the text fills it.
std::string pad_column(const std::string& text, size_t width);
// "approved", "rejected" or "pending"; approved wins when both flags are set.
std::string gate_decision(const SwarmGate& gate);

}  // namespace quillmesh::core::swarm
