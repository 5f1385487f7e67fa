#include "core/loop/gate.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"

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

std::string edit_action(const Args& rest) {
    if (contains(rest, "--add-label") || contains(rest, "--remove-label")) return "label";
    if (contains(rest, "--add-assignee") || contains(rest, "--remove-assignee")) return "assign";
    return "";
}

std::string classify_pr(const std::string& sub, const Args& rest) {
    if (sub == "merge") return "merge";
    if (sub == "close") return "close";
    if (sub == "comment") return "comment";
    if (sub == "review") return contains(rest, "--approve") ? "approve" : "comment";
    if (sub == "status" || sub == "checks" || sub == "list" || sub == "view" || sub == "diff")
        return "";
    if (sub == "delete") return "delete";
    if (sub == "edit") {
        auto a = edit_action(rest);
        return a.empty() ? "push" : a;
    }
    return "push";
}

bool closes_state(const Args& rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == "--state" && i + 1 < rest.size() && rest[i + 1] == "closed") return true;
        if (rest[i].starts_with("--state=") && rest[i].substr(rest[i].find('=') + 1) == "closed")
            return true;
    }
    return false;
}

std::string classify_issue(const std::string& sub, const Args& rest) {
    if (sub == "comment") return "comment";
    if (sub == "close") return "close";
    if (sub == "create")
        return contains(rest, "--label") || contains(rest, "-l") ? "label" : "push";
    if (sub == "status" || sub == "list" || sub == "view") return "";
    if (sub == "edit") {
        auto a = edit_action(rest);
        if (!a.empty()) return a;
        return closes_state(rest) ? "close" : "push";
    }
    return "push";
}

std::string classify_api(const Args& after) {
    std::string method = "GET";
    bool explicit_method = false;
    bool field = false;
    std::string path;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::string& a = after[i];
        if (a == "-X" || a == "--method") {
            ++i;
        } else if (a.starts_with("--method=")) {
            method = upper(a.substr(a.find('=') + 1));
            explicit_method = true;
        } else if (!a.starts_with("-")) {
            if (path.empty()) path = a;
        } else if (a == "-f" || a == "-F" || a == "--field" || a == "--raw-field") {
            field = true;
            ++i;
        } else if ((a.starts_with("-f") || a.starts_with("-F")) &&
                   a.find('=') != std::string::npos) {
            field = true;
        } else if (a == "-H" || a == "--header" || a == "-i" || a == "--input") {
            ++i;
        }
    }
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        if (after[i] == "-X" || after[i] == "--method") {
            method = upper(after[i + 1]);
            explicit_method = true;
        }
    }
    if (!explicit_method && field) method = "POST";
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return "";
    if (path.find("/merge") != std::string::npos) return "merge";
    if (path.find("/comments") != std::string::npos) return "comment";
    if (path.find("assignees") != std::string::npos) return "assign";
    if (path.find("/labels") != std::string::npos) return "label";
    if (method == "PATCH") {
        const auto at = path.rfind("/pulls/");
        return at != std::string::npos && all_digits(std::string_view(path).substr(at + 7))
                   ? "close"
                   : "push";
    }
    return method == "DELETE" ? "delete" : "push";
}

// Command words whose calls only read, alone or with the listed sub-commands. Every other
// word the table below does not name is taken as mutating, so an unknown call fails closed.
bool known_read_only(const std::string& word, const std::string& sub) {
    if (word == "status" || word == "search" || word == "browse" || word == "help" ||
        word == "version")
        return true;
    if (word == "auth") return sub == "status";
    if (word == "run") return sub == "list" || sub == "view" || sub == "watch";
    if (word == "label" || word == "cache") return sub == "list";
    return false;
}

}  // namespace

const std::vector<std::string>& gate_receipt_required() {
    static const std::vector<std::string> actions = {"merge", "close"};
    return actions;
}

std::string classify_gh_argv(const Args& args) {
    Args words;
    for (const auto& a : args)
        if (a != "--") words.push_back(a);
    std::size_t i = 0;
    while (i < words.size()) {
        if ((words[i] == "-R" || words[i] == "--repo") && i + 1 < words.size())
            i += 2;
        else if (words[i].starts_with("--repo="))
            ++i;
        else
            break;
    }
    const Args rest(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    if (rest.empty()) return "";
    const std::string& word = rest[0];
    const std::string sub = rest.size() > 1 ? rest[1] : "";
    const bool has_sub = rest.size() > 1;
    if (word == "pr") return has_sub ? classify_pr(sub, rest) : "";
    if (word == "issue") return has_sub ? classify_issue(sub, rest) : "";
    if (word == "api") return classify_api(Args(rest.begin() + 1, rest.end()));
    if (word == "repo" || word == "gist" || word == "release" || word == "secret" ||
        word == "variable" || word == "workflow")
        return has_sub && (sub == "list" || sub == "view" || sub == "status" || sub == "get")
                   ? ""
                   : "push";
    return known_read_only(word, sub) ? "" : "push";
}

GateTarget gate_target_from_argv(const Args& args) {
    GateTarget t;
    Args words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") continue;
        if ((a == "-R" || a == "--repo") && i + 1 < args.size()) {
            t.repo = args[++i];
        } else if (a.starts_with("--repo=")) {
            t.repo = a.substr(a.find('=') + 1);
        } else {
            words.push_back(a);
        }
    }
    if (words.size() >= 3 && (words[0] == "pr" || words[0] == "issue") && all_digits(words[2]))
        t.number = words[2];
    if (words.size() >= 2 && words[0] == "api") {
        for (std::size_t w = 1; w < words.size(); ++w) {
            if (words[w].starts_with("-")) continue;
            std::vector<std::string> segments;
            std::size_t start = 0;
            while (true) {
                const auto slash = words[w].find('/', start);
                segments.push_back(words[w].substr(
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

GateVerdict gate_evaluate(const std::string& tier, const Args& allowlist, const Args& deny,
                          const std::string& action, bool receipt_ok) {
    if (action.empty()) return {true, ""};
    const std::string t = upper(tier);
    if (t == "1" || t.starts_with("L1"))
        return {false, "tier L1 is read-only; mutating action '" + action + "' denied"};
    static const Args l2_forbidden = {"push",   "merge",   "close",     "commit",
                                      "delete", "approve", "force-push"};
    if ((t == "2" || t.starts_with("L2")) && contains(l2_forbidden, action))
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

bool loop_gate_allows(const std::string& tier, const Args& allowlist, const Args& deny,
                      const std::string& action) {
    // The receipt rule is left out: the summary says what the policy would let through.
    return gate_evaluate(tier, allowlist, deny, action, true).allowed;
}

std::vector<std::string> split_csv(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        std::string piece = base::trim(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) items.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

std::vector<std::string> gate_cmd_rest(const std::string& word, const Args& args) {
    const auto it = std::find(args.begin(), args.end(), word);
    return it == args.end() ? Args{} : Args(it + 1, args.end());
}

}  // namespace quillmesh::core::loop
