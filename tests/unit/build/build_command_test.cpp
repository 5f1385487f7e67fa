/*
 * Exercises whole build runs against a checkout made by the fixture. Options go into run_build,
 * which returns a report with one result per target and product, the drift and the printed
 * message; build_result turns that report into keyed command data. A plain build writes to the
 * plugins directory by default, while a check compares a compile with what is there, so the drift
 * test builds first and then alters the tree. Other tests cover selection, early failures, compile
 * errors and scratch directories, and the last formats a single result block without a checkout.
 */
#include "core/build/build_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_fixture.h"

namespace quillmesh::core::build {
namespace {

using Lines = std::vector<std::string>;

// Without write or check set, a run only compiles into scratch, so tests that expect files in the
// output need this flag.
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

// The length is tested first because the subtraction is unsigned and would wrap around for a
// string shorter than the suffix.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives null for an absent key, so callers that dereference the result rely on the key being
// present. The pointer is for use while the command result is alive.
const std::string* data(const CommandResult& c, const std::string& key) {
    return c.data.find(key);
}

// GoogleTest constructs the fixture anew for each test, so edits to one checkout do not reach the
// next test.
struct BuildFixture : ::testing::Test {
    testing::CheckoutFixture f;
};

TEST_F(BuildFixture, PlainBuildWritesEveryProductWithItsManifest) {
    BuildReport report = run_build(plain_build());
    ASSERT_TRUE(report.ok) << report.message;
    EXPECT_EQ(report.mode, "build");
    EXPECT_EQ(report.repo_root, f.root);
    EXPECT_EQ(report.output_root, f.plugins());
    // One result for each pair of target and product: eleven targets times four products make 44.
    EXPECT_EQ(report.results.size(), 11u * 4u);
    for (const char* p :
         {"quillmesh-core", "quillmesh-agents", "quillmesh-forge", "quillmesh-craft"})
        EXPECT_TRUE(std::filesystem::is_regular_file(f.plugins() + "/" + p + "/.provenance.json"))
            << p;
    EXPECT_EQ(testing::read_file(f.plugins() + "/quillmesh-core/skills/assistant/SKILL.md"),
              testing::read_file(f.root + "/skills/core/assistant/SKILL.md"));
    EXPECT_TRUE(std::filesystem::exists(
        f.plugins() + "/quillmesh-core/skills/assistant/references/img/logo.svg"));
    // The last target in build order owns each manifest.
    EXPECT_NE(testing::read_file(f.plugins() + "/quillmesh-core/.provenance.json")
                  .find("\"target\":\"agent-plugins\""),
              std::string::npos);

    // A match at position 0 makes this a test of how the message begins. It pins the order in
    // which targets are listed, and shows that the first block belongs to the first target and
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
    // The order of the keys counts here too. There is no drift key, since a run without drift
    // leaves it out.
    EXPECT_EQ(keys, (Lines{"mode", "ok", "repo_root", "output_root", "results", "drift_count",
                           "emitted_summary"}));
    EXPECT_EQ(*data(c, "results"), "44");
    EXPECT_EQ(*data(c, "drift_count"), "0");
    // cursor/quillmesh-core: manifest, two skills, one agent, provenance.
    EXPECT_EQ(
        data(c, "emitted_summary")->rfind("cursor/quillmesh-core:5,cursor/quillmesh-agents:4,", 0),
        0u);
}

TEST_F(BuildFixture, CheckReportsNothingOnAFreshTreeAndExactlyTheEditedFileAfterwards) {
    ASSERT_TRUE(run_build(plain_build()).ok);
    // Holds paths, not contents: at the end it reveals files added or removed, but not the edit
    // made below.
    const auto before = testing::tree_files(f.plugins());

    BuildReport clean = run_build(check_build());
    EXPECT_TRUE(clean.ok) << clean.message;
    EXPECT_EQ(clean.mode, "check");
    // The report names the committed tree it compared with, not the scratch directory it compiled
    // into.
    EXPECT_EQ(clean.output_root, f.plugins());
    EXPECT_TRUE(clean.drift.empty());
    EXPECT_TRUE(
        ends_with(clean.message, "\n\u2705 build --check: Tier-1 compile + plugin drift OK"));
    CommandResult c = build_result(clean);
    EXPECT_EQ(*data(c, "mode"), "check");
    // Without drift the key is absent, not present with an empty value.
    EXPECT_EQ(data(c, "drift"), nullptr);
    EXPECT_TRUE(f.tmp_entries().empty());

    f.dir.write("checkout/plugins/quillmesh-core/skills/assistant/SKILL.md", "edited by hand\n");
    // One edited file and one removed file give the two kinds of drift, each in a different
    // product.
    std::filesystem::remove(f.plugins() + "/quillmesh-forge/skills/pr-flow/SKILL.md");
    BuildReport drifted = run_build(check_build());
    EXPECT_FALSE(drifted.ok);
    const std::string mismatch =
        "content digest mismatch: quillmesh-core/skills/assistant/SKILL.md";
    // Two changes give four entries, because each is reported once for cursor and once for
    // claude-code; the other nine targets add none. Entries go target by target, with
    // quillmesh-core before quillmesh-forge, which is why the mismatch line stands first and
    // third.
    EXPECT_EQ(
        drifted.drift,
        (Lines{mismatch, "quillmesh-forge/cursor: missing in plugins: pr-flow/SKILL.md", mismatch,
               "quillmesh-forge/claude-code: missing in plugins: pr-flow/SKILL.md"}));
    EXPECT_NE(drifted.message.find("\n  DRIFT: " + mismatch + "\n"), std::string::npos);
    EXPECT_NE(
        drifted.message.find("\n\u274c build --check failed (compile errors and/or plugin drift)"),
        std::string::npos);
    CommandResult d = build_result(drifted);
    // Counts entries, not files: two changed files still give 4.
    EXPECT_EQ(*data(d, "drift_count"), "4");
    EXPECT_EQ(data(d, "drift")->find(mismatch + "|quillmesh-forge/cursor: "), 0u);
    EXPECT_TRUE(f.tmp_entries().empty());

    // Checks only read the committed tree.
    auto after = testing::tree_files(f.plugins());
    // Puts back the name this test removed itself. It lands at the end of the list, so sorting is
    // needed before the comparison with the earlier listing.
    after.push_back("quillmesh-forge/skills/pr-flow/SKILL.md");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(BuildFixture, DefaultOptionsCompileIntoScratchAndLeaveTheRepositoryAlone) {
    BuildReport report = run_build(BuildOptions{});
    EXPECT_TRUE(report.ok) << report.message;
    EXPECT_EQ(report.mode, "build");
    // The plugins directory is reported as the output root although this run never creates it.
    EXPECT_EQ(report.output_root, f.plugins());
    EXPECT_FALSE(std::filesystem::exists(f.plugins()));
    EXPECT_TRUE(f.tmp_entries().empty());
}

TEST_F(BuildFixture, ChoosingTargetsAndProducts) {
    BuildOptions one = plain_build();
    // An alias: the report and the message carry the full name copilot-cli.
    one.target = "copilot";
    one.product = "quillmesh-forge";
    // Replaces the plugins directory as output root, and the product's folder sits directly below
    // it.
    one.output = f.dir("elsewhere");
    BuildReport r = run_build(one);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].target, "copilot-cli");
    EXPECT_NE(r.message.find("\nTargets: copilot-cli  Products: 1\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(f.dir("elsewhere/quillmesh-forge/.provenance.json")));
    EXPECT_FALSE(std::filesystem::exists(f.plugins()));

    // A check of a product without a committed bundle compiles but reports no drift.
    BuildOptions craft = check_build();
    craft.product = "quillmesh-craft";
    craft.target = "cursor";
    EXPECT_TRUE(run_build(craft).ok);
}

TEST_F(BuildFixture, EarlyFailuresLeaveOnlyTheirMessage) {
    BuildOptions bad_target;
    // Target names match by case, so this one is unknown although copilot in lower case is
    // accepted.
    bad_target.target = "Copilot";
    BuildReport r = run_build(bad_target);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "unknown emit target 'Copilot' (available: cursor, claude-code, opencode, "
              "copilot-cli, copilot-repository, windsurf, pi, gemini-cli, muse-code, codex, "
              "agent-plugins)");
    EXPECT_EQ(r.repo_root, f.root);
    // The checkout is already known when the target is rejected, but the output root is not yet
    // filled in.
    EXPECT_EQ(r.output_root, "");

    BuildOptions both;
    both.target = "nope";
    both.product = "missing";
    // With both names wrong only the product is reported, so the product is checked before the
    // target.
    EXPECT_EQ(run_build(both).message, "product 'missing' not found");

    // A scratch directory that cannot be made.
    f.dir.write("not-a-dir", "x");
    testing::EnvGuard env;
    // A regular file cannot hold a directory, which makes creating the scratch directory fail.
    env.set("TMPDIR", f.dir("not-a-dir"));
    BuildReport no_tmp = run_build(check_build());
    EXPECT_FALSE(no_tmp.ok);
    EXPECT_EQ(no_tmp.message.rfind("temp output mkdir failed: ", 0), 0u);
    // Unlike after a bad target, the output root is already set by the time this step fails.
    EXPECT_EQ(no_tmp.output_root, f.plugins());
}

TEST_F(BuildFixture, GraphErrorsAreCountedAndListedAsDrift) {
    f.dir.write("checkout/distributions/products.yaml",
                "products:\n  - name: one\n  - name: two\n");
    BuildReport r = run_build(check_build());
    EXPECT_FALSE(r.ok);
    // Neither product has an id, which gives the two errors. They travel in the drift list, joined
    // by a bar in the command data.
    EXPECT_EQ(r.message, "canonical graph load failed (2 error(s))");
    CommandResult c = build_result(r);
    EXPECT_EQ(*data(c, "drift_count"), "2");
    EXPECT_EQ(*data(c, "drift"), "Product missing 'id' field|Product missing 'id' field");
    EXPECT_EQ(*data(c, "output_root"), "");
}

TEST_F(BuildFixture, AnEmptyCatalogueCompilesNothing) {
    f.dir.write("checkout/distributions/products.yaml", "products: []\n");
    BuildReport r = run_build(plain_build());
    // An empty list is valid input: the run succeeds with zero pairs.
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.message.find("agent-plugins  Products: 0\n"), std::string::npos);
    CommandResult c = build_result(r);
    EXPECT_EQ(*data(c, "results"), "0");
    // Present but empty, whereas the drift key is left out when there is nothing to list.
    EXPECT_EQ(*data(c, "emitted_summary"), "");
}

TEST_F(BuildFixture, CompileErrorsFailTheBuildButEveryPairIsStillCompiled) {
    // A reference that escapes its skill fails every compile that carries the skill.
    std::string secret = f.dir.write("secret.md", "secret");
    std::filesystem::create_symlink(secret, f.root + "/skills/core/assistant/references/leak.md");
    BuildReport r = run_build(plain_build());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.results.size(), 44u);
    EXPECT_NE(r.message.find("  \u2717 ERROR: skill:core/assistant: path escapes containment root"),
              std::string::npos);
    EXPECT_TRUE(ends_with(r.message, "\n\u274c build failed"));
    // The failure stays with the product that carries the skill: quillmesh-core gets no manifest,
    // while quillmesh-forge is still written in full with its own.
    EXPECT_FALSE(std::filesystem::exists(f.plugins() + "/quillmesh-core/.provenance.json"));
    EXPECT_TRUE(std::filesystem::exists(f.plugins() + "/quillmesh-forge/.provenance.json"));
}

TEST_F(BuildFixture, ScratchNamesAreFreshAndOthersAreLeftAlone) {
    // Something already in the temporary directory under the run's prefix is never touched.
    const std::string squatter =
        f.tmp + "/quillmesh-check-" + std::to_string(::getpid()) + "-AAAAAA";
    // Carries this process's id as well as the prefix, so a cleanup that went by name pattern
    // would delete it.
    std::filesystem::create_directories(squatter + "/keep");
    EXPECT_TRUE(run_build(check_build()).ok);
    EXPECT_TRUE(std::filesystem::exists(squatter + "/keep"));
    // The one entry left is the directory made above; the run has removed its own.
    EXPECT_EQ(f.tmp_entries().size(), 1u);
}

TEST(BuildBlock, ListsOnlyWhatIsThere) {
    CompilationResult r;
    r.target = "cursor";
    r.product = "p";
    // Empty lists produce no line at all, only the heading remains.
    EXPECT_EQ(compilation_block(r), Lines{"Target: cursor  Product: p"});
    r.emitted = {"a", "b"};
    r.transformed = {"t"};
    r.omitted = {"o"};
    r.unsupported = {"u"};
    r.warnings = {"w1", "w2"};
    r.errors = {"e"};
    // Most lists are joined on one line, but warnings and errors get a line each, with errors last
    // whatever the order of assignment.
    EXPECT_EQ(compilation_block(r),
              (Lines{"Target: cursor  Product: p", "  \u2713 emitted:     a, b",
                     "  ~ transformed: t", "  - omitted:     o", "  \u2717 unsupported: u",
                     "  \u26a0 w1", "  \u26a0 w2", "  \u2717 ERROR: e"}));
}

}  // namespace
}  // namespace quillmesh::core::build
