// `build`, `build --check`, `diff` and `plugin` as whole command lines over a small checkout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using quillmesh::testing::RunOutput;
using quillmesh::testing::TempDir;

struct BuildCli : ::testing::Test {
    TempDir dir;
    std::string root = dir("checkout");
    std::map<std::string, std::string> env = quillmesh::testing::hermetic_env(dir.path());

    void SetUp() override {
        fs::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", root,
                 fs::copy_options::recursive);
        env["QUILLMESH_ROOT"] = root;
        quillmesh::testing::make_dirs(dir("work"));
    }
    RunOutput run(const std::vector<std::string>& args) {
        return quillmesh::testing::run_quillmesh(args, env, dir("work"));
    }
    bool tmp_is_empty() { return fs::is_empty(env["TMPDIR"]); }
};

TEST_F(BuildCli, BuildThenCheckAndDiffFindExactlyTheEditedFile) {
    RunOutput built = run({"build"});
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    EXPECT_NE(built.out.find("Mode: build  Output: " + root + "/plugins"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root + "/plugins/quillmesh-core/.provenance.json"));

    RunOutput check = run({"build", "--check"});
    EXPECT_EQ(check.code, 0) << check.out;
    RunOutput diff = run({"diff"});
    EXPECT_EQ(diff.code, 0) << diff.out;

    std::ofstream(root + "/plugins/quillmesh-core/skills/assistant/SKILL.md") << "edited\n";
    RunOutput drifted = run({"build", "--check", "--json"});
    EXPECT_EQ(drifted.code, 1);
    EXPECT_NE(drifted.out.find(
                  "\"drift\":\"content digest mismatch: quillmesh-core/skills/assistant/SKILL.md|"
                  "content digest mismatch: quillmesh-core/skills/assistant/SKILL.md\""),
              std::string::npos)
        << drifted.out;
    RunOutput changed = run({"diff", "--target", "cursor"});
    EXPECT_EQ(changed.code, 1);
    EXPECT_NE(changed.out.find("\n    ~ skills/assistant/SKILL.md\n"), std::string::npos)
        << changed.out;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(BuildCli, PluginCheckSyncCheck) {
    ASSERT_EQ(run({"build"}).code, 0);
    RunOutput drift = run({"plugin", "check"});
    EXPECT_EQ(drift.code, 1);
    EXPECT_NE(drift.out.find("DRIFT: skills/core/assistant"), std::string::npos) << drift.out;
    EXPECT_EQ(run({"plugin", "sync"}).code, 0);
    RunOutput clean = run({"plugin", "check", "--json"});
    EXPECT_EQ(clean.code, 0) << clean.out;
    EXPECT_NE(clean.out.find("\"data\":{\"drift\":\"0\",\"mode\":\"check\"}"), std::string::npos)
        << clean.out;

    // A copy that loses a file drifts again until the next sync restores it.
    fs::remove(root + "/plugins/quillmesh-core/skills/assistant/scripts/helper.sh");
    RunOutput lost = run({"plugin", "check"});
    EXPECT_EQ(lost.code, 1);
    EXPECT_NE(lost.out.find("DRIFT: skills/core/assistant \u2192 "
                            "plugins/quillmesh-core/skills/assistant\n"),
              std::string::npos)
        << lost.out;
    EXPECT_EQ(run({"plugin", "sync"}).code, 0);
    EXPECT_TRUE(fs::exists(root + "/plugins/quillmesh-core/skills/assistant/scripts/helper.sh"));
    EXPECT_EQ(run({"plugin", "check"}).code, 0);
}

// Where /proc is not mounted (a minimal container or chroot), sync still removes the stale copy
// and writes the new one: every step goes through directory descriptors, none through /proc.
TEST_F(BuildCli, PluginSyncWorksWithoutProc) {
    ASSERT_EQ(run({"build"}).code, 0);
    const std::string skill = root + "/plugins/quillmesh-core/skills/assistant";
    fs::remove(skill + "/scripts/helper.sh");
    std::ofstream(skill + "/stale.txt") << "old\n";
    // A mount namespace of its own, with an empty file system over /proc.
    quillmesh::testing::RunSpec spec;
    spec.env = env;
    spec.cwd = dir("work");
    spec.args = {"-rm", "sh", "-c",
                 "mount -t tmpfs none /proc || exit 97; test -e /proc/self && exit 98; "
                 "exec \"$0\" plugin sync",
                 QUILLMESH_BIN};
    RunOutput synced = quillmesh::testing::run_program("/usr/bin/unshare", spec);
    if (synced.code == 97 || (synced.code != 0 && synced.err.find("unshare") == 0))
        GTEST_SKIP() << "no mount namespace without /proc can be made here (unshare -rm: "
                     << synced.err << ")";
    ASSERT_NE(synced.code, 98) << "/proc is still there";
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_NE(synced.out.find("synced: skills/core/assistant"), std::string::npos) << synced.out;
    EXPECT_TRUE(fs::exists(skill + "/scripts/helper.sh"));
    EXPECT_FALSE(fs::exists(skill + "/stale.txt"));
    EXPECT_EQ(run({"plugin", "check"}).code, 0);
}

// A link below the output root fails the command with its path named; nothing lands where it
// leads, and nothing there is removed.
TEST_F(BuildCli, LinksBelowTheOutputRootFailTheCommand) {
    TempDir elsewhere;
    const std::string out = dir("out");
    fs::create_directories(out + "/quillmesh-core");
    fs::create_symlink(elsewhere.path(), out + "/quillmesh-core/.claude-plugin");
    RunOutput built = run({"build", "--product", "quillmesh-core", "--output", out});
    EXPECT_EQ(built.code, 1);
    EXPECT_NE((built.out + built.err).find(out + "/quillmesh-core/.claude-plugin"),
              std::string::npos)
        << built.out << built.err;
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    ASSERT_EQ(run({"build"}).code, 0);
    const std::string forge = root + "/plugins/quillmesh-forge";
    fs::rename(forge, elsewhere("forge"));
    fs::create_symlink(elsewhere("forge"), forge);
    std::ofstream(elsewhere("forge/skills/pr-flow/mine.txt")) << "mine\n";
    RunOutput synced = run({"plugin", "sync"});
    EXPECT_EQ(synced.code, 1);
    EXPECT_NE((synced.out + synced.err).find(forge + ": a link leading outside "),
              std::string::npos)
        << synced.out << synced.err;
    EXPECT_EQ(quillmesh::testing::read_file(elsewhere("forge/skills/pr-flow/mine.txt")), "mine\n");
}

// A file that cannot be written fails the build, which counts it; every other file is written
// whole, and none is left empty under its name.
TEST_F(BuildCli, AFileThatCannotBeWrittenIsCountedAndNoneIsLeftEmpty) {
    const std::string out = dir("out");
    ASSERT_EQ(run({"build", "--product", "quillmesh-core", "--output", out}).code, 0);
    const std::string blocked = out + "/quillmesh-core/skills/assistant/SKILL.md";
    fs::remove(blocked);
    // A folder in the way: the file cannot be renamed over it.
    fs::create_directories(blocked + "/in-the-way");
    RunOutput built = run({"build", "--product", "quillmesh-core", "--output", out});
    EXPECT_EQ(built.code, 1);
    EXPECT_NE(built.out.find(blocked), std::string::npos) << built.out;
    EXPECT_NE(built.out.find("1 file(s) could not be written"), std::string::npos) << built.out;
    RunOutput json = run({"build", "--product", "quillmesh-core", "--output", out, "--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find("\"unwritten\":\"1\""), std::string::npos) << json.out;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) {
            EXPECT_GT(entry.file_size(), 0u) << entry.path();
        }
    }
}

}  // namespace

// The text form names each error the failure counts, as the JSON form does under "drift".
TEST_F(BuildCli, ACatalogueThatDoesNotLoadNamesItsErrors) {
    std::ofstream(root + "/distributions/products.yaml") << "products:\n  - name: one\n";
    RunOutput broken = run({"build"});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.out,
              "canonical graph load failed (1 error(s))\n  \u2717 Product missing 'id' field\n");
    RunOutput json = run({"build", "--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_NE(json.out.find("\"message\":\"canonical graph load failed (1 error(s))\""),
              std::string::npos)
        << json.out;

    // Outside any checkout the built-in data stands in, which is no checkout to build.
    env.erase("QUILLMESH_ROOT");
    RunOutput outside = run({"build"});
    EXPECT_EQ(outside.code, 1);
    EXPECT_EQ(outside.out,
              "canonical graph load failed (1 error(s))\n  \u2717 repo root not found: embedded\n");
}
