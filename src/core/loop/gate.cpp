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

// A flag that is used: a value given, or a switch whose last use sets it.
bool used(const GhCall& call, const GhFlagUse& f) {
    return f.takes_value || call.set(f.name);
}

// An edit changes each thing it names a flag for: labels and assignees are their own
// actions, and every other field (title, body, base, milestone, reviewers, projects, state)
// is an edit. A flag gh only reads for itself (the repository, help) changes nothing.
Actions edit_actions(const GhCall& call) {
    Actions out;
    for (const auto& f : call.flags) {
        if (f.name == "repo" || f.name == "help") continue;
        if (!f.adds.empty())
            out.add(f.adds);
        else if (f.name == "state")
            out.add(f.value == "closed" ? "close" : "push");
        else
            out.add("push");
    }
    // With nothing to change gh asks interactively, which is an edit too.
    return out.list.empty() ? out.add("push") : out;
}

// The row's action, or what its flags put in its place, and what they add: a closing
// comment, a deleted head branch.
Actions row_actions(const GhCall& call, std::string_view rule) {
    Actions replaced, added;
    for (const auto& f : call.flags) {
        if (!used(call, f)) continue;
        if (!f.replaces.empty()) replaced.add(f.replaces);
        if (!f.adds.empty()) added.add(f.adds);
    }
    Actions out = replaced.list.empty() ? Actions{}.add(std::string(rule)) : replaced;
    for (const auto& a : added.list) out.add(a);
    return out;
}

Actions classify_call(const GhCall& call) {
    if (call.command.empty()) return call.refusal.empty() ? Actions{} : Actions{}.add("unknown");
    // A command word the gate does not know is no action it can name; a sub-command it does
    // not know, or refuses, is taken as a write.
    if (!gh_command_known(call.command) || !call.builtin) return Actions{}.add("unknown");
    if (!call.row || call.row->action == "refused") return Actions{}.add("push");
    const std::string_view rule = call.row->action;
    if (rule == "api") return Actions{}.add(judge_api_call(call).action);
    if (rule == "edit") return edit_actions(call);
    return row_actions(call, rule);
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

std::string classify_gh_argv(const Args& args, const GhBuiltins& builtins) {
    return gate_joined_actions(classify_call(read_gh_call(args, builtins)).list);
}

GateTarget gate_target_from_argv(const Args& args) {
    const GhCall call = read_gh_call(args);
    GateTarget t;
    const GhRepoName named = read_gh_repo_name(call.last("repo"));
    t.repo = named.repo;
    t.host = named.host;
    if (!call.row) return t;
    if (call.row->target == GhTarget::number && !call.positional.empty() &&
        base::all_ascii_digits(call.positional[0]))
        t.number = call.positional[0];
    if (call.row->target == GhTarget::api) {
        const ApiTarget api = api_call_target(call);
        t = {api.repo, api.number, api.host};
    }
    return t;
}

std::string gate_call_refusal(const Args& args, const GhBuiltins& builtins) {
    const GhCall call = read_gh_call(args, builtins);
    if (!call.refusal.empty()) return call.refusal;
    // A body from an editor, a template, a recovered run or the commits would reach GitHub
    // without the attribution; a body given with it is the one gh sends instead of the commits'.
    const bool body_given = std::any_of(call.flags.begin(), call.flags.end(), [](const auto& f) {
        return f.body == GhBody::text || f.body == GhBody::file;
    });
    for (const auto& f : call.flags)
        if ((f.body == GhBody::refused && used(call, f)) ||
            (f.body == GhBody::filled && used(call, f) && !body_given))
            return gh_flag_refusal(*call.row, f.name, f.body);
    if (call.row && (call.row->traits & kNeedsBody) && !body_given)
        return gh_body_refusal(*call.row);
    // gh takes the last selector; one target per call keeps a receipt bound to what runs.
    if (call.count("repo") > 1)
        return "the call names its repository more than once (-R/--repo): one target per call";
    // gh builds its URLs from the host: one with more in it sends the request elsewhere.
    for (const auto& f : call.flags) {
        if (f.name == "hostname" && !gh_host_readable(f.value))
            return "gh --hostname '" + base::escape_control_bytes(f.value) +
                   "' is not a host[:port]";
        if (f.name == "repo" && read_gh_repo_name(f.value).repo.empty())
            return "gh --repo '" + base::escape_control_bytes(f.value) +
                   "' is not [HOST/]OWNER/REPO with a host[:port]";
    }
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
