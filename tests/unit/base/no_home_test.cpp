// A user with no HOME, no USERPROFILE and no passwd entry has no per-user paths: nothing
// lands below the directory the user happens to stand in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

constexpr int kNoPrivilegeDrop = 97;
constexpr int kNoEntry = 99;

// Runs `body` in a child that stands in `cwd` as a user without a home; the child's exit
// code (body's return value), or -1 when it did not exit.
int as_homeless_user(const std::string& cwd, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* v : {"HOME", "USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                              "XDG_CACHE_HOME", "QUILLMESH_ROOT", "AI_WORKSPACE"})
            ::unsetenv(v);
        if (::setgid(kNobodyKnown) != 0 || ::setuid(kNobodyKnown) != 0) ::_exit(kNoPrivilegeDrop);
        if (::chdir(cwd.c_str()) != 0) ::_exit(kNoEntry);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(NoHome, PerUserPathsAreNeverRelative) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
    // Under /tmp, which every user can enter: TMPDIR and the checkout may lie below a directory
    // only root can.
    TempDir t("/tmp");
    ::chmod(t.path().c_str(), 0777);
    // The executable runs from here for the same reason.
    const std::string bin = t("bin/quillmesh");
    std::filesystem::create_directories(t("bin"));
    std::filesystem::copy_file(QUILLMESH_BIN, bin);
    ::chmod(t("bin").c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    switch (as_homeless_user(t.path(), [&] { return ::access(bin.c_str(), X_OK) == 0 ? 0 : 1; })) {
        case 0:
            break;
        case kNoPrivilegeDrop:
            GTEST_SKIP() << "cannot become another user here: setuid was refused";
        case kNoEntry:
            GTEST_SKIP() << "another user cannot enter " << t.path();
        default:
            GTEST_SKIP() << "another user cannot run " << bin;
    }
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
                               [&] {
                                   ::execl(bin.c_str(), bin.c_str(), "mcp", "setup", "github",
                                           static_cast<char*>(nullptr));
                                   return 98;
                               }),
              1);
    EXPECT_FALSE(path_exists(t(".config")));
}
