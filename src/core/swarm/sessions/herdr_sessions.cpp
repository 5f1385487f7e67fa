// The run's Herdr workspace and the lookups that find its ids again. Herdr's answers are
// searched as text for the keys it prints, never parsed, so any layout that keeps those keys
// in the expected order is understood.
#include <chrono>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/catalogue/runners.h"
#include "core/swarm/sessions/role_lines.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_store.h"

namespace quillmesh::core::swarm {

namespace {

// herdr itself sets no limit; a hung herdr must not hold the start for ever.
constexpr auto kSpawnTimeout = std::chrono::seconds(10);
// The limit holds for one herdr call, not for a whole lookup: herdr_role_pane_id makes three calls
// in turn, so it can take about 15 s before it gives up.
constexpr auto kLookupTimeout = std::chrono::seconds(5);

// Each key runs through the opening quote of its value, so the value starts at the match plus the
// key's size. The leading quote keeps a longer key that merely ends in pane_id from matching. A
// blank after the colon defeats the match, which is why workspace_id_of and herdr_pane_id have a
// second way of searching.
const std::string kPaneKey = "\"pane_id\":\"";
const std::string kWorkspaceKey = "\"workspace_id\":\"";
const std::string kTabKey = "\"tab_id\":\"";
const std::string kLabelKey = "\"label\":\"";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The text from `from` up to the next double quote; "" when no double quote follows.
std::string up_to_quote(const std::string& text, size_t from) {
    const auto end = text.find('"', from);
    return end == std::string::npos ? "" : text.substr(from, end - from);
}

// The value after the first occurrence of `key` (a key ending in an opening quote).
std::string value_after(const std::string& text, const std::string& key, size_t from = 0) {
    const auto at = text.find(key, from);
    return at == std::string::npos ? "" : up_to_quote(text, at + key.size());
}

// Tries the compact key first, then walks quote by quote from the bare name. With `"workspace_id":
// "w1"` the text after the name is `": "w1"`; cutting past the first quote leaves `: "w1"`, whose
// leading colon shows that the key was just closed, so one more quote is passed and `w1` remains.
// With `workspace_id: "w1"` the first quote already opens the value.
std::string workspace_id_of(const std::string& out) {
    if (!contains(out, "workspace_id")) return "";
    if (contains(out, kWorkspaceKey)) return value_after(out, kWorkspaceKey);
    // The key with a blank after its colon, quoted or not.
    std::string rest = out.substr(out.find("workspace_id") + std::string("workspace_id").size());
    auto quote = rest.find('"');
    if (quote == std::string::npos) return "";
    rest = rest.substr(quote + 1);
    if (rest.starts_with(":") || rest.starts_with("\":\"")) {
        quote = rest.find('"');
        if (quote == std::string::npos) return "";
        rest = rest.substr(quote + 1);
    }
    return up_to_quote(rest, 0);
}

std::string first_line(const std::string& text) {
    const std::string trimmed = base::trim(text);
    return trimmed.substr(0, trimmed.find('\n'));
}

SwarmSpawnResult herdr_result(bool ok, std::string message) {
    SwarmSpawnResult r;
    r.ok = ok;
    r.message = std::move(message);
    r.data.set("backend", "herdr");
    return r;
}

}  // namespace

std::string herdr_pane_id(const std::string& text) {
    if (contains(text, kPaneKey)) return value_after(text, kPaneKey);
    const auto at = text.find("pane_id");
    if (at == std::string::npos) return "";
    std::string rest = text.substr(at + std::string("pane_id").size());
    auto quote = rest.find('"');
    if (quote == std::string::npos) return "";
    rest = rest.substr(quote + 1);
    quote = rest.find('"');
    if (quote == std::string::npos) return "";
    // `"pane_id": "p3"`: past the key's closing quote comes the colon, then the value.
    if (rest.starts_with(":")) return up_to_quote(rest, quote + 1);
    // Reached when the key itself is unquoted: in `pane_id: "p3"` the first quote opened the
    // value, so `p3"` is left and the id ends at the next quote.
    return rest.substr(0, quote);
}

std::string herdr_resolve_workspace_id(const std::string& run_id) {
    auto run = run_session_tool({"herdr", "workspace", "list"}, kLookupTimeout);
    if (!run || run->exit_code != 0) return "";
    const std::string& out = run->stdout_text;
    // The closing quote keeps run s1 from matching the label of run s10.
    const auto label = out.find(kLabelKey + swarm_session_name(run_id) + "\"");
    if (label == std::string::npos) return "";
    // The id is the first workspace_id printed after the label, so an entry has to print its label
    // ahead of its id for the two to belong together.
    return value_after(out, kWorkspaceKey, label);
}

std::string herdr_role_pane_id(const std::string& run_id, const std::string& role) {
    const std::string workspace_id = herdr_resolve_workspace_id(run_id);
    if (workspace_id.empty()) return "";
    // The list is limited to this workspace because a tab is labelled with the bare role name,
    // which the workspaces of other runs can use as well.
    auto tabs =
        run_session_tool({"herdr", "tab", "list", "--workspace", workspace_id}, kLookupTimeout);
    if (!tabs) return "";
    const std::string& tab_out = tabs->stdout_text;
    const auto label = tab_out.find(kLabelKey + role + "\"");
    if (label == std::string::npos) return "";
    const std::string tab_id = value_after(tab_out, kTabKey, label);
    if (tab_id.empty()) return "";

    // Lists the panes of every workspace; the pane whose entry names the tab is the one.
    auto panes = run_session_tool({"herdr", "pane", "list"}, kLookupTimeout);
    if (!panes) return "";
    const std::string& out = panes->stdout_text;
    // The pane key alone is 11 characters long, so an answer of 10 or fewer cannot hold a pane.
    if (out.size() <= 10) return "";
    // The closing quote keeps tab t1 from matching an entry of tab t10.
    const std::string tab_ref = kTabKey + tab_id + "\"";
    size_t pos = 0;
    // Cuts the answer into segments, each running from a pane's id up to the next pane key or the
    // end of the text. Given `"pane_id":"p1","tab_id":"t1"` followed by
    // `"pane_id":"p2","tab_id":"t2"` and a search for t2, the first segment names only t1, so the
    // scan moves on and the second returns p2. This relies on an entry printing its pane_id before
    // its tab_id.
    while (true) {
        const auto key = out.find(kPaneKey, pos);
        if (key == std::string::npos) return "";
        const auto start = key + kPaneKey.size();
        const auto close = out.find('"', start);
        if (close == std::string::npos) return "";
        const auto next = out.find(kPaneKey, start);
        const std::string segment =
            out.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (contains(segment, tab_ref)) return out.substr(start, close - start);
        pos = close + 1;
    }
}

// Creates the workspace, sets up the waiting tabs, starts the first role in the root pane and
// focuses last. Failing before a workspace id is known ends the spawn. After that, a tab or pane
// that cannot be set up is passed over and the rest goes on, so from there ok depends only on the
// trace lines having been written.
SwarmSpawnResult spawn_herdr_workspace(const std::string& workspace, const std::string& run_id,
                                       const std::string& task, const std::string& recipe,
                                       const std::string& runner, const std::string& model_profile,
                                       const StringMap& person_bindings,
                                       const StringMap& role_runners,
                                       const StringMap& role_models) {
    const std::string label = swarm_session_name(run_id);
    auto created = run_session_tool(
        {"herdr", "workspace", "create", "--cwd", workspace, "--label", label, "--no-focus"},
        kSpawnTimeout);
    if (!created) return herdr_result(false, created.message());
    if (created->exit_code != 0) return herdr_result(false, session_tool_detail(*created));

    const std::string& out = created->stdout_text;
    // Without a recognisable answer or a workspace id no role was started, which the start
    // must report as a failed spawn rather than as a workspace.
    if (!contains(out, "workspace_created") && !contains(out, "workspace_id")) {
        auto r =
            herdr_result(false, "workspace " + label + " (herdr output: " + first_line(out) + ")");
        r.data.set("run_id", run_id);
        return r;
    }
    const std::string workspace_id = workspace_id_of(out);
    // The search starts behind the root_pane key, since a pane_id printed earlier in the answer
    // may belong to something else. Only when that gives nothing is the first pane_id of the whole
    // answer used.
    std::string root_pane;
    if (const auto root = out.find("\"root_pane\""); root != std::string::npos)
        root_pane = herdr_pane_id(out.substr(root + std::string("\"root_pane\"").size()));
    if (root_pane.empty()) root_pane = herdr_pane_id(out);
    if (workspace_id.empty()) {
        auto r = herdr_result(false, "workspace " + label + " created");
        r.data.set("run_id", run_id);
        return r;
    }

    const std::vector<std::string> roles = swarm_recipe_roles(recipe);
    const std::string shell = user_shell();
    const std::string run_dir = swarm_run_dir(workspace, run_id);
    // The first trace line that could not be written fails the spawn.
    Status traced = ok_status();
    auto trace = [&](const std::string& kind, const std::string& detail) {
        if (Status line = append_swarm_trace(run_dir, kind, detail); !line && traced) traced = line;
    };

    // Starts at 1 because roles[0] runs in the root pane that came with the workspace.
    for (size_t i = 1; i < roles.size(); ++i) {
        const std::string& role = roles[i];
        auto tab = run_session_tool({"herdr", "tab", "create", "--workspace", workspace_id, "--cwd",
                                     workspace, "--label", role, "--no-focus"},
                                    kSpawnTimeout);
        if (!tab || tab->exit_code != 0 || !contains(tab->stdout_text, "tab_id")) continue;
        // Falls back from the recipe's own predecessor to the role listed just before, then to a
        // fixed phrase, so neither the waiting text nor the trace shows a blank name.
        std::string predecessor = swarm_role_predecessor(recipe, role);
        if (predecessor.empty()) predecessor = roles[i - 1];
        if (predecessor.empty()) predecessor = "previous role";
        // shell_base, not the user's shell: the tab must keep a shell that exists here.
        const std::string line = swarm_role_waiting_line(predecessor, role, run_id, shell_base());
        const std::string pane = herdr_pane_id(tab->stdout_text);
        if (pane.empty()) continue;
        auto typed = run_session_tool(
            {"herdr", "pane", "run", pane, swarm_role_shell_command(line)}, kSpawnTimeout);
        if (!typed) continue;
        trace("agent_waiting", role + ":" + predecessor);
    }

    // "auto" is resolved here because this default also goes to profile_model, which compares
    // runner names exactly. An entry in role_runners or role_models takes precedence for its role.
    const std::string runner_label = runner == "auto" ? "opencode" : runner;
    const bool start_first = !roles.empty() && !roles[0].empty() && !root_pane.empty();
    if (start_first) {
        const std::string& role = roles[0];
        const std::string* entry = role_runners.find(role);
        const std::string role_runner = entry ? *entry : runner_label;
        const std::string* model_entry = role_models.find(role);
        const std::string model =
            model_entry ? *model_entry : profile_model(model_profile, role_runner);
        // The empty string is the prompt file: none is used here, while the tmux spawn passes
        // prompts/<role>.md.
        const std::string line = swarm_role_start_line(
            run_id, run_dir, workspace, role, person_bindings, role_runner, task, "", model);
        auto typed = run_session_tool(
            {"herdr", "pane", "run", root_pane, swarm_role_shell_command(line)}, kSpawnTimeout);
        if (!typed) {
            trace("herdr_agent_failed", role + ":" + typed.message());
        } else if (typed->exit_code == 0) {
            trace("herdr_agent_started", role + "=" + role_runner + " pane=" + root_pane);
            // The result of the wake-up is not looked at, so a skeleton that was not woken leaves
            // the outcome of the spawn unchanged.
            if (role_runner == "skeleton")
                swarm_wake_agent(run_id, role, "herdr", root_pane, "", run_dir);
        } else if (typed->exit_code != -1) {
            trace("herdr_agent_failed", role + ":" + session_tool_detail(*typed));
        }
    }

    SwarmSpawnResult result = herdr_result(true, "");
    result.data.set("run_id", run_id);
    result.data.set("workspace_id", workspace_id);
    const std::string named = "workspace " + label + " (" + workspace_id + ")";
    // The workspace and its tabs were created with --no-focus, so this is the one step that brings
    // it to the front. The roles are already set up by now, so a failure becomes a warning in the
    // message and leaves ok true.
    auto focused = run_session_tool({"herdr", "workspace", "focus", workspace_id}, kSpawnTimeout);
    if (!focused) {
        result.message = named + " created; focus warning: " + focused.message();
    } else if (focused->exit_code != 0) {
        result.message = named + " created; focus warning: " + base::trim(focused->stderr_text);
    } else {
        result.message = named + " \u2014 " + std::to_string(roles.size()) + " tabs, ";
        if (start_first)
            result.message += "agent " + roles[0] + "=" + runner_label + " (" + root_pane + "), ";
        result.message += "shell=" + shell + ", focused";
    }
    if (!traced) {
        result.ok = false;
        result.message += "; " + traced.message();
    }
    return result;
}

}  // namespace quillmesh::core::swarm
