/*
 * Settles which agent program a loop uses and builds the command that starts it. A requested name
 * is first reduced to a canonical one, and runner_argv then matches that exact spelling, so
 * aliases must be resolved beforehand. The resulting list goes to execute_loop_runner, which
 * quotes each element for the shell and starts nothing when the list is empty.
 */
#include "core/loop/runner.h"

#include <algorithm>
#include <map>

#include "core/agent_tools/agent_tools.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/process/child.h"

namespace quillmesh::core::loop {

namespace {

// Makes spellings comparable: " Cursor_Agent " becomes "cursor-agent", the hyphenated form the
// alias table uses.
std::string normalise(const std::string& name) {
    std::string n = base::to_lower_ascii(base::trim(name));
    std::replace(n.begin(), n.end(), '_', '-');
    return n;
}

// Null also for a known tool whose loop_order is zero or less.
const agent_tools::AgentTool* loop_runner(const std::string& runner) {
    const auto* tool = agent_tools::find_runner(runner);
    return tool && tool->loop_order > 0 ? tool : nullptr;
}

}  // namespace

const std::vector<std::string>& loop_llm_runners() {
    static const std::vector<std::string> runners(agent_tools::loop_llm_runners().begin(),
                                                  agent_tools::loop_llm_runners().end());
    return runners;
}

std::string resolve_loop_runner(const std::string& requested) {
    std::string r = normalise(requested);
    // A request of only blanks counts as empty too, and the variable's value gets the same
    // normalising.
    if (r.empty()) r = normalise(base::env_or_empty("QUILLMESH_LOOP_RUNNER"));
    if (r.empty() || r == "auto") return "auto";
    static const std::map<std::string, std::string> aliases = {{"cursor-agent", "cursor"},
                                                               {"openai-codex", "codex"},
                                                               {"github-copilot", "copilot"},
                                                               {"muse-code", "muse"}};
    // An alias returns its target at once, without checking it against the runner list.
    if (auto it = aliases.find(r); it != aliases.end()) return it->second;
    const auto& runners = loop_llm_runners();
    if (std::find(runners.begin(), runners.end(), r) != runners.end()) return r;
    return r == "skeleton" ? r : "";
}

std::string resolve_runner_bin(const std::string& runner) {
    const auto* tool = loop_runner(runner);
    if (!tool) return "";
    // The first entry found wins, so the order of loop_programs is the preference. The bare name
    // is returned, not the path found.
    for (auto program : agent_tools::entries_of(tool->loop_programs))
        if (!platform::process::find_program(std::string(program)).empty())
            return std::string(program);
    return "";
}

std::vector<std::string> runner_argv(const std::string& runner, const std::string& prompt,
                                     const std::string& system_prompt, const std::string& model) {
    const std::string full =
        system_prompt.empty() ? prompt : system_prompt + "\n\n---\n\n" + prompt;
    std::vector<std::string> m;
    if (!model.empty()) m = {"--model", model};
    // Puts the model flag between head and tail: codex with model "x" gives codex exec --model x
    // <full>. A flag and its value must therefore stay together on one side.
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), m.begin(), m.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    if (runner == "claude")
        return with({"claude", "--print", "--allowedTools",
                     "Bash(gh *) Bash(git *) Edit Read Write Glob Grep", "--append-system-prompt",
                     system_prompt},
                    {prompt});
    if (runner == "opencode") return with({"opencode", "run"}, {full});
    if (runner == "codex") return with({"codex", "exec"}, {full});
    if (runner == "cursor") {
        const std::string program = resolve_runner_bin("cursor");
        // Without an installed program the list stays empty, so no run is spawned.
        if (program.empty()) return {};
        return with({program, "--print", "--force", "--trust", "--output-format", "text"},
                    {prompt});
    }
    if (runner == "copilot")
        return with({"copilot", "-p", prompt, "-s", "--no-ask-user", "--allow-all"}, {});
    if (runner == "muse") return with({"muse", "exec", "--approval-mode", "never"}, {prompt});
    if (runner == "pi") {
        std::vector<std::string> head = {"pi"};
        // The flag is left out along with an empty system prompt, whereas claude gets both
        // regardless.
        if (!system_prompt.empty()) {
            head.push_back("--append-system-prompt");
            head.push_back(system_prompt);
        }
        return with(head, {"-p", prompt});
    }
    // "auto" and "skeleton" end here as well; a caller has to pick a concrete runner first.
    return {};
}

}  // namespace quillmesh::core::loop
