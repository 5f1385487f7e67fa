/*
 * Turns the swarm command line into the core's options record in two stages. During the scan,
 * flags write their fields and the word handler puts a bare word into the next free slot its verb
 * has, with leftovers becoming task text. Afterwards aliases, defaults and the task's fallbacks
 * are settled in an order that matters: a lone word after `start` must become the task before the
 * request file or the issue is considered, and the recipe verbs then reread run_id and task.
 */
#include "cli/options/swarm_options.h"

#include "cli/options/grammar.h"
#include "core/base/file_read.h"
#include "core/base/text.h"

namespace quillmesh::cli::options {

namespace {

// A task file is prose; anything bigger is not one.
constexpr std::uint64_t kMaxRequestFileBytes = 16 * 1024 * 1024;

bool is_one_of(const std::string& w, std::initializer_list<const char*> words) {
    for (const char* x : words)
        if (w == x) return true;
    return false;
}

}  // namespace

Result<core::swarm::SwarmOptions> parse_swarm_options(const std::vector<std::string>& args) {
    core::swarm::SwarmOptions o;
    std::string workspace_alias;
    std::vector<std::string> task_words;
    bool attach_choice = false;

    // Acts only once the verb has been read: `cleanup --help` sets handoff_sub, while for verbs
    // other than these two the token is consumed without effect.
    auto help_request = [&o] {
        if (o.subcommand == "cleanup" || o.subcommand == "prune") o.handoff_sub = "help";
    };

    Grammar g;
    g.switches = {
        true_switch("--dry-run", o.dry_run),
        true_switch("--force", o.force),
        Switch{"--attach",
               [&] {
                   o.attach = true;
                   attach_choice = true;
               }},
        Switch{"--no-attach",
               [&] {
                   o.no_attach = true;
                   attach_choice = true;
               }},
        true_switch("--blocking", o.blocking),
        true_switch("--json", o.json),
        Switch{"--quiet", {}},
        Switch{"-h", help_request},
        Switch{"--help", help_request},
    };
    // Fills the same field as the dashed spelling, and its missing-value message names that
    // spelling too.
    ValueFlag older_than_underscore = text_flag("--older_than", o.older_than);
    older_than_underscore.reported_as = "--older-than";
    // `--to` picks its field by the verb read so far, so `promote` has to stand before it for
    // to_recipe to be filled.
    g.values = {
        text_flag("--older-than", o.older_than),
        older_than_underscore,
        text_flag("--recipe", o.recipe),
        text_flag("--backend", o.backend),
        text_flag("--ui", o.backend),
        text_flag("--workspace", o.workspace),
        text_flag("--repo", workspace_alias),
        text_flag("--C", workspace_alias),
        text_flag("-C", workspace_alias),
        text_flag("--request-file", o.request_file),
        text_flag("--issue", o.issue_ref),
        text_flag("--base-ref", o.base_ref),
        text_flag("--reason", o.reason),
        text_flag("--runner", o.runner),
        text_flag("--model-profile", o.model_profile),
        text_flag("--profile", o.model_profile),
        text_flag("--run-id", o.run_id),
        text_flag("--type", o.htype),
        text_flag("--from", o.from_role),
        ValueFlag{"--to",
                  [&o](const std::string& v) {
                      (o.subcommand == "promote" ? o.to_recipe : o.to_role) = v;
                  },
                  true,
                  {}},
        int_flag("--priority", o.priority),
        text_flag("--artifact", o.artifact),
        text_flag("--commit", o.commit),
        text_flag("--branch", o.branch),
        text_flag("--role", o.role),
        text_flag("--handoff", o.handoff_id),
    };

    // The order of these tests is the order of the slots: `handoff create r1` gives handoff_sub
    // create and run_id r1, and `approve r1 g1` gives run_id r1 and gate_id g1.
    g.on_word = [&](const std::string& w) {
        const std::string& sub = o.subcommand;
        if (sub.empty()) {
            if (!w.empty()) o.subcommand = (w == "ls") ? "list" : w;
            return;
        }
        if (is_one_of(sub, {"handoff", "task"}) && o.handoff_sub.empty()) {
            o.handoff_sub = w;
            return;
        }
        if (is_one_of(sub, {"cleanup", "prune"}) && w == "help") {
            o.handoff_sub = "help";
            return;
        }
        // Must come before the run_id slot, which would otherwise swallow the first word of the
        // text.
        if (sub == "init") {
            task_words.push_back(w);
            return;
        }
        if (o.run_id.empty()) {
            o.run_id = w;
            return;
        }
        // An empty word fills no slot; it only counts among the task words.
        if (!w.empty()) {
            if (is_one_of(sub, {"approve", "reject"}) && o.gate_id.empty()) {
                o.gate_id = w;
                return;
            }
            if (is_one_of(sub, {"activate", "deactivate", "logs"}) && o.role.empty()) {
                o.role = w;
                return;
            }
            // A word outside these three falls through to the task text.
            if (sub == "promote" && o.to_recipe.empty() && is_one_of(w, {"pair", "team", "full"})) {
                o.to_recipe = w;
                return;
            }
        }
        task_words.push_back(w);
    };

    if (auto s = scan_tokens(args, g); !s) return s.error();

    // `--workspace` beats its aliases wherever they stand on the line.
    if (o.workspace.empty()) o.workspace = workspace_alias;
    if (o.base_ref.empty()) o.base_ref = "HEAD";
    o.task = core::base::join_strings(task_words, " ");
    // `start "fix login"` leaves the text in run_id with no task words, so it moves to the task;
    // `start r1 "fix login"` keeps r1 as the run id.
    if (o.subcommand == "start" && o.task.empty() && !o.run_id.empty()) {
        o.task = o.run_id;
        o.run_id.clear();
    }
    // Task text wins over the file, and the file over the issue; an empty file leaves the task
    // empty even when an issue was given.
    if (o.task.empty()) {
        if (!o.request_file.empty()) {
            auto read = core::base::read_regular_file(o.request_file, kMaxRequestFileBytes);
            // Whatever made the read fail, this one message is given.
            if (!read) return Error{"--request-file not found: " + o.request_file, 0};
            o.task = std::move(*read.text);
        } else if (!o.issue_ref.empty()) {
            o.task = "Implement issue " + o.issue_ref;
        }
    }
    if (o.subcommand == "recipe" || o.subcommand == "recipes") {
        const bool singular = o.subcommand == "recipe";
        o.subcommand = "recipes";
        // `recipe show pair` arrives as run_id show and task pair, and ends with run_id pair. A
        // bare `recipe show` ends with no run_id, while a bare `recipes show` keeps show there.
        if (o.run_id == "show" && (singular || !o.task.empty())) {
            o.run_id = o.task;
            o.task.clear();
        }
        if (singular && o.run_id == "list") o.run_id.clear();
    }
    // Start attaches by default; either attach switch or a dry run turns this default off.
    if (o.subcommand == "start" && !attach_choice && !o.dry_run) o.attach = true;
    return o;
}

}  // namespace quillmesh::cli::options
