#include "core/base/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/remove_tree.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

// The id of a process that has ended and been reaped.
long dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

bool link_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveTree, RemovesLinksNeverTheirTargets) {
    TempDir t;
    t.write("outside/keep.txt", "kept");
    t.write("tree/a/b/file", "x");
    t.write("tree/top", "y");
    ASSERT_EQ(::symlink(t("outside").c_str(), t("tree/a/to_dir").c_str()), 0);
    ASSERT_EQ(::symlink(t("outside/keep.txt").c_str(), t("tree/a/b/to_file").c_str()), 0);
    ASSERT_EQ(::symlink(t("outside").c_str(), t("top_link").c_str()), 0);
    ASSERT_EQ(::symlink(t("nowhere").c_str(), t("dangling").c_str()), 0);
    t.write("single", "z");

    for (const char* rel : {"tree", "top_link", "dangling", "single", "missing"}) {
        EXPECT_TRUE(remove_tree(t(rel))) << rel;
        EXPECT_FALSE(link_exists(t(rel))) << rel;
    }
    EXPECT_EQ(read_file(t("outside/keep.txt")), "kept");

    const Status blocked = remove_tree(t("outside/keep.txt/below"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.message(), "Not a directory");
}

TEST(Leftovers, PidInTheName) {
    const struct {
        const char* name;
        const char* prefix;
        char after;
        long want;
    } cases[] = {
        {"scratch-42-abc", "scratch-", '-', 42},
        {"scratch-42-", "scratch-", '-', 42},
        {"scratch-42", "scratch-", '-', 0},
        {"scratch--1", "scratch-", '-', 0},
        {"scratch-4x-1", "scratch-", '-', 0},
        {"scratch-1234567890-x", "scratch-", '-', 0},
        {"other-42-x", "scratch-", '-', 0},
        {"data.staging.77", "data.staging.", '\0', 77},
        {"data.staging.77x", "data.staging.", '\0', 0},
        {"data.staging.", "data.staging.", '\0', 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(leftover_pid(c.name, c.prefix, c.after), c.want) << c.name;
    EXPECT_FALSE(process_gone(::getpid()));
    EXPECT_FALSE(process_gone(0));
    EXPECT_TRUE(process_gone(dead_pid()));
}

TEST(Leftovers, SweepTakesOnlyTheDeadsOwnOfItsKind) {
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(::getpid());
    for (const auto kind :
         {LeftoverKind::any, LeftoverKind::own_directory, LeftoverKind::regular_file}) {
        TempDir t;
        t.write("x-" + dead + "-dir/inner", "");
        t.write("x-" + dead + "-file", "");
        t.write("x-" + live + "-dir/inner", "");
        t.write("y-" + dead + "-dir/inner", "");
        t.write("target/keep", "");
        ASSERT_EQ(::symlink(t("target").c_str(), t("x-" + dead + "-link").c_str()), 0);
        auto owner = [](const std::string& name) { return leftover_pid(name, "x-", '-'); };
        const auto removed = sweep_leftovers(t.path(), owner, kind);

        std::vector<std::string> want;
        if (kind != LeftoverKind::regular_file) want.push_back(t("x-" + dead + "-dir"));
        if (kind != LeftoverKind::own_directory) want.push_back(t("x-" + dead + "-file"));
        if (kind == LeftoverKind::any) want.push_back(t("x-" + dead + "-link"));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(removed, want);
        for (const auto& path : want) EXPECT_FALSE(link_exists(path)) << path;
        EXPECT_TRUE(path_exists(t("x-" + live + "-dir/inner")));
        EXPECT_TRUE(path_exists(t("y-" + dead + "-dir/inner")));
        EXPECT_TRUE(path_exists(t("target/keep")));
    }
}

TEST(ProcessMark, TellsTheLiveHolderFromAnEndedOrReplacedOne) {
    const ProcessMark me = this_process_mark();
    ASSERT_EQ(me.pid, ::getpid());
    ASSERT_NE(me.start, 0u);
    EXPECT_EQ(process_start_ticks(me.pid), me.start);
    EXPECT_FALSE(process_mark_gone(me));
    // Same pid, another start: the pid was given to a new process.
    EXPECT_TRUE(process_mark_gone({me.pid, me.start + 1}));
    EXPECT_TRUE(process_mark_gone({dead_pid(), me.start}));
    EXPECT_FALSE(process_start_ticks(dead_pid()).has_value());

    // A killed child not yet reaped is a zombie: it holds nothing any more.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const ProcessMark held{child, process_start_ticks(child).value_or(0)};
    EXPECT_FALSE(process_mark_gone(held));
    ::kill(child, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = process_mark_gone(held);
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(process_mark_gone(held));
}

}  // namespace
}  // namespace quillmesh::core::base
