/*
 * Checks how a product is compiled for a target into an output root, and when the provenance
 * manifest may be written. The first tests run compile_target on a fixture checkout and read the
 * manifest back from disk; the later ones hand small emitters to compile_with_emitter, so that
 * failures and idle runs can be set up at will. One output tree can serve several compiles, and
 * files held back for the run's end reach the disk only in finish_output, which also updates the
 * results it is given.
 */
#include "core/compile/compile_target.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_fixture.h"
#include "core/bundle/artifact.h"
#include "core/compile/provenance.h"
#include "failing_disk.h"

namespace quillmesh::core::compile {
namespace {

using testing::TempDir;

// Members are initialised in declaration order and graph loads from f.root, so f has to stay
// first. The out path is only named here; the product id test relies on it not existing yet.
struct CompileFixture : ::testing::Test {
    testing::CheckoutFixture f;
    catalog::CanonicalGraph graph = catalog::load_graph(f.root);
    std::string out = f.dir("out");

    // The lookup is dereferenced unchecked, so id must name a product in the fixture's catalogue.
    catalog::LoadedProduct product(const std::string& id) { return *graph.select_product(id); }
    ProvenanceManifest manifest_of(const std::string& product_id) {
        auto m =
            decode_provenance(testing::read_file(out + "/" + product_id + "/.provenance.json"));
        EXPECT_TRUE(m.ok());
        return m.ok() ? *m : ProvenanceManifest{};
    }
};

TEST_F(CompileFixture, CleanCompileEndsWithTheManifest) {
    ASSERT_TRUE(graph.errors.empty());
    auto r = compile_target("claude-code", graph, product("quillmesh-core"), out, f.root);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.target, "claude-code");
    EXPECT_EQ(r.product, "quillmesh-core");
    ASSERT_FALSE(r.written_files.empty());
    EXPECT_EQ(r.written_files.back(), out + "/quillmesh-core/.provenance.json");
    EXPECT_EQ(r.emitted.back(), "provenance");
    EXPECT_TRUE(r.transformed.empty());
    auto m = manifest_of("quillmesh-core");
    EXPECT_EQ(m.generator_version, "9.9.9-test");
    EXPECT_EQ(m.target, "claude-code");
    // Every written file but the manifest itself is recorded.
    EXPECT_EQ(m.artifacts.size(), r.written_files.size() - 1);
    // Artifact paths start at the output root and so include the product directory.
    EXPECT_EQ(m.artifacts[0].path, "quillmesh-core/.claude-plugin/plugin.json");
}

TEST_F(CompileFixture, AnAliasCompilesUnderItsCanonicalId) {
    auto r = compile_target("copilot", graph, product("quillmesh-forge"), out, f.root);
    EXPECT_EQ(r.target, "copilot-cli");
    EXPECT_EQ(manifest_of("quillmesh-forge").target, "copilot-cli");
}

TEST_F(CompileFixture, TheLastCleanTargetOwnsTheManifest) {
    compile_target("claude-code", graph, product("quillmesh-core"), out, f.root);
    // Both targets share the quillmesh-core directory. The second compile leaves the first one's
    // files in place but replaces the manifest, which then lists only what the second wrote.
    auto r = compile_target("agent-plugins", graph, product("quillmesh-core"), out, f.root);
    EXPECT_TRUE(std::filesystem::exists(out + "/quillmesh-core/.claude-plugin/plugin.json"));
    auto m = manifest_of("quillmesh-core");
    EXPECT_EQ(m.target, "agent-plugins");
    EXPECT_EQ(m.artifacts.size(), r.written_files.size() - 1);
    for (const auto& a : m.artifacts) EXPECT_EQ(a.path.find(".claude-plugin"), std::string::npos);
}

TEST_F(CompileFixture, RootAndTargetFailures) {
    auto empty_root = compile_target("cursor", graph, product("quillmesh-core"), "", f.root);
    EXPECT_EQ(empty_root.errors, std::vector<std::string>{"output root is empty"});
    EXPECT_TRUE(empty_root.written_files.empty() && empty_root.emitted.empty() &&
                empty_root.warnings.empty());

    std::string file_root = f.dir.write("a-file", "x");
    auto blocked = compile_target("codex", graph, product("quillmesh-core"), file_root, f.root);
    ASSERT_EQ(blocked.errors.size(), 1u);
    EXPECT_EQ(blocked.errors[0].rfind("cannot create output dir: ", 0), 0u);

    // Target names are case-sensitive. The product directory is made before the target is looked
    // up, so it remains after the error, but without a manifest.
    auto unknown = compile_target("Cursor", graph, product("quillmesh-core"), out, f.root);
    EXPECT_EQ(unknown.errors, std::vector<std::string>{"unknown emit target 'Cursor'"});
    EXPECT_TRUE(std::filesystem::is_directory(out + "/quillmesh-core"));
    EXPECT_FALSE(std::filesystem::exists(out + "/quillmesh-core/.provenance.json"));

    // Here the name is rejected before anything is created, so the output root never appears.
    auto not_tier1 = compile_tier1("codex", graph, product("quillmesh-core"), f.dir("t1"), f.root);
    EXPECT_EQ(not_tier1.errors, std::vector<std::string>{"unknown Tier-1 target 'codex'"});
    EXPECT_FALSE(std::filesystem::exists(f.dir("t1")));
}

TEST_F(CompileFixture, AProductIdMustBeOnePlainPathComponent) {
    for (const std::string id : {"", ".", "..", "../escape", "a/b", "a\\b", "/abs"}) {
        auto r = compile_target("cursor", graph, testing::product_with(id, {"core/assistant"}), out,
                                f.root);
        EXPECT_EQ(r.errors, std::vector<std::string>{"invalid product id '" + id + "'"}) << id;
        EXPECT_TRUE(r.written_files.empty()) << id;
    }
    // The id is checked before the output root is created.
    EXPECT_FALSE(std::filesystem::exists(out));
    // Joined to out, the id ../escape would land at this path, since out is a direct child of the
    // fixture's directory.
    EXPECT_FALSE(std::filesystem::exists(f.dir("escape")));
}

// Writes first and reports its error second, which leaves a finished file behind for the failed
// compile to account for.
void write_then_fail(const bundle::EmitRequest& r) {
    bundle::write_text_artifact(r.out, r.out_dir + "/a.txt", "a", "generated", r.result, r.staged);
    r.result.errors.push_back("emitter broke");
}
void stage_nothing(const bundle::EmitRequest& r) {
    r.result.unsupported.push_back("nothing to do");
}
void stage_one(const bundle::EmitRequest& r) {
    bundle::write_text_artifact(r.out, r.out_dir + "/a.txt", "a", "generated", r.result, r.staged);
}

TEST_F(CompileFixture, NoManifestAfterAnErrorOrWhenNothingWasStaged) {
    // The old manifest serves as a marker: its text must survive both compiles, one that ends in
    // an error and one with nothing staged.
    f.dir.write("out/p/.provenance.json", "older");
    auto p = testing::product_with("p");
    auto tree = bundle::OutputTree::on_disk(out);
    auto failed = compile_with_emitter("codex", write_then_fail, graph, p, tree, f.root);
    // An error does not undo earlier writes, so a.txt stays on disk and in the list.
    EXPECT_EQ(failed.written_files, std::vector<std::string>{out + "/p/a.txt"});
    EXPECT_TRUE(std::filesystem::exists(out + "/p/a.txt"));
    EXPECT_EQ(testing::read_file(out + "/p/.provenance.json"), "older");

    auto idle = compile_with_emitter("muse-code", stage_nothing, graph, p, tree, f.root);
    EXPECT_TRUE(idle.errors.empty());
    EXPECT_TRUE(idle.emitted.empty() && idle.written_files.empty());
    EXPECT_EQ(idle.unsupported, std::vector<std::string>{"nothing to do"});
    EXPECT_EQ(testing::read_file(out + "/p/.provenance.json"), "older");
}

void stage_manifest_at_end(const bundle::EmitRequest& r) {
    bundle::write_text_artifact(r.out, r.out_dir + "/plugin.json", "{}", "generated", r.result,
                                r.staged, /*at_run_end=*/true);
}

// Files left for the run's end are each written once, with the last bytes asked for; one
// that fails there is told in the compile that wrote it last, a manifest that fails keeps
// that compile's provenance out, a provenance that fails only warns.
TEST_F(CompileFixture, FilesLeftForTheEndAreWrittenOnceAndTheirFailuresTold) {
    using Op = testing::FailingDisk::Op;
    for (const std::string failing : {"", "/p/plugin.json", "/p/.provenance.json"}) {
        SCOPED_TRACE(failing);
        TempDir t;
        testing::FailingDisk disk;
        int renames = 0;
        disk.before = [&](Op op, const std::string&, const std::string& to) {
            if (op != Op::rename) return true;
            // Counts the attempt before deciding on it, so a refused rename counts too. With
            // plugin.json refused the total is 1, as the provenance is never tried; in the other
            // rounds it is 2, one for each path, although two compiles asked for both.
            ++renames;
            return failing.empty() || !to.ends_with(failing);
        };
        auto tree = bundle::OutputTree::on_disk(t("out"), &disk);
        auto p = testing::product_with("p");
        // A braced list is evaluated left to right, so codex compiles before cursor and cursor is
        // the last to ask for both paths. Failures at the end are therefore charged to r[1].
        std::vector<bundle::CompilationResult> r = {
            compile_with_emitter("codex", stage_manifest_at_end, graph, p, tree, f.root),
            compile_with_emitter("cursor", stage_manifest_at_end, graph, p, tree, f.root)};
        EXPECT_FALSE(std::filesystem::exists(t("out/p/plugin.json")));
        finish_output(tree, r);
        // One for each file, the provenance of a compile that failed left out.
        EXPECT_EQ(renames, failing == "/p/plugin.json" ? 1 : 2);
        EXPECT_EQ(r[0].emitted, std::vector<std::string>{"provenance"});
        if (failing.empty()) {
            EXPECT_EQ(r[1].emitted, std::vector<std::string>{"provenance"});
            EXPECT_EQ(decode_provenance(testing::read_file(t("out/p/.provenance.json")))->target,
                      "cursor");
        } else if (failing == "/p/plugin.json") {
            ASSERT_EQ(r[1].errors.size(), 1u);
            EXPECT_EQ(r[1].errors[0].rfind("write " + t("out/p/plugin.json") + " failed: ", 0), 0u);
            EXPECT_EQ(r[1].written_files, std::vector<std::string>{});
            EXPECT_FALSE(std::filesystem::exists(t("out/p/.provenance.json")));
        } else {
            EXPECT_TRUE(r[1].errors.empty());
            ASSERT_EQ(r[1].warnings.size(), 1u);
            EXPECT_EQ(r[1].warnings[0].rfind("provenance write skipped: ", 0), 0u);
            EXPECT_EQ(r[1].written_files, std::vector<std::string>{t("out/p/plugin.json")});
            // plugin.json was written, so the refused provenance is the one file still counted as
            // unwritten.
            EXPECT_EQ(tree.unwritten(), 1);
        }
    }
}

TEST_F(CompileFixture, AnUnwritableManifestOnlyWarns) {
    // A directory at the manifest's path makes its write fail without a fake disk.
    std::filesystem::create_directories(out + "/p/.provenance.json");
    auto tree = bundle::OutputTree::on_disk(out);
    auto r =
        compile_with_emitter("codex", stage_one, graph, testing::product_with("p"), tree, f.root);
    EXPECT_TRUE(r.errors.empty());
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings.back().rfind("provenance write skipped: write provenance failed: ", 0),
              0u);
    // The compile succeeds, but the manifest that could not be written is not listed as emitted.
    EXPECT_EQ(r.emitted, std::vector<std::string>{});
}

}  // namespace
}  // namespace quillmesh::core::compile
