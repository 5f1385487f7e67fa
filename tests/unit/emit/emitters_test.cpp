// Behaviour of the Copilot, Windsurf, Pi, Gemini CLI and Codex emitters beyond the golden
// trees: failures while writing, missing catalogue entries and the layout of the texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/bundle/emitter.h"
#include "core/compile/compile_target.h"
#include "core/emit/bundle_files.h"
#include "core/emit/codex.h"
#include "core/emit/copilot_agents.h"
#include "core/emit/copilot_cli.h"
#include "core/emit/gemini_cli.h"
#include "core/emit/pi.h"
#include "core/emit/windsurf.h"
#include "test_support.h"

using namespace quillmesh::core;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// A catalogue built in a temporary directory: records in the graph, sources on disk.
struct Catalog {
    // Declared before `tree`, whose initialiser calls out_root() and so reads this member. Members
    // are built in declaration order, so moving `tree` above it would use an unbuilt TempDir.
    TempDir dir;
    catalog::CanonicalGraph graph;
    catalog::LoadedProduct product;

    // Runs after all members are built, so `tree` exists before the product has an id. That works
    // because out_root() does not depend on the id. Only out_dir() does, and it reads the id
    // afresh on each call, so a test may change product.id later.
    Catalog() {
        product.id = "quillmesh-demo";
        product.name = "Demo";
        product.description = "A demo.";
    }
    // Writes a one-line source and records the skill under "domain/name", so skill("core", "a")
    // gives the id core/a and the source skills/core/a/SKILL.md. With `listed` false the graph
    // knows the skill but the product does not ask for it.
    void skill(const std::string& domain, const std::string& name, bool listed = true) {
        const std::string id = domain + "/" + name;
        std::string source = dir.write("skills/" + id + "/SKILL.md", "# " + name + "\n");
        graph.skills.set(id, {id, name, domain, source});
        if (listed) product.skills.push_back(id);
    }
    // Writes the source, adds the graph record and lists the agent in the product, in call order.
    // An empty `text` selects the default front matter and body, so this helper cannot make an
    // agent with an empty source.
    void agent(const std::string& name, const std::string& text = "") {
        std::string source =
            dir.write("agents/" + name + "/AGENT.md",
                      text.empty() ? "---\nname: " + name + "\n---\nBody\n" : text);
        add_agent_record(name, source);
        product.agents.push_back(name);
    }
    // Adds the graph record alone: nothing is written to disk and the product does not list the
    // agent. Tests use it for sources that agent() cannot produce, such as a directory or an empty
    // path.
    void add_agent_record(const std::string& name, const std::string& source) {
        catalog::CanonicalAgent record;
        record.id = record.name = name;
        record.source_file = source;
        graph.agents.set(name, record);
    }
    std::string out_root() const { return dir("out"); }
    std::string out_dir() const { return dir("out/" + product.id); }
    // Rooted at the output directory, not the product directory, so staged paths begin with the
    // product id, as in quillmesh-demo/agents/first.agent.md.
    bundle::OutputTree tree = bundle::OutputTree::on_disk(out_root());
};

// Receives what emit_copilot_agents_flat reports when a test calls it directly instead of through
// compile_target, so the notes hold no "provenance" entry from the pipeline.
struct Outcome {
    bundle::CompilationResult result;
    bundle::StagedOps staged;
};

// A text shorter than the prefix gives false without throwing, because compare() clamps the length
// to what is there. Error messages are matched this way so that the tail after the fixed wording
// stays out of the comparison.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A directory standing at the manifest's own path makes the file write fail while its parent stays
// usable. This separates the target that gives up at once, copilot-cli, from the five that go on
// to write skills and notes. In both groups the compile ends with one error and no provenance
// file.
TEST(AgentTargetEmitters, ManifestBlockedByDirectoryFailsTheCompile) {
    struct Case {
        const char* target;
        const char* manifest;    // below the product directory
        const char* skill_file;  // written anyway, or null when the emitter stops
        const char* note;        // noted in `emitted` although the write failed
    };
    const Case cases[] = {
        {"copilot-cli", "plugin.json", nullptr, nullptr},
        {"copilot-repository", ".github/copilot-instructions.md", ".github/skills/a/SKILL.md",
         "copilot-instructions.md"},
        {"windsurf", "AGENTS.md", "skills/a/SKILL.md", "AGENTS.md"},
        {"pi", "pi-package.json", "skills/a/SKILL.md", "pi-package-json"},
        {"gemini-cli", "gemini-extension.json", "skills/a/SKILL.md", "extension-manifest"},
        {"codex", ".codex-plugin/plugin.json", "skills/a/SKILL.md", "plugin-manifest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Catalog cat;
        // One skill and one agent give the emitter something to write after the manifest, so
        // stopping early and going on leave different trees.
        cat.skill("core", "a");
        cat.agent("rev");
        quillmesh::testing::make_dirs(cat.out_dir() + "/" + c.manifest);

        auto r = compile::compile_target(c.target, cat.graph, cat.product, cat.out_root(), "");
        // Asserted rather than expected, because the next check reads errors[0].
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_TRUE(
            starts_with(r.errors[0], "write " + cat.out_dir() + "/" + c.manifest + " failed: "))
            << r.errors[0];
        // The error holds back the provenance file even for targets that went on and wrote their
        // skills.
        EXPECT_FALSE(path_exists(cat.out_dir() + "/.provenance.json"));
        if (c.skill_file) {
            EXPECT_TRUE(path_exists(cat.out_dir() + "/" + c.skill_file));
            EXPECT_FALSE(r.unsupported.empty());
            ASSERT_FALSE(r.emitted.empty());
            // The manifest's note comes first and is present despite the failed write, so
            // `emitted` alone does not prove that a file exists. Callers have to look at `errors`
            // as well.
            EXPECT_EQ(r.emitted[0], c.note);
        } else {
            // copilot-cli returns before it files any note or makes the skills and agents
            // directories.
            EXPECT_TRUE(r.emitted.empty());
            EXPECT_TRUE(r.unsupported.empty());
            EXPECT_FALSE(path_exists(cat.out_dir() + "/skills"));
            EXPECT_FALSE(path_exists(cat.out_dir() + "/agents"));
        }
    }
}

// Past the manifest, a failed pass ends only itself: the agents and notes still follow.
TEST(AgentTargetEmitters, CopilotCliGoesOnAfterASkillFailure) {
    Catalog cat;
    cat.skill("core", "a");
    cat.skill("core", "b");
    cat.agent("rev");
    // A regular file named `skills` keeps any directory from being made below it. The path spells
    // out the default product id, so it has to change together with the id set in Catalog.
    cat.dir.write("out/quillmesh-demo/skills", "a file where the directory goes");
    auto r = compile::compile_target("copilot-cli", cat.graph, cat.product, cat.out_root(), "");
    // Two skills are listed but only one error is reported: the skill pass ends at the first
    // failure instead of trying core/b.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(starts_with(r.errors[0], "mkdir skill dir failed: "));
    // No "skill:" entry and no closing "provenance", yet the agent is there. The exact list also
    // fixes the order, manifest before agents.
    EXPECT_EQ(r.emitted, (std::vector<std::string>{"plugin-manifest", "agent:rev"}));
    EXPECT_EQ(r.unsupported.size(), 2u);
    EXPECT_TRUE(path_exists(cat.out_dir() + "/agents/rev.agent.md"));
    EXPECT_FALSE(path_exists(cat.out_dir() + "/.provenance.json"));
}

TEST(AgentTargetEmitters, AliasesCompileUnderTheirFullIds) {
    Catalog cat;
    cat.skill("core", "a");
    EXPECT_EQ(compile::compile_target("copilot", cat.graph, cat.product, cat.out_root(), "").target,
              "copilot-cli");
    // Compiles into the same product directory as the call above. The file checked below still
    // proves which emitter ran, since gemini-extension.json is the manifest of gemini-cli and
    // copilot-cli writes plugin.json.
    auto gemini = compile::compile_target("gemini", cat.graph, cat.product, cat.out_root(), "");
    EXPECT_EQ(gemini.target, "gemini-cli");
    EXPECT_TRUE(path_exists(cat.out_dir() + "/gemini-extension.json"));
}

TEST(AgentTargetEmitters, FlatAgentsSkipMissingOnesAndCopyBytes) {
    Catalog cat;
    // Carriage returns and the missing final newline would both change if the emitter normalised
    // line ends or rebuilt the front matter, so the comparison below proves a byte-for-byte copy.
    cat.agent("first", "---\r\nname: first\r\ntools: Read\r\n---\r\nCRLF body");
    // Listed without a graph record, and placed between two good agents to show that the pass goes
    // on after a missing one.
    cat.product.agents.push_back("ghost");
    cat.agent("last");
    Outcome run;
    const std::string dir = cat.out_dir() + "/agents";
    emit::emit_copilot_agents_flat(run.result, run.staged, cat.graph, cat.product, dir, cat.tree);

    EXPECT_EQ(read_file(dir + "/first.agent.md"),
              "---\r\nname: first\r\ntools: Read\r\n---\r\nCRLF body");
    EXPECT_TRUE(path_exists(dir + "/last.agent.md"));
    EXPECT_EQ(run.result.emitted, (std::vector<std::string>{"agent:first", "agent:last"}));
    // A missing agent goes into `omitted` and `warnings` but not `errors`, and it stages nothing:
    // three agents are listed and two operations are staged.
    EXPECT_EQ(run.result.omitted, (std::vector<std::string>{"agent:ghost"}));
    EXPECT_EQ(run.result.warnings,
              (std::vector<std::string>{"Agent 'ghost' not found \u2014 skipping"}));
    EXPECT_EQ(run.staged.size(), 2u);
    EXPECT_EQ(run.staged[0].path, "quillmesh-demo/agents/first.agent.md");
}

// Every file below dir, by "/"-joined relative path, without the provenance manifest.
std::set<std::string> files_below(const std::string& dir) {
    namespace fs = std::filesystem;
    // A set, because directory iteration has no fixed order and the result is compared as a whole.
    std::set<std::string> out;
    // A directory that was not created counts as empty. Without this test the iterator below would
    // throw on the missing path.
    if (!fs::is_directory(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != ".provenance.json")
            out.insert(fs::relative(entry.path(), dir).generic_string());
    return out;
}

// The third of five agents cannot be read (it is larger than the reader accepts): the pass
// ends there, and only the targets that go on past their agents still file their notes.
TEST(AgentTargetEmitters, UnreadableAgentEndsTheAgentPass) {
    struct Case {
        const char* target;
        std::vector<std::string> written;  // agent files, below the product directory
        size_t unsupported;
    };
    // The unsupported count shows who goes on: both Copilot targets file their two notes after the
    // failed agent, while windsurf and gemini-cli return at the failure and file none.
    const Case cases[] = {
        {"copilot-cli", {"agents/a1.agent.md", "agents/a2.agent.md"}, 2},
        {"copilot-repository", {".github/agents/a1.agent.md", ".github/agents/a2.agent.md"}, 2},
        {"windsurf", {"rules/a1.mdc", "rules/a2.mdc"}, 0},
        {"gemini-cli", {"context/a1.md", "context/a2.md"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Catalog cat;
        for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) cat.agent(name);
        // Grows the file that agent() has just written to 65 MiB, or 68,157,440 bytes, so it must
        // come after the loop. The LL suffix makes the multiplication 64-bit, whatever the width
        // of long.
        std::filesystem::resize_file(cat.dir("agents/a3/AGENT.md"), 65LL * 1024 * 1024);

        auto r = compile::compile_target(c.target, cat.graph, cat.product, cat.out_root(), "");
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_TRUE(starts_with(r.errors[0], "read agent failed: ")) << r.errors[0];
        // The note's prefix differs between targets, so agent notes are picked by the colon
        // followed by "a". No skills are in this catalogue, so a skill note cannot slip in.
        std::vector<std::string> agent_notes;
        for (const auto& note : r.emitted)
            if (note.find(":a") != std::string::npos) agent_notes.push_back(note);
        EXPECT_EQ(agent_notes.size(), 2u);
        EXPECT_TRUE(agent_notes.back().ends_with(":a2"));
        for (const auto& file : c.written) EXPECT_TRUE(path_exists(cat.out_dir() + "/" + file));
        // Neither the unreadable agent nor the two after it may leave a file, under whatever
        // directory or extension the target uses, so the search runs over every path in the
        // product tree.
        for (const auto& file : files_below(cat.out_dir()))
            for (const char* later : {"a3", "a4", "a5"})
                EXPECT_EQ(file.find(later), std::string::npos) << file;
        EXPECT_EQ(r.unsupported.size(), c.unsupported);
        EXPECT_FALSE(path_exists(cat.out_dir() + "/.provenance.json"));
    }
}

// A product that lists nothing still gets its target's fixed files and notes, and no
// skills, agents or rules directory.
TEST(AgentTargetEmitters, EmptyProductWritesOnlyTheFixedFiles) {
    struct Case {
        const char* target;
        std::set<std::string> files;
        std::vector<std::string> emitted;  // before the pipeline's "provenance"
        size_t unsupported;
        size_t warnings;
    };
    // With nothing listed, each target is reduced to one file and one note of its own. Only codex
    // warns, and it does so for any content, here even for none.
    const Case cases[] = {
        {"copilot-cli", {"plugin.json"}, {"plugin-manifest"}, 2, 0},
        {"copilot-repository",
         {".github/copilot-instructions.md"},
         {"copilot-instructions.md"},
         2,
         0},
        {"windsurf", {"AGENTS.md"}, {"AGENTS.md"}, 4, 0},
        {"pi", {"pi-package.json"}, {"pi-package-json"}, 5, 0},
        {"gemini-cli", {"gemini-extension.json"}, {"extension-manifest"}, 3, 0},
        {"codex", {".codex-plugin/plugin.json"}, {"plugin-manifest"}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Catalog cat;
        auto r = compile::compile_target(c.target, cat.graph, cat.product, cat.out_root(), "");
        EXPECT_TRUE(r.errors.empty());
        // Comparing the whole set, not single paths, also catches a file that should not be there.
        // files_below() leaves out .provenance.json, which the pipeline adds for every target
        // here.
        EXPECT_EQ(files_below(cat.out_dir()), c.files);
        auto emitted = c.emitted;
        // Appended at the end because the vectors are compared in order: the pipeline files its
        // note after those of the emitter.
        emitted.push_back("provenance");
        EXPECT_EQ(r.emitted, emitted);
        EXPECT_EQ(r.unsupported.size(), c.unsupported);
        EXPECT_EQ(r.warnings.size(), c.warnings);
    }
    // Calls the composers directly to fix the layout of empty lists. The Pi manifest keeps a line
    // of six spaces inside each empty array, which is still valid JSON, and the Copilot index
    // keeps both headings.
    Catalog cat;
    EXPECT_NE(emit::compose_pi_package_json(cat.graph, cat.product, "1")
                  .find("    \"skills\": [\n      \n    ],\n    \"agents\": [\n      \n    ]\n"),
              std::string::npos);
    EXPECT_EQ(emit::compose_copilot_instructions(cat.graph, cat.product),
              "# Demo\n\nA demo.\n\n## Available skills\n\n\n## Available agents\n\n");
}

TEST(AgentTargetEmitters, FlatAgentsStopWhenTheirDirectoryCannotBeMade) {
    Catalog cat;
    cat.agent("one");
    cat.agent("two");
    // The file takes the name of the directory the emitter needs, so the failure comes before the
    // first agent. Two agents are listed, yet there is one error, no note and nothing staged.
    cat.dir.write("out/quillmesh-demo/agents", "a file where the directory goes");
    Outcome run;
    emit::emit_copilot_agents_flat(run.result, run.staged, cat.graph, cat.product,
                                   cat.out_dir() + "/agents", cat.tree);
    ASSERT_EQ(run.result.errors.size(), 1u);
    EXPECT_TRUE(starts_with(run.result.errors[0], "mkdir agents dir failed: "));
    EXPECT_TRUE(run.result.emitted.empty());
    EXPECT_TRUE(run.staged.empty());
}

TEST(AgentTargetEmitters, FlatAgentsOfAProductWithoutAgentsCreateNothing) {
    Catalog cat;
    Outcome run;
    emit::emit_copilot_agents_flat(run.result, run.staged, cat.graph, cat.product,
                                   cat.out_dir() + "/agents", cat.tree);
    // Checks the product directory and not just `agents` below it: with no agents listed, not even
    // the parent may be created.
    EXPECT_FALSE(path_exists(cat.out_dir()));
    EXPECT_TRUE(run.result.emitted.empty() && run.result.warnings.empty());
}

TEST(AgentTargetEmitters, SourceThatIsADirectoryIsReportedMissing) {
    Catalog cat;
    cat.agent("rev");
    const std::string source = cat.dir("agents/dir-agent");
    // The source path exists but is not a regular file, which tells a test for mere existence
    // apart from one for a file.
    quillmesh::testing::make_dirs(source);
    cat.add_agent_record("dir-agent", source);
    // Put before "rev", so that rev.mdc being written shows the pass goes on after the bad source.
    cat.product.agents.insert(cat.product.agents.begin(), "dir-agent");

    auto r = compile::compile_target("windsurf", cat.graph, cat.product, cat.out_root(), "");
    // Here the record exists and only its source is unusable, so the warning names the source
    // path, unlike the "not found" warning for an agent without a record.
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"Agent source missing: " + source}));
    EXPECT_EQ(r.omitted, (std::vector<std::string>{"agent:dir-agent"}));
    EXPECT_TRUE(path_exists(cat.out_dir() + "/rules/rev.mdc"));
    // The index is built from the graph alone, so the agent keeps its line.
    EXPECT_NE(read_file(cat.out_dir() + "/AGENTS.md").find("- **dir-agent**: dir-agent\n"),
              std::string::npos);
}

// Closing section of every windsurf case below, whether or not the product has skills or agents.
const std::string kWindsurfScope =
    "## Scope\n\nThese instructions are project-scoped. Rules in `rules/` provide always-on "
    "behavioral constraints. Skills in `skills/` are on-demand procedures invoked explicitly.\n";

// The two Markdown indexes; the graph holds core/a and rev, never core/gone, x/gone or ghost.
TEST(AgentTargetEmitters, ProductIndexLayouts) {
    using Compose = std::string (*)(const catalog::CanonicalGraph&, const catalog::LoadedProduct&);
    // Both composers have the same signature, so a function pointer in each row lets one loop
    // serve the two layouts.
    struct Case {
        const char* what;
        Compose compose;
        std::string name;
        std::string description;
        std::vector<std::string> skills;
        std::vector<std::string> agents;
        std::string expected;
    };
    const Compose copilot = emit::compose_copilot_instructions;
    const Compose windsurf = emit::compose_windsurf_agents_md;
    // The Copilot index writes both headings even above empty lists, while the Windsurf index
    // drops a section whose product list is empty. That choice looks at the list, not at what was
    // found: with only x/gone listed, the skills heading stays and no line follows. An empty name
    // falls back to the product id, and an empty description leaves its blank lines in place.
    const Case cases[] = {
        {"copilot, full",
         copilot,
         "Demo",
         "A demo.",
         {"core/a", "core/gone"},
         {"rev"},
         "# Demo\n\nA demo.\n\n## Available skills\n\n- **a**: core/a\n\n"
         "## Available agents\n\n- **rev**: rev\n"},
        {"copilot, no name, no skills",
         copilot,
         "",
         "A demo.",
         {},
         {"rev"},
         "# quillmesh-demo\n\nA demo.\n\n## Available skills\n\n\n"
         "## Available agents\n\n- **rev**: rev\n"},
        {"copilot, no agents",
         copilot,
         "Demo",
         "A demo.",
         {"core/a"},
         {},
         "# Demo\n\nA demo.\n\n## Available skills\n\n- **a**: core/a\n\n"
         "## Available agents\n\n"},
        {"windsurf, neither skills nor agents",
         windsurf,
         "Demo",
         "A demo.",
         {},
         {},
         "# Demo\n\nA demo.\n\n" + kWindsurfScope},
        {"windsurf, listed skills all absent",
         windsurf,
         "Demo",
         "A demo.",
         {"x/gone"},
         {},
         "# Demo\n\nA demo.\n\n## Available Skills\n\n\n" + kWindsurfScope},
        {"windsurf, empty description",
         windsurf,
         "Demo",
         "",
         {"core/a"},
         {"rev", "ghost"},
         "# Demo\n\n\n\n## Available Skills\n\n- **a**: core/a\n\n"
         "## Available Agents\n\n- **rev**: rev\n\n" +
             kWindsurfScope},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Catalog cat;
        // Unlisted, because each row supplies its own product lists. The assignments below also
        // replace the entry that agent("rev") adds, so they must come after these calls.
        cat.skill("core", "a", false);
        cat.agent("rev");
        cat.product.name = c.name;
        cat.product.description = c.description;
        cat.product.skills = c.skills;
        cat.product.agents = c.agents;
        EXPECT_EQ(c.compose(cat.graph, cat.product), c.expected);
    }
}

TEST(AgentTargetEmitters, WindsurfRuleEscapesTheNameInItsFrontMatterOnly) {
    // The quotes in the name get backslashes, but the value gets no quotes around it. The body
    // follows one blank line, and no newline is added at its end.
    EXPECT_EQ(emit::compose_windsurf_rule("say \"hi\"", "text"),
              "---\ndescription: say \\\"hi\\\"\nalwaysApply: true\n---\n\ntext");
}

TEST(AgentTargetEmitters, PiPackageListsGraphEntriesOnly) {
    Catalog cat;
    // Chosen so that the keyword taken from the id equals the fixed one before it. The list
    // checked below holds "agents" twice, so duplicates are kept.
    cat.product.id = "quillmesh-agents";
    cat.skill("core", "a");
    cat.product.skills.push_back("core/gone");
    // Listed although its source is gone: the manifest follows the graph.
    cat.graph.skills.set("core/lost", {"core/lost", "lost", "core", cat.dir("nowhere/SKILL.md")});
    // Of the three listed skills, core/gone has no graph record and gets no path, while core/lost
    // has a record and gets one. The paths use the bare name, so core/a becomes skills/a/SKILL.md
    // without its domain.
    cat.product.skills.push_back("core/lost");
    std::string text = emit::compose_pi_package_json(cat.graph, cat.product, "1.0.0");
    EXPECT_NE(text.find("  \"name\": \"@quillmesh/quillmesh-agents\",\n"), std::string::npos);
    EXPECT_NE(text.find("    \"agents\",\n    \"agents\"\n  ],\n"), std::string::npos);
    EXPECT_NE(text.find("    \"skills\": [\n      \"skills/a/SKILL.md\",\n"
                        "      \"skills/lost/SKILL.md\"\n    ],\n"),
              std::string::npos);
    EXPECT_NE(text.find("    \"agents\": [\n      \n    ]\n  }\n}\n"), std::string::npos);
}

TEST(AgentTargetEmitters, GeminiCommandLinesKeepTheSkillNameOutsideTheCommandName) {
    // Each field needs different handling. In the command name the hyphen and the space of "a-b c"
    // become underscores, giving a_b_c. In the description the double quote of the id becomes a
    // single quote, which keeps the TOML string closed where it should be. The prompt and the file
    // reference keep the name unchanged, since the path must match the skill's directory.
    catalog::CanonicalSkill skill{"do\"cs/a-b c", "a-b c", "do\"cs", ""};
    EXPECT_EQ(emit::gemini_command_lines(skill),
              (std::vector<std::string>{"[[commands]]", "name = \"a_b_c\"",
                                        "description = \"do'cs/a-b c\"", "prompt = \"\"\"",
                                        "Follow the `a-b c` skill instructions for {{args}}.", "",
                                        "@{skills/a-b c/SKILL.md}", "\"\"\"", ""}));
}

TEST(AgentTargetEmitters, GeminiWithoutSkillsWritesNoCommandTable) {
    Catalog cat;
    // The list is not empty but its only entry has no graph record, so the command table depends
    // on skills actually found, not on the number listed.
    cat.product.skills = {"core/gone"};
    auto r = compile::compile_target("gemini-cli", cat.graph, cat.product, cat.out_root(), "");
    EXPECT_FALSE(path_exists(cat.out_dir() + "/commands.toml"));
    EXPECT_FALSE(path_exists(cat.out_dir() + "/context"));
    EXPECT_EQ(r.emitted, (std::vector<std::string>{"extension-manifest", "provenance"}));
    EXPECT_EQ(r.unsupported.size(), 3u);
    // The manifest text does not depend on the skills: it names commands.toml even when that file
    // is not written.
    EXPECT_NE(read_file(cat.out_dir() + "/gemini-extension.json")
                  .find("\"commands\": \"${extensionPath}/commands.toml\"\n}\n"),
              std::string::npos);
}

TEST(AgentTargetEmitters, GeminiStopsWhenASkillDirectoryCannotBeMade) {
    Catalog cat;
    cat.skill("core", "a");
    cat.agent("rev");
    // The same obstacle as in the copilot-cli skill test, with another outcome: gemini-cli ends
    // the whole compile here, so the agent's context file, the command table and the unsupported
    // notes are all absent.
    cat.dir.write("out/quillmesh-demo/skills", "a file where the directory goes");
    auto r = compile::compile_target("gemini-cli", cat.graph, cat.product, cat.out_root(), "");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(starts_with(r.errors[0], "mkdir skill dir failed: "));
    EXPECT_EQ(r.emitted, (std::vector<std::string>{"extension-manifest"}));
    EXPECT_TRUE(r.unsupported.empty());
    EXPECT_FALSE(path_exists(cat.out_dir() + "/commands.toml"));
    EXPECT_FALSE(path_exists(cat.out_dir() + "/context"));
}

TEST(AgentTargetEmitters, CodexKeywordsAndNotesForAnEmptyProduct) {
    Catalog cat;
    // With the bare id the keyword taken from the product equals the fixed first one, and both
    // stay in the list. The product directory follows the id too, hence out/quillmesh in the path
    // read below.
    cat.product.id = "quillmesh";
    auto r = compile::compile_target("codex", cat.graph, cat.product, cat.out_root(), "");
    const std::string manifest = read_file(cat.out_root() + "/quillmesh/.codex-plugin/plugin.json");
    EXPECT_NE(manifest.find("  \"keywords\": [\n    \"quillmesh\",\n    \"quillmesh\",\n"),
              std::string::npos);
    EXPECT_EQ(r.unsupported.size(), 2u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_TRUE(starts_with(r.warnings[0], "Codex plugin API is experimental"));
}

// Every hand-built JSON document stays valid whatever control characters the description
// carries.
TEST(AgentTargetEmitters, ManifestsEscapeEveryControlCharacter) {
    Catalog cat;
    // The literal is split after \x01 because a hex escape takes every hex digit that follows:
    // written in one piece, \x01f would be the single character 0x1f.
    cat.product.description = std::string(
        "a\"b\\c\nd\te\x01"
        "f\x1f");
    const std::string expected = "\"description\": \"a\\\"b\\\\c\\nd\\te\\u0001f\\u001f\"";
    const std::string texts[] = {
        emit::compose_copilot_cli_manifest(cat.product, "1"),
        emit::compose_pi_package_json(cat.graph, cat.product, "1"),
        emit::compose_gemini_extension_manifest(cat.product, "1"),
        emit::compose_codex_manifest(cat.product, "1"),
    };
    for (const auto& text : texts) {
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // Raw newlines are allowed because the documents are laid out over several lines. The cast
        // matters where char is signed: a byte above 0x7f would otherwise be negative and fail the
        // comparison.
        for (char ch : text) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20);
    }

    // The Pi package lists paths made of directory names, which may hold the same bytes.
    cat.graph.skills.set("core/q\"s", {"core/q\"s", "q\"s\x02", "core", ""});
    // The record's name carries a \x02 that its id lacks, so the path expected below shows that
    // the directory comes from the name and the lookup from the id.
    cat.product.skills = {"core/q\"s"};
    // An empty source is enough, since composing the manifest opens no source file.
    cat.add_agent_record("back\\slash", "");
    cat.product.agents = {"back\\slash"};
    const std::string pi = emit::compose_pi_package_json(cat.graph, cat.product, "1");
    EXPECT_NE(pi.find("      \"skills/q\\\"s\\u0002/SKILL.md\"\n"), std::string::npos) << pi;
    EXPECT_NE(pi.find("      \"agents/back\\\\slash/AGENT.md\"\n"), std::string::npos) << pi;
}

}  // namespace
