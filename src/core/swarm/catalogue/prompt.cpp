/*
 * Composes the text a role's agent session starts with and the manifest that describes it. The
 * role definition is looked up first; then the sections are gathered in a fixed order, from the
 * global protocol through persona and task to the hand-on or completion advice, joined with blank
 * lines and cut to the overall limit. The graph helpers of the recipe decide whether a role is
 * told to hand work on or to finish the run. The manifest's tags follow the same conditions as the
 * sections, and its size is taken last, from the finished text.
 */
#include "core/swarm/catalogue/prompt.h"

#include <algorithm>

#include "core/base/data_root.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/base/workspace_root.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"

namespace quillmesh::core::swarm {

namespace {

// Counts and cuts are in code points so that a prompt never ends inside a character.
constexpr size_t kPersonaChars = 2000;
constexpr size_t kTaskChars = 3000;
// Applies to the joined prompt. Persona and task have smaller caps of their own, but the handoff
// and the skills have none, so a long handoff can use up this limit.
constexpr size_t kPromptChars = 12000;
// A persona file is a page of prose; a larger one is not read.
constexpr std::uint64_t kMaxPersonaBytes = 1024 * 1024;

// UTF-8 continuation bytes have the form 10xxxxxx; everything else, ASCII included, starts a
// character. For the dash E2 80 94, E2 masks to C0 and counts, while 80 and 94 both mask to 80 and
// do not, giving one code point.
bool is_lead_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

size_t code_points(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), is_lead_byte));
}

// The first `n` code points, with the continuation bytes of the last one.
std::string first_code_points(const std::string& s, size_t n) {
    // The cut falls on the lead byte of the character after the last one kept. With n = 1 and the
    // bytes C3 A9 61, C3 raises `seen` to 1, A9 is passed over, and 61 finds `seen` equal to n, so
    // the two bytes C3 A9 are returned. A text of n characters or fewer never meets the condition
    // and comes back whole.
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_lead_byte(s[i]) && seen++ == n) return s.substr(0, i);
    }
    return s;
}

bool is_blank(const std::string& s) {
    return base::trim(s).empty();
}

// Tries the embedded copy, then the Quillmesh root, then the current directory. Each step runs
// only while the text is still empty, so an empty or unreadable file passes the search on to the
// next place instead of ending it.
std::string persona_text(const std::string& persona) {
    std::string text;
    // The name becomes a path part; one that could leave agents/ gets the fallback.
    if (base::is_plain_component(persona)) {
        const std::string key = "agents/" + persona + "/AGENT.md";
        if (base::embedded_is_file(key)) {
            if (auto t = base::embedded_read_file(key)) text = std::string(*t);
        }
        if (text.empty()) {
            auto root = base::find_quillmesh_root_with(base::FsService{});
            // The embedded root was already searched by key above, so only a different root is
            // read from disk.
            if (root && root->root != base::embedded_root)
                text =
                    base::read_text_file(base::path_join(root->root, "agents", persona, "AGENT.md"),
                                         {.max_bytes = kMaxPersonaBytes})
                        .value_or("");
        }
        if (text.empty()) {
            const std::string cwd = base::current_dir();
            if (!cwd.empty())
                text = base::read_text_file(base::path_join(cwd, "agents", persona, "AGENT.md"),
                                            {.max_bytes = kMaxPersonaBytes})
                           .value_or("");
        }
    }
    // Reached for a refused name as well as for a persona found nowhere; the role still gets a
    // usable section.
    if (text.empty())
        return "# Persona: " + persona + "\nAct as " + persona + " per Quillmesh guidance.";
    return first_code_points(text, kPersonaChars);
}

// Dashes are spelled as UTF-8 bytes. Keep a character that is not a hex digit, such as the space
// used here, after each escape: a hex escape takes in every hex digit that follows, so a letter
// like "a" directly behind \x94 would become part of it.
const char* const kGlobalProtocol =
    "# Quillmesh Swarm \xE2\x80\x94 Global Protocol\n"
    "- You are a role in a multi-agent swarm. Work only on your assigned task.\n"
    "- Do not push, do not merge to base branch, do not publish releases.\n"
    "- Transfer code only via validated Git commits on your Quillmesh-owned branch.\n"
    "- The swarm is a directed graph of roles: hand work forward to successors, and send "
    "feedback/re-work back to your predecessor \xE2\x80\x94 roles are started and woken "
    "automatically when a handoff reaches them.\n"
    "- Use durable handoffs via `quillmesh swarm handoff create` and `quillmesh swarm task "
    "next/complete`.\n"
    "- Inside a swarm run, the ONLY way to delegate to another swarm role is `quillmesh swarm "
    "handoff create`. NEVER use your internal Task/subagent tools to spawn a "
    "reviewer/qa/architect \xE2\x80\x94 those swarm roles run in isolated worktrees and are "
    "reached ONLY via handoffs. Self-review is forbidden.\n"
    "- Stay inside your worktree when you have one. Do not write outside "
    "`.quillmesh/swarm/runs/<run-id>/` except your worktree.\n"
    "- Keep artifacts under 1MB, no secrets, no full transcript forwarding.\n"
    "- Record decisions in artifacts and trace events.\n";

// Takes the place of the task contract when the task is blank. It is added for whichever role is
// being composed, not just for the entry role.
const char* const kInteractive =
    "# Interactive mode \xE2\x80\x94 No initial task\n"
    "> This swarm was started **without an initial prompt/task**. The user will provide the "
    "first request next in this same Herdr/Tmux session.\n"
    "\n"
    "**Instructions for the first agent (planner/implementer):**\n"
    "- **Do NOT invent work** or start tasks on your own. Do not create a plan or code yet.\n"
    "- Do only a **very brief** context analysis (max 3-4 sentences / 30 seconds):\n"
    "  - If you detect a **workspace** (exists `AGENTS.md` and/or `knowledge/` or "
    "`find_workspace_root()` is not None, e.g. `~/.ai-workspace`):\n"
    "    Run `quillmesh workspace context` and briefly review `AGENTS.md` + "
    "`knowledge/todos/pending.md`.\n"
    "    Also check `projects/` and `loops/` if present. Summarize in 2-3 lines what workspace "
    "it is.\n"
    "  - If no workspace, briefly review the current repo (`git status`, `cat README.md` / "
    "`pyproject.toml`).\n"
    "- Then **stay on standby** and confirm with a short message:\n"
    "  \"Brief analysis done \xE2\x80\x94 awaiting your first request. When you provide the "
    "task, I will apply `assistant` (discovery) + `workflow-generic-project` (plan -> approval "
    "-> implement -> review -> draft PR).\"\n"
    "- When the user sends the request (via chat or `quillmesh swarm handoff create --type "
    "artifact --from planner --to implementer --artifact artifacts/task-contract.md --run-id "
    "<run-id>`), apply the full flow: discovery per `assistant` (order README -> docs/ -> "
    "AGENTS.md -> CONTRIBUTING -> PR templates -> Makefile/package.json -> devcontainer/CI), "
    "then `workflow-generic-project` with plan approval gate before implementing, and "
    "`github-cli-workflow` for draft PR.\n";

// The predecessor named by the recipe wins. Without one, the roles are searched in recipe order
// for the first that lists this role among its successors, so with several incoming edges the
// earliest role is reported. The role itself is skipped, which keeps a self-edge from making it
// its own predecessor.
std::string predecessor_of(const std::string& recipe, const std::string& role) {
    std::string p = swarm_role_predecessor(recipe, role);
    if (!p.empty()) return p;
    for (const auto& r : swarm_recipe_roles(recipe)) {
        if (r == role) continue;
        auto next = swarm_next_roles(recipe, r);
        if (std::find(next.begin(), next.end(), role) != next.end()) return r;
    }
    // swarm_compose_role_prompt compares against this exact text to tell an entry node, so both
    // places must change together.
    return "none (entry node)";
}

std::string hand_on_section(const std::string& role, const std::vector<std::string>& produces,
                            const std::vector<std::string>& next, const std::string& predecessor,
                            const std::string& run) {
    // `next` must not be empty, since front() on an empty vector is undefined; the caller checks
    // this. All successors are listed in the text, but the sample commands name just the first.
    const std::string& first = next.front();
    const std::vector<std::string> lines = {
        "## Handoff \xE2\x80\x94 delegate to next role when done",
        "Your role `" + role + "` produces: " +
            (produces.empty() ? std::string("artifact") : base::join_strings(produces, ", ")),
        "Next role(s): " + base::join_strings(next, ", "),
        "Predecessor (for feedback/re-work): " + predecessor,
        "When you complete your work:",
        "1. If you created/modified code, commit it on your worktree branch (`git add` + `git "
        "commit`), then:",
        "   `quillmesh swarm handoff create --type commit --from " + role + " --to " + first +
            " --commit <40-hex-sha> --branch <your-branch>`",
        "2. If you created an artifact (e.g., `artifacts/review.md`), then:",
        "   `quillmesh swarm handoff create --type artifact --from " + role + " --to " + first +
            " --artifact artifacts/<file>.md`",
        "The next role will run `quillmesh swarm task next --role <next> --run-id <run_id>` to "
        "pick it up. Do not wait \xE2\x80\x94 the handoff is durable and the daemon will notify. "
        "The next role's tmux window will be auto-created by the handoff.",
        "IMPORTANT: After you finish writing the artifact or committing code, immediately run "
        "the `handoff create` command above \xE2\x80\x94 do NOT ask the user for confirmation, "
        "do NOT wait for 'do the handoff'.",
        "FORBIDDEN: Do not run a local code review via subagent/Task tool. Do not self-correct "
        "and re-commit as \"reviewer findings\" \xE2\x80\x94 commit once, then handoff. The "
        "swarm's reviewer runs in an isolated worktree and is reached ONLY via `handoff "
        "create`; you will be woken for feedback if needed.",
        "Run ID for this swarm: `" + run +
            "` \xE2\x80\x94 if the command says 'No run found', add `--run-id <run_id>` or "
            "ensure `QUILLMESH_SWARM_RUN_ID` is exported (it is in your tmux env).",
        "## Feedback \xE2\x80\x94 loop work back when needed",
        "You are a node in a directed graph, not a pipeline: if the next iteration belongs to an "
        "earlier role (re-work, failing checks, missing context, spec drift), send it back "
        "instead of forcing it forward:",
        "   `quillmesh swarm handoff create --type feedback --from " + role +
            " --to <predecessor> --blocking --run-id " + run + "`",
        "The predecessor is woken automatically and iterates; with `--blocking` the round-trip "
        "is bounded by the recipe (max 2 loops per role pair) so the graph always converges.",
        "Inspect the live topology anytime: `quillmesh swarm graph " + run + "`.",
    };
    return base::join_strings(lines, "\n");
}

}  // namespace

std::pair<std::string, SwarmPromptManifest> swarm_compose_role_prompt(
    const std::string& recipe, const std::string& role, const std::string& task,
    const std::string& handoff, const std::vector<std::string>& skills, const std::string& run_id) {
    // A recipe or role that is not found still yields a prompt, built from these read-only
    // defaults. The empty `produces` then shows up as "artifact" in the handoff section.
    SwarmRoleDef def{role, "read-only", "", {}, {}, {}, ""};
    if (auto found = swarm_role_def(recipe, role)) def = std::move(*found);
    const std::string run = run_id.empty() ? "see task contract" : run_id;
    const bool interactive = is_blank(task);

    SwarmPromptManifest m;
    m.role = role;
    m.persona = def.persona;
    m.policy = def.policy;
    m.recipe = recipe;
    m.model_profile_task = def.model_profile;
    m.is_interactive = interactive;
    // The tags repeat the conditions used for the sections further down: a blank task swaps the
    // bootstrap text for the contract, and handoff and skills appear only when given. A change to
    // one side needs the same change on the other.
    m.includes = {"global_protocol", "recipe_workflow", "persona",
                  interactive ? "interactive_bootstrap" : "task_contract"};
    if (!is_blank(handoff)) m.includes.push_back("handoff");
    if (!skills.empty()) m.includes.push_back("skills");

    std::vector<std::string> sections;
    sections.push_back(kGlobalProtocol);
    sections.push_back("# Recipe: " + recipe + " \xE2\x80\x94 Role: " + role +
                       "\nPolicy: " + def.policy + "\nPersona: " + def.persona + "\n");
    sections.push_back(persona_text(def.persona));
    // Both settings texts are fixed literals chosen by recipe name, not built from the recipe. A
    // change to the execution or workspace values of a built-in recipe has to be repeated here to
    // reach the agents.
    const bool builtin = recipe == "pair" || recipe == "team" || recipe == "full";
    sections.push_back(
        "Execution: " +
        std::string(builtin ? "{'max_concurrency': 2, 'lazy_start': True, 'resumable': True, "
                              "'max_role_round_trips': 2}"
                            : "{}") +
        "\nWorkspace: " +
        (builtin ? "{'strategy': 'worktree-per-writer', 'base_ref': 'HEAD', "
                   "'integration_branch': True, 'keep_on_failure': True}"
                 : "{}") +
        "\n");
    // The first role in recipe order is the entry node. The emptiness test comes first because a
    // recipe without roles has no front element.
    const auto roles = swarm_recipe_roles(recipe);
    if (!roles.empty() && roles.front() == role)
        sections.push_back(
            "# Entry node\nYou are the entry node of this run graph: the task contract below is "
            "yours to start. Downstream roles are spawned and woken automatically as your "
            "handoffs reach them.");
    if (!interactive) {
        sections.push_back("# Task Contract\n" + first_code_points(task, kTaskChars));
    } else {
        sections.push_back(kInteractive);
        // The hint is optional: when no workspace is found, the interactive text stands alone.
        if (auto ws = base::find_workspace_root())
            sections.push_back("# Workspace context hint\nDetected workspace at `" + *ws +
                               "` \xE2\x80\x94 run `quillmesh workspace context` to see session "
                               "state before waiting.");
    }
    if (!is_blank(handoff)) sections.push_back("# Current Handoff\n" + handoff);
    if (!skills.empty()) sections.push_back("# Skills: " + base::join_strings(skills, ", "));

    // Successors decide the closing section: a role that has some learns how to hand work on, and
    // one without is told to request final approval and promote the run.
    const auto next = swarm_next_roles(recipe, role);
    const std::string predecessor = predecessor_of(recipe, role);
    if (!next.empty()) {
        sections.push_back(hand_on_section(role, def.produces, next, predecessor, run));
    } else {
        sections.push_back(
            "## Completion \xE2\x80\x94 you are a terminal node\nWhen your integration work is "
            "done: request the final approval gate (`quillmesh swarm approve <run-id> final` is "
            "granted by the human) and run `quillmesh swarm promote <run-id>` to merge and "
            "finish the run.");
        // A terminal role that is also the entry node, as in a recipe with a single role, has
        // nobody to send work back to and gets no feedback section.
        if (predecessor != "none (entry node)")
            sections.push_back(
                "## Feedback \xE2\x80\x94 loop work back when needed\nIf the integration fails "
                "checks or the result needs re-work, send it back instead of forcing it: "
                "`quillmesh swarm handoff create --type feedback --from " +
                role + " --to " + predecessor + " --blocking --run-id " + run +
                "`. The predecessor is woken automatically and iterates (bounded by the recipe "
                "round-trip limit).\nInspect the live topology: `quillmesh swarm graph " +
                run + "`.");
    }

    std::string prompt = base::join_strings(sections, "\n\n");
    // The cut takes the end of the text, so sections placed late are the first to go and the
    // protocol at the front survives. The marker is added after the cut: a prompt of 12500 code
    // points keeps 12000 and gains the 12 of the line feed and "[truncated]", 12012 in all.
    if (code_points(prompt) > kPromptChars)
        prompt = first_code_points(prompt, kPromptChars) + "\n[truncated]";
    // Counted after the cut, so the marker is included; bytes would give a higher figure because
    // of the dashes.
    m.size_chars = static_cast<int>(code_points(prompt));
    return {std::move(prompt), std::move(m)};
}

// Members come out in the order they are written here. The shared catalogue options supply the
// compact form and the escaping.
std::string encode_prompt_manifest(const SwarmPromptManifest& m) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object()
        .member("role", m.role)
        .member("persona", m.persona)
        .member("policy", m.policy)
        .member("recipe", m.recipe)
        .key("includes");
    w.value(m.includes);
    w.member("size_chars", m.size_chars)
        .member("model_profile_task", m.model_profile_task)
        .member("is_interactive", m.is_interactive)
        .end_object();
    return w.take();
}

}  // namespace quillmesh::core::swarm
