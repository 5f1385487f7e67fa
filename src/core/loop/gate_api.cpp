#include "core/loop/gate_api.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/base/constants.h"
#include "core/base/strings.h"
#include "core/loop/gate.h"
#include "core/loop/gate_api_path.h"
#include "core/loop/gate_graphql.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

namespace {

using R = RestRule;

constexpr RestEndpoint kEndpoints[] = {
    // Comments: writing one is a comment, as --edit-last is; removing one deletes.
    {"POST", "repos/{o}/{r}/issues/{n}/comments", R::fixed, "comment"},
    {"PATCH", "repos/{o}/{r}/issues/comments/{n}", R::fixed, "comment"},
    {"DELETE", "repos/{o}/{r}/issues/comments/{n}", R::fixed, "delete"},
    {"POST", "repos/{o}/{r}/pulls/{n}/comments", R::fixed, "comment"},
    {"POST", "repos/{o}/{r}/pulls/{n}/comments/{n}/replies", R::fixed, "comment"},
    {"PATCH", "repos/{o}/{r}/pulls/comments/{n}", R::fixed, "comment"},
    {"DELETE", "repos/{o}/{r}/pulls/comments/{n}", R::fixed, "delete"},
    {"POST", "repos/{o}/{r}/commits/{sha}/comments", R::fixed, "comment"},
    {"PATCH", "repos/{o}/{r}/comments/{n}", R::fixed, "comment"},
    {"DELETE", "repos/{o}/{r}/comments/{n}", R::fixed, "delete"},
    {"POST", "gists/{id}/comments", R::fixed, "comment"},
    {"PATCH", "gists/{id}/comments/{n}", R::fixed, "comment"},
    {"DELETE", "gists/{id}/comments/{n}", R::fixed, "delete"},
    // Reactions to an issue, a pull request or a comment.
    {"POST", "repos/{o}/{r}/issues/{n}/reactions", R::fixed, "comment"},
    {"POST", "repos/{o}/{r}/issues/comments/{n}/reactions", R::fixed, "comment"},
    {"POST", "repos/{o}/{r}/pulls/comments/{n}/reactions", R::fixed, "comment"},
    {"POST", "repos/{o}/{r}/comments/{n}/reactions", R::fixed, "comment"},
    // The labels and assignees of one issue or pull request; the repository's own labels
    // are off the table.
    {"POST", "repos/{o}/{r}/issues/{n}/labels", R::fixed, "label"},
    {"PUT", "repos/{o}/{r}/issues/{n}/labels", R::fixed, "label"},
    {"DELETE", "repos/{o}/{r}/issues/{n}/labels", R::fixed, "label"},
    {"DELETE", "repos/{o}/{r}/issues/{n}/labels/{name}", R::fixed, "label"},
    {"POST", "repos/{o}/{r}/issues/{n}/assignees", R::fixed, "assign"},
    {"DELETE", "repos/{o}/{r}/issues/{n}/assignees", R::fixed, "assign"},
    // Reviews, by the event they send; a pending review's text is a comment.
    {"POST", "repos/{o}/{r}/pulls/{n}/reviews", R::review_event},
    {"POST", "repos/{o}/{r}/pulls/{n}/reviews/{n}/events", R::review_event},
    {"PUT", "repos/{o}/{r}/pulls/{n}/reviews/{n}", R::fixed, "comment"},
    {"DELETE", "repos/{o}/{r}/pulls/{n}/reviews/{n}", R::fixed, "delete"},
    // Merges: a pull request's, and a branch merged straight into another.
    {"PUT", "repos/{o}/{r}/pulls/{n}/merge", R::fixed, "merge"},
    {"POST", "repos/{o}/{r}/merges", R::fixed, "merge"},
    // An issue's or pull request's fields, its state among them.
    {"PATCH", "repos/{o}/{r}/issues/{n}", R::fields},
    {"PATCH", "repos/{o}/{r}/pulls/{n}", R::fields},
    // A repository's settings; who can see it is refused below.
    {"PATCH", "repos/{o}/{r}", R::repository},

    // Account and access changes, refused at every tier: they outlive the token and the loop.
    // The account's keys, signing keys and emails.
    {"POST", "user/keys", R::refused, "changes the account's SSH keys"},
    {"DELETE", "user/keys/{n}", R::refused, "changes the account's SSH keys"},
    {"POST", "user/gpg_keys", R::refused, "changes the account's GPG keys"},
    {"DELETE", "user/gpg_keys/{n}", R::refused, "changes the account's GPG keys"},
    {"POST", "user/ssh_signing_keys", R::refused, "changes the account's SSH signing keys"},
    {"DELETE", "user/ssh_signing_keys/{n}", R::refused, "changes the account's SSH signing keys"},
    {"POST", "user/emails", R::refused, "changes the account's emails"},
    {"DELETE", "user/emails", R::refused, "changes the account's emails"},
    {"PATCH", "user/email/visibility", R::refused, "changes the account's emails"},
    // Authorizations, applications' tokens and grants, and the repositories an app reaches.
    {"POST", "authorizations", R::refused, "changes the account's authorizations"},
    {"PUT", "authorizations/clients/{id}", R::refused, "changes the account's authorizations"},
    {"PUT", "authorizations/clients/{id}/{fingerprint}", R::refused,
     "changes the account's authorizations"},
    {"PATCH", "authorizations/{n}", R::refused, "changes the account's authorizations"},
    {"DELETE", "authorizations/{n}", R::refused, "changes the account's authorizations"},
    {"POST", "applications/{id}/token", R::refused, "changes an application's tokens"},
    {"PATCH", "applications/{id}/token", R::refused, "changes an application's tokens"},
    {"DELETE", "applications/{id}/token", R::refused, "changes an application's tokens"},
    {"POST", "applications/{id}/token/scoped", R::refused, "changes an application's tokens"},
    {"DELETE", "applications/{id}/grant", R::refused, "changes an application's grant"},
    {"PUT", "user/installations/{n}/repositories/{n}", R::refused,
     "changes the repositories an app installation reaches"},
    {"DELETE", "user/installations/{n}/repositories/{n}", R::refused,
     "changes the repositories an app installation reaches"},
    // Collaborators and invitations.
    {"PUT", "repos/{o}/{r}/collaborators/{user}", R::refused,
     "changes the repository's collaborators"},
    {"DELETE", "repos/{o}/{r}/collaborators/{user}", R::refused,
     "changes the repository's collaborators"},
    {"PATCH", "repos/{o}/{r}/invitations/{n}", R::refused, "changes the repository's invitations"},
    {"DELETE", "repos/{o}/{r}/invitations/{n}", R::refused, "changes the repository's invitations"},
    {"PATCH", "user/repository_invitations/{n}", R::refused, "changes the account's invitations"},
    {"DELETE", "user/repository_invitations/{n}", R::refused, "changes the account's invitations"},
    // Organisation and team memberships, and what a team may do in a repository.
    {"POST", "orgs/{org}/invitations", R::refused, "changes the organisation's members"},
    {"DELETE", "orgs/{org}/invitations/{n}", R::refused, "changes the organisation's members"},
    {"PUT", "orgs/{org}/memberships/{user}", R::refused, "changes the organisation's members"},
    {"DELETE", "orgs/{org}/memberships/{user}", R::refused, "changes the organisation's members"},
    {"DELETE", "orgs/{org}/members/{user}", R::refused, "changes the organisation's members"},
    {"PUT", "orgs/{org}/public_members/{user}", R::refused, "changes the organisation's members"},
    {"DELETE", "orgs/{org}/public_members/{user}", R::refused,
     "changes the organisation's members"},
    {"PUT", "orgs/{org}/outside_collaborators/{user}", R::refused,
     "changes the organisation's members"},
    {"DELETE", "orgs/{org}/outside_collaborators/{user}", R::refused,
     "changes the organisation's members"},
    {"PATCH", "user/memberships/orgs/{org}", R::refused, "changes the account's memberships"},
    {"POST", "orgs/{org}/teams", R::refused, "changes the organisation's teams"},
    {"PUT", "orgs/{org}/teams/{team}/memberships/{user}", R::refused, "changes a team's members"},
    {"DELETE", "orgs/{org}/teams/{team}/memberships/{user}", R::refused,
     "changes a team's members"},
    {"PUT", "orgs/{org}/teams/{team}/repos/{o}/{r}", R::refused,
     "changes a team's permissions in a repository"},
    {"DELETE", "orgs/{org}/teams/{team}/repos/{o}/{r}", R::refused,
     "changes a team's permissions in a repository"},
    {"PUT", "teams/{n}/memberships/{user}", R::refused, "changes a team's members"},
    {"DELETE", "teams/{n}/memberships/{user}", R::refused, "changes a team's members"},
    {"PUT", "teams/{n}/members/{user}", R::refused, "changes a team's members"},
    {"DELETE", "teams/{n}/members/{user}", R::refused, "changes a team's members"},
    {"PUT", "teams/{n}/repos/{o}/{r}", R::refused, "changes a team's permissions in a repository"},
    {"DELETE", "teams/{n}/repos/{o}/{r}", R::refused,
     "changes a team's permissions in a repository"},
    // Deploy keys, a repository's transfer and its deletion.
    {"POST", "repos/{o}/{r}/keys", R::refused, "changes the repository's deploy keys"},
    {"DELETE", "repos/{o}/{r}/keys/{n}", R::refused, "changes the repository's deploy keys"},
    {"POST", "repos/{o}/{r}/transfer", R::refused, "changes the repository's owner"},
    {"DELETE", "repos/{o}/{r}", R::refused, "deletes the repository"},
};

bool shape_matches(std::string_view shape, const std::vector<std::string>& segments) {
    const auto parts = base::split_exact(shape, '/');
    if (parts.size() != segments.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (part == "{n}") {
            if (!base::all_ascii_digits(segments[i])) return false;
        } else if (!part.starts_with('{')) {
            if (part != segments[i]) return false;
        }
    }
    return true;
}

const RestEndpoint* find_endpoint(std::string_view method, const std::vector<std::string>& lower) {
    for (const auto& e : kEndpoints)
        if (e.method == method && shape_matches(e.shape, lower)) return &e;
    return nullptr;
}

struct ApiField {
    std::string key;  // as written, brackets included
    std::string value;
    // Why gh sends a value other than the one written: "" when it sends this one.
    std::string unseen;
    std::size_t flag = 0;  // its index in the call's flags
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
    for (std::size_t i = 0; i < call.flags.size(); ++i) {
        const auto& f = call.flags[i];
        if (f.name == "method") method = base::to_upper_ascii(f.value);
        if (f.name == "input") r.input = true;
        if (f.name != "field" && f.name != "raw-field") continue;
        const auto eq = f.value.find('=');
        ApiField field{f.value.substr(0, eq), eq == std::string::npos ? "" : f.value.substr(eq + 1),
                       "", i};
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

bool reads(const ApiRequest& r) {
    return r.method == "GET" || r.method == "HEAD";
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

// The name a nested key ends in: "body" for comments[][body].
std::string last_key(const std::string& key) {
    if (!key.ends_with(']')) return key;
    const auto open = key.rfind('[');
    return key.substr(open + 1, key.size() - open - 2);
}

// A typed field gh sends as a JSON number, boolean or null, which no body can be.
bool typed_non_string(const GhFlagUse& f, const std::string& value) {
    if (f.name != "field") return false;
    if (value == "true" || value == "false" || value == "null") return true;
    std::string_view digits = value;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    return base::all_ascii_digits(digits);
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

struct GraphqlRequest {
    std::vector<std::string> documents;
    std::vector<const ApiField*> document_fields;
    std::vector<std::string> values;
    std::string refusal;
};

GraphqlRequest read_graphql_request(const ApiRequest& r) {
    GraphqlRequest g;
    const std::string file =
        "the gate cannot read a GraphQL call whose query or fields come from a file or standard "
        "input";
    if (r.input) {
        g.refusal = file;
        return g;
    }
    for (const auto& f : r.fields) {
        if (f.unseen == kFromFile) {
            g.refusal = file;
            return g;
        }
        if (!f.unseen.empty()) {
            g.refusal =
                "the gate cannot read a GraphQL call whose query or fields gh fills from the "
                "local repository ({owner}, {repo}, {branch})";
            return g;
        }
        if (f.key == "query") {
            g.documents.push_back(f.value);
            g.document_fields.push_back(&f);
        } else if (base_key(f.key) == "query") {
            g.refusal = "the gate cannot read a GraphQL query sent as a list or an object";
            return g;
        } else {
            g.values.push_back(f.value);
        }
    }
    return g;
}

ApiJudgement judge_graphql_request(const ApiRequest& r) {
    const GraphqlRequest g = read_graphql_request(r);
    if (!g.refusal.empty()) return {"push", g.refusal};
    if (g.documents.empty()) return {reads(r) ? "" : r.method == "DELETE" ? "delete" : "push", ""};
    const GraphqlJudgement j = judge_graphql(g.documents, g.values);
    return {j.action, j.refusal};
}

// What a REST call's readable GraphQL document in a "query" field would do, were it run as
// one: a path is no promise of where a server routes it, so the stronger reading counts.
// The refusal kept is that of an account or access change: the text of a body is REST's.
ApiJudgement query_field_reading(const ApiRequest& r) {
    std::vector<std::string> documents, values;
    for (const auto& f : r.fields) {
        if (!f.unseen.empty()) continue;
        if (f.key == "query")
            documents.push_back(f.value);
        else
            values.push_back(f.value);
    }
    std::vector<std::string> readable;
    std::string refusal;
    for (auto& d : documents) {
        const GraphqlDocument doc = read_graphql_document(d);
        if (!doc.error.empty()) continue;
        for (const auto& field : doc.mutation_fields)
            if (refusal.empty()) refusal = graphql_access_refusal(field);
        readable.push_back(std::move(d));
    }
    if (readable.empty()) return {"", ""};
    return {judge_graphql(readable, values).action, refusal};
}

ApiJudgement review_event_action(const ApiRequest& r) {
    const Deciding event = deciding_values(r, "event");
    if (!event.refusal.empty()) return {"push", event.refusal};
    // In any spelling: what the server makes of a near miss is not the gate's to guess.
    std::string action = "comment";
    for (const auto& v : event.values) {
        const std::string upper = base::to_upper_ascii(v);
        if (upper.find("APPROVE") != std::string::npos) return {"approve", ""};
        if (upper.find("REQUEST_CHANGES") != std::string::npos) action = "request-changes";
    }
    return {action, ""};
}

// Each field an issue or pull request edit sets gives its action, joined as an edit's are.
ApiJudgement field_actions(const ApiRequest& r) {
    const Deciding state = deciding_values(r, "state");
    if (!state.refusal.empty()) return {"push", state.refusal};
    std::vector<std::string> actions;
    for (const auto& f : r.fields) {
        const std::string key = base_key(f.key);
        if (key == "state")
            actions.push_back(base::to_lower_ascii(f.value) == "open" ? "push" : "close");
        else if (key == "state_reason")
            actions.push_back("close");
        else if (key == "labels")
            actions.push_back("label");
        else if (key == "assignees" || key == "assignee")
            actions.push_back("assign");
        else
            actions.push_back("push");
    }
    // An edit that names nothing is still one.
    if (actions.empty()) actions.push_back("push");
    return {gate_joined_actions(actions), ""};
}

std::string access_refusal(const ApiRequest& r, const ApiPath& p, std::string_view what) {
    return "gh api " + r.method + " " + base::escape_control_bytes(p.path) + " " +
           std::string(what) + ": the gate refuses account and access changes at every tier";
}

// A repository's settings are an edit, but not who can see it.
ApiJudgement repository_fields(const ApiRequest& r, const ApiPath& p) {
    for (const char* member : {"visibility", "private"}) {
        const Deciding d = deciding_values(r, member);
        if (!d.refusal.empty()) return {"push", d.refusal};
        if (!d.values.empty())
            return {"push", access_refusal(r, p, "changes who can see the repository")};
    }
    return {"push", ""};
}

ApiJudgement judge_rest_request(const ApiRequest& r, const ApiPath& p) {
    if (reads(r)) return {"", ""};
    std::vector<std::string> lower;
    for (const auto& s : p.segments) lower.push_back(base::to_lower_ascii(s));
    const RestEndpoint* e = find_endpoint(r.method, lower);
    const std::string plain = r.method == "DELETE" ? "delete" : "push";
    if (!e) return {plain, ""};
    switch (e->rule) {
        case RestRule::review_event:
            return review_event_action(r);
        case RestRule::fields:
            return field_actions(r);
        case RestRule::repository:
            return repository_fields(r, p);
        case RestRule::refused:
            return {plain, access_refusal(r, p, e->action)};
        case RestRule::fixed:
            break;
    }
    return {std::string(e->action), ""};
}

// Headers a server reads as the request's method instead of the one sent, in any case and
// with "_" for "-" as a server's environment names them.
std::string method_override_header(const GhCall& call) {
    for (const auto& f : call.flags) {
        if (f.name != "header") continue;
        std::string name = base::to_lower_ascii(base::trim(f.value.substr(0, f.value.find(':'))));
        std::replace(name.begin(), name.end(), '_', '-');
        if (name == "x-http-method-override" || name == "x-http-method" ||
            name == "x-method-override")
            return base::escape_control_bytes(base::trim(f.value.substr(0, f.value.find(':'))));
    }
    return "";
}

}  // namespace

std::span<const RestEndpoint> rest_endpoints() {
    return kEndpoints;
}

ApiJudgement judge_api_call(const GhCall& call) {
    const ApiRequest r = read_request(call);
    const ApiPath p = read_api_path(path_word(call));
    if (!p.refusal.empty()) return {reads(r) ? "" : "push", p.refusal};
    // A query is sent whatever the method: gh posts GraphQL.
    ApiJudgement j = p.graphql ? judge_graphql_request(r) : judge_rest_request(r, p);
    if (!p.graphql) {
        const ApiJudgement q = query_field_reading(r);
        j.action = gate_joined_actions({j.action, q.action});
        if (j.refusal.empty()) j.refusal = q.refusal;
    }
    if (const std::string header = method_override_header(call); !header.empty())
        return {j.action.empty() ? "push" : j.action,
                "gh api header '" + header +
                    "' asks the server for another method than the one the gate judges"};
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

std::vector<ApiBody> api_call_bodies(const GhCall& call) {
    const ApiRequest r = read_request(call);
    const ApiPath p = read_api_path(path_word(call));
    std::vector<ApiBody> out;
    // A field's value as a body: text in the word, or a file gh reads ("@path").
    const auto field_body = [&](const ApiField& field) {
        const GhFlagUse& f = call.flags[field.flag];
        if (typed_non_string(f, field.value)) return;
        const std::size_t at = f.offset + field.key.size() + 1;
        if (f.name == "field" && field.value.starts_with('@'))
            out.push_back({ApiBody::Form::file, f.word, at + 1, {}});
        else
            out.push_back({ApiBody::Form::text, f.word, at, {}});
    };
    if (!p.graphql) {
        for (const auto& field : r.fields)
            if (last_key(field.key) == "body") field_body(field);
        // A write's JSON body is read, and handed to gh as a private copy, whatever it holds.
        if (!reads(r))
            for (const auto& f : call.flags)
                if (f.name == "input") out.push_back({ApiBody::Form::input, f.word, f.offset, {}});
        return out;
    }
    const GraphqlRequest g = read_graphql_request(r);
    if (!g.refusal.empty()) return out;
    std::unordered_set<std::string> variables, holders;
    for (std::size_t i = 0; i < g.documents.size(); ++i) {
        const GraphqlDocument doc = read_graphql_document(g.documents[i]);
        if (!doc.error.empty()) continue;
        const GhFlagUse& f = call.flags[g.document_fields[i]->flag];
        if (!doc.bodies.literals.empty())
            out.push_back({ApiBody::Form::document, f.word,
                           f.offset + g.document_fields[i]->key.size() + 1, doc.bodies.literals});
        variables.insert(doc.bodies.variables.begin(), doc.bodies.variables.end());
        holders.insert(doc.bodies.holders.begin(), doc.bodies.holders.end());
    }
    for (const auto& field : r.fields) {
        if (field.key == "query") continue;
        const std::string key = base_key(field.key);
        if ((field.key == key && variables.count(key)) ||
            (field.key != key && holders.count(key) && last_key(field.key) == "body"))
            field_body(field);
    }
    return out;
}

MarkedJson mark_json_bodies(std::string_view text, std::string_view block) {
    namespace json = platform::json;
    std::vector<json::Span> tape;
    json::SyntaxError error;
    if (!json::scan(text, json::ParseOptions{}, tape, error))
        return {"", "the gate cannot read the JSON body this call sends (--input): " +
                        error.reason + " at offset " + std::to_string(error.offset)};
    // Replaced back to front, so the offsets before each stay as the scan found them.
    std::vector<std::pair<const json::Span*, std::string>> edits;
    for (const auto& span : tape) {
        if (span.key == json::Span::npos) continue;
        // The member name's literal ends at its first unescaped quote.
        std::size_t end = span.key + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (json::decode_string_literal(text.substr(span.key, end + 1 - span.key)) != "body")
            continue;
        const std::string_view value = text.substr(span.begin, span.end - span.begin);
        if (value == "null") continue;
        if (!value.starts_with('"'))
            return {"", "the gate cannot mark a JSON body member that is not a string (--input)"};
        const std::string body = json::decode_string_literal(value);
        const std::string marker(base::gate_attribution_marker);
        if (body.find(marker) != std::string::npos) continue;
        edits.emplace_back(&span, json::quote(std::string(block) + body));
    }
    std::string out(text);
    for (auto it = edits.rbegin(); it != edits.rend(); ++it)
        out.replace(it->first->begin, it->first->end - it->first->begin, it->second);
    return {std::move(out), ""};
}

}  // namespace quillmesh::core::loop
