#include "core/loop/gate_argv.h"

#include <algorithm>
#include <string_view>

#include "core/base/strings.h"

namespace quillmesh::core::loop {

namespace {

using Args = std::vector<std::string>;

// The flags of each gh command as gh defines them. A flag is "x/long", "-/long" when it has
// no short letter, and ends in "=" when it takes a value. The sub-command "*" holds the
// flags every sub-command of that command shares; "" holds a command's own flags.
struct FlagRow {
    std::string_view command;
    std::string_view sub;
    std::string_view flags;
};

constexpr std::string_view kJsonOut = "q/jq= -/json= t/template=";

constexpr FlagRow kFlagRows[] = {
    {"pr", "*", "R/repo="},
    {"pr", "create",
     "a/assignee= B/base= b/body= F/body-file= d/draft -/dry-run e/editor f/fill -/fill-first "
     "-/fill-verbose H/head= l/label= m/milestone= -/no-maintainer-edit p/project= -/recover= "
     "r/reviewer= T/template= t/title= w/web"},
    {"pr", "list",
     "-/app= A/author= a/assignee= B/base= d/draft H/head= l/label= L/limit= S/search= s/state= "
     "w/web"},
    {"pr", "status", "c/conflict-status"},
    {"pr", "view", "c/comments w/web"},
    {"pr", "checkout", "b/branch= -/detach f/force -/recurse-submodules"},
    {"pr", "checks", "-/fail-fast i/interval= -/required -/watch w/web"},
    {"pr", "close", "c/comment= d/delete-branch"},
    {"pr", "comment",
     "b/body= F/body-file= -/create-if-none -/delete-last -/edit-last e/editor w/web -/yes"},
    {"pr", "diff", "-/color= -/name-only -/patch w/web"},
    {"pr", "edit",
     "-/add-assignee= -/add-label= -/add-project= -/add-reviewer= B/base= b/body= F/body-file= "
     "m/milestone= -/remove-assignee= -/remove-label= -/remove-milestone -/remove-project= "
     "-/remove-reviewer= t/title="},
    {"pr", "lock", "r/reason="},
    {"pr", "unlock", ""},
    {"pr", "merge",
     "-/admin A/author-email= -/auto b/body= F/body-file= d/delete-branch -/disable-auto "
     "-/match-head-commit= m/merge r/rebase s/squash t/subject="},
    {"pr", "ready", "-/undo"},
    {"pr", "reopen", "c/comment="},
    {"pr", "review", "a/approve b/body= F/body-file= c/comment r/request-changes"},
    {"pr", "revert", "b/body= F/body-file= d/draft t/title="},
    {"pr", "update-branch", "-/rebase"},
    {"pr", "delete", ""},

    {"issue", "*", "R/repo="},
    {"issue", "create",
     "a/assignee= b/body= F/body-file= e/editor l/label= m/milestone= p/project= -/recover= "
     "T/template= t/title= w/web"},
    {"issue", "list",
     "-/app= A/author= a/assignee= l/label= L/limit= -/mention= m/milestone= S/search= s/state= "
     "w/web"},
    {"issue", "status", ""},
    {"issue", "view", "c/comments w/web"},
    {"issue", "close", "c/comment= -/duplicate-of= r/reason="},
    {"issue", "comment",
     "b/body= F/body-file= -/create-if-none -/delete-last -/edit-last e/editor w/web -/yes"},
    {"issue", "edit",
     "-/add-assignee= -/add-label= -/add-project= b/body= F/body-file= m/milestone= "
     "-/remove-assignee= -/remove-label= -/remove-milestone -/remove-project= -/state= t/title="},
    {"issue", "delete", "-/yes"},
    {"issue", "develop", "b/base= -/branch-repo= c/checkout l/list n/name="},
    {"issue", "lock", "r/reason="},
    {"issue", "unlock", ""},
    {"issue", "pin", ""},
    {"issue", "unpin", ""},
    {"issue", "reopen", "c/comment="},
    {"issue", "transfer", ""},

    {"api", "",
     "-/cache= F/field= H/header= -/hostname= i/include -/input= q/jq= X/method= -/paginate "
     "p/preview= f/raw-field= -/silent -/slurp t/template= -/verbose"},

    {"repo", "list",
     "-/archived -/fork l/language= L/limit= -/no-archived -/source -/topic= -/visibility="},
    {"repo", "view", "b/branch= w/web"},
    {"repo", "create",
     "-/add-readme c/clone d/description= -/disable-issues -/disable-wiki g/gitignore= "
     "h/homepage= -/include-all-branches -/internal l/license= -/private -/public -/push "
     "r/remote= s/source= t/team= p/template="},
    {"repo", "clone", "u/upstream-remote-name= -/no-upstream"},
    {"repo", "fork", "-/clone -/default-branch-only -/fork-name= -/org= -/remote -/remote-name="},
    {"repo", "delete", "-/yes"},
    {"repo", "deploy-key add", "R/repo= t/title= w/allow-write"},
    {"repo", "deploy-key delete", "R/repo="},
    {"repo", "deploy-key list", "R/repo="},
    {"repo", "archive", "y/yes"},
    {"repo", "unarchive", "y/yes"},
    {"repo", "rename", "y/yes"},
    {"repo", "sync", "b/branch= -/force s/source="},
    {"repo", "set-default", "u/unset v/view"},
    {"repo", "edit",
     "-/accept-visibility-change-consequences -/add-topic= -/allow-forking -/allow-update-branch "
     "-/default-branch= -/delete-branch-on-merge d/description= -/enable-auto-merge "
     "-/enable-discussions -/enable-issues -/enable-merge-commit -/enable-projects "
     "-/enable-rebase-merge -/enable-squash-merge -/enable-wiki h/homepage= -/remove-topic= "
     "-/template -/visibility="},

    {"gist", "list", "-/filter= -/include-content L/limit= -/public -/secret"},
    {"gist", "view", "f/filename= -/files r/raw w/web"},
    {"gist", "create", "d/desc= f/filename= p/public w/web"},
    {"gist", "edit", "a/add= d/desc= f/filename= r/remove="},
    {"gist", "delete", "-/yes"},
    {"gist", "clone", ""},

    {"release", "*", "R/repo="},
    {"release", "list", "-/exclude-drafts -/exclude-pre-releases L/limit= O/order="},
    {"release", "view", "w/web"},
    {"release", "create",
     "-/discussion-category= d/draft -/fail-on-no-commits -/generate-notes -/latest n/notes= "
     "F/notes-file= -/notes-from-tag -/notes-start-tag= p/prerelease -/target= t/title= "
     "-/verify-tag"},
    {"release", "edit",
     "-/discussion-category= -/draft -/latest n/notes= F/notes-file= -/prerelease -/tag= "
     "-/target= t/title= -/verify-tag"},
    {"release", "delete", "-/cleanup-tag y/yes"},
    {"release", "delete-asset", "y/yes"},
    {"release", "upload", "-/clobber"},
    {"release", "download", "A/archive= -/clobber D/dir= O/output= p/pattern= -/skip-existing"},

    {"secret", "*", "R/repo="},
    {"secret", "list", "a/app= e/env= o/org= u/user"},
    {"secret", "set",
     "a/app= b/body= e/env= f/env-file= -/no-store o/org= r/repos= u/user v/visibility="},
    {"secret", "delete", "a/app= e/env= o/org= u/user"},

    {"variable", "*", "R/repo="},
    {"variable", "list", "e/env= o/org="},
    {"variable", "get", "e/env= o/org="},
    {"variable", "set", "b/body= e/env= f/env-file= o/org= r/repos= v/visibility="},
    {"variable", "delete", "e/env= o/org="},

    {"workflow", "*", "R/repo="},
    {"workflow", "list", "a/all L/limit="},
    {"workflow", "view", "r/ref= w/web y/yaml"},
    {"workflow", "run", "F/field= -/json f/raw-field= r/ref="},
    {"workflow", "enable", ""},
    {"workflow", "disable", ""},

    {"run", "*", "R/repo="},
    {"run", "list",
     "a/all b/branch= c/commit= -/created= e/event= L/limit= s/status= u/user= w/workflow="},
    {"run", "view", "a/attempt= -/exit-status j/job= -/log -/log-failed v/verbose w/web"},
    {"run", "watch", "-/compact -/exit-status i/interval="},
    {"run", "cancel", "-/force"},
    {"run", "rerun", "d/debug -/failed j/job="},
    {"run", "delete", ""},
    {"run", "download", "D/dir= n/name= p/pattern="},

    {"label", "*", "R/repo="},
    {"label", "list", "L/limit= O/order= S/search= -/sort= w/web"},
    {"label", "create", "c/color= d/description= f/force"},
    {"label", "edit", "c/color= d/description= n/name="},
    {"label", "delete", "-/yes"},
    {"label", "clone", "f/force"},

    {"cache", "*", "R/repo="},
    {"cache", "list", "k/key= L/limit= O/order= r/ref= S/sort="},
    {"cache", "delete", "a/all -/succeed-on-no-caches"},

    {"auth", "status", "a/active h/hostname= -/json= q/jq= t/show-token"},
    {"auth", "login",
     "c/clipboard -/git-protocol= h/hostname= -/insecure-storage s/scopes= -/skip-ssh-key "
     "-/with-token w/web"},
    {"auth", "logout", "h/hostname= u/user="},
    {"auth", "refresh",
     "c/clipboard h/hostname= -/insecure-storage r/remove-scopes= -/reset-scopes s/scopes="},
    {"auth", "token", "h/hostname= u/user="},
    {"auth", "setup-git", "-/force h/hostname="},
    {"auth", "switch", "h/hostname= u/user="},

    {"search", "*",
     "-/app= -/archived= -/assignee= -/author= -/author-date= -/author-email= -/author-name= "
     "-/base= -/checks= -/closed= -/commenter= -/comments= -/committer= -/committer-date= "
     "-/committer-email= -/committer-name= -/created= -/draft -/extension= -/filename= "
     "-/followers= -/forks= -/good-first-issues= -/hash= -/help-wanted-issues= -/include-forks= "
     "-/include-prs -/interactions= -/involves= -/label= -/language= L/limit= -/locked "
     "-/match= -/mentions= -/merge -/merged -/merged-at= -/milestone= -/no-assignee -/no-label "
     "-/no-milestone -/no-project -/number-topics= -/order= -/owner= -/parent= -/project= "
     "-/reactions= R/repo= -/review= -/review-requested= -/reviewed-by= -/size= -/sort= "
     "-/stars= -/state= -/team-mentions= -/topic= -/tree= -/updated= -/visibility= w/web"},
    {"search", "prs", ""},
    {"search", "issues", ""},
    {"search", "repos", ""},
    {"search", "code", ""},
    {"search", "commits", ""},

    {"status", "", "e/exclude= o/org="},
    {"browse", "",
     "b/branch= c/commit= n/no-browser p/projects r/releases R/repo= s/settings w/wiki"},
    {"help", "", ""},
    {"version", "", ""},

    {"alias", "list", ""},
    {"extension", "list", ""},
    {"extension", "search",
     "-/json= q/jq= L/limit= -/license= O/order= -/owner= -/sort= t/template= w/web"},
};

// Sub-commands that take JSON output flags, besides their own.
constexpr std::string_view kJsonSubs[] = {
    "pr list",       "pr status",      "pr view",       "pr checks",
    "issue list",    "issue status",   "issue view",    "repo list",
    "repo view",     "release list",   "release view",  "repo deploy-key list",
    "secret list",   "variable list",  "variable get",  "workflow list",
    "workflow view", "run list",       "run view",      "label list",
    "cache list",    "search prs",     "search issues", "search repos",
    "search code",   "search commits",
};

// The commands that have sub-commands; the others take flags and words directly.
constexpr std::string_view kWithSubs[] = {"pr",     "issue",    "repo",     "gist",  "release",
                                          "secret", "variable", "workflow", "run",   "label",
                                          "cache",  "auth",     "search",   "alias", "extension"};

// Other names gh accepts for a command or sub-command.
struct Alias {
    std::string_view command;  // "" for a command word
    std::string_view alias;
    std::string_view name;
};
constexpr Alias kAliases[] = {
    {"", "extensions", "extension"},
    {"", "ext", "extension"},
    {"pr", "ls", "list"},
    {"pr", "new", "create"},
    {"pr", "co", "checkout"},
    {"issue", "ls", "list"},
    {"issue", "new", "create"},
    {"repo", "ls", "list"},
    {"repo", "new", "create"},
    {"gist", "ls", "list"},
    {"gist", "new", "create"},
    {"release", "ls", "list"},
    {"release", "new", "create"},
    {"secret", "ls", "list"},
    {"secret", "remove", "delete"},
    {"variable", "ls", "list"},
    {"variable", "remove", "delete"},
    {"workflow", "ls", "list"},
    {"run", "ls", "list"},
    {"label", "ls", "list"},
    {"cache", "ls", "list"},
    {"alias", "ls", "list"},
    {"extension", "ls", "list"},
};

std::string_view canonical(std::string_view command, std::string_view word) {
    for (const auto& a : kAliases)
        if (a.command == command && a.alias == word) return a.name;
    return word;
}

bool known_command(std::string_view word) {
    return std::any_of(std::begin(kFlagRows), std::end(kFlagRows),
                       [&](const FlagRow& r) { return r.command == word; });
}

bool has_subs(std::string_view command) {
    return std::find(std::begin(kWithSubs), std::end(kWithSubs), command) != std::end(kWithSubs);
}

struct FlagSpec {
    char letter = 0;  // 0 when the flag has no short form
    std::string name;
    bool takes_value = false;
};

void add_flags(std::string_view text, std::vector<FlagSpec>& out) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = text.substr(start, end - start);
        start = end + 1;
        if (item.size() < 3) continue;
        FlagSpec f;
        f.letter = item[0] == '-' ? 0 : item[0];
        item.remove_prefix(2);
        f.takes_value = item.ends_with('=');
        if (f.takes_value) item.remove_suffix(1);
        f.name = std::string(item);
        out.push_back(std::move(f));
    }
}

std::vector<FlagSpec> flags_of(std::string_view command, std::string_view sub) {
    std::vector<FlagSpec> out;
    for (const auto& r : kFlagRows)
        if (r.command == command && (r.sub == "*" || r.sub == sub)) add_flags(r.flags, out);
    const std::string both = std::string(command) + " " + std::string(sub);
    if (std::find(std::begin(kJsonSubs), std::end(kJsonSubs), both) != std::end(kJsonSubs))
        add_flags(kJsonOut, out);
    const bool h_taken =
        std::any_of(out.begin(), out.end(), [](const FlagSpec& f) { return f.letter == 'h'; });
    out.push_back({h_taken ? '\0' : 'h', "help", false});
    return out;
}

// Sub-commands that hold sub-commands of their own.
bool is_group(std::string_view command, std::string_view sub) {
    return command == "repo" && sub == "deploy-key";
}

bool known_sub(std::string_view command, std::string_view sub) {
    return std::any_of(std::begin(kFlagRows), std::end(kFlagRows),
                       [&](const FlagRow& r) { return r.command == command && r.sub == sub; });
}

std::string shown(std::string_view word) {
    return base::escape_control_bytes(word);
}

// pflag's boolean words.
bool read_bool(std::string_view text, std::string& out) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(yes), std::end(yes), text) != std::end(yes)) {
        out = "true";
        return true;
    }
    if (std::find(std::begin(no), std::end(no), text) != std::end(no)) {
        out = "false";
        return true;
    }
    return false;
}

// The flag words of one call, read as pflag reads them; `order` holds the indexes of the
// words to read, in order.
void read_flags(const Args& args, const std::vector<std::size_t>& order,
                const std::vector<FlagSpec>& specs, GhCall& call) {
    auto unreadable = [&](const std::string& word) {
        if (call.refusal.empty())
            call.refusal = "gh flag '" + shown(word) + "' is not one the gate can read for gh " +
                           call.command + (call.sub.empty() ? "" : " " + shown(call.sub));
    };
    auto needs_value = [&](const std::string& word) {
        if (call.refusal.empty()) call.refusal = "gh flag '" + shown(word) + "' needs a value";
    };
    bool ended = false;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t at = order[k];
        const std::string& s = args[at];
        if (ended || s.size() < 2 || s[0] != '-') {
            call.positional.push_back(s);
            continue;
        }
        if (s == "--") {
            ended = true;
            continue;
        }
        auto take_next = [&](GhFlagUse& use) {
            if (k + 1 >= order.size()) return false;
            use.word = order[++k];
            use.offset = 0;
            use.value = args[use.word];
            return true;
        };
        if (s[1] == '-') {
            const auto eq = s.find('=');
            const std::string name = s.substr(2, eq == std::string::npos ? eq : eq - 2);
            const auto spec = std::find_if(specs.begin(), specs.end(),
                                           [&](const FlagSpec& f) { return f.name == name; });
            if (name.empty() || spec == specs.end()) {
                unreadable(s);
                continue;
            }
            GhFlagUse use{spec->name, "true", spec->takes_value, at, s.size()};
            if (eq != std::string::npos) {
                use.offset = eq + 1;
                use.value = s.substr(eq + 1);
                if (!spec->takes_value && !read_bool(use.value, use.value)) unreadable(s);
            } else if (spec->takes_value && !take_next(use)) {
                needs_value(s);
                continue;
            }
            call.flags.push_back(std::move(use));
            continue;
        }
        // A cluster: each letter a flag, until one that takes a value takes the rest.
        for (std::size_t p = 1; p < s.size(); ++p) {
            const char c = s[p];
            const auto spec = std::find_if(specs.begin(), specs.end(),
                                           [&](const FlagSpec& f) { return f.letter == c; });
            if (spec == specs.end()) {
                unreadable(s);
                break;
            }
            GhFlagUse use{spec->name, "true", spec->takes_value, at, s.size()};
            if (s.size() - p > 2 && s[p + 1] == '=') {
                use.offset = p + 2;
                use.value = s.substr(p + 2);
                if (!spec->takes_value && !read_bool(use.value, use.value)) unreadable(s);
                call.flags.push_back(std::move(use));
                break;
            }
            if (!spec->takes_value) {
                call.flags.push_back(std::move(use));
                continue;
            }
            if (p + 1 < s.size()) {
                use.offset = p + 1;
                use.value = s.substr(p + 1);
            } else if (!take_next(use)) {
                needs_value(s);
                break;
            }
            call.flags.push_back(std::move(use));
            break;
        }
    }
}

}  // namespace

bool GhCall::has(std::string_view name) const {
    return std::any_of(flags.begin(), flags.end(),
                       [&](const GhFlagUse& f) { return f.name == name; });
}

std::string GhCall::last(std::string_view name) const {
    for (auto it = flags.rbegin(); it != flags.rend(); ++it)
        if (it->name == name) return it->value;
    return "";
}

bool GhCall::set(std::string_view name) const {
    return has(name) && last(name) == "true";
}

std::size_t GhCall::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        flags.begin(), flags.end(), [&](const GhFlagUse& f) { return f.name == name; }));
}

GhCall read_gh_call(const Args& args) {
    GhCall call;
    // Repository selectors may stand before the command word; gh reads them with the
    // command's own flags.
    std::size_t at = 0;
    while (at < args.size()) {
        const std::string& a = args[at];
        if (a == "--")
            ++at;
        else if ((a == "-R" || a == "--repo") && at + 1 < args.size())
            at += 2;
        else if (a.starts_with("--repo=") || (a.starts_with("-R") && a.size() > 2))
            ++at;
        else
            break;
    }
    if (at >= args.size()) return call;
    const std::size_t command_at = at;
    call.command = std::string(canonical("", args[at]));
    if (!known_command(call.command)) {
        call.refusal = "gh command '" + shown(args[at]) + "' is not one the gate knows";
        return call;
    }
    // As gh finds a sub-command: a flag word with no "=" may take the word after it.
    const auto sub_word = [&](std::size_t from) {
        for (std::size_t j = from; j < args.size(); ++j) {
            const std::string& w = args[j];
            if (w.empty() || w == "--") continue;
            if (w[0] != '-') return j;
            const bool long_flag =
                w.starts_with("--") && w.find('=') == std::string::npos && w != "--help";
            const bool short_flag = w.size() == 2 && w != "-h";
            if (long_flag || short_flag) ++j;
        }
        return args.size();
    };
    std::size_t sub_at = args.size();
    std::size_t inner_at = args.size();  // the sub-command of a group such as repo deploy-key
    if (has_subs(call.command)) {
        sub_at = sub_word(command_at + 1);
        if (sub_at < args.size()) call.sub = std::string(canonical(call.command, args[sub_at]));
        if (is_group(call.command, call.sub)) {
            inner_at = sub_word(sub_at + 1);
            if (inner_at < args.size())
                call.sub += " " + std::string(canonical(call.command, args[inner_at]));
        }
    }
    if (call.command == "alias" && !call.sub.empty() && call.sub != "list") {
        call.refusal = "gh alias " + shown(call.sub) + " changes what later gh words mean";
        return call;
    }
    if (call.command == "extension" && !call.sub.empty() && call.sub != "list" &&
        call.sub != "search") {
        call.refusal = "gh extension " + shown(call.sub) + " runs or changes gh extensions";
        return call;
    }
    // The token would reach the agent, at any tier.
    if (call.command == "auth" && (call.sub == "token" || call.sub == "git-credential")) {
        call.refusal = "gh auth " + call.sub + " prints the access token";
        return call;
    }
    // A hidden or newer sub-command may do anything; the gate judges only those it knows.
    if (!call.sub.empty() && !known_sub(call.command, call.sub)) {
        call.refusal =
            "gh " + call.command + " " + shown(call.sub) + " is not a sub-command the gate knows";
        return call;
    }
    const std::size_t found_end = inner_at < args.size() ? inner_at
                                  : sub_at < args.size() ? sub_at
                                                         : command_at;
    std::vector<std::size_t> order;
    for (std::size_t j = 0; j < args.size(); ++j) {
        if (j == command_at || j == sub_at || j == inner_at) continue;
        if (j < found_end && args[j] == "--") continue;
        order.push_back(j);
    }
    read_flags(args, order, flags_of(call.command, call.sub), call);
    if (call.command == "auth" && call.sub == "status" && call.set("show-token") &&
        call.refusal.empty())
        call.refusal = "gh auth status --show-token prints the access token";
    return call;
}

}  // namespace quillmesh::core::loop
