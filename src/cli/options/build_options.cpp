/*
 * Turns the rebuilt argument list of each command into its options struct. Each reader describes
 * its flags and words in a Grammar tied to the fields of a local struct, and scan_tokens then
 * fills those fields as it walks the tokens. The grammar refers to that local, so the scan has to
 * finish before the struct is returned. Fields whose flag is absent keep their defaults.
 */
#include "cli/options/build_options.h"

#include "cli/options/grammar.h"
#include "core/base/unicode_lower.h"

namespace quillmesh::cli::options {

namespace {

// These readers cannot fail, so a value flag in last position is simply left alone.
Grammar lenient_grammar() {
    Grammar g;
    g.missing_value_fails = false;
    return g;
}

}  // namespace

core::compile::BuildOptions parse_build_options(const std::vector<std::string>& args) {
    core::compile::BuildOptions o;
    // Writing is the normal case. --check turns it off while turning the comparison on, so a check
    // leaves the output alone.
    o.write = true;
    Grammar g = lenient_grammar();
    g.switches = {Switch{"--check", [&o] {
                             o.check = true;
                             o.write = false;
                         }}};
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product),
                text_flag("--output", o.output)};
    scan_tokens(args, g);
    return o;
}

core::compile::DiffOptions parse_diff_options(const std::vector<std::string>& args) {
    core::compile::DiffOptions o;
    Grammar g = lenient_grammar();
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product)};
    scan_tokens(args, g);
    return o;
}

DoctorOptions parse_doctor_options(const std::vector<std::string>& args) {
    DoctorOptions o;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--fix", o.fix), true_switch("--provenance", o.provenance)};
    scan_tokens(args, g);
    return o;
}

core::mcp::McpOptions parse_mcp_options(const std::vector<std::string>& args) {
    core::mcp::McpOptions o;
    int words = 0;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--offline", o.offline)};
    // Words are told apart by position alone: "add foo bar" gives subcommand "add" and provider
    // "foo", and "bar" is counted but dropped.
    g.on_word = [&](const std::string& w) {
        if (words == 0) o.subcommand = w;
        if (words == 1) o.provider = w;
        ++words;
    };
    scan_tokens(args, g);
    return o;
}

core::compile::PluginOptions parse_plugin_options(const std::vector<std::string>& args) {
    core::compile::PluginOptions o;
    bool taken = false;
    Grammar g = lenient_grammar();
    g.on_word = [&](const std::string& w) {
        if (!taken) o.subcommand = w;
        // A separate mark, so that even an empty first word takes the place and a later word
        // cannot move into it.
        taken = true;
    };
    scan_tokens(args, g);
    return o;
}

InsightsOptions parse_insights_options(const std::vector<std::string>& args) {
    InsightsOptions o;
    bool tool_taken = false;
    std::string tool;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--json", o.json), true_switch("--no-llm", o.no_llm)};
    g.values = {int_flag("--days", o.days), text_flag("--output", o.output)};
    g.on_word = [&](const std::string& w) {
        // Lowercased so that "Claude" and "claude" name the same tool; words after the first are
        // ignored.
        if (!tool_taken) tool = core::base::simple_lower(w);
        tool_taken = true;
    };
    scan_tokens(args, g);
    // A missing word and an empty one both select the report over all tools.
    o.tool = tool.empty() ? "all" : tool;
    return o;
}

}  // namespace quillmesh::cli::options
