/*
 * Reads the dev-companion words into the core's options record. The shared scan writes flag values
 * straight into the record's fields, while the word handler takes the first word as the verb and
 * reads later ones by that verb.
 */
#include "cli/options/devcompanion_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

Result<core::devcompanion::DevcompanionOptions> parse_dc_options(
    const std::vector<std::string>& args) {
    core::devcompanion::DevcompanionOptions o;
    int words = 0;
    bool arg_taken = false;
    Grammar g;
    ValueFlag short_template = text_flag("-t", o.template_name);
    // `-t=x` sets nothing: the scan passes over it as an unknown dash token.
    short_template.joined = false;
    ValueFlag short_request = text_flag("-r", o.request);
    short_request.joined = false;
    g.values = {text_flag("--template", o.template_name),
                short_template,
                text_flag("--request", o.request),
                short_request,
                text_flag("--id", o.job_id),
                text_flag("--workspace", o.workspace)};
    g.switches = {true_switch("--no-llm", o.no_llm)};
    g.on_word = [&](const std::string& w) {
        if (words++ == 0) {
            o.subcommand = w;
        } else if (o.subcommand == "queue") {
            if (!arg_taken) o.arg = w;
            arg_taken = true;
        } else if (o.subcommand == "done") {
            if (o.job_id.empty()) o.job_id = w;
        }
    };
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // `done 7 --id 9` ends with 9 in both job_id and arg, since the copy waits for the whole scan.
    if (o.subcommand == "done" && !o.job_id.empty()) o.arg = o.job_id;
    return o;
}

}  // namespace quillmesh::cli::options
