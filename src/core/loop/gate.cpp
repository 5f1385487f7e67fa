#include "core/loop/gate.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/loop/gate_api.h"
#include "core/loop/gate_api_path.h"
#include "core/loop/gate_argv.h"

namespace quillmesh::core::loop {

namespace {

using Args = std::vector<std::string>;

bool contains(const Args& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string edit_action(const GhCall& call) {
    if (call.has("add-label") || call.has("remove-label")) return "label";
    if (call.has("add-assignee") || call.has("remove-assignee")) return "assign";
    return "";
}

std::string classify_pr(const GhCall& call) {
    const std::string& sub = call.sub;
    if (sub == "merge") return "merge";
    if (sub == "close") return "close";
    if (sub == "comment") return "comment";
    if (sub == "review") {
        if (call.set("approve")) return "approve";
        if (call.set("request-changes")) return "request-changes";
        return "comment";
    }
    if (sub == "status" || sub == "checks" || sub == "list" || sub == "view" || sub == "diff")
        return "";
    if (sub == "delete") return "delete";
    if (sub == "edit") {
        auto a = edit_action(call);
        return a.empty() ? "push" : a;
    }
    return "push";
}

std::string classify_issue(const GhCall& call) {
    const std::string& sub = call.sub;
    if (sub == "comment") return "comment";
    if (sub == "close") return "close";
    if (sub == "create") return call.has("label") ? "label" : "push";
    if (sub == "status" || sub == "list" || sub == "view") return "";
    if (sub == "edit") {
        auto a = edit_action(call);
        if (!a.empty()) return a;
        for (const auto& f : call.flags)
            if (f.name == "state" && f.value == "closed") return "close";
        return "push";
    }
    return "push";
}

std::string classify_call(const GhCall& call) {
    const std::string& word = call.command;
    const std::string& sub = call.sub;
    if (word.empty()) return call.refusal.empty() ? "" : "unknown";
    if (word == "pr") return sub.empty() ? "" : classify_pr(call);
    if (word == "issue") return sub.empty() ? "" : classify_issue(call);
    if (word == "api") return judge_api_call(call).action;
    if (word == "repo" || word == "gist" || word == "release" || word == "secret" ||
        word == "variable" || word == "workflow")
        return sub == "list" || sub == "view" || sub == "status" || sub == "get" ? "" : "push";
    if (word == "status" || word == "search" || word == "browse" || word == "help" ||
        word == "version")
        return "";
    if (word == "auth") return sub == "status" ? "" : "push";
    if (word == "run") return sub == "list" || sub == "view" || sub == "watch" ? "" : "push";
    if (word == "label" || word == "cache") return sub == "list" ? "" : "push";
    if (word == "alias" || word == "extension")
        return sub.empty() || sub == "list" || sub == "search" ? "" : "push";
    return "unknown";
}

}  // namespace

const std::vector<std::string>& gate_receipt_required() {
    static const std::vector<std::string> actions = {"merge", "close"};
    return actions;
}

std::string classify_gh_argv(const Args& args) {
    return classify_call(read_gh_call(args));
}

GateTarget gate_target_from_argv(const Args& args) {
    const GhCall call = read_gh_call(args);
    GateTarget t;
    const GhRepoName named = read_gh_repo_name(call.last("repo"));
    t.repo = named.repo;
    t.host = named.host;
    if ((call.command == "pr" || call.command == "issue") && !call.sub.empty() &&
        !call.positional.empty() && base::all_ascii_digits(call.positional[0]))
        t.number = call.positional[0];
    if (call.command == "api") {
        const ApiTarget api = api_call_target(call);
        t = {api.repo, api.number, api.host};
    }
    return t;
}

std::string gate_call_refusal(const Args& args) {
    const GhCall call = read_gh_call(args);
    if (!call.refusal.empty()) return call.refusal;
    // gh takes the last selector; one target per call keeps a receipt bound to what runs.
    if (call.count("repo") > 1)
        return "the call names its repository more than once (-R/--repo): one target per call";
    if (call.command == "api") return judge_api_call(call).refusal;
    return "";
}

GateVerdict gate_evaluate(const std::string& tier, const Args& allowlist, const Args& deny,
                          const std::string& action, bool receipt_ok) {
    if (action.empty()) return {true, ""};
    const std::string t = base::to_upper_ascii(tier);
    if (t == "1" || t.starts_with("L1"))
        return {false, "tier L1 is read-only; mutating action '" + action + "' denied"};
    // L2 lets only these through, whatever other words an action may have.
    static const Args l2_allowed = {"comment", "label", "assign"};
    if ((t == "2" || t.starts_with("L2")) && !contains(l2_allowed, action))
        return {false, "tier L2 forbids '" + action + "' (allow comment/label/assign only)"};
    if (contains(deny, action)) return {false, "denied by loop deny list: '" + action + "'"};
    if (allowlist.empty()) return {false, "empty loop allowlist denies everything"};
    if (!contains(allowlist, action))
        return {false, "action '" + action + "' is not in the loop allowlist"};
    if (contains(gate_receipt_required(), action) && !receipt_ok)
        return {false, "action '" + action +
                           "' requires a fresh verifier receipt (loop gate-issue-receipt)"};
    return {true, ""};
}

std::string enforced_gate_tier(const std::string& tier) {
    return tier.empty() ? "L1" : tier;
}

bool loop_gate_allows(const std::string& tier, const Args& allowlist, const Args& deny,
                      const std::string& action) {
    // The receipt rule is left out: the summary says what the policy would let through.
    return gate_evaluate(tier, allowlist, deny, action, true).allowed;
}

std::vector<std::string> gate_cmd_rest(const std::string& word, const Args& args) {
    const auto it = std::find(args.begin(), args.end(), word);
    return it == args.end() ? Args{} : Args(it + 1, args.end());
}

}  // namespace quillmesh::core::loop
