/*
 * Reads three separate commands through the same token scan, each into its own record. Skills and
 * ci-wait keep words in local variables and settle them once the scan has ended, because their
 * meaning depends on the verb or on the flags given. Serve sets no word handler, so bare words are
 * ignored there.
 */
#include "cli/options/skills_options.h"

#include <cstdlib>

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

Result<core::skills::SkillsOptions> parse_skills_options(const std::vector<std::string>& args) {
    core::skills::SkillsOptions o;
    std::string tools;
    bool taken = false;
    std::string stray;
    Grammar g;
    g.values = {text_flag("--domain", o.domain), text_flag("--tools", tools)};
    g.on_word = [&](const std::string& w) {
        if (!taken) {
            o.subcommand = w;
        } else if (stray.empty()) {
            // Only the first extra word is kept, for the hint below; with verbs other than sync it
            // has no effect.
            stray = w;
        }
        taken = true;
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // `skills sync cursor` would otherwise sync every tool.
    if (o.subcommand == "sync" && !stray.empty())
        return Error{unexpected_word_message(stray, "--tools")};
    o.tools = split_tool_list(tools);
    return o;
}

Result<CiWaitOptions> parse_ci_wait_options(const std::vector<std::string>& args) {
    CiWaitOptions o;
    std::vector<std::string> words;
    Grammar g;
    g.values = {text_flag("--repo", o.repo), text_flag("--pr", o.pr),
                int_flag("--timeout", o.timeout)};
    g.on_word = [&](const std::string& w) { words.push_back(w); };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Positions are fixed: the PR is the second word even when the repo came from "--repo".
    if (o.repo.empty() && !words.empty()) o.repo = words[0];
    // `--repo a/b 7` leaves pr empty, as 7 is the first word; `a/b 7` fills both fields.
    if (o.pr.empty() && words.size() >= 2) o.pr = words[1];
    return o;
}

Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& env_token) {
    server::ServeOptions o;
    // Set before the scan so that the flag's setter can overwrite it; an unset and an empty
    // variable end up the same.
    o.auth_token = env_token.value_or("");
    bool no_browser = false;
    Grammar g;
    g.values = {text_flag("--host", o.host), int_flag("--port", o.port),
                text_flag("--auth-token", o.auth_token)};
    g.switches = {true_switch("--allow-remote", o.allow_remote),
                  true_switch("--no-browser", no_browser)};
    if (auto s = scan_tokens(args, g); !s) return s.error();
    o.open_browser = !no_browser;
    return o;
}

Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
    const char* token = std::getenv("QUILLMESH_TOKEN");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return parse_serve_options(args, token ? std::optional<std::string>(token) : std::nullopt);
}

}  // namespace quillmesh::cli::options
