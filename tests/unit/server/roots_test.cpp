// Which paths a request may name: the allowed roots over real directories and links.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "process_guards.h"
#include "server/roots.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

namespace fs = std::filesystem;

// A scratch tree outside /tmp and outside any workspace, so that only the roots under test
// admit its paths.
std::string scratch(const char* pattern) {
    std::string t = pattern;
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
}

struct AllowedRoots : ::testing::Test {
    std::string base = scratch("/var/tmp/qm-roots-XXXXXX");
    std::string under_tmp = scratch("/tmp/qm-roots-XXXXXX");
    testing::EnvGuard env;
    std::optional<testing::CwdGuard> cwd;

    void SetUp() override {
        for (const char* d : {"ws/sub", "ws2", "outside/x", "tmp/x", "home"})
            fs::create_directories(base + "/" + d);
        env.sandbox_home(base + "/home");
        env.set("TMPDIR", base + "/tmp");
        for (const char* name :
             {"QUILLMESH_ROOT", "AI_WORKSPACE", "QUILLMESH_WORKSPACE", "HARNESS_DIR"})
            env.unset(name);
        cwd.emplace(base + "/ws");
    }
    void TearDown() override {
        cwd.reset();
        fs::remove_all(base);
        fs::remove_all(under_tmp);
    }
};

TEST_F(AllowedRoots, WorkingDirectoryTemporaryDirectoryAndLinks) {
    fs::create_directory_symlink(base + "/outside", base + "/ws/out");
    fs::create_directory_symlink(base + "/ws/sub", base + "/outside/in");
    const std::vector<std::pair<std::string, bool>> cases = {
        {base + "/ws", true},          {base + "/ws/sub", true}, {base + "/ws/./sub/../sub", true},
        {base + "/ws2", false},        // shares only a prefix of the name
        {base + "/ws/out", false},     // a link inside that leads out
        {base + "/outside/in", true},  // a link outside that leads in
        {base + "/ws/missing", false}, {base + "/tmp/x", true},  {base + "/outside/x", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(is_under_allowed_roots(path), want) << path;

    env.set("QUILLMESH_ROOT", "  " + base + "/outside\n");
    EXPECT_TRUE(is_under_allowed_roots(base + "/outside/x"));
    testing::TempDir scratch_file;
    env.set("QUILLMESH_ROOT", scratch_file.write("f", "x"));
    EXPECT_FALSE(is_under_allowed_roots(base + "/outside/x"));
    env.set("QUILLMESH_ROOT", "   ");
    EXPECT_FALSE(is_under_allowed_roots(base + "/outside/x"));
}

TEST_F(AllowedRoots, UnderAWorldWritableRootOnlyWhatIsOurs) {
    const std::string mine = under_tmp + "/mine", theirs = under_tmp + "/theirs";
    fs::create_directories(mine + "/deeper");
    fs::create_directories(theirs + "/planted");
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(is_under_allowed_roots(mine + "/deeper"));
    EXPECT_FALSE(is_under_allowed_roots(theirs));
    // Ours, but inside a directory that another user controls.
    EXPECT_FALSE(is_under_allowed_roots(theirs + "/planted"));
}

TEST_F(AllowedRoots, Workspaces) {
    testing::TempDir t;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {base + "/ws/sub", true},
        {base + "/ws/sub/..", false},
        {base + "/ws/a%2e", false},
        {base + std::string("/ws\0/sub", 8), false},
        {t.write("file", "x"), false},
        {base + "/outside", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(is_allowed_workspace(path), want) << path;
}

}  // namespace
}  // namespace quillmesh::server
