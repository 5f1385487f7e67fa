// The hook scripts ship to users' machines; they must block what they promise to
// block and stay quiet otherwise.
#include <gtest/gtest.h>

#include "tree_support.h"

namespace quillmesh::datatree_test {
namespace {

testing::RunOutput sh(const std::string& cwd, const std::string& script) {
    testing::RunSpec spec;
    spec.args = {"-c", script};
    spec.cwd = cwd;
    return testing::run_program("/bin/sh", spec);
}

}  // namespace

TEST(HookScripts, PreCommitValidateBlocksConflictsSecretsAndLargeFiles) {
    const std::string script = at("capabilities/hooks/scripts/pre-commit-validate.sh");
    struct Case {
        const char* name;
        const char* stage;  // shell that creates and stages files
        int want;
    } cases[] = {
        {"nothing staged", ":", 0},
        {"plain change", "echo hello > a.txt && git add a.txt", 0},
        {"conflict markers",
         "printf '<<<<<<< ours\\nx\\n=======\\ny\\n>>>>>>> theirs\\n' > c.txt && git add c.txt", 2},
        {"cloud key", "echo 'key = AKIAABCDEFGHIJKLMNOP' > k.txt && git add k.txt", 2},
        {"private key", "printf -- '-----BEGIN RSA PRIVATE KEY-----\\n' > id && git add id", 2},
        {"oversized file", "head -c 3000 /dev/zero | tr '\\0' a > big.txt && git add big.txt", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir repo;
        auto init = sh(
            repo.path(),
            "git init -q . && git config user.email t@example.invalid && git config user.name t");
        ASSERT_EQ(init.code, 0) << init.err;
        auto staged = sh(repo.path(), c.stage);
        ASSERT_EQ(staged.code, 0) << staged.err;
        auto out = sh(repo.path(), "QUILLMESH_PRECOMMIT_MAX_KB=2 bash '" + script + "'");
        EXPECT_EQ(out.code, c.want) << out.err;
        if (c.want != 0) {
            EXPECT_NE(out.err.find("pre-commit-validate:"), std::string::npos);
        }
    }
}

TEST(HookScripts, PreCommitValidateIsSilentOutsideARepository) {
    testing::TempDir dir;
    auto out = sh(dir.path(), "GIT_CEILING_DIRECTORIES='" + dir.path() + "' bash '" +
                                  at("capabilities/hooks/scripts/pre-commit-validate.sh") + "'");
    EXPECT_EQ(out.code, 0) << out.err;
}

TEST(HookScripts, SessionStartContextReportsTheRepositoryAndNeverFails) {
    testing::TempDir repo;
    ASSERT_EQ(
        sh(repo.path(), "git init -q . && git checkout -q -b feature/x && touch AGENTS.md").code,
        0);
    const std::string script = at("capabilities/hooks/scripts/session-start-context.sh");
    auto out = sh(repo.path(), "bash '" + script + "'");
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_NE(out.out.find("Branch: feature/x"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Project instructions: AGENTS.md"), std::string::npos) << out.out;

    testing::TempDir plain;
    auto bare =
        sh(plain.path(), "GIT_CEILING_DIRECTORIES='" + plain.path() + "' bash '" + script + "'");
    EXPECT_EQ(bare.code, 0) << bare.err;
}

}  // namespace quillmesh::datatree_test
