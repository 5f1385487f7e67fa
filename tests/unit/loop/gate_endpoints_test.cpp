// The REST side of the gate, generated: every endpoint the gate names and many it does not,
// in every spelling gh sends alike and with every method. The expected actions are written
// here, apart from the gate's own table.
#include <gtest/gtest.h>

#include <set>

#include "core/base/strings.h"
#include "core/loop/gate_api.h"
#include "core/loop/loop.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// "refused": never through, whatever the tier.
const char* const kRefused = "refused";

// What GitHub does at these places, with no field sent (placeholders written as 7 and x1).
struct Endpoint {
    const char* method;
    const char* path;
    // Either the action word the gate should give or kRefused, which expected() compares by its
    // text and treats apart from the actions.
    const char* action;
};
// Each row is one method on one path. The same path under another method is not covered by the
// row: PUT on repos/o/r/issues/7/comments has none, so expected() falls back to 'push' there. The
// rows must match the gate's table one for one, or the table comparison further down fails.
const Endpoint kNamed[] = {
    {"POST", "repos/o/r/issues/7/comments", "comment"},
    {"PATCH", "repos/o/r/issues/comments/7", "comment"},
    {"DELETE", "repos/o/r/issues/comments/7", "delete"},
    {"POST", "repos/o/r/pulls/7/comments", "comment"},
    {"POST", "repos/o/r/pulls/7/comments/7/replies", "comment"},
    {"PATCH", "repos/o/r/pulls/comments/7", "comment"},
    {"DELETE", "repos/o/r/pulls/comments/7", "delete"},
    {"POST", "repos/o/r/commits/x1/comments", "comment"},
    {"PATCH", "repos/o/r/comments/7", "comment"},
    {"DELETE", "repos/o/r/comments/7", "delete"},
    {"POST", "gists/x1/comments", "comment"},
    {"PATCH", "gists/x1/comments/7", "comment"},
    {"DELETE", "gists/x1/comments/7", "delete"},
    {"POST", "repos/o/r/issues/7/reactions", "comment"},
    {"POST", "repos/o/r/issues/comments/7/reactions", "comment"},
    {"POST", "repos/o/r/pulls/comments/7/reactions", "comment"},
    {"POST", "repos/o/r/comments/7/reactions", "comment"},
    {"POST", "repos/o/r/issues/7/labels", "label"},
    {"PUT", "repos/o/r/issues/7/labels", "label"},
    {"DELETE", "repos/o/r/issues/7/labels", "label"},
    {"DELETE", "repos/o/r/issues/7/labels/x1", "label"},
    {"POST", "repos/o/r/issues/7/assignees", "assign"},
    {"DELETE", "repos/o/r/issues/7/assignees", "assign"},
    // A review without an event is a pending one: its text is a comment.
    {"POST", "repos/o/r/pulls/7/reviews", "comment"},
    {"POST", "repos/o/r/pulls/7/reviews/7/events", "comment"},
    {"PUT", "repos/o/r/pulls/7/reviews/7", "comment"},
    {"DELETE", "repos/o/r/pulls/7/reviews/7", "delete"},
    {"PUT", "repos/o/r/pulls/7/merge", "merge"},
    {"POST", "repos/o/r/merges", "merge"},
    // An edit that sends no field is an edit all the same.
    {"PATCH", "repos/o/r/issues/7", "push"},
    {"PATCH", "repos/o/r/pulls/7", "push"},
    // A repository's settings: an edit, unless it says who can see it.
    {"PATCH", "repos/o/r", "push"},
    // Who may reach the account, a repository or an organisation: refused at every tier.
    {"POST", "user/keys", kRefused},
    {"DELETE", "user/keys/7", kRefused},
    {"POST", "user/gpg_keys", kRefused},
    {"DELETE", "user/gpg_keys/7", kRefused},
    {"POST", "user/ssh_signing_keys", kRefused},
    {"DELETE", "user/ssh_signing_keys/7", kRefused},
    {"POST", "user/emails", kRefused},
    {"DELETE", "user/emails", kRefused},
    {"PATCH", "user/email/visibility", kRefused},
    {"POST", "authorizations", kRefused},
    {"PUT", "authorizations/clients/x1", kRefused},
    {"PUT", "authorizations/clients/x1/x1", kRefused},
    {"PATCH", "authorizations/7", kRefused},
    {"DELETE", "authorizations/7", kRefused},
    {"POST", "applications/x1/token", kRefused},
    {"PATCH", "applications/x1/token", kRefused},
    {"DELETE", "applications/x1/token", kRefused},
    {"POST", "applications/x1/token/scoped", kRefused},
    {"DELETE", "applications/x1/grant", kRefused},
    {"PUT", "user/installations/7/repositories/7", kRefused},
    {"DELETE", "user/installations/7/repositories/7", kRefused},
    {"PUT", "repos/o/r/collaborators/x1", kRefused},
    {"DELETE", "repos/o/r/collaborators/x1", kRefused},
    {"PATCH", "repos/o/r/invitations/7", kRefused},
    {"DELETE", "repos/o/r/invitations/7", kRefused},
    {"PATCH", "user/repository_invitations/7", kRefused},
    {"DELETE", "user/repository_invitations/7", kRefused},
    {"POST", "orgs/x1/invitations", kRefused},
    {"DELETE", "orgs/x1/invitations/7", kRefused},
    {"PUT", "orgs/x1/memberships/x1", kRefused},
    {"DELETE", "orgs/x1/memberships/x1", kRefused},
    {"DELETE", "orgs/x1/members/x1", kRefused},
    {"PUT", "orgs/x1/public_members/x1", kRefused},
    {"DELETE", "orgs/x1/public_members/x1", kRefused},
    {"PUT", "orgs/x1/outside_collaborators/x1", kRefused},
    {"DELETE", "orgs/x1/outside_collaborators/x1", kRefused},
    {"PATCH", "user/memberships/orgs/x1", kRefused},
    {"POST", "orgs/x1/teams", kRefused},
    {"PUT", "orgs/x1/teams/x1/memberships/x1", kRefused},
    {"DELETE", "orgs/x1/teams/x1/memberships/x1", kRefused},
    {"PUT", "orgs/x1/teams/x1/repos/o/r", kRefused},
    {"DELETE", "orgs/x1/teams/x1/repos/o/r", kRefused},
    {"PUT", "teams/7/memberships/x1", kRefused},
    {"DELETE", "teams/7/memberships/x1", kRefused},
    {"PUT", "teams/7/members/x1", kRefused},
    {"DELETE", "teams/7/members/x1", kRefused},
    {"PUT", "teams/7/repos/o/r", kRefused},
    {"DELETE", "teams/7/repos/o/r", kRefused},
    {"POST", "repos/o/r/keys", kRefused},
    {"DELETE", "repos/o/r/keys/7", kRefused},
    {"POST", "repos/o/r/transfer", kRefused},
    {"DELETE", "repos/o/r", kRefused},
};

// Places no row names, many with a word of the table in them: a write is "push", a DELETE
// "delete", whatever the words.
const char* const kUnnamed[] = {
    "repos/o/r",
    "repos/o/r/contents/.github/workflows/labels.yml",
    "repos/o/r/contents/comments/x.md",
    "repos/o/r/contents/labels",
    "repos/o/r/contents/assignees/merge",
    "repos/o/r/git/refs/heads/assignees",
    "repos/o/r/git/refs/heads/labels",
    "repos/o/r/git/refs/heads/merge",
    "repos/o/r/labels",
    "repos/o/r/labels/bug",
    "repos/o/r/labels/comments",
    "repos/o/r/hooks/7",
    "repos/o/r/hooks/7/comments",
    "repos/o/r/actions/secrets/comments",
    "repos/o/r/actions/workflows/labels.yml/dispatches",
    "repos/o/r/environments/labels",
    "repos/o/r/branches/main/protection",
    "repos/o/r/branches/comments/protection/required_pull_request_reviews",
    "repos/o/r/releases/7",
    "repos/o/r/releases/7/assets",
    "repos/o/r/pulls/7/requested_reviewers",
    "repos/o/r/pulls/7/update-branch",
    "repos/o/r/pulls/7/merge/comments",
    "repos/o/r/pulls/7/reviews/7/dismissals",
    "repos/o/r/issues/comments",
    "repos/o/r/issues/7/comments/7",
    "repos/o/r/issues/x/comments",
    "repos/o/r/issues/7/lock",
    "repos/o/r/merge-upstream",
    "repos/o/r/statuses/x1",
    "repos/o/r/check-runs",
    "repos/o/r/dispatches",
    // Paths that end in "graphql" are REST, whatever their fields: gh posts to the GraphQL
    // endpoint only for the word itself.
    "repos/o/r/graphql",
    "repos/o/r/git/refs/heads/graphql",
    "repos/o/r/git/refs/tags/graphql",
    "repos/o/r/git/refs/heads/GraphQL",
    "repos/o/r/contents/graphql",
    "repos/o/r/contents/src/graphql",
    "repos/o/r/actions/secrets/GRAPHQL",
    "api/graphql",
    "graphql/graphql",
    "repos/comments/r/issues/7",
    "comments/7",
    "labels",
    "orgs/o/hooks",
    "user/repos",
    "user",
    "user/keys/7/x1",
    "repos/o/r/collaborators",
    "orgs/x1/teams/x1",
};

// All six run against each path, so most combinations hit no row and test the fallback. GET and
// HEAD must come out as reads even on the paths where a write is refused.
const char* const kMethods[] = {"POST", "PUT", "PATCH", "DELETE", "GET", "HEAD"};

// Changes ASCII letters only, without the locale, so digits, slashes and percent signs in a path
// stay as they are.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The path as gh may be given it for the same endpoint.
Strings spellings(const std::string& path) {
    // The last segment's first byte as %XX.
    const auto slash = path.rfind('/');
    // A path without a slash, such as 'graphql', is one segment, so its first byte is the one to
    // escape. The paths must not end in a slash, because path[at] has to be a real character.
    const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
    static const char* hex = "0123456789ABCDEF";
    // Unsigned, so that the shift and the mask give an index from 0 to 15 for any byte. For
    // repos/o/r/issues/7 the byte '7' is 0x37, which gives repos/o/r/issues/%37.
    const auto c = static_cast<unsigned char>(path[at]);
    const std::string escaped =
        path.substr(0, at) + "%" + hex[c >> 4] + hex[c & 15] + path.substr(at + 1);
    // Extra slashes, a query, a fragment, letter case, escapes and the api/v3 prefix, even twice,
    // must not change the endpoint. A spelling added here is tried on each path with each method
    // and field set.
    return {path,
            "/" + path,
            path + "/",
            "/" + path + "/",
            path + "?x=1",
            path + "#x",
            path + "/?state=closed#top",
            upper(path),
            upper(path.substr(0, 1)) + path.substr(1),
            escaped,
            "api/v3/" + path,
            "/API/V3/" + path + "/",
            "api/v3/api/v3/" + path};
}

// The fields a call sends besides what decides its endpoint's action: none, one that decides
// nothing, and a GraphQL document of each kind.
struct Fields {
    // Either empty or exactly a flag and its value; expected() and the failure text read the value
    // as words[1].
    Strings words;
    bool mutation = false;  // a merge, were the text run as GraphQL
};
const Fields kFieldSets[] = {
    {{}},
    {{"-f", "message=m"}},
    {{"-f", "query={viewer{login}}"}},
    {{"-f", "query=mutation{mergePullRequest(input:{pullRequestId:\"x\"}){clientMutationId}}"},
     true},
};

// Compares the whole plain path, so 'graphql' in any letter case counts while 'api/graphql' and
// 'repos/o/r/graphql' do not. It gets the path from the table and not the spelling, so '/graphql/'
// is still expected to act as the GraphQL endpoint.
bool is_graphql_endpoint(const std::string& path) {
    return upper(path) == "GRAPHQL";
}

// The expected action of a method on a path with these fields, or "refused".
std::string expected(const std::string& method, const std::string& path, const Fields& fields) {
    // A read has no action, written as an empty string; this is also what makes a GET with fields
    // come out empty.
    const bool read = method == "GET" || method == "HEAD";
    if (is_graphql_endpoint(path)) {
        // The endpoint runs the document, whatever the method; without one it is the method's.
        if (fields.words.size() == 2 && fields.words[1].starts_with("query="))
            return fields.mutation ? "merge" : "";
        // Here no document was sent: either no fields at all or 'message=m', which decides
        // nothing. So POST gives 'push', DELETE gives 'delete' and GET gives nothing.
        return read ? "" : method == "DELETE" ? "delete" : "push";
    }
    std::string rest;
    // Kept apart from the text of the action, so that whether a row matched does not depend on
    // what the row says.
    bool named = false;
    for (const auto& e : kNamed)
        if (e.method == method && e.path == path) {
            rest = e.action;
            named = true;
        }
    // Has to come before the document is looked at: a refused endpoint stays refused when a
    // mutation is sent along, instead of turning into 'merge+refused'.
    if (rest == kRefused) return kRefused;
    if (!named) rest = read ? "" : method == "DELETE" ? "delete" : "push";
    // A document in a field joins the REST reading: the stronger counts.
    if (!fields.mutation) return rest;
    // A read with the merge document is just 'merge', while POST on repos/o/r/issues/7/comments
    // becomes 'merge+comment'. The order of the parts does not matter, since the caller compares
    // sets.
    return rest.empty() ? "merge" : "merge+" + rest;
}

// Runs the full product: 13 spellings, 6 methods and 4 field sets make 312 calls for each path.
// Only the strings are judged; gh is not started.
TEST(GateEndpoints, EveryPathByWholeSegmentsInEverySpellingAndMethodWithAndWithoutFields) {
    // A set, because repos/o/r stands in both tables and should run once.
    std::set<std::string> paths;
    for (const auto& e : kNamed) paths.insert(e.path);
    for (const char* p : kUnnamed) paths.insert(p);
    paths.insert("graphql");
    for (const auto& path : paths)
        for (const auto& spelled : spellings(path))
            for (const char* method : kMethods)
                for (const auto& fields : kFieldSets) {
                    // The method is given with -X each time. Left to itself, gh picks POST as soon
                    // as a field is sent, and the field sets would then change the method as well.
                    Strings call = {"api", "-X", method, spelled};
                    call.insert(call.end(), fields.words.begin(), fields.words.end());
                    // Worked out from the plain path and not from the spelled one; this is what
                    // makes all spellings of an endpoint answer alike.
                    const std::string want = expected(method, path, fields);
                    const std::string why = gate_call_refusal(call);
                    const std::string shown = std::string(method) + " " + spelled + " " +
                                              (fields.words.empty() ? "" : fields.words[1]);
                    // Any reason will do here, as the wording differs between endpoints. The
                    // action of a refused call is not compared, hence the continue.
                    if (want == kRefused) {
                        EXPECT_NE(why, "") << shown;
                        continue;
                    }
                    EXPECT_EQ(why, "") << shown;
                    // Sets, so that neither the order nor a repeated action matters. Empty parts
                    // are left out because a read is an empty string: both sides are then empty
                    // sets and equal.
                    std::set<std::string> got, wanted;
                    for (const auto& a : gate_actions(classify_gh_argv(call)))
                        if (!a.empty()) got.insert(a);
                    for (const auto& a : gate_actions(want))
                        if (!a.empty()) wanted.insert(a);
                    EXPECT_EQ(got, wanted) << shown;
                }
}

TEST(GateEndpoints, EveryRowOfTheGatesTableIsOneWrittenHere) {
    // A row added to the gate needs its expected action here.
    std::set<std::string> gate, here;
    // Turns each shape of the gate's table into the sample path used above, so that the two tables
    // can be compared as text.
    for (const auto& row : rest_endpoints()) {
        std::string path;
        for (const auto seg : base::split_exact(row.shape, '/')) {
            const std::string_view s = seg;
            // {n} becomes 7, {o} becomes o, {r} becomes r and any other placeholder becomes x1;
            // plain segments stay. So 'repos/{o}/{r}/issues/{n}' reads 'repos/o/r/issues/7'. The
            // slash is put only between segments, since the sample paths start without one.
            path += (path.empty() ? "" : "/") + std::string(s == "{n}"           ? "7"
                                                            : s == "{o}"         ? "o"
                                                            : s == "{r}"         ? "r"
                                                            : s.starts_with('{') ? "x1"
                                                                                 : s);
        }
        gate.insert(std::string(row.method) + " " + path);
    }
    for (const auto& e : kNamed) here.insert(std::string(e.method) + " " + e.path);
    // Works in both directions: a row the gate gained and a row it lost both fail, and the printed
    // sets show which one.
    EXPECT_EQ(gate, here);
}

TEST(GateEndpoints, FieldsAndEventsDecideWhereTheRowSaysSo) {
    // The value matters for the state: 'closed' in any letter case is a close, 'open' a plain
    // edit. In the fourth case base and title are both edits and count once, giving 'close+push'.
    // The calls on reviews name no method, because their fields already make gh send a POST.
    const std::pair<const char*, const char*> cases[] = {
        // Each field of an issue or pull request edit is its own action.
        {"api -X PATCH repos/o/r/issues/7 -f state=closed", "close"},
        {"api -X PATCH repos/o/r/issues/7 -F state=CLOSED", "close"},
        {"api -X PATCH repos/o/r/issues/7 -f state=open", "push"},
        {"api -X PATCH repos/o/r/pulls/7 -f state=closed -f base=other -f title=T", "close+push"},
        {"api -X PATCH repos/o/r/pulls/7 -f title=T", "push"},
        {"api -X PATCH repos/o/r/issues/7 -f labels[]=bug", "label"},
        {"api -X PATCH repos/o/r/issues/7 -f assignees[]=a -f state=closed", "close+assign"},
        {"api -X PATCH repos/o/r/issues/7 -f state_reason=not_planned", "close"},
        {"api -X PATCH repos/o/r/issues/7 -f assignee=a", "assign"},
        {"api -X PATCH repos/o/r/pulls/7 -f assignees[]=a -f title=T", "push+assign"},
        {"api -X PATCH REPOS/O/R/ISSUES/7 -f state=closed", "close"},
        {"api -X PATCH /api/v3/repos/o/r/Pulls/%37/ -f state=closed", "close"},
        // A review is what its event says.
        {"api repos/o/r/pulls/7/reviews -f event=APPROVE", "approve"},
        {"api repos/o/r/pulls/7/reviews -f event=request_changes", "request-changes"},
        {"api repos/o/r/pulls/7/reviews -f event=COMMENT -f body=x", "comment"},
        {"api repos/o/r/pulls/7/reviews/3/events -f event=APPROVE", "approve"},
        // GraphQL's endpoint sends no REST write: without a query it is a write of its own.
        {"api -X DELETE graphql", "delete"},
        {"api -X POST graphql", "push"},
    };
    for (const auto& [args, action] : cases) {
        Strings call;
        // Splits at each space, so the values in these cases cannot hold one.
        for (const auto piece : base::split_exact(args, ' ')) call.emplace_back(piece);
        // Compares the exact text, unlike the big loop above, so the order of the parts counts
        // too: assignees come before the state in one call and the result is still 'close+assign'.
        EXPECT_EQ(classify_gh_argv(call), action) << args;
    }
}

TEST(GateEndpoints, WhoCanSeeARepositoryIsRefusedInEveryForm) {
    // The name of the field decides, not its value: 'visibility=private' is refused as much as
    // 'public'. With --input the fields are in a file, and the call is refused although no
    // settings.json is made here. 'private' on an issue is no such setting and passes.
    const std::pair<const char*, bool> cases[] = {
        {"api -X PATCH repos/o/r -f visibility=public", true},
        {"api -X PATCH repos/o/r -F private=false", true},
        {"api -X PATCH /REPOS/O/R/ -f description=d -f visibility=private", true},
        {"api -X PATCH repos/o/r -f visibility[]=public", true},
        {"api -X PATCH repos/o/r --input settings.json", true},
        {"api -X PATCH repos/o/r -F visibility=@v.txt", true},
        {"api -X PATCH repos/o/r -f description=d -f has_wiki=false", false},
        {"api -X PATCH repos/o/r/issues/7 -f private=x", false},
    };
    for (const auto& [args, refused] : cases) {
        Strings call;
        for (const auto piece : base::split_exact(args, ' ')) call.emplace_back(piece);
        EXPECT_EQ(gate_call_refusal(call) != "", refused) << args;
        // The refused calls are still classified as 'push'. Refusal and action are two separate
        // answers, so a caller that looks only at the action would let these through wherever push
        // is allowed.
        EXPECT_EQ(classify_gh_argv(call), "push") << args;
    }
}

TEST(GateEndpoints, MethodOverrideHeadersAreRefusedAtEveryTier) {
    const std::string refused = "asks the server for another method than the one the gate judges";
    // Header names match in any letter case, with '_' for '-' and with blanks around them, in each
    // form gh takes a header. Calls that would otherwise be reads are refused as well.
    // 'X-HTTP-Method-Overrides' has one letter more and passes, so the whole name is compared.
    const std::pair<Strings, bool> cases[] = {
        {{"api", "-X", "POST", "repos/o/r", "-H", "X-HTTP-Method-Override: DELETE"}, true},
        {{"api", "repos/o/r/issues/7/comments", "-f", "body=x", "-H", "x-http-method:PUT"}, true},
        {{"api", "repos/o/r", "--header=X_HTTP_METHOD_OVERRIDE: DELETE"}, true},
        {{"api", "repos/o/r", "-HX-Method-Override:PATCH"}, true},
        {{"api", "repos/o/r", "-H", " x-method-override :PATCH"}, true},
        {{"api", "graphql", "-f", "query={viewer{login}}", "-H", "X-HTTP-Method-Override: GET"},
         true},
        {{"api", "repos/o/r", "-H", "Accept: application/vnd.github+json"}, false},
        {{"api", "repos/o/r", "-H", "X-HTTP-Method-Overrides: x"}, false},
    };
    for (const auto& [call, is_refused] : cases) {
        const std::string why = gate_call_refusal(call);
        // Looks for this one reason, so a refusal for something else does not count as a match.
        // The last word of each call is its header, or the value that holds it.
        EXPECT_EQ(why.find(refused) != std::string::npos, is_refused) << call.back() << why;
    }
}

// The calls of the report, each forwarded at L2 (comment, label, assign) before.
TEST(GateEndpoints, TheReportedWritesAreWhatTheyDo) {
    // Each path holds a word that looks like an allowed action, such as 'labels' or 'comments',
    // but the method and the whole path decide. A DELETE on issues/comments/1 removes a comment
    // and is a 'delete', not a 'comment'.
    const std::pair<Strings, const char*> cases[] = {
        {{"api", "-X", "PUT", "repos/o/r/contents/.github/workflows/labels.yml", "-f", "message=m",
          "-f", "content=eA=="},
         "push"},
        {{"api", "-X", "PUT", "repos/o/r/contents/comments/x.md", "-f", "message=m"}, "push"},
        {{"api", "-X", "DELETE", "repos/o/r/git/refs/heads/assignees"}, "delete"},
        {{"api", "-X", "PATCH", "repos/o/r/git/refs/heads/labels", "-f", "sha=1", "-F",
          "force=true"},
         "push"},
        {{"api", "-X", "DELETE", "repos/o/r/contents/labels", "-f", "message=m"}, "delete"},
        {{"api", "-X", "DELETE", "repos/o/r/labels/bug"}, "delete"},
        {{"api", "-X", "DELETE", "repos/o/r/issues/comments/1"}, "delete"},
    };
    for (const auto& [call, action] : cases) {
        EXPECT_EQ(classify_gh_argv(call), action) << call[3];
        // The tier allows comment, label and assign only, so 'push' and 'delete' must both be
        // turned down. call[3] is the path, since each case starts with api, -X and the method.
        EXPECT_FALSE(
            gate_evaluate("L2", {"comment", "label", "assign"}, {}, classify_gh_argv(call), false)
                .allowed)
            << call[3];
    }
}

}  // namespace
}  // namespace quillmesh::core::loop
