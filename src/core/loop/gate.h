// What a gh call of a loop agent would do, and whether the loop's policy lets it through.
// Pure functions: no environment, file or clock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/loop/gate_commands.h"

namespace quillmesh::core::loop {

// The actions that need a verifier receipt.
const std::vector<std::string>& gate_receipt_required();

// "merge", "close", "comment", "approve", "request-changes", "delete", "label", "assign",
// "push", or "" for a read-only call; "unknown" for a command word the gate does not know.
// A call that does several of these is all of them, strongest first, joined by "+"
// ("merge+delete", "push+label"), and passes only when the policy allows each.
// A command word `builtins` lacks is "unknown": the table's own gh unless the installed one's
// are known.
std::string classify_gh_argv(const std::vector<std::string>& args,
                             const GhBuiltins& builtins = gh_table_builtins());
// The single actions of a (possibly joined) action.
std::vector<std::string> gate_actions(const std::string& action);
// The actions of `parts` (each single or joined) as one action: each once, strongest first.
std::string gate_joined_actions(const std::vector<std::string>& parts);

struct GateTarget {
    std::string repo;  // OWNER/NAME; "" when the call names none gh would read the same way
    std::string number;
    std::string host;  // the host the call names; "" for gh's default host
};
GateTarget gate_target_from_argv(const std::vector<std::string>& args);
// Why the gate refuses the call at any tier ("" when it does not): a command it does not know
// or gh has not built in, a flag it cannot read as gh would, an alias or extension change, a
// body gh would take from where the gate cannot mark it, a repository named twice,
// an api path or GraphQL query it cannot read, or a body field deciding the action that it
// cannot see.
std::string gate_call_refusal(const std::vector<std::string>& args,
                              const GhBuiltins& builtins = gh_table_builtins());

struct GateVerdict {
    bool allowed = false;
    std::string reason;
};
GateVerdict gate_evaluate(const std::string& tier, const std::vector<std::string>& allowlist,
                          const std::vector<std::string>& deny, const std::string& action,
                          bool receipt_ok);
// The tier a run's gate enforces: an empty one is the read-only "L1", so no loop runs ungated.
std::string enforced_gate_tier(const std::string& tier);
// The verdict without the receipt rule, as the run's gate summary shows it.
bool loop_gate_allows(const std::string& tier, const std::vector<std::string>& allowlist,
                      const std::vector<std::string>& deny, const std::string& action);

// The arguments after the first one equal to `word`.
std::vector<std::string> gate_cmd_rest(const std::string& word,
                                       const std::vector<std::string>& args);

}  // namespace quillmesh::core::loop
