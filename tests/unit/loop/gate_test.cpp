// What a gh call would do, where it is aimed, and the verdict of a loop's policy on it.
#include <gtest/gtest.h>

#include <sstream>

#include "core/loop/loop.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// Arguments written separated by blanks (other white space stays in the word); "''" stands
// for an empty argument.
Strings words(const std::string& text) {
    // There is no shell quoting here, so a GraphQL document in a row must be one word without
    // blanks. That is why the rows put commas where a blank would stand, as in
    // fragment,F,on,Mutation: GraphQL ignores commas between tokens.
    Strings out;
    std::istringstream in(text);
    // Splitting with getline at ' ' keeps CR and LF inside a word, which the rows on comment
    // endings depend on; operator>> would break the word there. An empty text gives no words at
    // all.
    for (std::string w; std::getline(in, w, ' ');)
        if (!w.empty()) out.push_back(w == "''" ? "" : w);
    return out;
}

// Several effects of one call are joined with "+" in a fixed order, not in the order of the words:
// "pr edit 1 --add-assignee a --add-label x" gives "label+assign", and a GraphQL document that
// comments first and merges second gives "merge+comment". The comparison is on the whole string,
// so a change of that order breaks these rows.
TEST(GateClassification, Table) {
    struct Case {
        // Holds what follows gh on the command line. Repository selectors may stand before,
        // between or after the command words, in long, short or clustered form, and the action
        // must come out the same.
        const char* args;
        // Empty means the call only reads. "unknown" marks a command word the classifier does not
        // know, and case counts there: "PR merge 1" is unknown while "pr merge 1" is "merge".
        const char* action;
    };
    // For gh api the action follows from method, path and fields together. The last -X wins, so
    // "-X PUT -X GET" on a merge path reads and the reverse order merges. Without -X a field makes
    // the call a POST. The path can outweigh the method: DELETE on an issue's labels is "label",
    // while a bare DELETE is "delete". For graphql the document decides, so a mutation sent with
    // -X GET still counts as one.
    const Case cases[] = {
        {"", ""},
        {"--", ""},
        {"-R o/r", ""},
        {"--repo=o/r", ""},
        {"pr", ""},
        {"issue", ""},
        {"repo", "push"},
        {"gist", "push"},
        {"workflow", "push"},
        {"release view v1", ""},
        {"secret set X", "push"},
        {"pr view 1", ""},
        {"pr merge 1", "merge"},
        {"-- pr -- merge 1", "merge"},
        {"-R o/r --repo x/y pr close 2", "close"},
        {"pr review 1 --request-changes", "request-changes"},
        {"pr review 1 -a", "approve"},
        {"pr review 5 --approve=true", "approve"},
        {"pr review 5 --approve=false", "comment"},
        {"pr review 5 -ab LGTM", "approve"},
        {"pr review 5 -r", "request-changes"},
        {"pr review 5 --request-changes=true", "request-changes"},
        {"pr review 5 -ar", "approve+request-changes"},
        {"pr review 5 -cb x", "comment"},
        {"pr review 5 -rb=false", "request-changes"},
        {"pr review 1 --approve", "approve"},
        {"pr edit 1 --add-assignee a --add-label x", "label+assign"},
        {"pr edit 1 --add-label=x", "label"},
        {"pr edit 1 --remove-assignee a", "assign"},
        {"pr create", "push"},
        {"pr -R o/r merge 1", "merge"},
        {"-Ro/r pr merge 1", "merge"},
        {"pr --repo=o/r merge 1", "merge"},
        {"pr ls", ""},
        {"pr merge 7 -sdR x/y", "merge+delete"},
        {"issue create -l bug", "push"},
        {"issue create", "push"},
        {"issue delete 3", "delete"},
        {"issue list", ""},
        // Unknown command words are refused, never taken as a write; known read-only forms
        // stay read-only.
        {"label create x", "push"},
        {"run cancel 5", "push"},
        {"auth login", "push"},
        {"PR merge 1", "unknown"},
        {"'' pr view", "unknown"},
        {"--help", "unknown"},
        {"-R", "unknown"},
        {"frobnicate", "unknown"},
        {"mm 7", "unknown"},
        {"alias list", ""},
        {"alias set mm pr-merge", "push"},
        {"ext install o/gh-x", "push"},
        {"status", ""},
        {"search prs --author x", ""},
        {"browse", ""},
        {"help", ""},
        {"version", ""},
        {"auth status", ""},
        {"run list", ""},
        {"run view 5", ""},
        {"run watch 5", ""},
        {"label list", ""},
        // Commands gh 2.23 has not built in: it would run an alias or extension.
        {"cache list", "unknown"},
        {"cache delete 1", "unknown"},
        {"variable list", "unknown"},
        // The api rules.
        {"api repos/o/r/pulls/1/merge", ""},
        {"api repos/o/r/pulls/1/merge -X put", "merge"},
        // A merge is a PUT; a POST there is no endpoint the table names.
        {"api repos/o/r/pulls/1/merge -f a=b", "push"},
        {"api repos/o/r/pulls/1/merge -fa=b", "push"},
        {"api repos/o/r/pulls/1/merge --method=put", "merge"},
        {"api repos/o/r/pulls/1/merge -fab", "push"},
        {"api repos/o/r/pulls/1/merge --input f.json", "push"},
        {"api --input=f.json repos/o/r/pulls/1/merge", "push"},
        {"api repos/o/r/pulls/1/merge --raw-field=a=b", "push"},
        {"api -XPUT repos/o/r/pulls/1/merge", "merge"},
        {"api -X=PUT repos/o/r/pulls/1/merge", "merge"},
        {"api repos/o/r/pulls/1/merge -X HEAD -f a=b", ""},
        {"api repos/o/r/pulls/1/merge -X PUT -X GET", ""},
        {"api repos/o/r/pulls/1/merge --method=PUT -X GET", ""},
        {"api repos/o/r/pulls/1/merge -X GET -X PUT", "merge"},
        {"api -X put x/merge -X", "push"},
        {"api -X put repos/o/r/pulls/1/merge -X", "merge"},
        {"api --method=PUT=x repos/o/r/pulls/1/merge", "push"},
        {"api --method= x/merge", ""},
        {"api graphql -f query=x", "push"},
        {"api graphql", ""},
        {"api --raw-field=query=mutation{x} graphql", "push"},
        {"api --field=query=mutation{x} graphql", "push"},
        {"api graphql --input q.json", "push"},
        {"api graphql -X GET -f query=mutation{x}", "push"},
        {"api graphql -X GET -f query={viewer{login}}", ""},
        {"api -X DELETE", "delete"},
        {"api -X POST", "push"},
        // An edit closes only when it sends the state.
        {"api repos/o/r/pulls/7 -X PATCH", "push"},
        {"api repos/o/r/pulls/1/pulls/2 -X PATCH", "push"},
        {"api repos/o/r/issues/7 -X PATCH", "push"},
        {"api repos/o/r/pulls/7/ -X PATCH", "push"},
        {"api repos/o/r/pulls/1/pulls/x -X PATCH", "push"},
        {"api repos/o/r/issues/1/labels/x -X DELETE", "label"},
        {"api repos/o/r/issues/1/assignees -X POST", "assign"},
        {"api repos/o/r/issues/1/comments -X POST", "comment"},
        {"api repos/o/r/pulls/1/merge/comments -X POST", "push"},
        {"api -i x repos/o/r/pulls/1/merge -X PUT", "push"},
        {"api -i repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api --jq .x repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api --jq repos/o/r/issues/1/comments repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api -R o/r repos/o/r/pulls/1/merge -X PUT", "push"},
        {"api repos/o/r/pulls/1/merge -R o/r -X PUT", "merge"},
        {"api -X -X PUT x/merge", "push"},
        // Short flags in clusters, as gh reads them.
        {"api -iXPUT repos/o/r/pulls/9/merge", "merge"},
        {"api -iX PUT repos/o/r/pulls/9/merge", "merge"},
        {"api -iX=PUT repos/o/r/pulls/9/merge", "merge"},
        {"api -if body=x repos/o/r/issues/7/comments", "comment"},
        {"api -ifbody=x repos/o/r/issues/7/comments", "comment"},
        {"api -iq .x repos/o/r/pulls/9/merge", ""},
        {"api repos/o/r/pulls/7/reviews -f event=APPROVE", "approve"},
        {"api repos/o/r/pulls/7/reviews/3/events -f event=REQUEST_CHANGES", "request-changes"},
        {"api repos/o/r/pulls/7/reviews -f event=COMMENT", "comment"},
        {"api repos/o/r/pulls/7/reviews -f body=x", "comment"},
        // GraphQL mutations by what they do.
        {"api graphql -f query=mutation{mergePullRequest(input:{pullRequestId:\"x\"}){x}}",
         "merge"},
        {"api graphql -f query=mutation{enablePullRequestAutoMerge(input:{}){x}}", "merge"},
        {"api graphql -f query=mutation{closePullRequest(input:{}){x}}", "close"},
        {"api graphql -f query=mutation{closeIssue(input:{}){x}}", "close"},
        {"api graphql -f query=mutation{updateIssue(input:{state:CLOSED}){x}}", "close"},
        {"api graphql -f query=mutation{deleteRef(input:{}){x}}", "delete"},
        {"api graphql -f query=mutation{addPullRequestReview(input:{event:APPROVE}){x}}",
         "approve"},
        {"api graphql -f query=mutation($e:PullRequestReviewEvent){submitPullRequestReview("
         "input:{event:$e}){x}} -f e=REQUEST_CHANGES",
         "request-changes"},
        {"api graphql -f query=mutation{addPullRequestReview(input:{}){x}}", "comment"},
        {"api graphql -f query=mutation{addComment(input:{body:\"mergePullRequest\"}){x}}",
         "comment"},
        {"api graphql -f query=mutation{addComment(input:{}){subject{...on,PullRequest{merged,"
         "mergeCommit{oid}}}}}",
         "comment"},
        {"api graphql -f query=mutation{addLabelsToLabelable(input:{}){x}}", "label"},
        {"api graphql -f query=mutation{createRef(input:{}){x}}", "push"},
        // A document of several mutations is each of them, so no receipt covers more than its own.
        {"api graphql -f query=mutation{addComment(input:{}){x}createRef(input:{}){x}}",
         "push+comment"},
        {"api graphql -f query=mutation{a:addComment(input:{}){x}b:mergePullRequest(input:{}){x}}",
         "merge+comment"},
        {"api graphql -f query=mutation{mergePullRequest(input:{}){x}deleteRef(input:{}){x}}",
         "merge+delete"},
        {"api graphql -f query=mutation{...F},fragment,F,on,Mutation{closeIssue(input:{}){x}}",
         "close"},
        {"api graphql -X GET -f query=mutation{mergePullRequest(input:{}){x}}", "merge"},
        // A document of queries only is a read, whatever its strings say.
        {"api graphql -f query={repository(name:\"mergePullRequest\"){id}}", ""},
        {"api graphql -f query={viewer{login}}", ""},
        {"api graphql -f query=query,Q{viewer{login}},query,R{a:viewer{login}}", ""},
        {"api graphql -f query=subscription{x}", "push"},
        // Comments end at every line terminator, and block strings only at an unescaped """.
        {"api graphql -f "
         "query=mutation{addComment(input:{}){x}#x\rm:mergePullRequest(input:{}){x}}",
         "merge+comment"},
        {"api graphql -f query=#x\rmutation{mergePullRequest(input:{}){x}}", "merge"},
        {"api graphql -f query=mutation{addComment(input:{}){x}#x\r\nm:closeIssue(input:{}){x}}",
         "close+comment"},
        {R"(api graphql -f query=mutation{addComment(input:{body:"""x\""",y,"""}){x},)"
         R"(m:mergePullRequest(input:{}){x},n:addComment(input:{body:"""z"""}){x}})",
         "merge+comment"},
        {"api graphql -f query=\xEF\xBB\xBFmutation{addComment(input:{}){x}}", "comment"},
        {"api graphql -f query=mutation{addComment(input:{body:\"x) -f query=mutation{x}", "push"},
        // The endpoint as gh builds the URL: fragment and query dropped, "/" folded, escapes
        // decoded.
        {"api graphql#x -f query=mutation{mergePullRequest(input:{}){x}}", "merge"},
        {"api graphql?x=1 -f query=mutation{closeIssue(input:{}){x}}", "close"},
        {"api graphql/ -f query=mutation{deleteRef(input:{}){x}}", "delete"},
        {"api /%67raphql -f query=mutation{addPullRequestReview(input:{event:APPROVE}){x}}",
         "approve"},
        {"api graphql/ -f query={viewer{login}}", ""},
        // Every root field of a mutation, through fragments of either kind, by one rule.
        {"api graphql -f query=mutation{...F},fragment,F,on,Mutation{deleteLabel(input:{}){x}}",
         "delete"},
        {"api graphql -f query=mutation{...on,Mutation{deleteProjectV2(input:{}){x}}}", "delete"},
        {"api graphql -f query=mutation{...on,Mutation{...@skip(if:false){closeProjectV2(input:{})"
         "{x}}}}",
         "close"},
        {"api graphql -f query=mutation{...F},fragment,F,on,Mutation{...G},fragment,G,on,Mutation{"
         "mergeQueueEntry:addComment(input:{}){x}}",
         "comment"},
        {"api graphql -f "
         "query=mutation($i:AddPullRequestReviewInput!){addPullRequestReview(input:$i)"
         "{x}} -F i[event]=approve",
         "approve"},
        // REST spellings of close, merge and review events.
        {"api -X PATCH repos/o/r/issues/7 -f state=closed", "close"},
        {"api -X PATCH repos/o/r/issues/7 -F state=CLOSED", "close"},
        {"api -X PATCH repos/o/r/issues/7 -f state=open", "push"},
        {"api -X PATCH repos/o/r/issues/7 -f title=t", "push"},
        {"api -X PATCH repos/o/r/pulls/7?x=1 -f state=closed", "close"},
        {"api -X PATCH repos/o/r/pulls/7/ -f state=closed", "close"},
        {"api -X PUT repos/o/r/pulls/9/merg%65", "merge"},
        {"api -X PUT repos/o/r/pulls/9/MERGE", "merge"},
        {"api repos/o/r/pulls/7/reviews -f event=approve", "approve"},
        {"api repos/o/r/pulls/7/reviews -f event=REQUEST_CHANGES%20", "request-changes"},
        {"api '' repos/o/r/pulls/9/merge -X PUT", "merge"},
        // Every sub-command that deletes, and the flags that delete a branch on the way.
        {"issue delete 7 --yes", "delete"},
        {"repo delete o/r --yes", "push"},
        {"gist delete 1", "delete"},
        {"secret delete X", "delete"},
        {"secret remove X", "delete"},
        {"label delete bug --yes", "delete"},
        {"release delete v1 --cleanup-tag", "delete"},
        {"release delete-asset v1 a.zip", "delete"},
        {"repo deploy-key delete 12", "push"},
        {"repo -R o/r deploy-key delete 12", "push"},
        {"repo deploy-key add k.pub -w", "push"},
        {"repo deploy-key list", ""},
        {"pr close 7 -d", "close+delete"},
        {"pr close 7 --delete-branch", "close+delete"},
        {"pr merge 7 --delete-branch=false", "merge"},
        {"pr merge 7 -sd", "merge+delete"},
        // A call is all it changes: a comment posted on closing, fields edited beside labels.
        {"pr close 7 -c done", "close+comment"},
        {"issue close 7 --comment=done", "close+comment"},
        {"issue reopen 7 -c again", "push+comment"},
        {"pr edit 7 --add-label bug --title T --base b", "push+label"},
        {"pr edit 7 --base b --add-label bug", "push+label"},
        {"pr edit 7 -R o/r --add-label bug", "label"},
        {"issue edit 7 --add-assignee a -b x", "push+assign"},
        {"issue edit 7 --remove-label x -m v2", "push+label"},
        {"issue create -t T -l bug -a me", "push"},
        {"pr review 7 -a -b fine", "approve"},
    };
    // The action alone is no permission. "auth login" and "alias set" come out as "push" here, and
    // it is gate_call_refusal that turns them away, so a caller needs both answers.
    for (const auto& c : cases) EXPECT_EQ(classify_gh_argv(words(c.args)), c.action) << c.args;
}

// A target that cannot be read comes back as empty strings, not as an error. The lookup also
// answers for calls that gate_call_refusal rejects, such as one with two selectors, where the last
// one wins: "--repo o/r -R x/y" gives x/y.
TEST(GateClassification, Targets) {
    struct Case {
        const char* args;
        // For api calls this comes from the path, not from a selector: "api repos/x/y/pulls/1 -R
        // o/r" gives x/y. A selector written as a URL, or with four parts, gives no repository,
        // though the number beside it is still read.
        const char* repo;
        // Kept as text, digits as typed: 007 stays "007", while #7, 7a and x12 give nothing. An
        // api path gives a number only when it ends there, apart from a trailing slash or a query:
        // pulls/12 gives 12, but pulls/12/merge gives the repository and no number.
        const char* number;
        // Rows that name no host leave this member out and so expect an empty one. A host comes
        // from --hostname, or from the first part of a three-part selector, port included, and its
        // letter case is kept.
        const char* host = "";
    };
    // To find the number, the reader must know which flags take a value. In "pr merge -t 12 13"
    // the 12 belongs to -t, so the number is 13; in "pr merge -s 12 -dR o/r" the -s takes none, so
    // 12 is the number and the R at the end of the cluster takes o/r. Escapes in a path are
    // decoded first: %37 is the digit 7.
    const Case cases[] = {
        {"pr merge 12", "", "12"},
        {"pr merge 12 -R o/r", "o/r", "12"},
        {"-R o/r pr merge 12", "o/r", "12"},
        {"--repo=o/r pr merge 12", "o/r", "12"},
        {"pr merge 1 --repo o/r -R x/y", "x/y", "1"},
        {"issue close #7", "", ""},
        {"issue close 7a", "", ""},
        {"pr merge x12", "", ""},
        {"pr merge --auto 12", "", "12"},
        {"pr merge -s 12 -dR o/r", "o/r", "12"},
        {"pr merge -sRo/r 12", "o/r", "12"},
        {"pr merge -t 12 13", "", "13"},
        {"pr -R o/r merge 12", "o/r", "12"},
        {"pr view 5", "", "5"},
        {"pr merge 007", "", "007"},
        {"-R '' pr merge 1", "", "1"},
        {"pr merge 1 -R", "", "1"},
        {"api repos/o/r/pulls/12", "o/r", "12"},
        {"api repos/o/r/pulls/12/merge", "o/r", ""},
        {"api /repos/o/r/issues/3", "o/r", "3"},
        {"api x/repos/o/r/issues/5", "", ""},
        {"api repos/o", "", ""},
        {"api REPOS/o/r/issues/1", "", ""},
        {"api repos//r/repos/a/b/issues/3", "", ""},
        {"api repos/o/r/issues/1?x=1", "o/r", "1"},
        {"api repos/x/y/pulls/1 -R o/r", "x/y", "1"},
        {"-R o/r api foo repos/x/y/pulls/1", "", ""},
        {"api foo repos/o/r/pulls/1", "", ""},
        // gh api takes no selector: the gate refuses it, and the selector's value is read
        // as the path.
        {"--repo o/r api -X PUT repos/x/y/pulls/3", "", ""},
        // Read from the path gh requests, on the host the call names.
        {"api repos/o/r/pulls/7/ -X PATCH", "o/r", "7"},
        {"api repos/o/r/pulls/%37", "o/r", "7"},
        {"api https://evil.example/repos/o/r/pulls/7", "", ""},
        {"api repos/o/r/../../x/y/pulls/7", "", ""},
        {"api repos/o/r%2F..%2F..%2Fx/y/pulls/7", "", ""},
        {"api repos/{owner}/{repo}/pulls/7", "", ""},
        {"api repos/o/r/pulls/7 --hostname GHE.example", "o/r", "7", "GHE.example"},
        {"pr merge 7 -R ghe.example:8443/o/r", "o/r", "7", "ghe.example:8443"},
        {"pr merge 7 -R https://evil.example/o/r", "", "7"},
        {"pr merge 7 -R git@evil.example:o/r", "", "7"},
        {"pr merge 7 -R a/b/c/d", "", "7"},
    };
    for (const auto& c : cases) {
        // The three parts are checked one by one, because a row may expect some filled and others
        // empty, and a failure should show which part went wrong.
        const GateTarget t = gate_target_from_argv(words(c.args));
        EXPECT_EQ(t.repo, c.repo) << c.args;
        EXPECT_EQ(t.number, c.number) << c.args;
        EXPECT_EQ(t.host, c.host) << c.args;
    }
}

// These refusals depend on the words of the call alone; no tier, list or receipt is passed in.
// They cover calls whose effect or target the gate cannot pin down, bodies it cannot mark, and
// commands that expose the token or change what gh itself does.
TEST(GateClassification, CallsRefusedAtEveryTier) {
    struct Case {
        const char* args;
        // The full sentence is compared, so rewording a message in the gate means changing its row
        // here as well.
        std::string reason;  // "" when the gate can judge the call
    };
    // Shared by the rows that give the selector twice. The spelling makes no difference: -Rx/y,
    // -R=x/y and a cluster such as -dR x/y each count as one naming.
    const std::string twice =
        "the call names its repository more than once (-R/--repo): one target per call";
    // Expected for --input and for -F with an @ value. With -f the same @q.graphql is plain text,
    // so that row gets a lexer error instead: @ is byte 0, q is byte 1 and the lone '.' is byte 2.
    const std::string file =
        "the gate cannot read a GraphQL call whose query or fields come from a file or standard "
        "input";
    // Clusters are read letter by letter until one takes a value. In "auth status -th" the t is a
    // flag of its own and shows the token, so the call is refused; in "-ht" the h takes "t" as its
    // value and the call passes. In "pr create -fF body.md" the F takes the file, which gives the
    // body that --fill needs beside it. A message quotes the whole word as typed, so an unreadable
    // Z in -dZ is reported as '-dZ'.
    const Case cases[] = {
        {"-R o/r pr merge 7 -Rx/y", twice},
        {"pr merge 7 --repo o/r -dR x/y", twice},
        {"pr merge 7 --repo o/r -sRx/y", twice},
        {"pr merge 7 --repo=o/r -R=x/y", twice},
        {"-R o/r pr merge 7", ""},
        {"pr merge 7 --squash --repo o/r", ""},
        {"pr merge 7 -sd --repo o/r", ""},
        // A value flag takes the selector as its value, as gh does.
        {"pr merge 7 --repo x/y --subject --repo=o/r", ""},
        {"pr merge 7 -t -R o/r", ""},
        {"pr view 7", ""},
        {"pr merge 7 -Z", "gh flag '-Z' is not one the gate can read for gh pr merge"},
        {"pr merge 7 -dZ", "gh flag '-dZ' is not one the gate can read for gh pr merge"},
        {"pr merge 7 --frob x", "gh flag '--frob' is not one the gate can read for gh pr merge"},
        {"api -iZ repos/o/r/pulls/9/merge",
         "gh flag '-iZ' is not one the gate can read for gh api"},
        {"api -R o/r repos/o/r/pulls/1/merge",
         "gh flag '-R' is not one the gate can read for gh api"},
        {"pr review 5 -a=maybe",
         "gh flag '-a=maybe' is not one the gate can read for gh pr review"},
        {"pr merge 7 -R", "gh flag '-R' needs a value"},
        {"pr comment 7 -eb", "gh flag '-eb' needs a value"},
        {"mm 7 --repo x/y", "gh command 'mm' is not one the gate knows"},
        {"PR merge 1", "gh command 'PR' is not one the gate knows"},
        {"alias set mm pr-merge", "gh alias set changes what later gh words mean"},
        {"alias import aliases.yml", "gh alias import is not a sub-command the gate knows"},
        {"alias delete mm", "gh alias delete changes what later gh words mean"},
        {"extension install o/gh-x", "gh extension install runs or changes gh extensions"},
        {"ext exec x", "gh extension exec runs or changes gh extensions"},
        {"alias list", ""},
        {"extension list", ""},
        // The token never reaches the agent.
        {"auth token", "gh auth token prints the access token"},
        {"auth token -h github.com", "gh auth token prints the access token"},
        {"auth git-credential get", "gh auth git-credential prints the access token"},
        {"auth status -t", "gh auth status --show-token prints the access token"},
        {"auth status --show-token", "gh auth status --show-token prints the access token"},
        {"auth status -th github.com", "gh auth status --show-token prints the access token"},
        {"auth status -ht", ""},
        {"auth status --show-token=false", ""},
        // Only the status passes: every other auth sub-command hands out the token or
        // changes the credentials gh, and git through gh, use.
        {"auth", "gh auth: only 'gh auth status' passes the gate"},
        {"auth setup-git",
         "gh auth setup-git makes gh git's credential helper, which hands the token to whoever "
         "asks git"},
        {"auth setup-git --force -h github.com",
         "gh auth setup-git makes gh git's credential helper, which hands the token to whoever "
         "asks git"},
        {"auth login --with-token", "gh auth login changes gh's credentials"},
        {"auth login -h github.com -w", "gh auth login changes gh's credentials"},
        {"auth refresh -s delete_repo", "gh auth refresh changes gh's credentials"},
        {"auth logout", "gh auth logout changes gh's credentials"},
        {"auth switch -u other", "gh auth switch is not a sub-command the gate knows"},
        {"auth frob", "gh auth frob is not a sub-command the gate knows"},
        {"auth status -h github.com", ""},
        {"issue comment 7 -e", "the gate cannot mark a body written in an editor (--editor)"},
        {"issue comment 7 --editor=true",
         "the gate cannot mark a body written in an editor (--editor)"},
        {"issue comment 7 --editor=false -b x", ""},
        // A body gh takes from the commits, a template or a failed run's file would reach
        // GitHub unmarked; the commits' body gives way to a body given with it.
        {"pr create --fill",
         "the gate cannot mark the body gh pr create fills from the commits "
         "(--fill): give it as --body or --body-file"},
        {"pr create -f -t T",
         "the gate cannot mark the body gh pr create fills from the commits "
         "(--fill): give it as --body or --body-file"},
        {"pr create --fill -b x", ""},
        {"pr create -fF body.md", ""},
        {"pr create --fill=false -t T -b x", ""},
        {"pr create --recover f.json -b x",
         "the gate cannot mark a body gh pr create recovers from the file of a failed run "
         "(--recover)"},
        {"issue create --recover=f.json",
         "the gate cannot mark a body gh issue create recovers from the file of a failed run "
         "(--recover)"},
        // Flags of later gh versions are not read as the gh they are for would.
        {"issue create -T bug_report -t T -b x",
         "gh flag '-T' is not one the gate can read for gh issue create"},
        {"issue edit 1 --state closed",
         "gh flag '--state' is not one the gate can read for gh issue edit"},
        // gh api's template formats its output; it sends nothing.
        {"api repos/o/r -t {{.name}}", ""},
        // Hidden or newer sub-commands are not guessed at.
        {"repo garden", "gh repo garden is not a sub-command the gate knows"},
        {"repo deploy-key", "gh repo deploy-key is not a sub-command the gate knows"},
        {"repo deploy-key frob 1", "gh repo deploy-key frob is not a sub-command the gate knows"},
        {"api graphql --input q.json", file},
        {"api graphql -F query=@q.graphql", file},
        {"api graphql -f query=@q.graphql",
         "the gate cannot read the GraphQL query: a '.' that is no '...' at byte 2"},
        {"api repos/o/r/issues --input body.json", ""},
        // A GraphQL document it cannot read exactly.
        {"api graphql -f query=mutation{addComment(input:{body:\"x}){x}}",
         "the gate cannot read the GraphQL query: an unterminated string at byte 32"},
        {"api graphql -f query={a(x:\"\"\"\\\"\"\"\")}",
         "the gate cannot read the GraphQL query: an unterminated block string at byte 5"},
        {"api graphql -f query=mutation{...F}",
         "the gate cannot read the GraphQL query: fragment 'F' is not defined"},
        {"api graphql -f query[]=mutation{x}",
         "the gate cannot read a GraphQL query sent as a list or an object"},
        {"api graphql -F query={viewer{login}} -F owner={owner}",
         "the gate cannot read a GraphQL call whose query or fields gh fills from the local "
         "repository ({owner}, {repo}, {branch})"},
        // The endpoint read as gh builds the URL.
        {"api graphql/ --input q.json", file},
        {"api graphql?x=1 -F query=@q.graphql", file},
        {"api graphql#x -F query=@-", file},
        {"api https://evil.example/repos/o/r/pulls/7/merge -X PUT",
         "gh api path 'https://evil.example/repos/o/r/pulls/7/merge' names a scheme and host: the "
         "gate reads only paths below the API root"},
        {"api repos/o/r/../../x/y/pulls/7 -X PATCH",
         "gh api path 'repos/o/r/../../x/y/pulls/7' has a '.' or '..' segment"},
        {"api repos/o/r/pulls/7/%2e%2e/8 -X PATCH",
         "gh api path 'repos/o/r/pulls/7/%2e%2e/8' has a '.' or '..' segment"},
        {"api repos/o/r/pulls/9%2Fmerge -X PUT",
         "gh api path 'repos/o/r/pulls/9%2Fmerge' holds an encoded '/'"},
        {"api repos//o/r/pulls/7 -X PATCH",
         "gh api path 'repos//o/r/pulls/7' has an empty segment"},
        {"api repos/o/r/pulls/9/merg%6 -X PUT",
         "gh api path 'repos/o/r/pulls/9/merg%6' holds a broken %XX escape"},
        {"api repos/o/r/pulls/9/{branch} -X PUT",
         "gh api path 'repos/o/r/pulls/9/{branch}' holds a placeholder or brace the gate cannot "
         "read"},
        {"api repos/{owner}/{repo}/pulls/9/merge -X PUT", ""},
        {"api repos/o/r/pulls/9/merge x -X PUT",
         "gh api takes one endpoint; the call gives 2 words besides flags"},
        // A field that decides the action, sent from where the gate cannot see it.
        {"api repos/o/r/pulls/7/reviews -F event=@f",
         "the gate cannot read the event this call sends: gh reads it from a file or standard "
         "input"},
        {"api repos/o/r/pulls/7/reviews --input r.json",
         "the gate cannot read the event this call sends: its body comes from a file or standard "
         "input (--input)"},
        {"api -X PATCH repos/o/r/issues/7 -F state=@-",
         "the gate cannot read the state this call sends: gh reads it from a file or standard "
         "input"},
        {"api -X PATCH repos/o/r/issues/7 --input b.json",
         "the gate cannot read the state this call sends: its body comes from a file or standard "
         "input (--input)"},
        {"api -X PATCH repos/o/r/issues/7 -f state[]=closed",
         "the gate cannot read the state this call sends: it is sent as a list or an object"},
        {"api repos/o/r/issues/7/comments -F body=@f", ""},
    };
    // An empty answer says only that the call can be judged. "-R o/r pr merge 7" gets one here and
    // is still a merge, which the tier, the lists and the receipt decide on afterwards.
    for (const auto& c : cases) EXPECT_EQ(gate_call_refusal(words(c.args)), c.reason) << c.args;
}

// The gate's answer at each tier, as gate-check gives it: refused calls first, then the
// verdict without a receipt.
TEST(GateClassification, EachTierJudgesWhatGhWouldDo) {
    // One row states the outcome at three tiers, so it tests refusal, classification and verdict
    // together, where the tables above take the first two apart.
    struct Case {
        const char* args;
        // No receipt is given in this test, so merges and closes are expected to fail at each of
        // the three tiers.
        bool l1, l2, l3;  // L1 with no allowlist, L2 allowing comment, L3 allowing push,comment
    };
    // Two rows show how the L3 list works on joined actions. "issue create -t T -l bug -b x" is a
    // plain "push", which L3 lists, so it passes there. "pr edit 7 --add-label bug --title T
    // --base b" is "push+label", and since label is not listed the whole call fails, although push
    // alone would pass.
    const Case cases[] = {
        {"pr view 7", true, true, true},
        {"api -iXPUT repos/o/r/pulls/9/merge", false, false, false},
        {"api -iX PUT repos/o/r/pulls/9/merge", false, false, false},
        {"api -if body=x repos/o/r/issues/7/comments", false, true, true},
        {"api -iZ repos/o/r/issues/7/comments", false, false, false},
        {"pr merge 7 --repo o/r -dR x/y", false, false, false},
        {"pr merge 7 --repo o/r -sRx/y", false, false, false},
        {"pr -R o/r merge 7", false, false, false},
        {"api graphql -f query=mutation{mergePullRequest(input:{}){x}}", false, false, false},
        {"api graphql -f query=mutation{closeIssue(input:{}){x}}", false, false, false},
        {"api graphql -f query=mutation{deleteRef(input:{}){x}}", false, false, false},
        {"api graphql -f query=mutation{addPullRequestReview(input:{event:APPROVE}){x}}", false,
         false, false},
        {"api graphql -f query=mutation{addComment(input:{}){x}}", false, true, true},
        {"api graphql -f query=mutation{createRef(input:{}){x}}", false, false, true},
        {"api graphql --input q.json", false, false, false},
        {"alias set mm pr-merge", false, false, false},
        {"mm 7 --repo x/y", false, false, false},
        {"extension install o/gh-x", false, false, false},
        {"pr review 5 -r", false, false, false},
        {"pr review 5 --request-changes -b x", false, false, false},
        {"pr review 5 -cb x", false, true, true},
        {"pr comment 5 -b x", false, true, true},
        {"api graphql -f query={viewer{login}}", true, true, true},
        {"api graphql -f "
         "query=mutation{addComment(input:{}){x}#x\rm:mergePullRequest(input:{}){x}}",
         false, false, false},
        {"api graphql#x -f query=mutation{mergePullRequest(input:{}){x}}", false, false, false},
        {"api graphql -f query=mutation{...on,Mutation{deleteLabel(input:{}){x}}}", false, false,
         false},
        {"api -X PATCH repos/o/r/issues/7 -f state=closed", false, false, false},
        {"api -X PUT repos/o/r/pulls/9/merg%65", false, false, false},
        {"api repos/o/r/pulls/7/reviews -F event=@f", false, false, false},
        {"repo delete o/r --yes", false, false, false},
        {"issue delete 7", false, false, false},
        {"release delete-asset v1 a.zip", false, false, false},
        {"repo deploy-key delete 12", false, false, false},
        {"pr close 7 -d", false, false, false},
        {"pr edit 7 --add-label bug --title T --base b", false, false, false},
        {"issue edit 7 --add-assignee a --title T", false, false, false},
        {"issue create -t T -l bug -b x", false, false, true},
        {"issue close 7 -c x", false, false, false},
        {"auth token", false, false, false},
        {"auth status -t", false, false, false},
        {"auth status", true, true, true},
    };
    // The order here must match l1, l2, l3 in Case, because the loop pairs the two by index. A
    // tier added here needs a member there, a value in each row and a higher loop bound.
    const struct {
        const char* tier;
        Strings allow;
    } tiers[] = {{"L1", {}}, {"L2", {"comment"}}, {"L3", {"push", "comment"}}};
    for (const auto& c : cases) {
        // Split once per row, since the same words go to the refusal check and to the classifier
        // at each tier.
        const Strings args = words(c.args);
        const bool expected[] = {c.l1, c.l2, c.l3};
        for (int i = 0; i < 3; ++i) {
            // The refusal check has to come first. "alias set mm pr-merge" classifies as "push",
            // and L3 lists push, so the verdict alone would let it through. The && also means that
            // a refused call is never classified here.
            const bool allowed =
                gate_call_refusal(args).empty() &&
                gate_evaluate(tiers[i].tier, tiers[i].allow, {}, classify_gh_argv(args), false)
                    .allowed;
            // The message names the tier as well as the call, because one row is judged three
            // times and may fail at only one of them.
            EXPECT_EQ(allowed, expected[i]) << c.args << " at " << tiers[i].tier;
        }
    }
    // A review that asks for changes is its own action: allowed only where it is listed.
    EXPECT_TRUE(gate_evaluate("L3", {"request-changes"}, {}, "request-changes", false).allowed);
    // Listing an action does not lift the limit of the tier: request-changes is in the allowlist
    // here, and L2 still turns it down with the tier's own reason, not the allowlist's.
    EXPECT_EQ(gate_evaluate("L2", {"request-changes"}, {}, "request-changes", false).reason,
              "tier L2 forbids 'request-changes' (allow comment/label/assign only)");
}

// A joined action is judged part by part, and one failing part refuses the whole. Without that, a
// receipt for a merge would also carry the branch deletion that comes with it.
TEST(GateVerdict, AJoinedActionPassesOnlyWhenEachPartDoes) {
    struct Case {
        const char* tier;
        // Both lists hold single actions, never joined ones: to pass "merge+delete" the allowlist
        // needs "merge" and "delete" as two entries.
        Strings allow, deny;
        const char* action;
        // One flag covers the whole call, but only some parts ask for it. With both parts listed
        // and no receipt, "merge+delete" is refused over 'merge'.
        bool receipt;
        // The reason names the part that failed, not the joined action, so the reader learns which
        // permission is lacking.
        std::string reason;  // "" when allowed
    };
    // In the first row merge is listed and has its receipt, so the refusal can only come from
    // delete. In the deny row both parts are listed and label is denied as well; the denial wins,
    // and push does not rescue the call.
    const Case cases[] = {
        {"L3", {"merge"}, {}, "merge+delete", true, "action 'delete' is not in the loop allowlist"},
        {"L3",
         {"merge", "delete"},
         {},
         "merge+delete",
         false,
         "action 'merge' requires a fresh verifier receipt (loop gate-issue-receipt)"},
        {"L3", {"merge", "delete"}, {}, "merge+delete", true, ""},
        {"L3",
         {"push", "label"},
         {"label"},
         "push+label",
         false,
         "denied by loop deny list: 'label'"},
        {"L3", {"push"}, {}, "push+label", false, "action 'label' is not in the loop allowlist"},
        {"L2",
         {"comment", "label"},
         {},
         "push+label",
         false,
         "tier L2 forbids 'push' (allow comment/label/assign only)"},
        {"L2", {"label", "assign"}, {}, "label+assign", false, ""},
    };
    for (const auto& c : cases) {
        const GateVerdict v = gate_evaluate(c.tier, c.allow, c.deny, c.action, c.receipt);
        // Whether the call is allowed follows from the expected reason, which ties the two
        // together: a refusal without a reason, or a reason on an allowed call, fails the row.
        EXPECT_EQ(v.allowed, c.reason.empty()) << c.tier << " " << c.action;
        EXPECT_EQ(v.reason, c.reason) << c.tier << " " << c.action;
    }
    // The parts come back in the order written, and an action without "+" comes back as a list of
    // one, so callers need no special case for it.
    EXPECT_EQ(gate_actions("merge+delete"), (Strings{"merge", "delete"}));
    EXPECT_EQ(gate_actions("push"), (Strings{"push"}));
}

// The rows fix which check speaks first when several would refuse. At L1 the read-only rule
// answers even if the action is listed. A denied action is reported as denied both when it is
// listed and when the allowlist is empty. The receipt is asked for only once the action has passed
// the allowlist.
TEST(GateVerdict, StepsInOrder) {
    struct Case {
        // The level is read from the text, not compared with a fixed set of names. "l1", "L1x" and
        // "L10" all act as L1 because of how they begin, and "L2-strict" acts as L2. A bare digit
        // must be the whole text: "1" is L1 and "2" is L2, but "12" is not L1.
        const char* tier;
        // Entries are compared exactly, with no trimming or change of case: neither "Merge" nor "
        // merge" in the allowlist lets "merge" through.
        Strings allow, deny;
        const char* action;
        // Some refusals are expected even with this set, as for merge at L2-strict, which shows
        // that a receipt does not make up for a tier or a list that says no.
        bool receipt;
        bool allowed;
        // A std::string, because the L1 rows build their text by concatenation and the row has to
        // own the result.
        std::string reason;
    };
    // The shared start ends inside the quotes, and each row adds the action and the closing quote.
    // The full text reads: tier L1 is read-only; mutating action 'comment' denied.
    const std::string l1 = "tier L1 is read-only; mutating action '";
    // The first row has an empty action, which is a read, and passes at L1 with both lists empty.
    // A mutating action with an empty allowlist is refused at L3, so leaving the list out grants
    // nothing.
    const Case cases[] = {
        {"L1", {}, {}, "", false, true, ""},
        {"L1", {"comment"}, {}, "comment", false, false, l1 + "comment' denied"},
        {"l1", {"comment"}, {}, "comment", false, false, l1 + "comment' denied"},
        {"L1x", {"comment"}, {}, "comment", false, false, l1 + "comment' denied"},
        {"L10", {"comment"}, {}, "comment", false, false, l1 + "comment' denied"},
        {"1", {"comment"}, {}, "comment", false, false, l1 + "comment' denied"},
        {"12", {"comment"}, {}, "comment", false, true, ""},
        {"21", {"comment"}, {}, "comment", false, true, ""},
        {"L", {"comment"}, {}, "comment", false, true, ""},
        {" L1", {"comment"}, {}, "comment", false, true, ""},
        {"", {"comment"}, {}, "comment", false, true, ""},
        {"L2-strict", {"comment", "label"}, {}, "label", false, true, ""},
        {"L2-strict",
         {"merge"},
         {},
         "merge",
         true,
         false,
         "tier L2 forbids 'merge' (allow comment/label/assign only)"},
        {"2",
         {"push"},
         {},
         "push",
         false,
         false,
         "tier L2 forbids 'push' (allow comment/label/assign only)"},
        {"L3",
         {"comment"},
         {"comment"},
         "comment",
         false,
         false,
         "denied by loop deny list: 'comment'"},
        {"L3", {}, {"comment"}, "comment", false, false, "denied by loop deny list: 'comment'"},
        {"L3", {}, {}, "comment", false, false, "empty loop allowlist denies everything"},
        {"L3",
         {"Merge", " merge"},
         {},
         "merge",
         true,
         false,
         "action 'merge' is not in the loop allowlist"},
        {"L3",
         {"merge"},
         {},
         "merge",
         false,
         false,
         "action 'merge' requires a fresh verifier receipt (loop gate-issue-receipt)"},
        {"L3", {"merge"}, {}, "merge", true, true, ""},
        {"L3",
         {"close"},
         {},
         "close",
         false,
         false,
         "action 'close' requires a fresh verifier receipt (loop gate-issue-receipt)"},
        {"L3", {"push"}, {}, "push", false, true, ""},
    };
    // Every row is judged twice: by gate_evaluate with the row's own receipt value, and by
    // loop_gate_allows, which takes no receipt.
    for (const auto& c : cases) {
        const GateVerdict v = gate_evaluate(c.tier, c.allow, c.deny, c.action, c.receipt);
        EXPECT_EQ(v.allowed, c.allowed) << c.tier << " " << c.action;
        // Checked beside the allowed flag, because several steps refuse the same action and only
        // the reason shows which of them did.
        EXPECT_EQ(v.reason, c.reason) << c.tier << " " << c.action;
        // The plain answer is the verdict without the receipt rule.
        EXPECT_EQ(loop_gate_allows(c.tier, c.allow, c.deny, c.action),
                  gate_evaluate(c.tier, c.allow, c.deny, c.action, true).allowed);
    }
    // A listed merge passes here without any receipt, while gate_evaluate refuses the same call
    // when told there is none. Code that must enforce receipts therefore cannot rely on
    // loop_gate_allows alone.
    EXPECT_TRUE(loop_gate_allows("L3", {"merge"}, {}, "merge"));
    // These two actions are the ones that get the "requires a fresh verifier receipt" answer in
    // the rows above; push, comment and label pass without one.
    EXPECT_EQ(gate_receipt_required(), (Strings{"merge", "close"}));
}

// The words after a command's name are the gh call to be judged, so they must come through
// unchanged and in order.
TEST(GateInputs, CommandRest) {
    // The name stands in the list twice on purpose, once as the command and once as a word of the
    // call behind it.
    const Strings args = {"loop", "gate-check", "pr", "gate-check", "x"};
    // The cut is made at the first match. Cutting at the last one would leave only "x" and lose
    // part of the call.
    EXPECT_EQ(gate_cmd_rest("gate-check", args), (Strings{"pr", "gate-check", "x"}));
    // Nothing follows the last word, so the rest is empty.
    EXPECT_EQ(gate_cmd_rest("x", args), Strings{});
    // A name that does not occur also gives an empty list, so the result does not tell a missing
    // command from one without arguments.
    EXPECT_EQ(gate_cmd_rest("absent", args), Strings{});
}

}  // namespace
}  // namespace quillmesh::core::loop
