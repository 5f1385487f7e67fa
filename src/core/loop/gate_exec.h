// The gate at work: a gh call of a loop agent forwarded to the real gh or refused and
// logged, and the verbs gate-exec and gate-check around it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmesh::core {
struct Report;
}

namespace quillmesh::core::loop {

struct GatePolicy {
    std::string tier;
    std::vector<std::string> allowlist;
    std::vector<std::string> deny;
    std::string run_dir;  // where denials are logged and receipts looked up; may be ""
    std::string run_id;
};

// The word as a POSIX shell reads it back: bare when made only of letters, digits and
// %+,-./:=@_, else single-quoted.
std::string sh_quote(const std::string& word);

// The body with the AI-assisted attribution block in front, or unchanged when it carries
// the marker already.
std::string gate_apply_attribution(const std::string& body, const std::string& actor,
                                   const std::string& run_id);

Report gate_deny(const GatePolicy& policy, const std::vector<std::string>& argv,
                 const std::string& action, const std::string& reason);
// Judges the call and runs the real gh (QMX_REAL_GH) by argument list on our own standard
// streams, or refuses it. A forwarded call's report has the status "allowed" or "gh_error";
// gh has spoken for itself then, and the command line prints nothing more.
Report gate_forward(const GatePolicy& policy, const std::vector<std::string>& argv,
                    const std::string& action, bool receipt_ok);

// The shim's lossless form of the gh arguments: QMX_GH_ARGC and QMX_GH_ARG_<i>.
inline constexpr const char* kGhArgCountVar = "QMX_GH_ARGC";
inline constexpr const char* kGhArgVarPrefix = "QMX_GH_ARG_";

// The words of `loop gate-check`: the gate's own flags stand only in front, each with its
// value; after them, and after an optional "--", every word is the gh call's, a "--json"
// among them.
struct GateCheckWords {
    std::optional<std::string> tier, allow, deny, secret;
    std::string output;   // "--json" or "--quiet" when a leading word asks for that output
    std::string missing;  // a flag of ours given without its value
    std::vector<std::string> gh;
};
GateCheckWords read_gate_check_words(const std::vector<std::string>& words_after_verb);

// The verbs, from the words after the verb on the process's own command line.
Report loop_gate_exec(const std::vector<std::string>& words_after_verb);
Report loop_gate_check(const std::vector<std::string>& words_after_verb);

}  // namespace quillmesh::core::loop
