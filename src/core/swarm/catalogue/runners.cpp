/*
 * Builds the shell command that starts an agent program for a role, and lists the runners with
 * their availability. The command is composed per runner from quoted words, and a model flag is
 * then spliced in right after the program name. The catalogue gathers one record per runner, which
 * the verb shows as JSON or as sorted text lines. The shell lookup supplies what the skeleton
 * runner executes in place of an agent.
 */
#include "core/swarm/catalogue/runners.h"

#include <algorithm>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

// Right-aligned in `width`; a longer text is kept whole.
std::string right(const std::string& text, size_t width) {
    // For width 12, "codex" gets seven leading spaces.
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::string shell_base_with(const std::function<bool(const std::string&)>& is_existing_file) {
    std::string shell = base::env_or_empty("SHELL");
    if (shell.empty() || !is_existing_file(shell)) {
        // Handing a role's session to a shell that is not installed would end it at once.
        shell = is_existing_file("/usr/bin/zsh") ? "/usr/bin/zsh" : "/bin/sh";
    }
    // Only the last path part is returned, so "/usr/bin/zsh" becomes "zsh" and the command finds
    // it through PATH. A path without a last part is returned whole.
    std::string name = base::base_name(shell);
    return name.empty() ? shell : name;
}

std::string shell_base() {
    return shell_base_with([](const std::string& p) { return base::is_file(p); });
}

std::string herdr_runner_cmd_for_model(const std::string& runner, const std::string& role,
                                       const std::string& prompt, const std::string& workdir,
                                       const std::string& prompt_file, const std::string& model) {
    // The prompt text decides this even when prompt_file is set: a blank prompt leaves the file
    // unused. Trimming serves the test only; the prompt itself is passed on untrimmed.
    const bool present = !base::trim(prompt).empty();
    const std::string qr = shell_quote(role);
    const std::string qw = shell_quote(workdir.empty() ? "." : workdir);
    const std::string qf = shell_quote(prompt_file);
    // The double quotes keep the file's content one argument; without them the shell would split
    // it at white space and expand wildcards. The substitution drops trailing newlines.
    const std::string p = prompt_file.empty() ? shell_quote(prompt) : "\"$(cat " + qf + ")\"";

    std::string cmd;
    if (runner == "opencode") {
        cmd = "opencode --agent " + qr + (present ? " --prompt " + p : "");
    } else if (runner == "claude") {
        cmd = "claude --dangerously-skip-permissions";
        // With a file, its content is given twice: as an addition to the system prompt and as the
        // first message. An inline prompt is given as the message only.
        if (present)
            cmd += prompt_file.empty() ? " " + p : " --append-system-prompt-file " + qf + " " + p;
    } else if (runner == "cursor") {
        cmd = "cursor-agent" + (present ? " " + p : "");
    } else if (runner == "codex") {
        cmd = "codex -C " + qw + (present ? " " + p : "");
    } else if (runner == "copilot") {
        cmd = "copilot --name " + shell_quote("Swarm " + role) + (present ? " -i " + p : "");
    } else if (runner == "muse") {
        cmd = "muse chat" + (present ? " " + p : "");
    } else if (runner == "skeleton" || runner == "auto") {
        // exec replaces the waiting shell with an interactive one, so the session stays open after
        // the echo. Prompt and model play no part here.
        return "echo " + shell_quote("[skeleton:" + role + "] ready -- no LLM") + " && exec " +
               shell_base();
    } else {
        // A runner without a branch above is quoted as one word and gets no model flag.
        return shell_quote(runner) + (present ? " " + p : "");
    }

    if (model.empty() || model == "auto") return cmd;
    std::string flag;
    if (runner == "codex")
        flag = " -m ";
    else if (runner == "opencode" || runner == "claude" || runner == "cursor" ||
             runner == "copilot")
        flag = " --model ";
    else
        return cmd;
    // The flag goes in front of the other arguments. If the program name is codex, the command
    // codex -C '.' 'hi' with model m becomes codex -m 'm' -C '.' 'hi'. A command that does not
    // begin with the program name is returned unchanged, as there is no known place to cut it.
    const std::string bin = runners::runner_bin(runner);
    if (cmd.compare(0, bin.size(), bin) != 0) return cmd;
    return bin + flag + shell_quote(model) + cmd.substr(bin.size());
}

std::vector<std::pair<std::string, RunnerInfo>> runner_catalogue() {
    std::vector<std::pair<std::string, RunnerInfo>> out;
    for (const auto& name : runners::runner_names()) {
        if (name == "auto") continue;
        out.emplace_back(name, RunnerInfo{runners::runner_cap(name), runner_available(name),
                                          runners::runner_herdr(name), runners::runner_bin(name)});
    }
    return out;
}

std::string runner_catalogue_json(const std::vector<std::pair<std::string, RunnerInfo>>& c) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object();
    for (const auto& [name, info] : c) {
        w.key(name)
            .begin_object()
            .member("cap", info.cap)
            .member("available", info.available)
            .member("herdr", info.herdr)
            .member("bin", info.bin)
            .end_object();
    }
    w.end_object();
    return w.take();
}

SwarmReport swarm_runners(const SwarmOptions& options) {
    const auto catalogue = runner_catalogue();
    SwarmReport r;
    r.ok = true;
    if (options.json) {
        r.message = runner_catalogue_json(catalogue);
    } else {
        std::vector<std::string> lines;
        for (const auto& [name, info] : catalogue)
            lines.push_back(right(name, 12) + " " + right(info.cap, 10) + " " +
                            right(info.available ? "available" : "missing", 10) +
                            " herdr:" + info.herdr);
        // The padding takes part in the sort, and a space sorts before letters, so shorter names
        // come first: "codex" stands before "claude". The JSON form keeps the catalogue's order.
        std::sort(lines.begin(), lines.end());
        r.message = base::join_strings(lines, "\n");
    }
    r.data.set("subcommand", "runners");
    r.data.set("count", std::to_string(catalogue.size()));
    return r;
}

}  // namespace quillmesh::core::swarm
