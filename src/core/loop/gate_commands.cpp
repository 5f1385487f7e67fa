#include "core/loop/gate_commands.h"

#include <algorithm>

#include "core/base/strings.h"

namespace quillmesh::core::loop {

namespace {

using T = GhTarget;

// The search sub-commands' qualifiers, as gh 2.23 lists them.
constexpr std::string_view kSearchIssueFlags =
    "-/app= -/archived -/assignee= -/author= -/closed= -/commenter= -/comments= -/created= "
    "-/include-prs -/interactions= -/involves= -/label= -/language= L/limit= -/locked -/match= "
    "-/mentions= -/milestone= -/no-assignee -/no-label -/no-milestone -/no-project -/order= "
    "-/owner= -/project= -/reactions= -/repo= -/sort= -/state= -/team-mentions= -/updated= "
    "-/visibility= w/web";
constexpr std::string_view kSearchPrFlags =
    "-/app= -/archived -/assignee= -/author= B/base= -/checks= -/closed= -/commenter= "
    "-/comments= -/created= -/draft H/head= -/interactions= -/involves= -/label= -/language= "
    "L/limit= -/locked -/match= -/mentions= -/merged -/merged-at= -/milestone= -/no-assignee "
    "-/no-label -/no-milestone -/no-project -/order= -/owner= -/project= -/reactions= -/repo= "
    "-/review= -/review-requested= -/reviewed-by= -/sort= -/state= -/team-mentions= "
    "-/updated= -/visibility= w/web";
constexpr std::string_view kSearchRepoFlags =
    "-/archived -/created= -/followers= -/forks= -/good-first-issues= -/help-wanted-issues= "
    "-/include-forks= -/language= -/license= L/limit= -/match= -/number-topics= -/order= "
    "-/owner= -/size= -/sort= -/stars= -/topic= -/updated= -/visibility= w/web";
constexpr std::string_view kSearchCommitFlags =
    "-/author= -/author-date= -/author-email= -/author-name= -/committer= -/committer-date= "
    "-/committer-email= -/committer-name= -/hash= L/limit= -/merge -/order= -/owner= -/parent= "
    "-/repo= -/sort= -/tree= -/visibility= w/web";

constexpr std::string_view kCommentFlags = "b/body=* F/body-file=@ -/edit-last e/editor! w/web";

constexpr std::string_view kCredentials = "changes gh's credentials";
constexpr std::string_view kAccountKeys =
    "changes the account's keys, which outlive the token and the loop";

constexpr unsigned kRepo = kRepoFlag;
constexpr unsigned kJson = kJsonOutput;
constexpr unsigned kRepoJson = kRepoFlag | kJsonOutput;
// A body the agent must give: without one gh would take it from an editor or a prompt.
constexpr unsigned kRepoBody = kRepoFlag | kNeedsBody;

// The sub-commands and flags of gh 2.23 (kGhTableVersion).
constexpr GhSubcommand kRows[] = {
    {"pr", "", "", "", T::none, kRepo, ""},
    {"pr", "create", "new", "push", T::none, kRepoBody,
     "a/assignee= B/base= b/body=* F/body-file=@ d/draft f/fill? H/head= l/label= m/milestone= "
     "-/no-maintainer-edit p/project= -/recover=! r/reviewer= t/title= w/web"},
    {"pr", "list", "ls", "", T::none, kRepoJson,
     "-/app= A/author= a/assignee= B/base= d/draft H/head= l/label= L/limit= S/search= s/state= "
     "w/web"},
    {"pr", "status", "", "", T::none, kRepoJson, "c/conflict-status"},
    {"pr", "view", "", "", T::number, kRepoJson, "c/comments w/web"},
    {"pr", "checkout", "co", "push", T::number, kRepo,
     "b/branch= -/detach f/force -/recurse-submodules"},
    {"pr", "checks", "", "", T::number, kRepo, "i/interval= -/required -/watch w/web"},
    // Closing with a comment posts it; -d deletes the head branch as well.
    {"pr", "close", "", "close", T::number, kRepo, "c/comment=*>comment d/delete-branch>delete"},
    {"pr", "comment", "", "comment", T::number, kRepoBody, kCommentFlags},
    {"pr", "diff", "", "", T::number, kRepo, "-/color= -/name-only -/patch w/web"},
    {"pr", "edit", "", "edit", T::number, kRepo,
     "-/add-assignee=>assign -/add-label=>label -/add-project= -/add-reviewer= B/base= b/body=* "
     "F/body-file=@ m/milestone= -/remove-assignee=>assign -/remove-label=>label "
     "-/remove-project= -/remove-reviewer= t/title="},
    {"pr", "lock", "", "push", T::number, kRepo, "r/reason="},
    {"pr", "unlock", "", "push", T::number, kRepo, ""},
    {"pr", "merge", "", "merge", T::number, kRepo,
     "-/admin A/author-email= -/auto b/body=* F/body-file=@ d/delete-branch>delete "
     "-/disable-auto -/match-head-commit= m/merge r/rebase s/squash t/subject="},
    {"pr", "ready", "", "push", T::number, kRepo, "-/undo"},
    {"pr", "reopen", "", "push", T::number, kRepo, "c/comment=*>comment"},
    // A comment or a request for changes without its body would be asked for.
    {"pr", "review", "", "comment", T::number, kRepo,
     "a/approve^approve b/body=* F/body-file=@ c/comment? r/request-changes?^request-changes"},

    {"issue", "", "", "", T::none, kRepo, ""},
    {"issue", "create", "new", "push", T::none, kRepoBody,
     "a/assignee= b/body=* F/body-file=@ l/label= m/milestone= p/project= -/recover=! t/title= "
     "w/web"},
    {"issue", "list", "ls", "", T::none, kRepoJson,
     "-/app= A/author= a/assignee= l/label= L/limit= -/mention= m/milestone= S/search= s/state= "
     "w/web"},
    {"issue", "status", "", "", T::none, kRepoJson, ""},
    {"issue", "view", "", "", T::number, kRepoJson, "c/comments w/web"},
    {"issue", "close", "", "close", T::number, kRepo, "c/comment=*>comment r/reason="},
    {"issue", "comment", "", "comment", T::number, kRepoBody, kCommentFlags},
    {"issue", "edit", "", "edit", T::number, kRepo,
     "-/add-assignee=>assign -/add-label=>label -/add-project= b/body=* F/body-file=@ "
     "m/milestone= -/remove-assignee=>assign -/remove-label=>label -/remove-project= t/title="},
    {"issue", "delete", "", "delete", T::number, kRepo, "-/yes"},
    {"issue", "develop", "", "push", T::number, kRepo,
     "b/base= c/checkout i/issue-repo= l/list n/name="},
    {"issue", "lock", "", "push", T::number, kRepo, "r/reason="},
    {"issue", "unlock", "", "push", T::number, kRepo, ""},
    {"issue", "pin", "", "push", T::number, kRepo, ""},
    {"issue", "unpin", "", "push", T::number, kRepo, ""},
    {"issue", "reopen", "", "push", T::number, kRepo, "c/comment=*>comment"},
    // Another repository's readers see what it moves there.
    {"issue", "transfer", "", "refused", T::number, kRepo, "",
     "moves the issue to another repository, before other readers"},

    {"api", "", "", "api", T::api, kNoTraits,
     "-/cache= F/field= H/header= -/hostname= i/include -/input= q/jq= X/method= -/paginate "
     "p/preview= f/raw-field= -/silent t/template="},

    {"repo", "", "", "push", T::none, kNoTraits, ""},
    {"repo", "list", "ls", "", T::none, kJson,
     "-/archived -/fork l/language= L/limit= -/no-archived -/source -/topic= -/visibility="},
    {"repo", "view", "", "", T::none, kJson, "b/branch= w/web"},
    {"repo", "create", "new", "push", T::none, kNoTraits,
     "-/add-readme c/clone d/description= -/disable-issues -/disable-wiki g/gitignore= "
     "h/homepage= -/include-all-branches -/internal l/license= -/private -/public -/push "
     "r/remote= s/source= t/team= p/template="},
    {"repo", "clone", "", "push", T::none, kNoTraits, "u/upstream-remote-name="},
    {"repo", "fork", "", "push", T::none, kNoTraits,
     "-/clone -/default-branch-only -/fork-name= -/org= -/remote -/remote-name="},
    {"repo", "delete", "", "refused", T::none, kNoTraits, "",
     "deletes the repository, which no loop can give back"},
    {"repo", "deploy-key add", "", "refused", T::none, kRepo, "",
     "changes who can reach the repository (deploy keys)"},
    {"repo", "deploy-key delete", "", "refused", T::none, kRepo, "",
     "changes who can reach the repository (deploy keys)"},
    {"repo", "deploy-key list", "ls", "", T::none, kRepo, ""},
    {"repo", "archive", "", "push", T::none, kNoTraits, "y/yes"},
    {"repo", "rename", "", "push", T::none, kRepo, "y/yes"},
    {"repo", "sync", "", "push", T::none, kNoTraits, "b/branch= -/force s/source="},
    {"repo", "set-default", "", "push", T::none, kNoTraits, "u/unset v/view"},
    // Who can see a repository is an access change, refused as the api's is.
    {"repo", "edit", "", "push", T::none, kNoTraits,
     "-/add-topic= -/allow-forking -/allow-update-branch -/default-branch= "
     "-/delete-branch-on-merge d/description= -/enable-auto-merge -/enable-discussions "
     "-/enable-issues -/enable-merge-commit -/enable-projects -/enable-rebase-merge "
     "-/enable-squash-merge -/enable-wiki h/homepage= -/remove-topic= -/template "
     "-/visibility=!"},

    {"gist", "", "", "push", T::none, kNoTraits, ""},
    {"gist", "list", "ls", "", T::none, kNoTraits, "L/limit= -/public -/secret"},
    {"gist", "view", "", "", T::none, kNoTraits, "f/filename= -/files r/raw w/web"},
    {"gist", "create", "new", "push", T::none, kNoTraits, "d/desc= f/filename= p/public w/web"},
    {"gist", "edit", "", "push", T::none, kNoTraits, "a/add= d/desc= f/filename="},
    {"gist", "delete", "", "delete", T::none, kNoTraits, ""},
    {"gist", "clone", "", "push", T::none, kNoTraits, ""},

    {"release", "", "", "push", T::none, kRepo, ""},
    {"release", "list", "ls", "", T::none, kRepo,
     "-/exclude-drafts -/exclude-pre-releases L/limit="},
    {"release", "view", "", "", T::none, kRepoJson, "w/web"},
    {"release", "create", "new", "push", T::none, kRepo,
     "-/discussion-category= d/draft -/generate-notes -/latest n/notes=* F/notes-file=@ "
     "-/notes-start-tag= p/prerelease -/target= t/title= -/verify-tag"},
    {"release", "edit", "", "push", T::none, kRepo,
     "-/discussion-category= -/draft -/latest n/notes=* F/notes-file=@ -/prerelease -/tag= "
     "-/target= t/title="},
    {"release", "delete", "", "delete", T::none, kRepo, "-/cleanup-tag y/yes"},
    {"release", "delete-asset", "", "delete", T::none, kRepo, "y/yes"},
    {"release", "upload", "", "push", T::none, kRepo, "-/clobber"},
    {"release", "download", "", "push", T::none, kRepo,
     "A/archive= -/clobber D/dir= O/output= p/pattern= -/skip-existing"},

    // A secret's or a variable's --body is its value, which no attribution may change.
    {"secret", "", "", "push", T::none, kRepo, ""},
    {"secret", "list", "ls", "", T::none, kRepo, "a/app= e/env= o/org= u/user"},
    {"secret", "set", "", "push", T::none, kRepo,
     "a/app= b/body= e/env= f/env-file= -/no-store o/org= r/repos= u/user v/visibility="},
    {"secret", "delete", "remove", "delete", T::none, kRepo, "a/app= e/env= o/org= u/user"},

    // Rows of later gh versions, for a gh that has these commands built in.
    {"variable", "", "", "push", T::none, kRepo, ""},
    {"variable", "list", "ls", "", T::none, kRepoJson, "e/env= o/org="},
    {"variable", "get", "", "", T::none, kRepoJson, "e/env= o/org="},
    {"variable", "set", "", "push", T::none, kRepo,
     "b/body= e/env= f/env-file= o/org= r/repos= v/visibility="},
    {"variable", "delete", "remove", "delete", T::none, kRepo, "e/env= o/org="},
    {"cache", "", "", "push", T::none, kRepo, ""},
    {"cache", "list", "ls", "", T::none, kRepoJson, "k/key= L/limit= O/order= r/ref= S/sort="},
    {"cache", "delete", "", "delete", T::none, kRepo, "a/all -/succeed-on-no-caches"},

    {"workflow", "", "", "push", T::none, kRepo, ""},
    {"workflow", "list", "ls", "", T::none, kRepo, "a/all L/limit="},
    {"workflow", "view", "", "", T::none, kRepo, "r/ref= w/web y/yaml"},
    {"workflow", "run", "", "push", T::none, kRepo, "F/field= -/json f/raw-field= r/ref="},
    {"workflow", "enable", "", "push", T::none, kRepo, ""},
    {"workflow", "disable", "", "push", T::none, kRepo, ""},

    {"run", "", "", "push", T::none, kRepo, ""},
    {"run", "list", "ls", "", T::none, kRepoJson, "b/branch= L/limit= u/user= w/workflow="},
    {"run", "view", "", "", T::none, kRepoJson,
     "-/exit-status j/job= -/log -/log-failed v/verbose w/web"},
    {"run", "watch", "", "", T::none, kRepo, "-/exit-status i/interval="},
    {"run", "cancel", "", "push", T::none, kRepo, ""},
    {"run", "rerun", "", "push", T::none, kRepo, "d/debug -/failed j/job="},
    {"run", "download", "", "push", T::none, kRepo, "D/dir= n/name= p/pattern="},

    {"label", "", "", "push", T::none, kRepo, ""},
    {"label", "list", "ls", "", T::none, kRepoJson, "L/limit= -/order= S/search= -/sort= w/web"},
    {"label", "create", "", "push", T::none, kRepo, "c/color= d/description= f/force"},
    {"label", "edit", "", "push", T::none, kRepo, "c/color= d/description= n/name="},
    {"label", "delete", "", "delete", T::none, kRepo, "-/yes"},
    {"label", "clone", "", "push", T::none, kRepo, "f/force"},

    // Only the status passes: every other sub-command hands out the token or changes which
    // credentials gh, and git through gh, use.
    {"auth", "", "", "refused", T::none, kNoTraits, "", "only 'gh auth status' passes the gate"},
    {"auth", "status", "", "", T::none, kNoTraits, "h/hostname= t/show-token!"},
    {"auth", "token", "", "refused", T::none, kNoTraits, "", "prints the access token"},
    {"auth", "git-credential", "", "refused", T::none, kNoTraits, "", "prints the access token"},
    {"auth", "setup-git", "", "refused", T::none, kNoTraits, "",
     "makes gh git's credential helper, which hands the token to whoever asks git"},
    {"auth", "login", "", "refused", T::none, kNoTraits, "", kCredentials},
    {"auth", "logout", "", "refused", T::none, kNoTraits, "", kCredentials},
    {"auth", "refresh", "", "refused", T::none, kNoTraits, "", kCredentials},

    // The account's keys, in any sub-command.
    {"ssh-key", "", "", "refused", T::none, kNoTraits, "", kAccountKeys},
    {"gpg-key", "", "", "refused", T::none, kNoTraits, "", kAccountKeys},

    {"search", "", "", "", T::none, kNoTraits, ""},
    {"search", "prs", "", "", T::none, kJson, kSearchPrFlags},
    {"search", "issues", "", "", T::none, kJson, kSearchIssueFlags},
    {"search", "repos", "", "", T::none, kJson, kSearchRepoFlags},
    {"search", "commits", "", "", T::none, kJson, kSearchCommitFlags},

    {"status", "", "", "", T::none, kNoTraits, "e/exclude= o/org="},
    {"browse", "", "", "", T::none, kRepo,
     "b/branch= c/commit n/no-browser p/projects s/settings w/wiki"},
    // With a word, only a built-in's: gh runs the alias or extension of any other.
    {"help", "", "", "", T::none, kNoTraits, ""},
    {"version", "", "", "", T::none, kNoTraits, ""},

    // Aliases and extensions change what later gh words mean, or run code of their own.
    {"alias", "", "", "", T::none, kNoTraits, ""},
    {"alias", "list", "ls", "", T::none, kNoTraits, ""},
    {"alias", "set", "", "refused", T::none, kNoTraits, "", "changes what later gh words mean"},
    {"alias", "delete", "", "refused", T::none, kNoTraits, "", "changes what later gh words mean"},
    {"extension", "", "", "", T::none, kNoTraits, ""},
    {"extension", "list", "ls", "", T::none, kNoTraits, ""},
    {"extension", "search", "", "", T::none, kJson,
     "L/limit= -/license= -/order= -/owner= -/sort= w/web"},
    {"extension", "install", "", "refused", T::none, kNoTraits, "",
     "runs or changes gh extensions"},
    {"extension", "upgrade", "", "refused", T::none, kNoTraits, "",
     "runs or changes gh extensions"},
    {"extension", "remove", "", "refused", T::none, kNoTraits, "", "runs or changes gh extensions"},
    {"extension", "exec", "", "refused", T::none, kNoTraits, "", "runs or changes gh extensions"},
    {"extension", "create", "", "refused", T::none, kNoTraits, "", "runs or changes gh extensions"},
    {"extension", "browse", "", "refused", T::none, kNoTraits, "", "runs or changes gh extensions"},
};

// Other names of a command word.
constexpr std::pair<std::string_view, std::string_view> kCommandAliases[] = {
    {"extensions", "extension"},
    {"ext", "extension"},
};

bool listed_word(std::string_view list, std::string_view word) {
    std::size_t start = 0;
    while (start < list.size()) {
        auto end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(start, end - start) == word) return true;
        start = end + 1;
    }
    return false;
}

void add_specs(std::string_view text, std::vector<GhFlagSpec>& out) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(start, end - start);
        start = end + 1;
        if (item.size() < 3) continue;
        GhFlagSpec f;
        f.letter = item[0] == '-' ? 0 : item[0];
        item.remove_prefix(2);
        const auto name_end = item.find_first_of("=*@?!>^");
        f.name = std::string(item.substr(0, name_end));
        item.remove_prefix(name_end == std::string_view::npos ? item.size() : name_end);
        if (item.starts_with('=')) {
            f.takes_value = true;
            item.remove_prefix(1);
        }
        if (!item.empty()) {
            const char kind = item[0];
            if (kind == '*' || kind == '@' || kind == '?' || kind == '!') {
                f.body = kind == '*'   ? GhBody::text
                         : kind == '@' ? GhBody::file
                         : kind == '?' ? GhBody::filled
                                       : GhBody::refused;
                item.remove_prefix(1);
            }
        }
        if (item.starts_with('>')) f.adds = std::string(item.substr(1));
        if (item.starts_with('^')) f.replaces = std::string(item.substr(1));
        out.push_back(std::move(f));
    }
}

}  // namespace

std::span<const GhSubcommand> gh_subcommands() {
    return kRows;
}

bool GhBuiltins::has(std::string_view word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
}

const GhBuiltins& gh_table_builtins() {
    static const GhBuiltins builtins{
        "gh " + std::string(kGhTableVersion),
        {"auth",       "browse",  "codespace", "gist",     "issue",       "pr",
         "release",    "repo",    "run",       "workflow", "alias",       "api",
         "completion", "config",  "extension", "gpg-key",  "label",       "search",
         "secret",     "ssh-key", "status",    "actions",  "environment", "exit-codes",
         "formatting", "mintty",  "reference", "help",     "version"}};
    return builtins;
}

GhBuiltins gh_builtins_from_help(std::string_view text, std::string source) {
    GhBuiltins out{std::move(source), {"help", "version"}};
    bool listing = false;
    for (const std::string_view line : base::split_lines(text)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // A heading: the commands' sections and the topics list what gh runs itself.
            listing = line == "HELP TOPICS" ||
                      (line.ends_with(" COMMANDS") && !line.starts_with("EXTENSION"));
            continue;
        }
        if (!listing) continue;
        const auto first = line.find_first_not_of(' ');
        const auto colon = line.find(':', first);
        if (first == std::string_view::npos || colon == std::string_view::npos) continue;
        const std::string_view word = line.substr(first, colon - first);
        const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (plain && !out.has(word)) out.words.emplace_back(word);
    }
    return out;
}

const GhSubcommand* find_gh_subcommand(std::string_view command, std::string_view sub) {
    for (const auto& r : kRows)
        if (r.command == command && r.sub == sub) return &r;
    return nullptr;
}

bool gh_command_known(std::string_view command) {
    return std::any_of(std::begin(kRows), std::end(kRows),
                       [&](const GhSubcommand& r) { return r.command == command; });
}

bool gh_command_has_subs(std::string_view command) {
    return std::any_of(std::begin(kRows), std::end(kRows), [&](const GhSubcommand& r) {
        return r.command == command && !r.sub.empty();
    });
}

bool gh_sub_is_group(std::string_view command, std::string_view sub) {
    return !sub.empty() &&
           std::any_of(std::begin(kRows), std::end(kRows), [&](const GhSubcommand& r) {
               return r.command == command && r.sub.size() > sub.size() && r.sub.starts_with(sub) &&
                      r.sub[sub.size()] == ' ';
           });
}

std::string_view gh_canonical_command(std::string_view word) {
    for (const auto& [alias, name] : kCommandAliases)
        if (alias == word) return name;
    return word;
}

std::string_view gh_canonical_sub(std::string_view command, std::string_view word) {
    for (const auto& r : kRows) {
        if (r.command != command || !listed_word(r.aliases, word)) continue;
        // A group's sub-command is named by its last word.
        const auto space = r.sub.rfind(' ');
        return space == std::string_view::npos ? r.sub : r.sub.substr(space + 1);
    }
    return word;
}

std::vector<GhFlagSpec> gh_flag_specs(const GhSubcommand& row) {
    std::vector<GhFlagSpec> out;
    add_specs(row.flags, out);
    if (row.traits & kRepoFlag) add_specs("R/repo=", out);
    if (row.traits & kJsonOutput) add_specs("q/jq= -/json= t/template=", out);
    const bool h_taken =
        std::any_of(out.begin(), out.end(), [](const GhFlagSpec& f) { return f.letter == 'h'; });
    out.push_back({h_taken ? '\0' : 'h', "help", false, GhBody::none, "", ""});
    return out;
}

std::string gh_body_refusal(const GhSubcommand& row) {
    return "the gate cannot mark the body gh " + std::string(row.command) + " " +
           std::string(row.sub) +
           " would take from an editor or a prompt: give it as --body or --body-file";
}

std::string gh_flag_refusal(const GhSubcommand& row, std::string_view flag, GhBody body) {
    const std::string call = "gh " + std::string(row.command) + " " + std::string(row.sub);
    if (flag == "show-token") return call + " --show-token prints the access token";
    if (flag == "editor") return "the gate cannot mark a body written in an editor (--editor)";
    if (flag == "recover")
        return "the gate cannot mark a body " + call +
               " recovers from the file of a failed run (--recover)";
    if (flag == "template")
        return "the gate cannot mark a body " + call + " takes from a template (--template)";
    if (flag == "visibility")
        return call +
               " --visibility changes who can see the repository: the gate refuses "
               "account and access changes at every tier";
    if (body == GhBody::filled && flag.starts_with("fill"))
        return "the gate cannot mark the body " + call + " fills from the commits (--" +
               std::string(flag) + "): give it as --body or --body-file";
    if (body == GhBody::filled)
        return "the gate cannot mark the body " + call + " --" + std::string(flag) +
               " would take from an editor or a prompt: give it as --body or --body-file";
    return "gh flag '--" + std::string(flag) + "' is refused for " + call;
}

}  // namespace quillmesh::core::loop
