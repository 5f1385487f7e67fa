/*
 * Pins down the text and manifest that swarm_compose_role_prompt returns. Two prompts are compared
 * in full with golden files, while the other tests look for single sections, follow the persona
 * text through its sources, or push the task, handoff and whole prompt past their length limits.
 * The function depends on environment variables, the home directory and the current directory, so
 * each test first builds a PrivateMachine and then enters its cwd. Lengths are in code points, not
 * bytes, and most inputs at the limits are multi-byte text for that reason.
 */
#include "core/swarm/catalogue/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
using Strings = std::vector<std::string>;

namespace {

const std::string kRun = "s20260314T091502Z";
const std::string kTask = "Fix the login bug.\n  Keep the API.";

size_t code_points(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: C3 A9 is two bytes but gives 1.
    return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

std::string golden(const std::string& name, const std::string& persona) {
    std::string text = read_file(std::string(QUILLMESH_FIXTURES) + "/swarm/" + name);
    const std::string agent =
        read_file(std::string(QUILLMESH_SOURCE_DIR) + "/agents/" + persona + "/AGENT.md");
    // 11 is the length of the placeholder. A golden file without it makes find return npos, and
    // replace then throws. Filling in the agent file from the source tree lets that file be edited
    // without touching the golden text.
    text.replace(text.find("{{PERSONA}}"), 11, agent);
    return text;
}

// Keeps the persona lookup and the workspace search away from the developer's own home.
struct PrivateMachine {
    // Declared before env so that it is destroyed after it, and the directory outlives the
    // environment settings that point into it.
    TempDir t;
    EnvGuard env;
    PrivateMachine() {
        env.sandbox_home(t("home"));
        // Any of these set in the developer's shell could bring in other agent files or a
        // workspace hint and change the prompt.
        for (const char* v :
             {"QUILLMESH_ROOT", "AI_WORKSPACE", "QUILLMESH_WORKSPACE", "HARNESS_DIR"})
            env.unset(v);
        quillmesh::testing::make_dirs(t("cwd"));
    }
};

TEST(SwarmPrompt, PairImplementerIsTheEntryNodeAndHandsOn) {
    PrivateMachine m;
    // Must come after m, which creates the directory; being destroyed first, it is also gone
    // before that directory is removed.
    CwdGuard cwd(m.t("cwd"));
    auto [prompt, manifest] =
        swarm_compose_role_prompt("pair", "implementer", kTask, "", {"tdd"}, kRun);
    EXPECT_EQ(prompt, golden("prompt_pair_implementer.txt", "implementer"));
    EXPECT_EQ(manifest.role, "implementer");
    EXPECT_EQ(manifest.persona, "implementer");
    EXPECT_EQ(manifest.policy, "writer");
    EXPECT_EQ(manifest.recipe, "pair");
    EXPECT_EQ(manifest.includes, (Strings{"global_protocol", "recipe_workflow", "persona",
                                          "task_contract", "skills"}));
    // The prompt contains multi-byte characters such as the long dash, so its byte size would be
    // larger than this.
    EXPECT_EQ(manifest.size_chars, static_cast<int>(code_points(prompt)));
    EXPECT_EQ(manifest.model_profile_task, "coding");
    EXPECT_FALSE(manifest.is_interactive);
}

TEST(SwarmPrompt, PairIntegratorCompletesAndSendsFeedbackBack) {
    PrivateMachine m;
    CwdGuard cwd(m.t("cwd"));
    auto [prompt, manifest] = swarm_compose_role_prompt("pair", "integrator", kTask, "", {}, kRun);
    EXPECT_EQ(prompt, golden("prompt_pair_integrator.txt", "architect"));
    // The persona comes from the recipe and need not match the role name: the integrator acts as
    // architect.
    EXPECT_EQ(manifest.persona, "architect");
    EXPECT_EQ(manifest.includes,
              (Strings{"global_protocol", "recipe_workflow", "persona", "task_contract"}));
}

TEST(SwarmPrompt, InteractiveStartAndWorkspaceHint) {
    PrivateMachine m;
    CwdGuard cwd(m.t("cwd"));
    // Task and handoff hold nothing but white space, which must count as absent: no section is
    // written for either, and the prompt becomes interactive. The empty run ID is replaced by the
    // words "see task contract" wherever the ID would appear.
    auto [plain, manifest] =
        swarm_compose_role_prompt("team", "planner", " \n\t", "  ", {"planning"}, "");
    EXPECT_TRUE(manifest.is_interactive);
    EXPECT_EQ(manifest.includes, (Strings{"global_protocol", "recipe_workflow", "persona",
                                          "interactive_bootstrap", "skills"}));
    EXPECT_NE(plain.find("\n\n# Interactive mode \u2014 No initial task\n"), std::string::npos);
    EXPECT_EQ(plain.find("# Workspace context hint"), std::string::npos);
    EXPECT_EQ(plain.find("# Current Handoff"), std::string::npos);
    EXPECT_EQ(plain.find("# Task Contract"), std::string::npos);
    EXPECT_EQ(plain.find(kRun), std::string::npos);
    EXPECT_NE(plain.find("Run ID for this swarm: `see task contract`"), std::string::npos);
    EXPECT_NE(plain.find("quillmesh swarm graph see task contract`."), std::string::npos);

    quillmesh::testing::make_dirs(m.t("ws"));
    // Set only after the first prompt was composed, so that the earlier check for a missing hint
    // and this one for its presence differ by a real workspace.
    m.env.set("QUILLMESH_WORKSPACE", m.t("ws"));
    auto hinted = swarm_compose_role_prompt("team", "planner", "", "", {}, "").first;
    EXPECT_NE(hinted.find("github-cli-workflow` for draft PR.\n\n\n# Workspace context hint\n"
                          "Detected workspace at `" +
                          m.t("ws") +
                          "` \u2014 run `quillmesh workspace context` to see session state "
                          "before waiting.\n\n## Handoff"),
              std::string::npos);
}

TEST(SwarmPrompt, UnknownRecipeAndRoleFallBack) {
    PrivateMachine m;
    CwdGuard cwd(m.t("cwd"));
    // Neither name is known, so the role doubles as persona, the policy falls back to read-only,
    // and with no agent file to be found a stub text stands in for the persona.
    auto [prompt, manifest] = swarm_compose_role_prompt("solo", "ghost", "t", "h", {}, "r1");
    EXPECT_EQ(manifest.persona, "ghost");
    EXPECT_EQ(manifest.policy, "read-only");
    EXPECT_EQ(manifest.model_profile_task, "");
    EXPECT_NE(prompt.find("# Recipe: solo \u2014 Role: ghost\nPolicy: read-only\nPersona: ghost\n"
                          "\n\n# Persona: ghost\nAct as ghost per Quillmesh guidance.\n\n"
                          "Execution: {}\nWorkspace: {}\n\n\n# Task Contract\nt\n\n"
                          "# Current Handoff\nh\n\n## Completion"),
              std::string::npos);
    EXPECT_EQ(prompt.find("# Entry node"), std::string::npos);
    EXPECT_EQ(prompt.find("## Feedback"), std::string::npos);
}

TEST(SwarmPrompt, PersonaSources) {
    PrivateMachine m;
    CwdGuard cwd(m.t("cwd"));
    auto persona_of = [](const std::string& role) {
        const std::string p = swarm_compose_role_prompt("solo", role, "t", "", {}, "").first;
        // The persona starts after the three line breaks that close the recipe header and ends at
        // the blank line before Execution. Since the search takes the last two line breaks before
        // that word, a file's own final newline stays in the result, as the "Short." case needs.
        const size_t start = p.find("\n\n\n", p.find("# Recipe: ")) + 3;
        return p.substr(start, p.find("\n\nExecution: ") - start);
    };
    // The current directory is the last source; its file is cut at 2000 code points.
    std::string long_text;
    // 2001 two-byte characters make 4002 bytes. The cut at 2000 characters leaves the 4000 bytes
    // expected below; a cut by bytes would leave half of that.
    for (int i = 0; i < 2001; ++i) long_text += "\xC3\xA9";
    m.t.write("cwd/agents/ghost/AGENT.md", long_text);
    EXPECT_EQ(persona_of("ghost"), long_text.substr(0, 4000));
    m.t.write("cwd/agents/short/AGENT.md", "Short.\n");
    EXPECT_EQ(persona_of("short"), "Short.\n");

    // A data root on disk comes before the current directory; the built-in store before both.
    m.t.write("root/skills/.keep", "");
    m.t.write("root/agents/ghost/AGENT.md", "From the data root.");
    m.t.write("root/agents/implementer/AGENT.md", "Disk implementer.");
    m.t.write("cwd/agents/implementer/AGENT.md", "Cwd implementer.");
    m.env.set("QUILLMESH_ROOT", m.t("root"));
    EXPECT_EQ(persona_of("ghost"), "From the data root.");
    // Both disk copies differ from the source tree's agent file, so a match with it can only come
    // from the built-in store.
    EXPECT_EQ(persona_of("implementer"),
              read_file(std::string(QUILLMESH_SOURCE_DIR) + "/agents/implementer/AGENT.md"));

    // Empty files pass on; names that would leave agents/ are never joined.
    m.t.write("root/agents/empty/AGENT.md", "");
    m.t.write("cwd/agents/empty/AGENT.md", "From cwd.");
    EXPECT_EQ(persona_of("empty"), "From cwd.");
    // Joining the name to cwd/agents would lead to exactly this file, so getting the stub text
    // proves that it was not read.
    m.t.write("cwd/secret/AGENT.md", "secret");
    EXPECT_EQ(persona_of("../secret"),
              "# Persona: ../secret\nAct as ../secret per Quillmesh guidance.");
    // The full recipe's refactorer has no agent file anywhere.
    m.env.unset("QUILLMESH_ROOT");
    auto refactorer = swarm_compose_role_prompt("full", "refactorer", "t", "", {}, "").first;
    EXPECT_NE(refactorer.find("# Persona: refactor-cleaner\nAct as refactor-cleaner per "
                              "Quillmesh guidance."),
              std::string::npos);
}

TEST(SwarmPrompt, CutsCountCodePoints) {
    PrivateMachine m;
    CwdGuard cwd(m.t("cwd"));
    std::string task;
    for (int i = 0; i < 3001; ++i) task += "\xC3\xBC";
    auto cut = swarm_compose_role_prompt("pair", "reviewer", task, "", {}, "r").first;
    // 3001 two-byte characters go in and 3000 come out, which is 6000 bytes. Unlike the whole
    // prompt, a shortened task carries no [truncated] mark.
    EXPECT_NE(cut.find("# Task Contract\n" + task.substr(0, 6000) + "\n\n## Handoff"),
              std::string::npos);

    // The handoff is never cut on its own, so it can bring the prompt to the limit.
    const auto base = swarm_compose_role_prompt("pair", "reviewer", "t", "", {}, "r").first;
    // Works out how long a handoff fills the prompt to exactly 12000: 2 is the blank line before
    // the section and 18 the length of its heading with the line break. The base prompt has to
    // stay below 11980, or this unsigned subtraction wraps.
    const size_t room = 12000 - code_points(base) - 2 - 18;
    auto exact =
        swarm_compose_role_prompt("pair", "reviewer", "t", std::string(room, 'h'), {}, "r");
    EXPECT_EQ(code_points(exact.first), 12000u);
    EXPECT_EQ(exact.second.size_chars, 12000);
    EXPECT_EQ(exact.first.find("[truncated]"), std::string::npos);
    auto over =
        swarm_compose_role_prompt("pair", "reviewer", "t", std::string(room + 1, 'h'), {}, "r");
    // Builds the expected cut from the exact prompt: one more h in the handoff shifts the rest
    // along, and the last character drops off the end. The mark comes on top of the limit, so the
    // size is 12000 plus the 12 characters of "\n[truncated]".
    std::string longer = exact.first;
    longer.insert(longer.find("# Current Handoff\n") + 18, "h");
    longer.pop_back();
    EXPECT_EQ(over.first, longer + "\n[truncated]");
    EXPECT_EQ(over.second.size_chars, 12012);

    // A cut inside four-byte characters keeps whole characters.
    std::string emoji;
    // These 12000 characters fill the limit by themselves, so the cut falls inside the handoff and
    // the kept text must end in a complete four-byte character.
    for (int i = 0; i < 12000; ++i) emoji += "\xF0\x9F\x98\x80";
    auto big = swarm_compose_role_prompt("pair", "reviewer", "t", emoji, {}, "r");
    const std::string tail = "\xF0\x9F\x98\x80\n[truncated]";
    // Stops the test on a prompt that is too short, where the subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(big.first.size(), tail.size());
    EXPECT_EQ(big.first.substr(big.first.size() - tail.size()), tail);
    EXPECT_EQ(big.second.size_chars, 12012);
}

}  // namespace
