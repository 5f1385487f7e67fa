#include "core/loop/gate_api.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/strings.h"
#include "core/loop/gate_api_path.h"
#include "core/loop/gate_graphql.h"

namespace quillmesh::core::loop {

namespace {

struct ApiField {
    std::string key;  // as written, brackets included
    std::string value;
    // Why gh sends a value other than the one written: "" when it sends this one.
    std::string unseen;
};

struct ApiRequest {
    std::string method;
    std::vector<std::string> paths;
    std::vector<ApiField> fields;
    bool input = false;
};

const char* const kFromFile = "gh reads it from a file or standard input";
const char* const kFilled = "gh fills it from the local repository ({owner}, {repo}, {branch})";

ApiRequest read_request(const GhCall& call) {
    ApiRequest r;
    std::optional<std::string> method;
    for (const auto& f : call.flags) {
        if (f.name == "method") method = base::to_upper_ascii(f.value);
        if (f.name == "input") r.input = true;
        if (f.name != "field" && f.name != "raw-field") continue;
        const auto eq = f.value.find('=');
        ApiField field{f.value.substr(0, eq), eq == std::string::npos ? "" : f.value.substr(eq + 1),
                       ""};
        // A typed field reads "@file" (and "@-") and fills the placeholders wherever they
        // stand in its value.
        if (f.name == "field") {
            if (field.value.starts_with('@'))
                field.unseen = kFromFile;
            else if (field.value.find("{owner}") != std::string::npos ||
                     field.value.find("{repo}") != std::string::npos ||
                     field.value.find("{branch}") != std::string::npos)
                field.unseen = kFilled;
        }
        r.fields.push_back(std::move(field));
    }
    for (const auto& p : call.positional) r.paths.push_back(p);
    // gh sends POST when a field or an input is given without a method; an empty method is
    // Go's GET.
    r.method = method ? *method : (r.fields.empty() && !r.input ? "GET" : "POST");
    if (r.method.empty()) r.method = "GET";
    return r;
}

// The endpoint word: gh takes exactly one, and a call with more is refused.
std::string path_word(const GhCall& call) {
    for (const auto& w : call.positional)
        if (!w.empty()) return w;
    return "";
}

std::string base_key(const std::string& key) {
    return key.substr(0, key.find('['));
}

// The values the request sends for a body member that decides its action, or the reason
// the gate cannot see them.
struct Deciding {
    std::vector<std::string> values;
    std::string refusal;
};
Deciding deciding_values(const ApiRequest& r, const std::string& member) {
    Deciding d;
    if (r.input) {
        d.refusal = "the gate cannot read the " + member +
                    " this call sends: its body comes from a file or standard input (--input)";
        return d;
    }
    for (const auto& f : r.fields) {
        if (base_key(f.key) != member) continue;
        if (!f.unseen.empty() || f.key != member) {
            d.refusal = "the gate cannot read the " + member + " this call sends: " +
                        (f.unseen.empty() ? "it is sent as a list or an object" : f.unseen);
            return d;
        }
        d.values.push_back(f.value);
    }
    return d;
}

ApiJudgement judge_graphql_request(const ApiRequest& r) {
    if (r.input)
        return {"push",
                "the gate cannot read a GraphQL call whose query or fields come from a file or "
                "standard input"};
    std::vector<std::string> documents;
    std::vector<std::string> values;
    for (const auto& f : r.fields) {
        if (f.unseen == kFromFile)
            return {"push",
                    "the gate cannot read a GraphQL call whose query or fields come from a file "
                    "or standard input"};
        if (!f.unseen.empty())
            return {"push",
                    "the gate cannot read a GraphQL call whose query or fields gh fills from the "
                    "local repository ({owner}, {repo}, {branch})"};
        if (f.key == "query")
            documents.push_back(f.value);
        else if (base_key(f.key) == "query")
            return {"push", "the gate cannot read a GraphQL query sent as a list or an object"};
        else
            values.push_back(f.value);
    }
    if (documents.empty()) return {r.method == "GET" || r.method == "HEAD" ? "" : "push", ""};
    const GraphqlJudgement j = judge_graphql(documents, values);
    return {j.action, j.refusal};
}

ApiJudgement judge_rest_request(const ApiRequest& r, const ApiPath& p) {
    const std::string& m = r.method;
    if (m == "GET" || m == "HEAD") return {"", ""};
    const std::string path = "/" + base::to_lower_ascii(p.path);
    if (path.find("/merge") != std::string::npos) return {"merge", ""};
    if (path.find("/reviews") != std::string::npos) {
        const Deciding event = deciding_values(r, "event");
        if (!event.refusal.empty()) return {"push", event.refusal};
        // In any spelling: what the server makes of a near miss is not the gate's to guess.
        std::string action;
        for (const auto& v : event.values) {
            if (base::to_upper_ascii(v).find("APPROVE") != std::string::npos)
                return {"approve", ""};
            if (base::to_upper_ascii(v).find("REQUEST_CHANGES") != std::string::npos)
                action = "request-changes";
        }
        if (!action.empty()) return {action, ""};
    }
    if (path.find("/comments") != std::string::npos) return {"comment", ""};
    if (path.find("assignees") != std::string::npos) return {"assign", ""};
    if (path.find("/labels") != std::string::npos) return {"label", ""};
    if (m == "PATCH") {
        const auto at = path.rfind("/pulls/");
        if (at != std::string::npos &&
            base::all_ascii_digits(std::string_view(path).substr(at + 7)))
            return {"close", ""};
        // The issues endpoint closes pull requests too; only a state it can see as "open"
        // leaves the issue open.
        const auto& seg = p.segments;
        if (seg.size() >= 2 && seg[seg.size() - 2] == "issues" &&
            base::all_ascii_digits(seg.back())) {
            const Deciding state = deciding_values(r, "state");
            if (!state.refusal.empty()) return {"push", state.refusal};
            for (const auto& v : state.values)
                if (base::to_lower_ascii(v) != "open") return {"close", ""};
        }
        return {"push", ""};
    }
    return {m == "DELETE" ? "delete" : "push", ""};
}

}  // namespace

ApiJudgement judge_api_call(const GhCall& call) {
    const ApiRequest r = read_request(call);
    const bool read = r.method == "GET" || r.method == "HEAD";
    const ApiPath p = read_api_path(path_word(call));
    if (!p.refusal.empty()) return {read ? "" : "push", p.refusal};
    // A query is sent whatever the method: gh posts GraphQL.
    ApiJudgement j = p.graphql ? judge_graphql_request(r) : judge_rest_request(r, p);
    if (r.paths.size() > 1 && j.refusal.empty())
        j.refusal = "gh api takes one endpoint; the call gives " + std::to_string(r.paths.size()) +
                    " words besides flags";
    return j;
}

ApiTarget api_call_target(const GhCall& call) {
    ApiTarget t;
    t.host = call.last("hostname");
    const ApiPath p = read_api_path(path_word(call));
    const auto& seg = p.segments;
    if (!p.refusal.empty() || seg.size() < 3 || seg[0] != "repos" || api_path_placeholder(seg[1]) ||
        api_path_placeholder(seg[2]))
        return t;
    t.repo = seg[1] + "/" + seg[2];
    if (seg.size() > 3 && base::all_ascii_digits(seg.back())) t.number = seg.back();
    return t;
}

}  // namespace quillmesh::core::loop
