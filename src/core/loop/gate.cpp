#include "core/loop/gate.h"

#include <algorithm>
#include <optional>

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

// A boolean flag as gh reads it: "--approve" or "--approve=" with any value but "false".
bool bool_flag_set(const std::string& arg, std::string_view long_name) {
    if (arg == long_name) return true;
    const std::string with_value = std::string(long_name) + "=";
    return arg.starts_with(with_value) && arg.substr(with_value.size()) != "false";
}

// A cluster of short flags ("-a", "-ab text"): `letter` stands in it before the first letter
// that takes the rest of the word as its value.
bool short_flag_set(const std::string& arg, char letter, std::string_view value_letters) {
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    for (std::size_t i = 1; i < arg.size(); ++i) {
        if (arg[i] == letter) return true;
        if (value_letters.find(arg[i]) != std::string_view::npos) return false;
    }
    return false;
}

std::string classify_review(const Args& rest) {
    // In pr review, -b and -F take a value.
    for (const auto& a : rest)
        if (bool_flag_set(a, "--approve") || short_flag_set(a, 'a', "bF")) return "approve";
    return "comment";
}

std::string classify_pr(const std::string& sub, const Args& rest) {
    if (sub == "merge") return "merge";
    if (sub == "close") return "close";
    if (sub == "comment") return "comment";
    if (sub == "review") return classify_review(rest);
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

// The flags of gh api that take a value, as gh reads them: a separate word, attached to a
// short flag ("-XPUT", "-X=PUT") or after "=" on a long one.
struct ApiFlag {
    std::string_view short_name;  // "" when there is none
    std::string_view long_name;
};
constexpr ApiFlag kApiValueFlags[] = {
    {"-X", "--method"}, {"-f", "--raw-field"}, {"-F", "--field"},    {"-H", "--header"},
    {"", "--input"},    {"-q", "--jq"},        {"-t", "--template"}, {"", "--cache"},
    {"", "--hostname"}, {"-p", "--preview"},
};

// The long name of the value flag `arg` starts, and its value when attached.
const ApiFlag* api_value_flag(const std::string& arg, std::optional<std::string>& attached) {
    attached.reset();
    for (const auto& f : kApiValueFlags) {
        if (arg == f.long_name || (!f.short_name.empty() && arg == f.short_name)) return &f;
        const std::string long_eq = std::string(f.long_name) + "=";
        if (arg.starts_with(long_eq)) {
            attached = arg.substr(long_eq.size());
            return &f;
        }
        if (!f.short_name.empty() && arg.starts_with(f.short_name)) {
            std::string v = arg.substr(f.short_name.size());
            if (v.starts_with("=")) v.erase(0, 1);
            attached = std::move(v);
            return &f;
        }
    }
    return nullptr;
}

std::string classify_api(const Args& after) {
    std::optional<std::string> method;
    bool body = false;
    std::vector<std::string> fields;
    std::string path;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::string& a = after[i];
        std::optional<std::string> value;
        if (const ApiFlag* f = api_value_flag(a, value)) {
            if (!value && i + 1 < after.size()) value = after[++i];
            if (f->long_name == "--method") {
                if (value) method = upper(*value);
            } else if (f->long_name == "--field" || f->long_name == "--raw-field") {
                body = true;
                if (value) fields.push_back(*value);
            } else if (f->long_name == "--input") {
                body = true;
            }
        } else if (!a.starts_with("-")) {
            if (path.empty()) path = a;
        }
    }
    // gh sends POST when a field or an input is given without a method; an empty method is
    // Go's GET.
    std::string m = method ? *method : (body ? "POST" : "GET");
    if (m.empty()) m = "GET";
    bool graphql_mutation = false;
    if (path == "graphql" || path.ends_with("/graphql"))
        for (const auto& f : fields)
            if (f.find("mutation") != std::string::npos) graphql_mutation = true;
    if (m == "GET" || m == "HEAD") return graphql_mutation ? "push" : "";
    if (path.find("/merge") != std::string::npos) return "merge";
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

std::string gate_target_conflict(const Args& args) {
    // Flags that never take a value, whatever gh command they stand in; after any other
    // flag word gh may read a selector as that flag's value and aim the call elsewhere.
    static const Args booleans = {"--squash",
                                  "--merge",
                                  "--rebase",
                                  "--auto",
                                  "--disable-auto",
                                  "--admin",
                                  "--delete-branch",
                                  "--draft",
                                  "--web",
                                  "--approve",
                                  "--request-changes",
                                  "--yes",
                                  "--fill",
                                  "--dry-run",
                                  "-s",
                                  "-d",
                                  "-w",
                                  "-y"};
    int selectors = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool selector = a == "-R" || a == "--repo" || a.starts_with("--repo=") ||
                              (a.starts_with("-R") && a.size() > 2);
        if (!selector) continue;
        if (++selectors > 1)
            return "the call names its repository more than once (-R/--repo): one target per "
                   "call";
        if (i == 0) continue;
        const std::string& before = args[i - 1];
        if (before.starts_with("-") && before != "--" && before.find('=') == std::string::npos &&
            !contains(booleans, before))
            return "repository selector '" + a + "' follows the flag '" + before +
                   "', which may take it as its value";
    }
    return "";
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

std::string enforced_gate_tier(const std::string& tier) {
    return tier.empty() ? "L1" : tier;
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
