// The sub-command side of the gate, generated: what each gh sub-command does on GitHub, and
// what the flags that change it do, at every tier. The expected actions are written here from
// gh's own help and GitHub's behaviour, apart from the gate's table; a row the table gains
// without its expectation here fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "core/base/strings.h"
#include "core/loop/gate_commands.h"
#include "core/loop/loop.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// "refused": never through, whatever the tier and lists say.
const char* const kRefused = "refused";

struct Expect {
    const char* command;
    const char* sub;   // "" for the command alone; a group's as "deploy-key add"
    const char* rest;  // the other words of the call, blank-separated
    const char* action;
};

// Every sub-command, with the words it needs to do its work (a body where the gate must mark
// one). Local effects (a clone, a checkout, a download, a default) count as writes: they are
// not the reads a read-only tier is for.
const Expect kCalls[] = {
    {"pr", "", "", ""},
    {"pr", "create", "-t T -b text", "push"},
    {"pr", "list", "", ""},
    {"pr", "status", "", ""},
    {"pr", "view", "7", ""},
    {"pr", "checkout", "7", "push"},
    {"pr", "checks", "7", ""},
    {"pr", "close", "7", "close"},
    {"pr", "comment", "7 -b text", "comment"},
    {"pr", "diff", "7", ""},
    {"pr", "edit", "7 -t T", "push"},
    {"pr", "lock", "7", "push"},
    {"pr", "unlock", "7", "push"},
    {"pr", "merge", "7 -m", "merge"},
    {"pr", "ready", "7", "push"},
    {"pr", "reopen", "7", "push"},
    {"pr", "review", "7 -c -b text", "comment"},

    {"issue", "", "", ""},
    {"issue", "create", "-t T -b text", "push"},
    {"issue", "list", "", ""},
    {"issue", "status", "", ""},
    {"issue", "view", "7", ""},
    {"issue", "close", "7", "close"},
    {"issue", "comment", "7 -b text", "comment"},
    {"issue", "delete", "7 --yes", "delete"},
    {"issue", "develop", "7 -n b", "push"},
    {"issue", "edit", "7 -t T", "push"},
    {"issue", "lock", "7", "push"},
    {"issue", "unlock", "7", "push"},
    {"issue", "pin", "7", "push"},
    {"issue", "unpin", "7", "push"},
    {"issue", "reopen", "7", "push"},
    // Moving an issue to another repository shows it to that repository's readers.
    {"issue", "transfer", "7 o/public", kRefused},

    {"api", "", "repos/o/r", ""},

    {"repo", "", "", "push"},
    {"repo", "list", "", ""},
    {"repo", "view", "o/r", ""},
    {"repo", "create", "o/new --private", "push"},
    {"repo", "clone", "o/r", "push"},
    {"repo", "fork", "o/r", "push"},
    {"repo", "archive", "o/r -y", "push"},
    {"repo", "rename", "new -y", "push"},
    {"repo", "sync", "o/r", "push"},
    {"repo", "set-default", "o/r", "push"},
    {"repo", "edit", "o/r -d text", "push"},
    // A deleted repository, and a deploy key, outlive the loop.
    {"repo", "delete", "o/r --yes", kRefused},
    {"repo", "deploy-key add", "k.pub", kRefused},
    {"repo", "deploy-key delete", "12", kRefused},
    {"repo", "deploy-key list", "", ""},

    {"gist", "", "", "push"},
    {"gist", "list", "", ""},
    {"gist", "view", "abc", ""},
    {"gist", "create", "a.txt", "push"},
    {"gist", "edit", "abc -a a.txt", "push"},
    {"gist", "delete", "abc", "delete"},
    {"gist", "clone", "abc", "push"},

    {"release", "", "", "push"},
    {"release", "list", "", ""},
    {"release", "view", "v1", ""},
    {"release", "create", "v1 -n notes", "push"},
    {"release", "edit", "v1 -t T", "push"},
    {"release", "delete", "v1 -y", "delete"},
    {"release", "delete-asset", "v1 a.zip -y", "delete"},
    {"release", "upload", "v1 a.zip", "push"},
    {"release", "download", "v1", "push"},

    {"secret", "", "", "push"},
    {"secret", "list", "", ""},
    {"secret", "set", "X -b value", "push"},
    {"secret", "delete", "X", "delete"},

    {"workflow", "", "", "push"},
    {"workflow", "list", "", ""},
    {"workflow", "view", "ci.yml", ""},
    {"workflow", "run", "ci.yml", "push"},
    {"workflow", "enable", "ci.yml", "push"},
    {"workflow", "disable", "ci.yml", "push"},

    {"run", "", "", "push"},
    {"run", "list", "", ""},
    {"run", "view", "5", ""},
    {"run", "watch", "5", ""},
    {"run", "cancel", "5", "push"},
    {"run", "rerun", "5", "push"},
    {"run", "download", "5", "push"},

    {"label", "", "", "push"},
    {"label", "list", "", ""},
    {"label", "create", "bug", "push"},
    {"label", "edit", "bug -d text", "push"},
    {"label", "delete", "bug --yes", "delete"},
    {"label", "clone", "o/other", "push"},

    // Only the status passes: every other verb hands out the token or changes credentials.
    {"auth", "", "", kRefused},
    {"auth", "status", "", ""},
    {"auth", "login", "--with-token", kRefused},
    {"auth", "logout", "", kRefused},
    {"auth", "refresh", "", kRefused},
    {"auth", "setup-git", "", kRefused},
    {"auth", "token", "", kRefused},
    {"auth", "git-credential", "get", kRefused},

    {"search", "", "", ""},
    {"search", "prs", "x", ""},
    {"search", "issues", "x", ""},
    {"search", "repos", "x", ""},
    {"search", "commits", "x", ""},

    {"status", "", "", ""},
    {"browse", "", "", ""},
    {"help", "", "", ""},
    {"version", "", "", ""},

    // An alias or an extension changes what later words mean, or runs code of its own.
    {"alias", "", "", ""},
    {"alias", "list", "", ""},
    {"alias", "set", "mm 'pr merge'", kRefused},
    {"alias", "delete", "mm", kRefused},
    {"extension", "", "", ""},
    {"extension", "list", "", ""},
    {"extension", "search", "x", ""},
    {"extension", "install", "o/gh-x", kRefused},
    {"extension", "upgrade", "x", kRefused},
    {"extension", "remove", "x", kRefused},
    {"extension", "exec", "x", kRefused},
    {"extension", "create", "x", kRefused},
    {"extension", "browse", "", kRefused},

    // The account's keys outlive the token and the loop.
    {"ssh-key", "", "", kRefused},
    {"ssh-key", "add", "k.pub", kRefused},
    {"ssh-key", "delete", "1 -y", kRefused},
    {"ssh-key", "list", "", kRefused},
    {"gpg-key", "", "", kRefused},
    {"gpg-key", "add", "k.asc", kRefused},
    {"gpg-key", "delete", "1 -y", kRefused},
    {"gpg-key", "list", "", kRefused},

    // Commands of later gh versions: the gh the table is for runs an alias or extension of
    // that name.
    {"variable", "", "", kRefused},
    {"variable", "list", "", kRefused},
    {"variable", "get", "X", kRefused},
    {"variable", "set", "X -b v", kRefused},
    {"variable", "delete", "X", kRefused},
    {"cache", "", "", kRefused},
    {"cache", "list", "", kRefused},
    {"cache", "delete", "1", kRefused},
};

// Commands gh has that the gate does not judge, and words no gh has.
const char* const kNotJudged[] = {
    "codespace list", "config set editor vi", "completion -s bash",
    "org list",       "project list",         "mm 7",
    "co 7",
};

// The flags that change what a call does, and the calls that need their body given.
const Expect kFlags[] = {
    {"pr", "close", "7 -c done", "close+comment"},
    {"pr", "close", "7 --comment=done", "close+comment"},
    {"pr", "close", "7 -d", "close+delete"},
    {"pr", "close", "7 --delete-branch", "close+delete"},
    {"pr", "merge", "7 -m -d", "merge+delete"},
    {"pr", "merge", "7 -sd", "merge+delete"},
    {"pr", "merge", "7 -m --delete-branch=false", "merge"},
    {"pr", "reopen", "7 -c again", "push+comment"},
    {"issue", "close", "7 -c done", "close+comment"},
    {"issue", "reopen", "7 --comment again", "push+comment"},
    {"pr", "review", "7 -a", "approve"},
    {"pr", "review", "7 --approve -b fine", "approve"},
    {"pr", "review", "7 -r -b no", "request-changes"},
    {"pr", "review", "7 --request-changes --body no", "request-changes"},
    {"pr", "edit", "7 --add-label bug", "label"},
    {"pr", "edit", "7 --remove-label bug", "label"},
    {"pr", "edit", "7 --add-assignee a", "assign"},
    {"pr", "edit", "7 --remove-assignee a", "assign"},
    {"pr", "edit", "7 --add-label bug -t T", "push+label"},
    {"pr", "edit", "7 --add-reviewer a", "push"},
    {"issue", "edit", "7 --add-label bug", "label"},
    {"issue", "edit", "7 --remove-label bug", "label"},
    {"issue", "edit", "7 --add-assignee a", "assign"},
    {"issue", "edit", "7 --remove-assignee a", "assign"},
    {"issue", "edit", "7 --add-assignee a -m v2", "push+assign"},
    {"pr", "comment", "7 --edit-last -b text", "comment"},
    // Who can see a repository is an access change.
    {"repo", "edit", "o/r --visibility public", kRefused},
    {"repo", "edit", "o/r --visibility=private", kRefused},
    // A body gh would take from an editor, a prompt or the commits reaches GitHub unmarked.
    {"pr", "comment", "7", kRefused},
    {"pr", "comment", "7 --edit-last", kRefused},
    {"issue", "comment", "7", kRefused},
    {"pr", "review", "7 -c", kRefused},
    {"pr", "review", "7 -r", kRefused},
    {"pr", "review", "7 --request-changes", kRefused},
    {"issue", "create", "-t T", kRefused},
    {"pr", "create", "-t T", kRefused},
    {"pr", "create", "--fill", kRefused},
    {"pr", "create", "--fill -b text", "push"},
    {"issue", "comment", "7 -F body.md", "comment"},
    {"pr", "create", "-t T -F body.md", "push"},
    // The rows that need no body stay as they are.
    {"pr", "review", "7 --approve", "approve"},
    {"pr", "merge", "7 --squash", "merge"},
    {"pr", "close", "7", "close"},
    {"issue", "close", "7", "close"},
    // help names a built-in, or nothing.
    {"help", "", "pr", ""},
    {"help", "", "pr merge", ""},
    {"help", "", "environment", ""},
    {"help", "", "zz", kRefused},
    {"help", "", "variable", kRefused},
    {"help", "", "cache list", kRefused},
};

// Words written separated by blanks; a word in single quotes keeps its blanks.
Strings words_of(const Expect& e) {
    Strings out = {e.command};
    for (const auto w : base::split_exact(e.sub, ' '))
        if (!w.empty()) out.emplace_back(w);
    std::string rest = e.rest, word;
    bool quoted = false, any = false;
    for (const char c : rest) {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) out.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) out.push_back(word);
    return out;
}

std::string shown(const Strings& words) {
    return base::join_strings(words, " ");
}

std::set<std::string> parts(const std::string& action) {
    std::set<std::string> out;
    for (const auto& p : gate_actions(action))
        if (!p.empty()) out.insert(p);
    return out;
}

// The tiers as a loop configures them, each allowing every action its rule can let through,
// with a receipt where one is asked for.
struct Tier {
    const char* name;
    Strings allow;
    bool receipt;
};
const Tier kTiers[] = {
    {"L1", {}, false},
    {"L2", {"comment", "label", "assign"}, false},
    {"L3",
     {"push", "merge", "close", "comment", "approve", "request-changes", "delete", "label",
      "assign"},
     false},
    {"L3",
     {"push", "merge", "close", "comment", "approve", "request-changes", "delete", "label",
      "assign"},
     true},
};

// What each tier lets through, by the tiers' own rule: L1 reads, L2 comments, labels and
// assigns, L3 what it lists, merges and closes only with a receipt.
bool expected_allowed(const Tier& tier, const std::string& action) {
    if (action == kRefused) return false;
    const auto p = parts(action);
    const std::string name = tier.name;
    if (name == "L1") return p.empty();
    for (const auto& a : p) {
        if (name == "L2" && a != "comment" && a != "label" && a != "assign") return false;
        if ((a == "merge" || a == "close") && !tier.receipt) return false;
    }
    return true;
}

void expect_call(const Expect& e) {
    const Strings words = words_of(e);
    const std::string what = shown(words);
    const std::string refusal = gate_call_refusal(words);
    if (e.action == std::string(kRefused)) {
        EXPECT_NE(refusal, "") << what << " -> " << classify_gh_argv(words);
    } else {
        EXPECT_EQ(refusal, "") << what;
        EXPECT_EQ(parts(classify_gh_argv(words)), parts(e.action)) << what;
    }
    for (const auto& tier : kTiers) {
        const bool allowed =
            refusal.empty() &&
            gate_evaluate(tier.name, tier.allow, {}, classify_gh_argv(words), tier.receipt).allowed;
        EXPECT_EQ(allowed, expected_allowed(tier, e.action))
            << what << " at " << tier.name << (tier.receipt ? " with a receipt" : "");
    }
}

TEST(GateSubcommands, EverySubCommandAndEveryFlagThatChangesItAtEveryTier) {
    for (const auto& e : kCalls) expect_call(e);
    for (const auto& e : kFlags) expect_call(e);
    for (const char* call : kNotJudged) {
        Strings words;
        for (const auto w : base::split_exact(call, ' ')) words.emplace_back(w);
        EXPECT_NE(gate_call_refusal(words), "") << call;
    }
}

TEST(GateSubcommands, EveryRowOfTheTableHasItsExpectationHere) {
    std::set<std::pair<std::string, std::string>> here;
    for (const auto& e : kCalls) here.emplace(e.command, e.sub);
    for (const auto& row : gh_subcommands())
        EXPECT_TRUE(here.count({std::string(row.command), std::string(row.sub)}))
            << "no expectation for gh " << row.command << " " << row.sub;
    // Each flag that changes a row's action is exercised by a call here.
    for (const auto& row : gh_subcommands())
        for (const auto& flag : gh_flag_specs(row)) {
            if (flag.adds.empty() && flag.replaces.empty()) continue;
            const bool met =
                std::any_of(std::begin(kFlags), std::end(kFlags), [&](const Expect& e) {
                    if (row.command != e.command || row.sub != e.sub) return false;
                    for (const auto& w : words_of(e)) {
                        if (w == "--" + flag.name || w.starts_with("--" + flag.name + "="))
                            return true;
                        if (flag.letter && w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                            w.find(flag.letter) != std::string::npos)
                            return true;
                    }
                    return false;
                });
            EXPECT_TRUE(met) << "no call here for gh " << row.command << " " << row.sub << " --"
                             << flag.name;
        }
}

}  // namespace
}  // namespace quillmesh::core::loop
