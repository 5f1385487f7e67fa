// The `ci-wait` command: its flags, options, help page, results and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/diag/diag.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec ci_wait_command_spec() {
    CommandSpec c = top_level("ci-wait");
    c.flags = {string_flag("repo", "Target repo (owner/repo)"),
               string_flag("pr", "Target PR number"),
               int_flag("timeout", "Timeout seconds (default 1800)")};
    return c;
}

// Flags write straight into the options while bare words are collected aside. The words are
// applied only after the whole scan, so a flag takes precedence over a word wherever it stands.
Result<CiWaitOptions> parse_ci_wait_options(const std::vector<std::string>& args) {
    CiWaitOptions o;
    std::vector<std::string> words;
    Grammar g;
    g.values = {text_flag("--repo", o.repo), text_flag("--pr", o.pr),
                int_flag("--timeout", o.timeout)};
    g.on_word = [&](const std::string& w) { words.push_back(w); };
    // A scan error is returned before any word is used; the run then refuses the arguments with
    // that message.
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Positions are fixed: the PR is the second word even when the repo came from "--repo".
    if (o.repo.empty() && !words.empty()) o.repo = words[0];
    // With "--repo a/b" and the single word 7 there is no second word, so `pr` stays empty and the
    // run answers with the usage result. Words after the second are ignored.
    if (o.pr.empty() && words.size() >= 2) o.pr = words[1];
    return o;
}

using core::CommandResult;

namespace {

const char* const kCiWait = R"(ci-wait — Wait for PR checks (bin/ci-wait parity).

Usage:
    quillmesh ci-wait <repo> <pr> [--timeout SECS]
    quillmesh ci-wait --repo R --pr N [--timeout SECS]

Exit codes: 0 pass, 1 fail, 2 timeout (or usage error).
Matching is exact-word (grep -w semantics): "skipping" never matches "skip".
Poll backoff starts at 15s and doubles, capped at 60s. Default timeout 1800s.
)";

}  // namespace

std::string ci_wait_help_page() {
    return kCiWait;
}

// The enclosing quillmesh::cli namespace has functions of the same names in command_results.cpp;
// code in this namespace finds these first, and a change here does not reach the others.
CommandResult ci_wait_usage_result() {
    CommandResult r;
    r.command = "ci-wait";
    r.ok = false;
    r.message = "Usage: quillmesh ci-wait <repo> <pr> [--timeout SECS]";
    r.data.set("subcommand", "ci-wait");
    r.data.set("exit_code", "2");
    return r;
}

// The code is kept as decimal text because ci_wait_exit_code compares it as text: 2 becomes "2"
// and comes back as exit code 2.
CommandResult ci_wait_command_result(const std::string& repo, const std::string& pr, int wait_code,
                                     const std::string& log) {
    CommandResult r;
    r.command = "ci-wait";
    r.ok = wait_code == 0;
    r.message = log;
    r.data.set("subcommand", "ci-wait");
    r.data.set("repo", repo);
    r.data.set("pr", pr);
    r.data.set("exit_code", std::to_string(wait_code));
    return r;
}

int ci_wait_exit_code(const CommandResult& result, int rendered_code) {
    if (result.ok) return 0;
    if (const std::string* code = result.data.find("exit_code")) {
        if (*code == "1") return 1;
        if (*code == "2") return 2;
    }
    // Reached when the entry is absent or holds something other than "1" or "2", for example "3".
    return rendered_code;
}

// Zero is the options record's starting value, so leaving the flag out and passing 0 or a negative
// number all wait 1800 seconds, while 1 is kept as 1.
int ci_wait_timeout(int requested) {
    return requested > 0 ? requested : 1800;
}

// Bad arguments and a missing repo or PR are answered before the wait starts. On each later path
// the result is rendered first, and its own code then takes precedence over the one the renderer
// returned.
int run_ci_wait_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_ci_wait_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    if (parsed->repo.empty() || parsed->pr.empty()) {
        auto usage = ci_wait_usage_result();
        return ci_wait_exit_code(usage, render(usage, mode));
    }
    const auto outcome =
        core::diag::run_ci_wait(parsed->repo, parsed->pr, ci_wait_timeout(parsed->timeout));
    // The wait can itself report a usage problem; its output is then dropped in favour of the same
    // usage result that missing arguments get, which exits with 2.
    auto result = outcome.usage ? ci_wait_usage_result()
                                : ci_wait_command_result(parsed->repo, parsed->pr, outcome.code,
                                                         outcome.output);
    // gh's listing keeps its columns; what it and the command line say is escaped.
    return ci_wait_exit_code(result, render_fields(result, mode));
}

}  // namespace quillmesh::cli::commands
