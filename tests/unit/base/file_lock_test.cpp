#include "core/base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// A sandboxed HOME, so lock files land in the test's own config directory.
struct LockRig {
    TempDir home;
    EnvGuard env;
    LockRig() { env.sandbox_home(home.path()); }
    std::string locks_dir() const { return home(".config/quillmesh/locks"); }
};

// A read-modify-write of a counter that loses updates unless the lock excludes the others.
void bump(const std::string& lock_on, const std::string& counter) {
    FileLock lock(lock_on);
    ASSERT_TRUE(lock.held()) << lock.error();
    auto text = read_text_file(counter);
    int n = text && !text->empty() ? std::stoi(*text) : 0;
    std::this_thread::yield();
    ASSERT_TRUE(FsService{}.write_atomic(counter, std::to_string(n + 1)).ok());
}

TEST(FileLock, ThreadsAndProcessesOnOneFileOrItsLinkWaitForEachOther) {
    LockRig rig;
    TempDir t;
    const std::string counter = t("counter");
    const std::string link = t("counter-link");
    ASSERT_EQ(::symlink(counter.c_str(), link.c_str()), 0);
    ASSERT_TRUE(FsService{}.write_atomic(counter, "0").ok());
    const int rounds = 40;

    // Threads of one process: half through the link, half through the target.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < rounds; ++j) bump(i % 2 ? link : counter, counter);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(testing::read_file(counter), std::to_string(4 * rounds));

    // Processes.
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int j = 0; j < rounds; ++j) bump(i % 2 ? link : counter, counter);
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(testing::read_file(counter), std::to_string(8 * rounds));

    // Nothing beside the guarded file; one lock file, named by the key's digest.
    auto beside = list_directory(t.path());
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->size(), 2u);
    auto locks = list_directory(rig.locks_dir());
    ASSERT_TRUE(locks);
    ASSERT_EQ(locks->size(), 1u);
    EXPECT_TRUE(std::regex_match((*locks)[0], std::regex("[0-9a-f]{32}\\.lock")));
}

TEST(FileLock, AMissingFileIsKeyedByItsResolvedPath) {
    LockRig rig;
    TempDir t;
    testing::make_dirs(t("real"));
    ASSERT_EQ(::symlink(t("real").c_str(), t("alias").c_str()), 0);
    std::string via_alias, via_real;
    {
        FileLock a(t("alias/new.txt"));
        ASSERT_TRUE(a.held()) << a.error();
        via_alias = a.lock_path();
    }
    {
        FileLock b(t("real/new.txt"));
        ASSERT_TRUE(b.held()) << b.error();
        via_real = b.lock_path();
    }
    EXPECT_EQ(via_alias, via_real);
    EXPECT_FALSE(testing::path_exists(t("real/new.txt")));
}

TEST(FileLock, ReportsWhyItIsNotHeld) {
    LockRig rig;
    TempDir t;
    // A file where the config directory should be.
    rig.home.write(".config/quillmesh", "not a directory");
    FileLock blocked(t("x"));
    EXPECT_FALSE(blocked.held());
    EXPECT_NE(blocked.error().find("mkdir_all failed"), std::string::npos) << blocked.error();

    FileLock unresolvable(t("missing/../x"));
    EXPECT_FALSE(unresolvable.held());
    EXPECT_FALSE(unresolvable.error().empty());
}

}  // namespace
}  // namespace quillmesh::core::base
