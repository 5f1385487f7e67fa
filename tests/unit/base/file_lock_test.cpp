#include "core/base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "failing_disk.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::TempDir;

// A read-modify-write of a counter that loses updates unless the lock excludes the others.
void bump(const std::string& counter, bool through_directory) {
    FileLock lock =
        through_directory ? FileLock::directory(parent_path(counter)) : FileLock::of_file(counter);
    ASSERT_TRUE(lock.held()) << lock.error();
    auto text = read_text_file(counter);
    int n = text && !text->empty() ? std::stoi(*text) : 0;
    std::this_thread::yield();
    ASSERT_TRUE(FsService{}.write_user_file(counter, std::to_string(n + 1)).ok());
}

// Whether another open of `dir` can take its flock now; run in a child, so neither this
// thread's re-entrancy nor this process's descriptors stand in the way.
bool others_can_lock(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLock, ThreadsAndProcessesWithTheirOwnHomesWaitForEachOther) {
    TempDir t;
    const std::string counter = t("data/counter");
    testing::make_dirs(t("data"));
    // The writers reach the data through a link to its directory, or directly.
    ASSERT_EQ(::symlink(t("data").c_str(), t("alias").c_str()), 0);
    ASSERT_TRUE(FsService{}.write_user_file(counter, "0").ok());
    const int rounds = 40;

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < rounds; ++j) bump(i % 2 ? t("alias/counter") : counter, i < 2);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(testing::read_file(counter), std::to_string(4 * rounds));

    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each writer in an environment of its own: the lock must not depend on it.
            const std::string home = t("home" + std::to_string(i));
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
            for (int j = 0; j < rounds; ++j) bump(i % 2 ? t("alias/counter") : counter, i < 2);
            ::_exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(testing::read_file(counter), std::to_string(8 * rounds));
    // The lock creates nothing, beside the data or in any home.
    auto beside = list_directory(t("data"));
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, std::vector<std::string>{"counter"});
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(testing::path_exists(t("home" + std::to_string(i))));
}

TEST(FileLock, ALinkAndItsTargetShareTheLockOfTheTargetsDirectory) {
    TempDir t;
    t.write("real/file", "x");
    testing::make_dirs(t("elsewhere"));
    ASSERT_EQ(::symlink(t("real/file").c_str(), t("elsewhere/link").c_str()), 0);
    FileLock via_link = FileLock::of_file(t("elsewhere/link"));
    ASSERT_TRUE(via_link.held()) << via_link.error();
    EXPECT_FALSE(others_can_lock(t("real")));
    EXPECT_TRUE(others_can_lock(t("elsewhere")));
}

TEST(FileLock, AFileThatDoesNotExistYetNeedsOnlyItsDirectory) {
    TempDir t;
    testing::make_dirs(t("dir"));
    FileLock lock = FileLock::of_file(t("dir/new.json"));
    ASSERT_TRUE(lock.held()) << lock.error();
    EXPECT_FALSE(others_can_lock(t("dir")));
    EXPECT_EQ(*list_directory(t("dir")), std::vector<std::string>{});
}

TEST(FileLock, ReentrantInOneThreadHeldUntilTheLastOfItsLocksEnds) {
    TempDir t;
    testing::make_dirs(t("run/sub"));
    auto outer = std::make_unique<FileLock>(FileLock::directory(t("run")));
    ASSERT_TRUE(outer->held()) << outer->error();
    // Through another name of the same directory, as a nested store call would take it.
    FileLock inner = FileLock::of_file(t("run/sub/../state.json"));
    ASSERT_TRUE(inner.held()) << inner.error();
    EXPECT_FALSE(others_can_lock(t("run")));

    // Out of order: the outer lock ends first, the inner one still holds the directory.
    outer.reset();
    EXPECT_FALSE(others_can_lock(t("run")));

    // A moved lock still holds; the directory is free once the last lock has ended.
    {
        FileLock moved(std::move(inner));
        EXPECT_FALSE(others_can_lock(t("run")));
    }
    EXPECT_TRUE(others_can_lock(t("run")));
    // Another thread takes it afresh, with a descriptor of its own.
    bool taken = false;
    std::thread other([&] { taken = FileLock::directory(t("run")).held(); });
    other.join();
    EXPECT_TRUE(taken);
}

TEST(FileLock, ARefusedLockNamesTheDirectoryAndWhyAndCreatesNothing) {
    TempDir t;
    t.write("plain", "not a directory");
    testing::FailingDisk refusing(testing::FailingDisk::Op::open_directory, 1, EACCES);
    FsService refused;
    refused.disk = &refusing;
    testing::make_dirs(t("guarded"));
    const struct {
        FileLock lock;
        std::string error;
    } cases[] = {
        {FileLock::directory(t("missing")),
         "cannot lock " + t("missing") + ": No such file or directory"},
        {FileLock::of_file(t("missing/x.json")),
         "cannot lock " + t("missing") + ": No such file or directory"},
        {FileLock::of_file(t("plain/x.json")), "cannot lock " + t("plain") + ": Not a directory"},
        {FileLock::directory(t("guarded"), refused),
         "cannot lock " + t("guarded") + ": Permission denied"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.lock.held());
        EXPECT_EQ(c.lock.error(), c.error);
        EXPECT_EQ(c.lock.status().message(), c.error);
    }
    EXPECT_FALSE(testing::path_exists(t("missing")));
    // A refused lock is no lock: the directory is free for others.
    EXPECT_TRUE(others_can_lock(t("guarded")));
}

}  // namespace
}  // namespace quillmesh::core::base
