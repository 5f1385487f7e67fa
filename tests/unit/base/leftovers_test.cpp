/*
 * Checks how files left by ended processes are recognised and removed without touching those of
 * live ones. The sweeps get a function that reads a process id out of a name, with 0 for none, and
 * remove an entry when its maker is gone. Further tests cover the parts this rests on: removing
 * trees without following links, telling a reused id or a zombie from a live process, and keeping
 * temporary names within the limit. Real child processes are forked for this, and whether one has
 * been reaped yet often decides the expected answer.
 */
#include "core/base/leftovers.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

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
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // copied output buffers.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Uses lstat, so a dangling link counts as present; a check that followed the link would report it
// removed when it is not.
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

    // A path that does not exist counts as removed, so "missing" succeeds like the rest.
    for (const char* rel : {"tree", "top_link", "dangling", "single", "missing"}) {
        EXPECT_TRUE(remove_user_tree(t(rel))) << rel;
        EXPECT_FALSE(link_exists(t(rel))) << rel;
    }
    EXPECT_EQ(read_file(t("outside/keep.txt")), "kept");

    // A plain file in the middle of the path is an error, unlike a path that is merely absent.
    const Status blocked = remove_user_tree(t("outside/keep.txt/below"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.message(), "Not a directory");
}

TEST(Leftovers, PidInTheName) {
    const struct {
        const char* name;
        const char* prefix;
        // The character that must follow the digits; a zero byte means the name must end there. So
        // "scratch-42" yields 0 when '-' is asked for, and "data.staging.77x" yields 0 when
        // nothing may follow.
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
    // Zero stands for "no id in the name" and must not count as an ended process, or unrelated
    // entries would be swept.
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
        // Gives 0 for the entries starting with "y-" and for "target", which keeps them out of the
        // sweep though one carries the dead id.
        auto owner = [](const std::string& name) { return leftover_pid(name, "x-", '-'); };
        const auto removed = sweep_leftovers(t.path(), owner, kind);

        std::vector<std::string> want;
        // The link points to a directory but is neither kind: own_directory and regular_file both
        // leave it, and only any removes it, without its target.
        if (kind != LeftoverKind::regular_file) want.push_back(t("x-" + dead + "-dir"));
        if (kind != LeftoverKind::own_directory) want.push_back(t("x-" + dead + "-file"));
        if (kind == LeftoverKind::any) want.push_back(t("x-" + dead + "-link"));
        // The sweep returns its paths in sorted order, so the expected list is sorted before
        // comparing.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(removed, want);
        for (const auto& path : want) EXPECT_FALSE(link_exists(path)) << path;
        EXPECT_TRUE(path_exists(t("x-" + live + "-dir/inner")));
        EXPECT_TRUE(path_exists(t("y-" + dead + "-dir/inner")));
        EXPECT_TRUE(path_exists(t("target/keep")));
    }
}

TEST(Leftovers, AnIdGivenAgainToALaterProcessCountsAsGone) {
    const pid_t child = ::fork();
    // The child stays alive in pause, so its id is in use while both questions are asked.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const std::time_t now = std::time(nullptr);
    // An entry last changed long before the process of its id started was another's.
    const bool before = maker_gone(child, now - 3600);
    // Five seconds ahead puts the entry clearly after the child's start, so rounding of the times
    // cannot tip the answer.
    const bool after = maker_gone(child, now + 5);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    // Time 0 lies before this process started, yet its own id does not count as gone.
    EXPECT_FALSE(maker_gone(::getpid(), 0));
    // Once the child is reaped the entry's time no longer matters.
    EXPECT_TRUE(maker_gone(child, now));
}

TEST(Leftovers, AnEndedProcessNotYetCollectedCountsAsGone) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    const std::time_t now = std::time(nullptr);
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The child may not have ended at the first look, so this polls for up to 20 seconds. The time
    // of now + 5 rules out the reused-id answer, leaving the child's end as the reason for a true
    // result.
    while (!(gone = maker_gone(child, now + 5)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(process_gone(child));  // its id is still held
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(gone);
}

TEST(Leftovers, TempSweepTakesOnlyRegularFilesOfItsPatternOncePerDirectory) {
    TempDir t;
    const std::string dead = std::to_string(dead_pid());
    t.write("a.tmp-" + dead, "");
    t.write("b.tmp-" + dead + "/inner", "");
    t.write("a.tmp-" + std::to_string(::getpid()), "");
    t.write("notes.md", "");
    auto owner = [](const std::string& name) {
        // The marker can stand anywhere in the name, so the text before it is cut off and
        // leftover_pid sees it as the prefix. Names without it give 0.
        const size_t at = name.find(".tmp-");
        return at == std::string::npos ? 0 : leftover_pid(name.substr(at), ".tmp-", '\0');
    };
    EXPECT_EQ(sweep_temp_files(t.path(), "test", owner),
              std::vector<std::string>{t("a.tmp-" + dead)});
    EXPECT_TRUE(path_exists(t("b.tmp-" + dead + "/inner")));
    EXPECT_TRUE(path_exists(t("a.tmp-" + std::to_string(::getpid()))));
    EXPECT_TRUE(path_exists(t("notes.md")));
    // Within the minute the directory is not listed again for this pattern.
    t.write("c.tmp-" + dead, "");
    EXPECT_TRUE(sweep_temp_files(t.path(), "test", owner).empty());
    // The wait is kept per pattern name: "other" lists the directory at once and finds the file
    // that "test" has just passed over.
    EXPECT_EQ(sweep_temp_files(t.path(), "other", owner),
              std::vector<std::string>{t("c.tmp-" + dead)});
}

TEST(Leftovers, TempNamesNeverExceedTheLimit) {
    const std::string unique = ".tmp.4194303.17.0123abcd";
    const std::string e_acute = "\xc3\xa9";
    // The unique part is 24 bytes, so with a NAME_MAX of 255 a name of 231 bytes just fits whole.
    // The lengths 230, 231 and 232 probe that edge, and the last two are names near the limit
    // themselves.
    for (size_t length : {size_t{1}, NAME_MAX - unique.size() - 1, NAME_MAX - unique.size(),
                          NAME_MAX - unique.size() + 1, size_t{NAME_MAX} - 3, size_t{NAME_MAX}}) {
        // The second unit is one character of two bytes, which shows whether shortening cuts
        // through a character.
        for (const std::string& unit : {std::string("n"), e_acute}) {
            std::string name;
            while (name.size() + unit.size() <= length) name += unit;
            const std::string temp = temp_name_within_limit(name, unique);
            SCOPED_TRACE(std::to_string(name.size()) + " bytes of " + unit);
            EXPECT_LE(temp.size(), size_t{NAME_MAX});
            EXPECT_EQ(temp.substr(temp.size() - unique.size()), unique);
            if (name.size() + unique.size() <= NAME_MAX) {
                EXPECT_EQ(temp, name + unique);
            } else {
                // Shortened on a character boundary, marked by the whole name's digest.
                const std::string kept = temp.substr(0, temp.find('~'));
                EXPECT_EQ(name.compare(0, kept.size(), kept), 0);
                EXPECT_EQ(kept.size() % unit.size(), 0u);
                // Two long names may share all that is kept of them, so the mark must differ or
                // their temporaries would collide.
                EXPECT_NE(temp_name_within_limit(name + "x", unique), temp);
            }
        }
    }
    // The limit applies to the last component; the directory part passes through unchanged.
    EXPECT_EQ(temp_path_within_limit("/a/b/c.json", ".t"), "/a/b/c.json.t");
    EXPECT_EQ(temp_path_within_limit("c.json", ".t"), "c.json.t");
}

TEST(ProcessMark, TellsTheLiveHolderFromAnEndedOrReplacedOne) {
    const ProcessMark me = this_process_mark();
    ASSERT_EQ(me.pid, ::getpid());
    ASSERT_NE(me.start, 0u);
    EXPECT_EQ(process_start_ticks(me.pid), me.start);
    EXPECT_FALSE(process_mark_gone(me));
    // Same pid, another start: the pid was given to a new process.
    EXPECT_TRUE(process_mark_gone({me.pid, me.start + 1}));
    // The start value is a real one, so the missing process alone makes the mark count as gone.
    EXPECT_TRUE(process_mark_gone({dead_pid(), me.start}));
    EXPECT_FALSE(process_start_ticks(dead_pid()).has_value());

    // A killed child not yet reaped is a zombie: it holds nothing any more.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // Taken while the child is alive, since the start time cannot be read once the process has
    // ended and been reaped.
    const ProcessMark held{child, process_start_ticks(child).value_or(0)};
    EXPECT_FALSE(process_mark_gone(held));
    ::kill(child, SIGKILL);
    bool gone = false;
    // A kill takes effect a little later, so this looks up to 500 times, 10 ms apart, or about
    // five seconds. The child is not reaped until afterwards, so the zombie itself must count as
    // gone.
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
