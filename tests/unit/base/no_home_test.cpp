// A user with no HOME, no USERPROFILE and no passwd entry has no per-user paths: nothing
// lands below the directory the user happens to stand in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "core/base/fs_service.h"
#include "core/base/roots.h"
#include "test_support.h"

namespace qb = quillmesh::core::base;
using quillmesh::testing::path_exists;
using quillmesh::testing::TempDir;

namespace {

// A user id with no passwd entry.
constexpr uid_t kNobodyKnown = 54321;

// Runs `body` in a child that stands in `cwd` as a user without a home; the child's exit
// code (body's return value), or -1 when it did not exit.
int as_homeless_user(const std::string& cwd, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* v : {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                              "XDG_CACHE_HOME", "QUILLMESH_ROOT", "AI_WORKSPACE"})
            ::unsetenv(v);
        if (::chdir(cwd.c_str()) != 0 || ::setgid(kNobodyKnown) != 0 || ::setuid(kNobodyKnown) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(NoHome, PerUserPathsAreNeverRelative) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    TempDir t;
    ::chmod(t.path().c_str(), 0777);
    // A valid data root where a relative per-user path would find it.
    t.write(".local/share/quillmesh/data/skills/s/SKILL.md", "s\n");
    t.write(".local/share/quillmesh/data/profiles/p/x.md", "x\n");
    t.write(".local/share/quillmesh/data/catalogs/skills-layout.json", "{}");
    t.write(".local/share/quillmesh/data/loops/l/loop.yaml", "x\n");
    for (const auto& d : {".local", ".local/share", ".local/share/quillmesh"})
        ::chmod(t(d).c_str(), 0777);

    EXPECT_EQ(as_homeless_user(t.path(),
                               [] {
                                   qb::FsService fs;
                                   return fs.quillmesh_data_dir().empty() &&
                                                  fs.quillmesh_config_dir().empty() &&
                                                  fs.receipt_dir().empty()
                                              ? 0
                                              : 1;
                               }),
              0);
    EXPECT_EQ(as_homeless_user(t.path(),
                               [] {
                                   auto found = qb::find_quillmesh_root_with(qb::FsService{});
                                   return found && found->source == "xdg_data" ? 1 : 0;
                               }),
              0);
    EXPECT_EQ(as_homeless_user(t.path(),
                               [] {
                                   ::execl(QUILLMESH_BIN, QUILLMESH_BIN, "mcp", "setup", "github",
                                           static_cast<char*>(nullptr));
                                   return 98;
                               }),
              1);
    EXPECT_FALSE(path_exists(t(".config")));
}
