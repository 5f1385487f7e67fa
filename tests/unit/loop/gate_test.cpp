// What a gh call would do, where it is aimed, and the verdict of a loop's policy on it.
#include <gtest/gtest.h>

#include <sstream>

#include "core/loop/loop.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// Arguments written separated by blanks; "''" stands for an empty argument.
Strings words(const std::string& text) {
    Strings out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w == "''" ? "" : w);
    return out;
}

TEST(GateClassification, Table) {
    struct Case {
        const char* args;
        const char* action;
    };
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
        {"pr review 1 --request-changes", "comment"},
        {"pr review 1 -a", "approve"},
        {"pr review 5 --approve=true", "approve"},
        {"pr review 5 --approve=false", "comment"},
        {"pr review 5 -ab LGTM", "approve"},
        {"pr review 5 -r", "comment"},
        {"pr review 5 --request-changes=true", "comment"},
        {"pr review 1 --approve", "approve"},
        {"pr edit 1 --add-assignee a --add-label x", "label"},
        {"pr edit 1 --add-label=x", "push"},
        {"pr edit 1 --remove-assignee a", "assign"},
        {"pr create", "push"},
        {"pr delete 3", "delete"},
        {"pr -R o/r merge 1", "push"},
        {"issue edit 1 --state closed --add-assignee x", "assign"},
        {"issue edit 1 --state closed", "close"},
        {"issue edit 1 --state=closed", "close"},
        {"issue edit 1 --state CLOSED", "push"},
        {"issue edit 1 --state", "push"},
        {"issue edit 1 --state==closed", "push"},
        {"issue create -l bug", "label"},
        {"issue create", "push"},
        {"issue delete 3", "push"},
        {"issue list", ""},
        // Unknown command words fail closed; known read-only forms stay read-only.
        {"label create x", "push"},
        {"run cancel 5", "push"},
        {"auth login", "push"},
        {"PR merge 1", "push"},
        {"'' pr view", "push"},
        {"--help", "push"},
        {"-R", "push"},
        {"frobnicate", "push"},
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
        {"cache list", ""},
        {"cache delete 1", "push"},
        // The api rules.
        {"api repos/o/r/pulls/1/merge", ""},
        {"api repos/o/r/pulls/1/merge -X put", "merge"},
        {"api repos/o/r/pulls/1/merge -f a=b", "merge"},
        {"api repos/o/r/pulls/1/merge -fa=b", "merge"},
        {"api repos/o/r/pulls/1/merge --method=put", "merge"},
        {"api repos/o/r/pulls/1/merge -fab", "merge"},
        {"api repos/o/r/pulls/1/merge --input f.json", "merge"},
        {"api --input=f.json repos/o/r/pulls/1/merge", "merge"},
        {"api repos/o/r/pulls/1/merge --raw-field=a=b", "merge"},
        {"api -XPUT repos/o/r/pulls/1/merge", "merge"},
        {"api -X=PUT repos/o/r/pulls/1/merge", "merge"},
        {"api repos/o/r/pulls/1/merge -X HEAD -f a=b", ""},
        {"api repos/o/r/pulls/1/merge -X PUT -X GET", ""},
        {"api repos/o/r/pulls/1/merge --method=PUT -X GET", ""},
        {"api repos/o/r/pulls/1/merge -X GET -X PUT", "merge"},
        {"api -X put x/merge -X", "merge"},
        {"api --method=PUT=x x/merge", "merge"},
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
        {"api repos/o/r/pulls/7 -X PATCH", "close"},
        {"api repos/o/r/pulls/1/pulls/2 -X PATCH", "close"},
        {"api repos/o/r/issues/7 -X PATCH", "push"},
        {"api repos/o/r/pulls/7/ -X PATCH", "push"},
        {"api repos/o/r/pulls/1/pulls/x -X PATCH", "push"},
        {"api repos/o/r/issues/1/labels/x -X DELETE", "label"},
        {"api repos/o/r/issues/1/assignees -X POST", "assign"},
        {"api repos/o/r/issues/1/comments -X POST", "comment"},
        {"api repos/o/r/pulls/1/merge/comments -X POST", "merge"},
        {"api -i x repos/o/r/pulls/1/merge -X PUT", "push"},
        {"api -i repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api --jq .x repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api --jq repos/o/r/issues/1/comments repos/o/r/pulls/1/merge -X PUT", "merge"},
        {"api -R o/r repos/o/r/pulls/1/merge -X PUT", "push"},
        {"api repos/o/r/pulls/1/merge -R o/r -X PUT", "merge"},
        {"api -X -X PUT x/merge", "push"},
        {"api '' x/merge -X PUT", "merge"},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_gh_argv(words(c.args)), c.action) << c.args;
}

TEST(GateClassification, Targets) {
    struct Case {
        const char* args;
        const char* repo;
        const char* number;
    };
    const Case cases[] = {
        {"pr merge 12", "", "12"},
        {"pr merge 12 -R o/r", "o/r", "12"},
        {"-R o/r pr merge 12", "o/r", "12"},
        {"--repo=o/r pr merge 12", "o/r", "12"},
        {"pr merge 1 --repo o/r -R x/y", "x/y", "1"},
        {"issue close #7", "", ""},
        {"issue close 7a", "", ""},
        {"pr merge x12", "", ""},
        {"pr merge --auto 12", "", ""},
        {"pr view 5", "", "5"},
        {"pr merge 007", "", "007"},
        {"-R '' pr merge 1", "", "1"},
        {"pr merge 1 -R", "", "1"},
        {"api repos/o/r/pulls/12", "o/r", "12"},
        {"api repos/o/r/pulls/12/merge", "o/r", ""},
        {"api /repos/o/r/issues/3", "o/r", "3"},
        {"api x/repos/o/r/issues/5", "o/r", "5"},
        {"api repos/o", "", ""},
        {"api REPOS/o/r/issues/1", "", ""},
        {"api repos//r/repos/a/b/issues/3", "a/b", "3"},
        {"api repos/o/r/issues/1?x=1", "o/r", ""},
        {"api repos/x/y/pulls/1 -R o/r", "x/y", "1"},
        {"-R o/r api foo repos/x/y/pulls/1", "o/r", ""},
        {"api foo repos/o/r/pulls/1", "o/r", "1"},
        {"--repo o/r api -X PUT repos/x/y/pulls/3", "o/r", ""},
    };
    for (const auto& c : cases) {
        const GateTarget t = gate_target_from_argv(words(c.args));
        EXPECT_EQ(t.repo, c.repo) << c.args;
        EXPECT_EQ(t.number, c.number) << c.args;
    }
}

TEST(GateClassification, OneRepositoryPerCall) {
    struct Case {
        const char* args;
        const char* reason;  // "" when the target is plain
    };
    const std::string twice =
        "the call names its repository more than once (-R/--repo): one target per call";
    const Case cases[] = {
        {"pr merge 7 --repo x/y --subject --repo=o/r", twice.c_str()},
        {"-R o/r pr merge 7 -Rx/y", twice.c_str()},
        {"pr merge 7 --subject --repo=o/r",
         "repository selector '--repo=o/r' follows the flag '--subject', which may take it as "
         "its value"},
        {"pr merge 7 -t -R o/r",
         "repository selector '-R' follows the flag '-t', which may take it as its value"},
        {"-R o/r pr merge 7", ""},
        {"pr merge 7 --squash --repo o/r", ""},
        {"pr merge 7 --subject x --repo o/r", ""},
        {"pr merge 7 --body=x -R o/r", ""},
        {"pr view 7", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(gate_target_conflict(words(c.args)), c.reason) << c.args;
}

TEST(GateVerdict, StepsInOrder) {
    struct Case {
        const char* tier;
        Strings allow, deny;
        const char* action;
        bool receipt;
        bool allowed;
        std::string reason;
    };
    const std::string l1 = "tier L1 is read-only; mutating action '";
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
    for (const auto& c : cases) {
        const GateVerdict v = gate_evaluate(c.tier, c.allow, c.deny, c.action, c.receipt);
        EXPECT_EQ(v.allowed, c.allowed) << c.tier << " " << c.action;
        EXPECT_EQ(v.reason, c.reason) << c.tier << " " << c.action;
        // The plain answer is the verdict without the receipt rule.
        EXPECT_EQ(loop_gate_allows(c.tier, c.allow, c.deny, c.action),
                  gate_evaluate(c.tier, c.allow, c.deny, c.action, true).allowed);
    }
    EXPECT_TRUE(loop_gate_allows("L3", {"merge"}, {}, "merge"));
    EXPECT_EQ(gate_receipt_required(), (Strings{"merge", "close"}));
}

TEST(GateInputs, SplitCsvAndCommandRest) {
    EXPECT_EQ(split_csv(""), Strings{});
    EXPECT_EQ(split_csv(" a , b ,, c "), (Strings{"a", "b", "c"}));
    EXPECT_EQ(split_csv(",a,"), Strings{"a"});
    EXPECT_EQ(split_csv("  ,  "), Strings{});
    EXPECT_EQ(split_csv("A,a,A"), (Strings{"A", "a", "A"}));
    EXPECT_EQ(split_csv("\t\v\fa\r\n"), Strings{"a"});
    EXPECT_EQ(split_csv("\xC2\xA0x"), Strings{"\xC2\xA0x"});

    const Strings args = {"loop", "gate-check", "pr", "gate-check", "x"};
    EXPECT_EQ(gate_cmd_rest("gate-check", args), (Strings{"pr", "gate-check", "x"}));
    EXPECT_EQ(gate_cmd_rest("x", args), Strings{});
    EXPECT_EQ(gate_cmd_rest("absent", args), Strings{});
}

}  // namespace
}  // namespace quillmesh::core::loop
