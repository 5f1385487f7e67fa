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

// The hook sees the tool call that is about to write a file, on standard input.
TEST(HookScripts, PreCommitValidateChecksTheTextBeingWritten) {
    const std::string script = at("capabilities/hooks/scripts/pre-commit-validate.sh");
    const std::string big(3000, 'a');
    struct Case {
        const char* name;
        std::string call;
        int want;
    } cases[] = {
        {"no input", "", 0},
        {"plain write", R"({"tool_input":{"file_path":"a.txt","content":"hello\n"}})", 0},
        {"markdown underline",
         R"({"tool_input":{"file_path":"r.md","content":"Title\n=======\n"}})", 0},
        {"conflict markers",
         R"({"tool_input":{"file_path":"c.txt","content":"<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n"}})",
         2},
        {"removing a conflict",
         R"({"tool_input":{"file_path":"c.txt","old_string":"<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs","new_string":"x"}})",
         0},
        {"cloud key", R"({"tool_input":{"file_path":"k","content":"key = AKIAABCDEFGHIJKLMNOP"}})",
         2},
        {"private key",
         R"({"tool_input":{"file_path":"id","new_string":"-----BEGIN RSA PRIVATE KEY-----"}})", 2},
        {"fine-grained token",
         R"({"tool_input":{"file_path":"e","content":"T=github_pat_11ABCDEFG0123456789_abcdefghijklmnop"}})",
         2},
        {"oversized text", R"({"tool_input":{"file_path":"big.txt","content":")" + big + "\"}}", 2},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RunSpec spec;
        spec.args = {script};
        spec.cwd = dir.path();
        spec.stdin = c.call;
        spec.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                      {"QUILLMESH_PRECOMMIT_MAX_KB", "2"}};
        auto out = testing::run_program("/bin/sh", spec);
        EXPECT_EQ(out.code, c.want) << out.err;
        if (c.want != 0) {
            EXPECT_EQ(out.err.rfind("pre-commit-validate: ", 0), 0u) << out.err;
        }
    }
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
