#include "core/loop/gate.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/loop/gate_argv.h"

namespace quillmesh::core::loop {

namespace {

using Args = std::vector<std::string>;

bool contains(const Args& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

// The actions of one call, each once; a call goes through only
// when the policy allows every one of them.
struct Actions {
    std::vector<std::string> list;

    Actions& add(const std::string& a) {
        if (!a.empty() && !contains(list, a)) list.push_back(a);
        return *this;
    }
    Actions& add_if(bool cond, const std::string& a) { return cond ? add(a) : *this; }
};

// Strongest first: the order a compound action is written in.
constexpr std::string_view kActionOrder[] = {
    "merge", "close", "delete", "approve", "request-changes", "push", "comment", "label", "assign"};

std::string joined_actions(std::vector<std::string> list) {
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

bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A GraphQL document's names outside strings and comments, and the top-level fields of its
// mutation operations ("..." for a fragment spread there).
struct GraphqlNames {
    bool mutation = false;
    std::vector<std::string> names;
    std::vector<std::string> mutation_fields;
};

GraphqlNames read_graphql(std::string_view doc) {
    GraphqlNames out;
    int braces = 0;
    int parens = 0;
    bool in_mutation = false;  // the operation whose selection set comes next, or we are in
    std::size_t i = 0;
    while (i < doc.size()) {
        const char c = doc[i];
        if (c == '#') {
            while (i < doc.size() && doc[i] != '\n') ++i;
        } else if (doc.substr(i, 3) == "\"\"\"") {
            const auto end = doc.find("\"\"\"", i + 3);
            i = end == std::string_view::npos ? doc.size() : end + 3;
        } else if (c == '"') {
            ++i;
            while (i < doc.size() && doc[i] != '"' && doc[i] != '\n') i += doc[i] == '\\' ? 2 : 1;
            ++i;
        } else if (doc.substr(i, 3) == "...") {
            if (in_mutation && braces == 1 && parens == 0) out.mutation_fields.push_back("...");
            i += 3;
        } else if (is_name_byte(c)) {
            std::size_t end = i;
            while (end < doc.size() && is_name_byte(doc[end])) ++end;
            const std::string name(doc.substr(i, end - i));
            out.names.push_back(name);
            if (braces == 0 && parens == 0) {
                if (name == "mutation") in_mutation = out.mutation = true;
                if (name == "query" || name == "subscription" || name == "fragment")
                    in_mutation = false;
            } else if (in_mutation && braces == 1 && parens == 0) {
                std::size_t next = end;
                while (next < doc.size() &&
                       (doc[next] == ' ' || doc[next] == '\t' || doc[next] == '\n' ||
                        doc[next] == '\r' || doc[next] == ','))
                    ++next;
                if (next >= doc.size() || doc[next] != ':') out.mutation_fields.push_back(name);
            }
            i = end;
        } else {
            if (c == '{') ++braces;
            if (c == '}' && braces > 0 && --braces == 0) in_mutation = false;
            if (c == '(') ++parens;
            if (c == ')' && parens > 0) --parens;
            ++i;
        }
    }
    return out;
}

// The action of one mutation field; `said` tells whether a word stands in the call.
std::string mutation_action(const std::string& name,
                            const std::function<bool(std::string_view)>& said) {
    if (name.starts_with("merge") || name == "enablePullRequestAutoMerge" ||
        name == "enqueuePullRequest")
        return "merge";
    if (name.starts_with("close")) return "close";
    if (name.starts_with("delete")) return "delete";
    if (name == "addPullRequestReview" || name == "submitPullRequestReview") {
        if (said("APPROVE")) return "approve";
        if (said("REQUEST_CHANGES")) return "request-changes";
        return "comment";
    }
    if (name == "updateIssue" || name == "updatePullRequest")
        return said("CLOSED") ? "close" : "push";
    if (name == "addComment" || name == "addPullRequestReviewComment" ||
        name == "addPullRequestReviewThread" || name == "addDiscussionComment")
        return "comment";
    if (name == "addLabelsToLabelable" || name == "removeLabelsFromLabelable" ||
        name == "clearLabelsFromLabelable")
        return "label";
    if (name == "addAssigneesToAssignable" || name == "removeAssigneesFromAssignable")
        return "assign";
    return "push";
}

// The action of a GraphQL call: that of its mutations, the strongest when they differ.
std::string classify_graphql(const std::vector<std::string>& fields) {
    std::string query;
    bool mutation_word = false;
    for (const auto& f : fields) {
        if (f.find("mutation") != std::string::npos) mutation_word = true;
        if (f.starts_with("query=")) query += f.substr(6) + "\n";
    }
    const GraphqlNames doc = read_graphql(query);
    if (!doc.mutation) return mutation_word ? "push" : "";
    const auto said = [&](std::string_view word) {
        if (std::find(doc.names.begin(), doc.names.end(), word) != doc.names.end()) return true;
        for (const auto& f : fields) {
            const auto eq = f.find('=');
            if (eq != std::string::npos && std::string_view(f).substr(eq + 1) == word) return true;
        }
        return false;
    };
    std::vector<std::string> actions;
    auto note = [&](const std::string& a) {
        if (std::find(actions.begin(), actions.end(), a) == actions.end()) actions.push_back(a);
    };
    // These count wherever they stand, so a fragment cannot hide them.
    static const Args strong = {"mergePullRequest",
                                "mergeBranch",
                                "enablePullRequestAutoMerge",
                                "enqueuePullRequest",
                                "closePullRequest",
                                "closeIssue",
                                "closeDiscussion",
                                "deleteRef",
                                "deleteIssue",
                                "deleteIssueComment",
                                "deletePullRequestReview",
                                "deletePullRequestReviewComment",
                                "deleteBranchProtectionRule",
                                "deleteDiscussion",
                                "addPullRequestReview",
                                "submitPullRequestReview",
                                "updateIssue",
                                "updatePullRequest"};
    for (const auto& name : doc.names)
        if (contains(strong, name))
            if (const std::string a = mutation_action(name, said); a != "push") note(a);
    for (const auto& field : doc.mutation_fields)
        note(field == "..." ? "push" : mutation_action(field, said));
    if (actions.size() == 1) return actions[0];
    for (const char* strongest : {"merge", "close", "delete", "approve", "request-changes"})
        if (std::find(actions.begin(), actions.end(), strongest) != actions.end()) return strongest;
    return "push";
}

std::string classify_api(const GhCall& call) {
    std::optional<std::string> method;
    bool body = false;
    std::vector<std::string> fields;
    for (const auto& f : call.flags) {
        if (f.name == "method") method = upper(f.value);
        if (f.name == "field" || f.name == "raw-field") {
            body = true;
            fields.push_back(f.value);
        }
        if (f.name == "input") body = true;
    }
    std::string path;
    for (const auto& p : call.positional)
        if (!p.empty()) {
            path = p;
            break;
        }
    // gh sends POST when a field or an input is given without a method; an empty method is
    // Go's GET.
    std::string m = method ? *method : (body ? "POST" : "GET");
    if (m.empty()) m = "GET";
    if (path == "graphql" || path.ends_with("/graphql")) {
        // A query sent whatever the method: gh posts GraphQL.
        const std::string a = classify_graphql(fields);
        if (!a.empty() || m == "GET" || m == "HEAD") return a;
    }
    if (m == "GET" || m == "HEAD") return "";
    if (path.find("/merge") != std::string::npos) return "merge";
    if (path.find("/reviews") != std::string::npos)
        for (const auto& f : fields) {
            if (f == "event=APPROVE") return "approve";
            if (f == "event=REQUEST_CHANGES") return "request-changes";
        }
    if (path.find("/comments") != std::string::npos) return "comment";
    if (path.find("assignees") != std::string::npos) return "assign";
    if (path.find("/labels") != std::string::npos) return "label";
    if (m == "PATCH") {
        const auto at = path.rfind("/pulls/");
        return at != std::string::npos && all_digits(std::string_view(path).substr(at + 7))
                   ? "close"
                   : "push";
    }
    return m == "DELETE" ? "delete" : "push";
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
    if (word == "api") return Actions{}.add(classify_api(call));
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
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto plus = action.find('+', start);
        out.push_back(action.substr(start, plus == std::string::npos ? plus : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return out;
}

std::string classify_gh_argv(const Args& args) {
    return joined_actions(classify_call(read_gh_call(args)).list);
}

GateTarget gate_target_from_argv(const Args& args) {
    const GhCall call = read_gh_call(args);
    GateTarget t;
    t.repo = call.last("repo");
    if ((call.command == "pr" || call.command == "issue") && !call.sub.empty() &&
        !call.positional.empty() && all_digits(call.positional[0]))
        t.number = call.positional[0];
    if (call.command == "api") {
        for (const auto& word : call.positional) {
            std::vector<std::string> segments;
            std::size_t start = 0;
            while (true) {
                const auto slash = word.find('/', start);
                segments.push_back(word.substr(
                    start, slash == std::string::npos ? std::string::npos : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            bool found = false;
            for (std::size_t s = 0; s + 2 < segments.size(); ++s) {
                if (segments[s] != "repos" || segments[s + 1].empty() || segments[s + 2].empty())
                    continue;
                t.repo = segments[s + 1] + "/" + segments[s + 2];
                if (all_digits(segments.back())) t.number = segments.back();
                found = true;
                break;
            }
            if (found || !t.repo.empty()) break;
        }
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
    if (call.command == "api") {
        bool graphql = false;
        for (const auto& p : call.positional)
            if (!p.empty()) {
                graphql = p == "graphql" || p.ends_with("/graphql");
                break;
            }
        for (const auto& f : call.flags) {
            const bool from_file =
                f.name == "input" || (f.name == "field" && f.value.find('=') != std::string::npos &&
                                      f.value.compare(f.value.find('=') + 1, 1, "@") == 0);
            if (graphql && from_file)
                return "the gate cannot read a GraphQL call whose query or fields come from a "
                       "file or standard input";
        }
    }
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
    const std::string t = upper(tier);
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
