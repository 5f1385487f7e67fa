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

// The actions of one call, each once; a call goes through only
// when the policy allows every one of them.
struct Actions {
    std::vector<std::string> list;

    // Each once and in order, as gate_joined_actions makes them.
    Actions& add(const std::string& a) {
        if (!a.empty()) list.push_back(a);
        return *this;
    }
    Actions& add_if(bool cond, const std::string& a) { return cond ? add(a) : *this; }
};

// Strongest first: the order a compound action is written in.
constexpr std::string_view kActionOrder[] = {
    "merge", "close", "delete", "approve", "request-changes", "push", "comment", "label", "assign"};

}  // namespace

std::string gate_joined_actions(const std::vector<std::string>& parts) {
    // A part may be joined already (an api call's judgement): each single action counts once.
    std::vector<std::string> list;
    for (const auto& part : parts)
        for (auto& a : gate_actions(part))
            if (!a.empty() && !contains(list, a)) list.push_back(std::move(a));
    const auto rank = [](const std::string& a) {
        const auto it = std::find(std::begin(kActionOrder), std::end(kActionOrder), a);
        return it - std::begin(kActionOrder);
    };
    std::stable_sort(list.begin(), list.end(),
                     [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    std::string out;
    for (const auto& a : list) out += (out.empty() ? "" : "+") + a;
    return out;
}

namespace {

// An edit changes each thing it names a flag for: labels and assignees are their own
// actions, and every other field (title, body, base, milestone, reviewers, projects, state)
// is an edit. A flag gh only reads for itself (the repository, help) changes nothing.
Actions edit_actions(const GhCall& call) {
    Actions out;
    for (const auto& f : call.flags) {
        if (f.name == "repo" || f.name == "help") continue;
        if (f.name == "add-label" || f.name == "remove-label")
            out.add("label");
        else if (f.name == "add-assignee" || f.name == "remove-assignee")
            out.add("assign");
        else if (f.name == "state")
            out.add(f.value == "closed" ? "close" : "push");
        else
            out.add("push");
    }
    // With nothing to change gh asks interactively, which is an edit too.
    return out.list.empty() ? out.add("push") : out;
}

// A comment verb that removes the last comment deletes.
Actions comment_actions(const GhCall& call) {
    return Actions{}.add(call.set("delete-last") ? "delete" : "comment");
}

Actions classify_pr(const GhCall& call) {
    const std::string& sub = call.sub;
    if (sub == "merge" || sub == "close")
        // Closing with a comment posts it; -d deletes the head branch as well.
        return Actions{}
            .add(sub)
            .add_if(call.set("delete-branch"), "delete")
            .add_if(call.has("comment"), "comment");
    if (sub == "reopen") return Actions{}.add("push").add_if(call.has("comment"), "comment");
    if (sub == "comment") return comment_actions(call);
    if (sub == "review") {
        if (call.set("approve")) return Actions{}.add("approve");
        if (call.set("request-changes")) return Actions{}.add("request-changes");
        return Actions{}.add("comment");
    }
    if (sub == "status" || sub == "checks" || sub == "list" || sub == "view" || sub == "diff")
        return {};
    if (sub == "edit") return edit_actions(call);
    return Actions{}.add("push");
}

Actions classify_issue(const GhCall& call) {
    const std::string& sub = call.sub;
    if (sub == "comment") return comment_actions(call);
    if (sub == "close") return Actions{}.add("close").add_if(call.has("comment"), "comment");
    if (sub == "reopen") return Actions{}.add("push").add_if(call.has("comment"), "comment");
    if (sub == "status" || sub == "list" || sub == "view") return {};
    if (sub == "edit") return edit_actions(call);
    // Labels and assignees given to a new issue are part of creating it.
    return Actions{}.add("push");
}

Actions classify_call(const GhCall& call) {
    const std::string& word = call.command;
    const std::string& sub = call.sub;
    if (word.empty()) return call.refusal.empty() ? Actions{} : Actions{}.add("unknown");
    // The word that names what a sub-command of a group (repo deploy-key delete) does.
    const std::string leaf = sub.substr(sub.rfind(' ') + 1);
    // Whatever the command, these sub-commands remove what they name.
    if (leaf == "delete" || leaf == "delete-asset") return Actions{}.add("delete");
    if (word == "pr") return sub.empty() ? Actions{} : classify_pr(call);
    if (word == "issue") return sub.empty() ? Actions{} : classify_issue(call);
    if (word == "api") return Actions{}.add(judge_api_call(call).action);
    const bool read_sub = leaf == "list" || leaf == "view" || leaf == "status" || leaf == "get";
    if (word == "repo" || word == "gist" || word == "release" || word == "secret" ||
        word == "variable" || word == "workflow")
        return read_sub ? Actions{} : Actions{}.add("push");
    if (word == "status" || word == "search" || word == "browse" || word == "help" ||
        word == "version")
        return {};
    if (word == "auth") return sub == "status" ? Actions{} : Actions{}.add("push");
    if (word == "run")
        return sub == "list" || sub == "view" || sub == "watch" ? Actions{} : Actions{}.add("push");
    if (word == "label" || word == "cache")
        return sub == "list" ? Actions{} : Actions{}.add("push");
    if (word == "alias" || word == "extension")
        return sub.empty() || sub == "list" || sub == "search" ? Actions{} : Actions{}.add("push");
    return Actions{}.add("unknown");
}

}  // namespace

const std::vector<std::string>& gate_receipt_required() {
    static const std::vector<std::string> actions = {"merge", "close"};
    return actions;
}

std::vector<std::string> gate_actions(const std::string& action) {
    const auto parts = base::split_exact(action, '+');
    return {parts.begin(), parts.end()};
}

std::string classify_gh_argv(const Args& args) {
    return gate_joined_actions(classify_call(read_gh_call(args)).list);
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
    // What the agent's editor writes would reach GitHub without the attribution.
    if (call.set("editor")) return "the gate cannot mark a body written in an editor (--editor)";
    // gh takes the last selector; one target per call keeps a receipt bound to what runs.
    if (call.count("repo") > 1)
        return "the call names its repository more than once (-R/--repo): one target per call";
    if (call.command == "api") return judge_api_call(call).refusal;
    return "";
}

GateVerdict gate_evaluate(const std::string& tier, const Args& allowlist, const Args& deny,
                          const std::string& action, bool receipt_ok) {
    if (action.empty()) return {true, ""};
    // A call that does several things passes only when each of them may.
    if (action.find('+') != std::string::npos) {
        for (const auto& part : gate_actions(action))
            if (GateVerdict v = gate_evaluate(tier, allowlist, deny, part, receipt_ok); !v.allowed)
                return v;
        return {true, ""};
    }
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
