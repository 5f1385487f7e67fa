/*
 * Runs whole builds on a small checkout and examines the report, the files written and the files
 * left alone. Options go into run_build, which gives a BuildReport, and build_result turns that
 * into the key and value pairs of a CommandResult. The write option puts products below the output
 * root, check compares a fresh compile with the committed tree, and with neither the compile
 * leaves the output alone. Drift needs a committed tree, so those tests build first, then damage a
 * file, then check. Later parts cover broken catalogues, leftover scratch directories, invalid
 * text and symbolic links.
 */
#include "core/compile/build_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "build_fixture.h"
#include "core/compile/compile_target.h"
#include "core/compile/targets.h"
#include "platform/json/record_reader.h"
#include "platform/text/decode.h"

namespace quillmesh::core::compile {
namespace {

using Lines = std::vector<std::string>;

// Without write the run still compiles but leaves no products behind, as the test of the default
// options shows.
BuildOptions plain_build() {
    BuildOptions o;
    o.write = true;
    return o;
}

BuildOptions check_build() {
    BuildOptions o;
    o.check = true;
    return o;
}

// The length is compared first because the subtraction is unsigned and would wrap around for a
// string shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives null for a key that is not there, which is how the clean check shows that no drift entry
// was made.
const std::string* data(const CommandResult& c, const std::string& key) {
    return c.data.find(key);
}

// The framework makes a new fixture object for each test, so no test sees the products another one
// built.
struct BuildFixture : ::testing::Test {
    testing::CheckoutFixture f;
};

TEST_F(BuildFixture, PlainBuildWritesEveryProductWithItsManifest) {
    BuildReport report = run_build(plain_build());
    ASSERT_TRUE(report.ok) << report.message;
    EXPECT_EQ(report.mode, "build");
    EXPECT_EQ(report.repo_root, f.root);
    EXPECT_EQ(report.output_root, f.plugins());
    // One result for each pair of target and product, 11 times 4, even though the targets share
    // the product's folder.
    EXPECT_EQ(report.results.size(), 11u * 4u);
    for (const char* p :
         {"quillmesh-core", "quillmesh-agents", "quillmesh-forge", "quillmesh-craft"})
        EXPECT_TRUE(std::filesystem::is_regular_file(f.plugins() + "/" + p + "/.provenance.json"))
            << p;
    // The skill text has to arrive byte for byte, and the file nested below references has to come
    // along with it.
    EXPECT_EQ(testing::read_file(f.plugins() + "/quillmesh-core/skills/assistant/SKILL.md"),
              testing::read_file(f.root + "/skills/core/assistant/SKILL.md"));
    EXPECT_TRUE(std::filesystem::exists(
        f.plugins() + "/quillmesh-core/skills/assistant/references/img/logo.svg"));
    // The last target in build order owns each manifest.
    EXPECT_NE(testing::read_file(f.plugins() + "/quillmesh-core/.provenance.json")
                  .find("\"target\":\"agent-plugins\""),
              std::string::npos);

    // Compares the start of the message only. The header spells out the targets in build order, so
    // a new or moved target changes this text, and the first block belongs to the first target and
    // product.
    EXPECT_EQ(report.message.rfind("\nMode: build  Output: " + f.plugins() +
                                       "\nTargets: cursor, claude-code, opencode, copilot-cli, "
                                       "copilot-repository, windsurf, pi, gemini-cli, muse-code, "
                                       "codex, agent-plugins  Products: 4\n\nTarget: cursor  "
                                       "Product: quillmesh-core\n  \u2713 emitted:     ",
                                   0),
              0u)
        << report.message;
    EXPECT_TRUE(ends_with(report.message, "\n\u2705 build complete"));

    CommandResult c = build_result(report);
    EXPECT_EQ(c.command, "build");
    EXPECT_TRUE(c.ok);
    Lines keys;
    for (const auto& [k, v] : c.data) keys.push_back(k);
    // The order of the keys counts as well. There is no drift key here, since a build without
    // drift leaves it out.
    EXPECT_EQ(keys, (Lines{"mode", "ok", "repo_root", "output_root", "results", "drift_count",
                           "emitted_summary"}));
    EXPECT_EQ(*data(c, "results"), "44");
    EXPECT_EQ(*data(c, "drift_count"), "0");
    // cursor/quillmesh-core: manifest, two skills, one agent, provenance.
    EXPECT_EQ(
        data(c, "emitted_summary")->rfind("cursor/quillmesh-core:5,cursor/quillmesh-agents:4,", 0),
        0u);
}

// Every file below a folder with its inode: a file replaced by a rename has a new one.
std::map<std::string, ino_t> inodes(const std::string& root) {
    std::map<std::string, ino_t> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // lstat looks at the name itself and does not follow it, so a link put in a file's place
        // would show up as a different inode.
        struct stat st {};
        if (e.is_regular_file() && ::lstat(e.path().c_str(), &st) == 0)
            out[e.path().string()] = st.st_ino;
    }
    return out;
}

// The targets of a product share its folder: a second build of an unchanged tree finds every
// file, each provenance and plugin manifest included, as it would write it, and replaces none.
TEST_F(BuildFixture, ARebuildOfAnUnchangedTreeReplacesNothing) {
    ASSERT_TRUE(run_build(plain_build()).ok);
    const auto before = inodes(f.plugins());
    // Makes sure that the map holds something, because two empty maps would compare equal and
    // prove nothing.
    ASSERT_TRUE(before.count(f.plugins() + "/quillmesh-core/.provenance.json"));
    BuildReport again = run_build(plain_build());
    ASSERT_TRUE(again.ok) << again.message;
    // The paths are compared along with the inodes, so a file added or lost fails this too.
    EXPECT_EQ(inodes(f.plugins()), before);
}

TEST_F(BuildFixture, CheckReportsNothingOnAFreshTreeAndExactlyTheEditedFileAfterwards) {
    ASSERT_TRUE(run_build(plain_build()).ok);
    // Taken before the checks and compared at the end, to show that they left the list of files as
    // it was.
    const auto before = testing::tree_files(f.plugins());

    BuildReport clean = run_build(check_build());
    EXPECT_TRUE(clean.ok) << clean.message;
    EXPECT_EQ(clean.mode, "check");
    EXPECT_EQ(clean.output_root, f.plugins());
    EXPECT_TRUE(clean.drift.empty());
    EXPECT_TRUE(
        ends_with(clean.message, "\n\u2705 build --check: Tier-1 compile + plugin drift OK"));
    CommandResult c = build_result(clean);
    EXPECT_EQ(*data(c, "mode"), "check");
    EXPECT_EQ(data(c, "drift"), nullptr);
    EXPECT_TRUE(f.tmp_entries().empty());

    // Makes two kinds of drift, a file with other contents and a file that is gone.
    f.dir.write("checkout/plugins/quillmesh-core/skills/assistant/SKILL.md", "edited by hand\n");
    std::filesystem::remove(f.plugins() + "/quillmesh-forge/skills/pr-flow/SKILL.md");
    BuildReport drifted = run_build(check_build());
    EXPECT_FALSE(drifted.ok);
    const std::string mismatch =
        "content digest mismatch: quillmesh-core/skills/assistant/SKILL.md";
    // Two edits give four lines because two targets, cursor and claude-code, each report both. The
    // targets form the outer loop, so the core and forge lines alternate. The mismatch line names
    // no target and is therefore the same both times.
    EXPECT_EQ(
        drifted.drift,
        (Lines{mismatch, "quillmesh-forge/cursor: missing in plugins: pr-flow/SKILL.md", mismatch,
               "quillmesh-forge/claude-code: missing in plugins: pr-flow/SKILL.md"}));
    EXPECT_NE(drifted.message.find("\n  DRIFT: " + mismatch + "\n"), std::string::npos);
    EXPECT_NE(
        drifted.message.find("\n\u274c build --check failed (compile errors and/or plugin drift)"),
        std::string::npos);
    CommandResult d = build_result(drifted);
    // Counts lines of drift and not files, so the two damaged files give 4.
    EXPECT_EQ(*data(d, "drift_count"), "4");
    // The lines are joined with "|" in the order of the report.
    EXPECT_EQ(data(d, "drift")->find(mismatch + "|quillmesh-forge/cursor: "), 0u);
    EXPECT_TRUE(f.tmp_entries().empty());

    // Checks only read the committed tree.
    auto after = testing::tree_files(f.plugins());
    // The test removed this file itself, so it is added back to the list. The lists then agree
    // only if the check neither restored it nor wrote another.
    after.push_back("quillmesh-forge/skills/pr-flow/SKILL.md");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(BuildFixture, DefaultOptionsCompileIntoScratchAndLeaveTheRepositoryAlone) {
    // Neither write nor check is set. The report still names plugins as its output root, but the
    // folder is not created.
    BuildReport report = run_build(BuildOptions{});
    EXPECT_TRUE(report.ok) << report.message;
    EXPECT_EQ(report.mode, "build");
    EXPECT_EQ(report.output_root, f.plugins());
    EXPECT_FALSE(std::filesystem::exists(f.plugins()));
    EXPECT_TRUE(f.tmp_entries().empty());
}

TEST_F(BuildFixture, ChoosingTargetsAndProducts) {
    BuildOptions one = plain_build();
    // The short form copilot is accepted, and the report shows the full name it stands for,
    // copilot-cli.
    one.target = "copilot";
    one.product = "quillmesh-forge";
    one.output = f.dir("elsewhere");
    BuildReport r = run_build(one);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].target, "copilot-cli");
    EXPECT_NE(r.message.find("\nTargets: copilot-cli  Products: 1\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.dir("elsewhere/quillmesh-forge/.provenance.json")));
    // With an output of its own the run leaves the plugins folder of the checkout uncreated.
    EXPECT_FALSE(std::filesystem::exists(f.plugins()));

    // A check of a product without a committed bundle compiles but reports no drift.
    BuildOptions craft = check_build();
    craft.product = "quillmesh-craft";
    craft.target = "cursor";
    EXPECT_TRUE(run_build(craft).ok);
}

TEST_F(BuildFixture, EarlyFailuresLeaveOnlyTheirMessage) {
    BuildOptions bad_target;
    // The case of the letters matters: copilot is accepted in the test above and Copilot is not.
    bad_target.target = "Copilot";
    BuildReport r = run_build(bad_target);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "unknown emit target 'Copilot' (available: cursor, claude-code, opencode, "
              "copilot-cli, copilot-repository, windsurf, pi, gemini-cli, muse-code, codex, "
              "agent-plugins)");
    EXPECT_EQ(r.repo_root, f.root);
    // The repository is already known at this point but the output root is not, so the choice of
    // target fails before the output is settled.
    EXPECT_EQ(r.output_root, "");

    BuildOptions both;
    both.target = "nope";
    both.product = "missing";
    // With both names wrong only the product is reported, so the product is looked up before the
    // target.
    EXPECT_EQ(run_build(both).message, "product 'missing' not found");
}

// A run that may not write compiles in memory: with every place it could write blocked (a file
// where the output root's parent and the temporary directory should be), it still compiles
// every pair, and a check still reports the drift of the committed tree.
TEST_F(BuildFixture, ChecksAndServerBuildsWriteNothingAnywhere) {
    // The committed tree has to exist before the temporary directory is blocked, and the edit
    // comes after the build so that the check has a drift to find.
    ASSERT_TRUE(f.build_all());
    f.dir.write("checkout/plugins/quillmesh-core/agents/code-reviewer/AGENT.md", "edited\n");
    const auto committed = testing::tree_files(f.plugins());
    // A plain file stands where directories would be needed. Nothing can be created below it, so
    // neither the output at blocked/out nor scratch space under TMPDIR is possible.
    f.dir.write("blocked", "a file");
    testing::EnvGuard env;
    env.set("TMPDIR", f.dir("blocked"));

    BuildOptions server;
    server.output = f.dir("blocked/out");
    BuildOptions check = check_build();
    for (const BuildOptions& o : {server, check}) {
        BuildReport r = run_build(o);
        ASSERT_EQ(r.results.size(), 44u);
        for (const auto& c : r.results) EXPECT_EQ(c.errors, Lines{}) << c.target << c.product;
        // The two runs differ in their outcome: the one without check succeeds, and the check
        // fails on the edited file.
        EXPECT_EQ(r.ok, !o.check) << r.message;
    }
    BuildReport drifted = run_build(check);
    // One edited file gives the same line twice, as two targets compare it.
    EXPECT_EQ(drifted.drift,
              (Lines{"content digest mismatch: quillmesh-core/agents/code-reviewer/AGENT.md",
                     "content digest mismatch: quillmesh-core/agents/code-reviewer/AGENT.md"}));
    // This compares the names of the files alone, so the edited text is read back separately to
    // show that the check did not repair it.
    EXPECT_EQ(testing::tree_files(f.plugins()), committed);
    EXPECT_EQ(testing::read_file(f.plugins() + "/quillmesh-core/agents/code-reviewer/AGENT.md"),
              "edited\n");
}

// Targets of one product share its directory; what a later target would write again with the
// same bytes is left as it is, and the tree ends exactly as separate compiles leave it.
TEST_F(BuildFixture, OneRunEndsWithTheTreeThatSeparateCompilesWrite) {
    ASSERT_TRUE(f.build_all());
    const std::string separate = f.dir("separate");
    // Each pair is compiled by itself into the separate folder, target by target in the order of
    // all_emit_targets. The order matters because a later target replaces the manifest of an
    // earlier one in the shared folder.
    auto graph = catalog::load_graph(f.root);
    auto products = choose_products(graph, "");
    ASSERT_TRUE(products.has_value());
    for (const auto& target : all_emit_targets())
        for (const auto& product : *products)
            EXPECT_TRUE(compile_target(target, graph, product, separate, f.root).errors.empty());

    const auto files = testing::tree_files(f.plugins());
    // The lists must agree first, so that the loop can read each name from both trees.
    ASSERT_EQ(testing::tree_files(separate), files);
    for (const auto& rel : files)
        EXPECT_EQ(testing::read_file(f.plugins() + "/" + rel),
                  testing::read_file(separate + "/" + rel))
            << rel;
}

TEST_F(BuildFixture, GraphErrorsAreCountedAndListedAsDrift) {
    // Neither product has an id, so loading gives two errors with the same text. They are counted
    // and listed through the drift fields, and the output root stays unset because the run ends
    // before choosing it.
    f.dir.write("checkout/distributions/products.yaml",
                "products:\n  - name: one\n  - name: two\n");
    BuildReport r = run_build(check_build());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "canonical graph load failed (2 error(s))");
    CommandResult c = build_result(r);
    EXPECT_EQ(*data(c, "drift_count"), "2");
    EXPECT_EQ(*data(c, "drift"), "Product missing 'id' field|Product missing 'id' field");
    EXPECT_EQ(*data(c, "output_root"), "");
}

// A catalogue that reads to no product is a broken file, not an empty build; the same for
// lines the YAML reader could not place, which used to vanish without a word.
TEST_F(BuildFixture, ACatalogueThatReadsToNoProductFailsTheBuild) {
    const struct {
        const char* text;
        const char* drift;
    } cases[] = {
        {"products: []\n", "products.yaml lists no product: "},
        {" products:\n  - id: a\nother: 1\n",
         "products.yaml decode failed: yaml: unexpected content on line 3"},
        {"# none yet\n", "products.yaml lists no product: "},
    };
    for (const auto& c : cases) {
        f.dir.write("checkout/distributions/products.yaml", c.text);
        BuildReport r = run_build(plain_build());
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.message, "canonical graph load failed (1 error(s))") << c.text;
        ASSERT_EQ(r.drift.size(), 1u) << c.text;
        EXPECT_EQ(r.drift[0].rfind(c.drift, 0), 0u) << r.drift[0];
        // These runs were allowed to write, so the missing folder shows that they stopped before
        // the first product.
        EXPECT_FALSE(std::filesystem::exists(f.plugins() + "/quillmesh-core")) << c.text;
    }
}

// A list written at its key's own indentation is the key's list, as in YAML.
TEST_F(BuildFixture, AProductListAtItsKeysIndentationIsRead) {
    const std::string path = f.root + "/distributions/products.yaml";
    const std::string text = testing::read_file(path);
    std::string dedented;
    // Takes two leading spaces off each line that has them, so "  - id: x" becomes "- id: x" and
    // the lines nested below it keep their distance to it.
    for (size_t start = 0; start < text.size();) {
        // On a last line without a newline the position is npos. The length passed to substr is
        // then far too large and is cut at the end of the text, and start moves to the end, which
        // finishes the loop.
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl - start);
        if (line.rfind("  ", 0) == 0) line.erase(0, 2);
        dedented += line + "\n";
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    // If no line had been indented, both builds would read the same text and the test would show
    // nothing.
    ASSERT_NE(dedented, text);
    ASSERT_TRUE(f.build_all());
    const auto before = testing::tree_files(f.plugins());
    f.dir.write("checkout/distributions/products.yaml", dedented);
    // Removes the products of the first build, so the tree compared below can only come from the
    // changed list.
    std::filesystem::remove_all(f.plugins());
    EXPECT_TRUE(f.build_all());
    EXPECT_EQ(testing::tree_files(f.plugins()), before);
}

// A run killed by a signal cannot remove its scratch directory; the next run removes those
// of processes that are gone and leaves every other entry alone.
TEST_F(BuildFixture, StaleScratchOfDeadRunsIsRemovedAtTheNextRun) {
    namespace fs = std::filesystem;
    // The child ends at once through _exit, which skips the exit handlers it shares with the test
    // program. It is waited for below because an ended child keeps its process number until then
    // and would still count as present.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    auto tmp = [&](const std::string& rel) { return f.tmp + "/" + rel; };
    auto put = [&](const std::string& rel) { f.dir.write("tmp/" + rel, "x"); };
    const std::string dead_pid = std::to_string(dead);
    const std::string gone = "quillmesh-check-" + dead_pid + "-AbC123";
    // The parent of the test process is running while the test does, so its number stands for a
    // live run.
    const std::string live = "quillmesh-check-" + std::to_string(::getppid()) + "-XyZ789";
    // Five entries differ in one respect each: a directory of a dead process, one of a live
    // process, a plain file with a dead number, a name that only resembles the prefix, and a link
    // under another command's prefix. Only the first may go.
    put(gone + "/quillmesh-core/plugin.json");
    put(live + "/keep");
    put("quillmesh-check-" + dead_pid + "-file");
    put("quillmesh-checkers/keep");
    fs::create_directory_symlink(tmp("quillmesh-checkers"),
                                 tmp("quillmesh-diff-" + dead_pid + "-link"));

    EXPECT_TRUE(run_build(check_build()).ok);
    EXPECT_FALSE(fs::exists(tmp(gone)));
    EXPECT_TRUE(fs::exists(tmp(live + "/keep")));
    EXPECT_TRUE(fs::exists(tmp("quillmesh-check-" + dead_pid + "-file")));
    EXPECT_TRUE(fs::exists(tmp("quillmesh-checkers/keep")));
    // Another command's prefix is that command's business.
    EXPECT_TRUE(fs::is_symlink(tmp("quillmesh-diff-" + dead_pid + "-link")));
    // Nothing of this run is left behind either.
    size_t left = 0;
    // The comparison adds 1 for each name that starts with the prefix. The live directory and the
    // plain file make 2; "quillmesh-checkers" does not count because it has no dash after "check".
    for (const auto& e : fs::directory_iterator(f.tmp))
        left += e.path().filename().string().rfind("quillmesh-check-", 0) == 0;
    EXPECT_EQ(left, 2u);
}

TEST_F(BuildFixture, CompileErrorsFailTheBuildButEveryPairIsStillCompiled) {
    // A reference that escapes its skill fails every compile that carries the skill.
    std::string secret = f.dir.write("secret.md", "secret");
    // The link lies inside the skill, but the file it leads to is outside the checkout.
    std::filesystem::create_symlink(secret, f.root + "/skills/core/assistant/references/leak.md");
    BuildReport r = run_build(plain_build());
    EXPECT_FALSE(r.ok);
    // A failing pair does not end the run, so the number of results is the same as for a good
    // build.
    EXPECT_EQ(r.results.size(), 44u);
    EXPECT_NE(r.message.find("  \u2717 ERROR: skill:core/assistant: path escapes containment root"),
              std::string::npos);
    EXPECT_TRUE(ends_with(r.message, "\n\u274c build failed"));
    // The core product carries the broken skill and gets no manifest, while the forge product does
    // not carry it and is finished as usual.
    EXPECT_FALSE(std::filesystem::exists(f.plugins() + "/quillmesh-core/.provenance.json"));
    EXPECT_TRUE(std::filesystem::exists(f.plugins() + "/quillmesh-forge/.provenance.json"));
}

TEST_F(BuildFixture, ScratchNamesAreFreshAndOthersAreLeftAlone) {
    // Something already in the temporary directory under the run's prefix is never touched.
    const std::string squatter =
        f.tmp + "/quillmesh-check-" + std::to_string(::getpid()) + "-AAAAAA";
    // The name holds the number of this very process, which is alive, so the removal of dead runs'
    // directories must pass it by as well.
    std::filesystem::create_directories(squatter + "/keep");
    EXPECT_TRUE(run_build(check_build()).ok);
    EXPECT_TRUE(std::filesystem::exists(squatter + "/keep"));
    // The one entry is the directory made above; the check added none that stayed.
    EXPECT_EQ(f.tmp_entries().size(), 1u);
}

TEST(BuildBlock, ListsOnlyWhatIsThere) {
    bundle::CompilationResult r;
    r.target = "cursor";
    r.product = "p";
    // With all lists empty just the heading line is left.
    EXPECT_EQ(compilation_block(r), Lines{"Target: cursor  Product: p"});
    r.emitted = {"a", "b"};
    r.transformed = {"t"};
    r.omitted = {"o"};
    r.unsupported = {"u"};
    r.warnings = {"w1", "w2"};
    r.errors = {"e"};
    // Emitted, transformed, omitted and unsupported names are joined on one line each, while each
    // warning and each error gets its own line.
    EXPECT_EQ(compilation_block(r),
              (Lines{"Target: cursor  Product: p", "  \u2713 emitted:     a, b",
                     "  ~ transformed: t", "  - omitted:     o", "  \u2717 unsupported: u",
                     "  \u26a0 w1", "  \u26a0 w2", "  \u2717 ERROR: e"}));
}

}  // namespace
}  // namespace quillmesh::core::compile

namespace quillmesh::core::compile {
namespace {

// A stray byte in catalogue text (descriptions of products, skills and agents, hook commands,
// MCP templates) reaches every target, and every JSON file written is still valid JSON in
// valid UTF-8.
TEST_F(BuildFixture, InvalidUtf8InTheCatalogueLeavesEveryJsonFileValid) {
    const std::string bad = "\xff\xc3(\xed\xa0\x80";
    // The single product names the skill, agent, hook and server template that are rewritten
    // below, so their damaged texts are drawn into the build.
    f.dir.write("checkout/distributions/products.yaml",
                "version: 1\nproducts:\n  - id: quillmesh-core\n    name: Core " + bad +
                    "\n    description: Everyday " + bad +
                    " skills.\n    includes:\n      skills: [core/assistant, core/onboarding]\n"
                    "      agents: [code-reviewer, planner]\n      hooks: [guard]\n"
                    "      mcp: [srv]\n");
    f.dir.write("checkout/agents/planner/AGENT.md",
                "---\nname: planner\ndescription: \"Plans " + bad +
                    "\"\ntools: Read, Grep\nmodel_class: reasoning\n---\nYou plan.\n");
    f.dir.write("checkout/skills/core/onboarding/SKILL.md",
                "---\nname: onboarding\ndescription: First " + bad + " steps.\n---\n# On\n");
    f.dir.write("checkout/capabilities/hooks/guard.yaml",
                "id: guard\nevent: tool.before\nhandler:\n  type: command\n  command:\n"
                "    - bash\n    - \"check " +
                    bad + "\"\n");
    // A raw bad byte, and an escape the reader decodes to a lone surrogate.
    f.dir.write("checkout/mcp/templates/srv/config.template.json",
                "{\"command\": \"srv" + bad + "\", \"args\": [\"a" + bad +
                    "\", \"\\ud800\"], \"env\": {\"K" + bad + "\": \"v" + bad + "\"}}");
    BuildReport report = run_build(plain_build());
    std::vector<std::string> json_files;
    for (const auto& rel : testing::tree_files(f.plugins())) {
        if (!ends_with(rel, ".json")) continue;
        json_files.push_back(rel);
        const std::string text = testing::read_file(f.plugins() + "/" + rel);
        // Two separate conditions: the first looks at the JSON grammar, where a value returned
        // means an error, and the second at the bytes of the whole file.
        EXPECT_FALSE(platform::json::check_syntax(text).has_value()) << rel << "\n" << text;
        EXPECT_TRUE(platform::text::is_valid_utf8(text)) << rel << "\n" << text;
    }
    // The loop above would also pass if a kind of file had not been written at all, so four of
    // them are asked for by the end of their path.
    auto written = [&](const std::string& tail) {
        return std::any_of(json_files.begin(), json_files.end(),
                           [&](const std::string& rel) { return ends_with(rel, tail); });
    };
    EXPECT_TRUE(written("/mcp.json")) << report.message;
    EXPECT_TRUE(written("/hooks/hooks.json")) << report.message;
    EXPECT_TRUE(written("/.codex-plugin/plugin.json")) << report.message;
    EXPECT_TRUE(written("/pi-package.json")) << report.message;
}

// Below the output root a link leading out of it is refused, whether it stands at a directory
// of any level, and nothing lands where it leads; a link at a file's name is replaced, never
// written through; a folder link that stays inside is followed; the root itself may be
// reached through a link.
TEST(BuildLinks, ALinkLeadingOutOfTheOutputRootIsNeverWrittenThrough) {
    namespace fs = std::filesystem;
    // Each place for the link is tried in the default plugins folder and in a chosen output
    // folder.
    for (const bool own_output : {false, true}) {
        for (const std::string rel :
             {"quillmesh-core", "quillmesh-core/.claude-plugin", "quillmesh-core/skills",
              "quillmesh-core/skills/assistant/references/img",
              "quillmesh-core/skills/assistant/SKILL.md"}) {
            SCOPED_TRACE(rel + (own_output ? " in --output" : " in plugins"));
            // Made anew inside the loop, so a link left by one case cannot affect the next.
            testing::CheckoutFixture f;
            testing::TempDir elsewhere;
            BuildOptions o = plain_build();
            o.product = "quillmesh-core";
            if (own_output) o.output = f.dir("out");
            const std::string link = (own_output ? o.output : f.plugins()) + "/" + rel;
            fs::create_directories(fs::path(link).parent_path());
            // Only the path to SKILL.md stands for a file. There the link leads to a file with
            // known contents, and in the other cases to an empty directory.
            const bool at_file = rel.ends_with(".md");
            fs::create_symlink(at_file ? elsewhere.write("mine.md", "mine\n") : elsewhere.path(),
                               link);
            BuildReport r = run_build(o);
            // What must still be there after the build: the one file with its text unchanged, or
            // nothing at all.
            const std::map<std::string, std::string> untouched =
                at_file ? std::map<std::string, std::string>{{"mine.md", "mine\n"}}
                        : std::map<std::string, std::string>{};
            EXPECT_EQ(testing::tree_contents(elsewhere.path()), untouched);
            if (at_file) {
                EXPECT_TRUE(r.ok) << r.message;
                EXPECT_FALSE(fs::is_symlink(link)) << "the link at the file's name is replaced";
                continue;
            }
            EXPECT_FALSE(r.ok);
            // The message has to name the link itself, so that the user can find it.
            EXPECT_NE(r.message.find(link + ": a link leading outside "), std::string::npos)
                << r.message;
            EXPECT_TRUE(ends_with(r.message, "\n\u274c build failed"));
        }
    }
    {
        testing::CheckoutFixture f;
        BuildOptions o = plain_build();
        o.product = "quillmesh-core";
        o.output = f.dir("out");
        fs::create_directories(f.dir("out/shelf/skills"));
        fs::create_directories(f.dir("out/quillmesh-core"));
        // A relative link is resolved from the folder it stands in, so from out/quillmesh-core it
        // leads to out/shelf/skills, which is still below the output root.
        fs::create_symlink("../shelf/skills", f.dir("out/quillmesh-core/skills"));
        BuildReport r = run_build(o);
        EXPECT_TRUE(r.ok) << r.message;
        // The skill arrives in the folder the link leads to, so the link was followed and not
        // replaced.
        EXPECT_TRUE(fs::is_regular_file(f.dir("out/shelf/skills/assistant/SKILL.md")));
    }
    testing::CheckoutFixture f;
    fs::create_directories(f.dir("real"));
    // Here the output root is itself a link. What counts as outside is judged from the place it
    // leads to, so the build succeeds and the files land below real.
    fs::create_symlink(f.dir("real"), f.dir("out"));
    BuildOptions o = plain_build();
    o.output = f.dir("out");
    BuildReport r = run_build(o);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(fs::is_regular_file(f.dir("real/quillmesh-core/skills/assistant/SKILL.md")));
}

}  // namespace
}  // namespace quillmesh::core::compile
