// The swarm dispatcher: one table of verbs, the sub-verbs of handoff and task, and
// `models`, which is answered here. The help forms are the command line's.
#include <string_view>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/backends.h"
#include "core/swarm/catalogue/catalog.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/sessions/agent_run.h"
#include "core/swarm/sessions/attach.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/swarm_workspace.h"
#include "core/swarm/store/task_queue.h"
#include "core/swarm/swarm.h"
#include "core/swarm/verbs/cleanup.h"
#include "core/swarm/verbs/handoff_create.h"
#include "core/swarm/verbs/promote.h"
#include "core/swarm/verbs/run_verb.h"
#include "core/swarm/verbs/staged_run.h"
#include "core/swarm/verbs/start.h"
#include "core/swarm/verbs/stop.h"
#include "core/swarm/views/graph.h"
#include "core/swarm/views/views.h"

namespace quillmesh::core::swarm {

namespace {

// Every handler gets the resolved workspace root and its own copy of the options.
using Handler = SwarmReport (*)(const std::string& workspace, const SwarmOptions& options);

// A row is chosen by name and sub together, so "task" can have two rows. Neither "task" nor
// "handoff" has a row with an empty sub, and giving either word alone therefore finds nothing. The
// handler is a plain function pointer: a lambda in the table must not capture.
struct Verb {
    std::string_view name;
    std::string_view sub;  // the sub-verb of handoff and task, else ""
    Handler handler;
};

// Declared ahead because the table needs its address, while the definition below relies on helpers
// that come after the table.
SwarmReport models(const std::string& workspace, const SwarmOptions& options);

// Names are matched byte for byte; there are no aliases here.
const Verb kVerbs[] = {
    {"start", "", swarm_start},
    {"init", "", swarm_init},
    {"plan", "", swarm_plan},
    {"activate", "", swarm_activate},
    {"deactivate", "", swarm_deactivate},
    {"promote", "", swarm_promote},
    {"pause", "", swarm_pause},
    {"resume", "", swarm_resume},
    {"stop", "", swarm_stop},
    {"cancel", "", swarm_cancel},
    {"cleanup", "", swarm_cleanup},
    {"attach", "", swarm_attach},
    {"graph", "", swarm_graph},
    {"prune", "", swarm_prune},
    {"task", "next", swarm_task_next},
    {"task", "complete", swarm_task_complete},
    {"run-agent", "", swarm_run_agent},
    {"list", "",
     [](const std::string& ws, const SwarmOptions& o) { return swarm_list(ws, o.json); }},
    {"status", "", swarm_status},
    {"approve", "", swarm_approve},
    {"reject", "", swarm_reject},
    {"watch", "", swarm_watch},
    {"report", "", swarm_report},
    {"artifacts", "", swarm_artifacts},
    {"handoffs", "", swarm_handoffs},
    {"logs", "", swarm_logs},
    {"approvals", "", swarm_approvals},
    {"handoff", "create",
     [](const std::string& ws, const SwarmOptions& o) { return swarm_handoff_create(ws, o); }},
    {"recipes", "", [](const std::string&, const SwarmOptions& o) { return swarm_recipes(o); }},
    {"recipe", "", [](const std::string&, const SwarmOptions& o) { return swarm_recipes(o); }},
    {"runners", "", [](const std::string&, const SwarmOptions& o) { return swarm_runners(o); }},
    {"backends", "", [](const std::string&, const SwarmOptions&) { return swarm_backends(); }},
    {"doctor", "", [](const std::string& ws, const SwarmOptions&) { return swarm_doctor(ws); }},
    {"models", "", models},
};

// The subcommand is recorded in the data of successes and refusals alike, so a reader of the data
// can tell which verb answered.
SwarmReport report(bool ok, std::string message, const std::string& subcommand) {
    SwarmReport r{ok, std::move(message), {}};
    r.data.set("subcommand", subcommand);
    return r;
}

// A refusal that shows a word of the command line: its lines are escaped for a terminal.
SwarmReport refusal(const std::vector<std::string>& lines, const std::string& subcommand) {
    // The message keeps the words as they were given, while text holds the escaped form for
    // display. Both are built from the same lines and must stay in step.
    SwarmReport r = report(false, base::join_strings(lines, "\n"), subcommand);
    r.text = base::join_report_lines(lines);
    return r;
}

const Verb* find_verb(const std::string& name, const std::string& sub) {
    // The first matching row wins, so a second row with the same name and sub would never be
    // reached.
    for (const Verb& v : kVerbs)
        if (v.name == name && v.sub == sub) return &v;
    return nullptr;
}

// --- models ---

std::string pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The pointer leads into the models passed in and is valid only while they live. Null means that
// the runner has no entry, which differs from an entry with an empty model.
const std::string* model_for(const RunnerModels& models, const std::string& runner) {
    for (const auto& [r, m] : models)
        if (r == runner) return &m;
    return nullptr;
}

// As with model_for, the result points into the argument, so the caller must keep the profiles
// alive while using it.
const RunnerModels* profile_of(const ModelProfiles& profiles, const std::string& name) {
    for (const auto& [p, models] : profiles)
        if (p == name) return &models;
    return nullptr;
}

// "auto" is left out in both cases. The skeleton runner is left out of the table's columns but is
// named in the hint for an unknown runner.
std::vector<std::string> runner_columns(bool with_skeleton) {
    std::vector<std::string> out;
    for (auto& name : runners::runner_names())
        if (name != "auto" && (with_skeleton || name != "skeleton")) out.push_back(name);
    return out;
}

std::string profile_table(const ModelProfiles& profiles) {
    // Ten characters wide, to match the padding of the profile names below: "economy" gets three
    // spaces. Change both together.
    std::string header = "profile   ";
    for (const auto& runner : runner_columns(false)) header += pad(runner, 12);
    std::vector<std::string> lines = {header};
    // The rows and their order are fixed here. A profile missing from the data still gets a row,
    // filled with "-", and a profile with another name does not appear in the table, though the
    // JSON form has it.
    for (const char* name : {"economy", "balanced", "quality", "private"}) {
        const RunnerModels* row = profile_of(profiles, name);
        std::string line = pad(name, 10);
        // Must use the same column list as the header, or the models would stand under the wrong
        // runners. A model of 12 characters or more is kept whole and pushes the later columns to
        // the right.
        for (const auto& runner : runner_columns(false)) {
            const std::string* model = row ? model_for(*row, runner) : nullptr;
            line += pad(model ? *model : "-", 12);
        }
        lines.push_back(line);
    }
    return base::join_strings(lines, "\n");
}

// The callback gets a writer whose outer object is already open. It must write members only and
// close each object it opens itself, because the closing call here is meant for the outer one.
template <class Emit>
std::string json_object(Emit emit) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object();
    emit(w);
    w.end_object();
    return w.take();
}

// The answer has three shapes. Without a runner it covers all profiles, as a table or as JSON;
// with a runner alone it is a JSON object of profile to model, whether or not JSON was asked for;
// with a runner and a profile it is the bare model name.
SwarmReport models(const std::string&, const SwarmOptions& o) {
    const ModelProfiles profiles = runners::model_profiles();
    // Built up front because two of the branches below return it. When no runner was given it is
    // simply dropped.
    const SwarmReport unknown_runner = refusal(
        {"Unknown runner '" + o.runner + "'. Use " + base::join_strings(runner_columns(true), "|")},
        "models");
    // The profile option is not read in this branch; it counts only together with a runner.
    if (o.runner.empty()) {
        if (!o.json) return report(true, profile_table(profiles), "models");
        return report(true, json_object([&](platform::json::Writer& w) {
                          for (const auto& [profile, runners] : profiles) {
                              w.key(profile).begin_object();
                              for (const auto& [runner, model] : runners) w.member(runner, model);
                              w.end_object();
                          }
                      }),
                      "models");
    }
    if (o.model_profile.empty()) {
        const RunnerModels* economy = profile_of(profiles, "economy");
        // The economy profile serves as the list of known runners here: a runner without an entry
        // in it is refused before any JSON is built.
        if (!economy || !model_for(*economy, o.runner)) return unknown_runner;
        SwarmReport r = report(true, json_object([&](platform::json::Writer& w) {
                                   for (const auto& [profile, runners] : profiles) {
                                       const std::string* m = model_for(runners, o.runner);
                                       // A profile without this runner gets an empty string, so
                                       // its key is still present in the object.
                                       w.member(profile, m ? *m : std::string());
                                   }
                               }),
                               "models");
        r.data.set("runner", o.runner);
        return r;
    }
    // The profile is checked before the runner, so when both are unknown the refusal speaks of the
    // profile.
    const RunnerModels* row = profile_of(profiles, o.model_profile);
    if (!row)
        return refusal({"Unknown model-profile '" + o.model_profile +
                        "'. Use economy|balanced|quality|private"},
                       "models");
    // Here the runner is judged by the chosen profile and not by economy, as it is when no profile
    // is given.
    const std::string* model = model_for(*row, o.runner);
    if (!model) return unknown_runner;
    SwarmReport r = report(true, *model, "models");
    r.data.set("runner", o.runner);
    r.data.set("profile", o.model_profile);
    return r;
}

}  // namespace

// Answers help first, then finds the workspace, adjusts a private copy of the options and hands
// both to one handler. The root scope is a local object, so it lasts until the handler has
// returned. A word that matches no row ends in a refusal and no handler runs.
SwarmReport run_swarm(const SwarmOptions& options) {
    // Every caller gets the help pages, before the workspace is looked for.
    if (auto help = swarm_help_reply(options)) return *help;
    // Looked for even when the handler will ignore it, as those of recipes, runners and backends
    // do.
    const std::string workspace = find_swarm_workspace(options.workspace);
    // Each root a verb writes below is opened once, from the path found here.
    SwarmRootScope roots;
    // The rewriting below moves strings between fields, which must not touch the caller's options.
    SwarmOptions o = options;
    // A reference into the copy, so nothing below may move from or change o.subcommand before the
    // lookup and the refusal have used it.
    const std::string& verb = o.subcommand;

    // Drops the word "show" by shifting the name after it into run_id, where it stands when "show"
    // is left out. With run_id "show" and task "pair", the handler sees run_id "pair" and an empty
    // task. The name is taken from task first, then from gate_id. Only "recipe" is treated so;
    // "recipes" keeps its words.
    if (verb == "recipe" && o.run_id == "show") {
        if (!o.task.empty()) {
            o.run_id = std::move(o.task);
            // A moved-from string has an unspecified value, so it is cleared to make sure the
            // handler sees it as empty.
            o.task.clear();
        } else if (!o.gate_id.empty()) {
            o.run_id = std::move(o.gate_id);
            o.gate_id.clear();
        } else {
            // "recipe show" without a name becomes the same request as "recipe" alone.
            o.run_id.clear();
        }
    }
    if (verb == "handoff") {
        // The sub-verb is matched exactly, so a missing one is refused in the same way as a
        // misspelt one.
        if (const Verb* v = find_verb(verb, o.handoff_sub)) return v->handler(workspace, o);
        return refusal({"Unknown handoff command: " + o.handoff_sub,
                        "Run 'quillmesh swarm handoff create --help' for usage."},
                       "handoff");
    }
    if (verb == "task") {
        // The sub-verb of task travels in handoff_sub too; there is no separate field for it in
        // this lookup.
        if (const Verb* v = find_verb(verb, o.handoff_sub)) return v->handler(workspace, o);
        return refusal({"Unknown task command: " + o.handoff_sub,
                        "Usage: quillmesh swarm task <next|complete>"},
                       "task");
    }
    // Handoff and task have returned by now. The empty sub matches the rows of all other verbs.
    if (const Verb* v = find_verb(verb, "")) return v->handler(workspace, o);
    return refusal({"Unknown command: " + verb, "Run 'quillmesh swarm help' for usage."}, verb);
}

// The result is filed under the one name "swarm"; which verb ran is told by the subcommand entry
// in the data, where the handler sets it.
CommandResult swarm_result(const SwarmReport& report) {
    return verb_result("swarm", report.ok, report.message, report.data);
}

}  // namespace quillmesh::core::swarm
