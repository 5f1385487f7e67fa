/*
 * Exercises FsService and the path helpers around it on real temporary directories, with
 * FailingDisk standing in where a system call has to fail. Most of the tests circle one path:
 * write_user_file makes the parent directories, fills a temporary file beside the target and
 * renames it into place. They check that the target holds either the old or the new content, and
 * count directory entries to see that no temporary is left. The directory lookups depend on
 * process-wide environment variables, which is why that test holds an EnvGuard.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "failing_disk.h"
#include "platform/fs/disk.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(FsServiceJoin, Table) {
    EXPECT_EQ(path_join(""), "");
    EXPECT_EQ(path_join("a/b"), "a/b");
    // A separator already at the end of the left part is not doubled, and the next row shows that
    // an empty part adds none.
    EXPECT_EQ(path_join("/x/", "y"), "/x/y");
    EXPECT_EQ(path_join("/x", "", "y"), "/x/y");
    EXPECT_EQ(path_join("", ".local", "share"), ".local/share");
    EXPECT_EQ(path_join("/", "etc"), "/etc");
    // Joined as text: an empty left side leaves the right one as it is.
    EXPECT_EQ(path_join("", "/abs"), "/abs");
}

TEST(FsServiceDirs, FollowXdgThenHome) {
    EnvGuard env;
    env.unset("XDG_DATA_HOME");
    // An empty variable counts as unset, so the config directory falls back to the home passed in
    // below.
    env.set("XDG_CONFIG_HOME", "");
    FsService fs{"/home/ana"};
    EXPECT_EQ(fs.quillmesh_data_dir(), "/home/ana/.local/share/quillmesh/data");
    EXPECT_EQ(fs.quillmesh_config_dir(), "/home/ana/.config/quillmesh");
    EXPECT_EQ(fs.receipt_dir(), "/home/ana/.config/quillmesh/receipts");
    // The XDG value stands in for the whole of /home/ana/.local/share, so the service's own home
    // no longer shows in the result.
    env.set("XDG_DATA_HOME", "/xd");
    env.set("XDG_CONFIG_HOME", "/xc");
    EXPECT_EQ(fs.quillmesh_data_dir(), "/xd/quillmesh/data");
    EXPECT_EQ(fs.receipt_dir(), "/xc/quillmesh/receipts");

    env.unset("XDG_DATA_HOME");
    env.set("USERPROFILE", "/profile");
    // A service built without a home looks it up in the environment: USERPROFILE here, HOME once
    // that is unset.
    EXPECT_EQ(FsService{}.quillmesh_data_dir(), "/profile/.local/share/quillmesh/data");
    env.unset("USERPROFILE");
    env.set("HOME", "/h");
    EXPECT_EQ(FsService{}.quillmesh_data_dir(), "/h/.local/share/quillmesh/data");
    env.unset("HOME");
    // The passwd entry still names a home: never an empty, relative result.
    auto home = home_directory();
    ASSERT_TRUE(home.ok());
    EXPECT_FALSE(home->empty());
}

TEST(FsServiceEnsureDir, CreatesParentsAndRefusesAFileInTheWay) {
    TempDir t;
    FsService fs;
    ASSERT_TRUE(fs.ensure_user_dir(t("a/b/c")).ok());
    EXPECT_TRUE(is_directory(t("a/b/c")));
    // Asking again for a directory that exists is a success, so callers need no check beforehand.
    EXPECT_TRUE(fs.ensure_user_dir(t("a/b/c")).ok());
    t.write("file", "x");
    auto r = fs.ensure_user_dir(t("file/sub"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 1);
    // The message names two paths: the directory asked for and the component that blocks it.
    EXPECT_EQ(r.message(), "mkdir_all failed: " + t("file/sub") + ": `" + t("file") +
                               "` already exists, and is not a folder");
    r = fs.ensure_user_dir(t("file"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find(" already exists, and is not a folder"), std::string::npos);
}

// Counts the names in a directory apart from the two dot entries. Hidden files count too, so a
// forgotten temporary raises the number.
int count_entries(const std::string& dir) {
    int n = 0;
    DIR* d = ::opendir(dir.c_str());
    while (auto* e = ::readdir(d))
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    ::closedir(d);
    return n;
}

TEST(FsServiceWriteAtomic, WritesReplacesAndLeavesNoTemporaryFile) {
    TempDir t;
    FsService fs;
    ASSERT_TRUE(fs.write_user_file(t("deep/dir/state.json"), "one").ok());
    EXPECT_EQ(testing::read_file(t("deep/dir/state.json")), "one");
    // The length is given because the text holds a zero byte; without it the string would end
    // after the first letter.
    ASSERT_TRUE(fs.write_user_file(t("deep/dir/state.json"), std::string("t\0wo", 4)).ok());
    EXPECT_EQ(testing::read_file(t("deep/dir/state.json")), std::string("t\0wo", 4));
    ASSERT_TRUE(fs.write_user_file(t("deep/dir/empty"), "").ok());
    EXPECT_EQ(testing::read_file(t("deep/dir/empty")), "");
    EXPECT_EQ(count_entries(t("deep/dir")), 2);

    // A bare name has no directory part, so the working directory decides where both the temporary
    // and the target go.
    testing::CwdGuard cwd(t.path());
    ASSERT_TRUE(fs.write_user_file("bare.txt", "b").ok());
    EXPECT_EQ(testing::read_file(t("bare.txt")), "b");
}

// The rename puts a new file in the old one's place, so the mode must be carried over or a script
// would lose its execute bits.
TEST(FsServiceWriteAtomic, KeepsTheOldFilesMode) {
    TempDir t;
    std::string p = t.write("script.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(p.c_str(), 0750), 0);
    ASSERT_TRUE(FsService{}.write_user_file(p, "#!/bin/sh\necho\n").ok());
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(FsServiceWriteAtomic, ParentThatIsAFileFailsWithMkdirError) {
    TempDir t;
    t.write("f", "x");
    auto r = FsService{}.write_user_file(t("f/child"), "y");
    ASSERT_FALSE(r.ok());
    // The error names the parent, which is what could not be made, and not the child being
    // written.
    EXPECT_EQ(r.message().rfind("mkdir_all failed: " + t("f") + ": ", 0), 0u);
    EXPECT_EQ(r.error().code, 1);
}

using Op = testing::FailingDisk::Op;

TEST(FsServiceWriteAtomic, AFailureMidwayLeavesTheOldFileAndNoTemporary) {
    struct Case {
        Op op;
        // Which call of that kind fails. With writes cut to 3 bytes, the 24 bytes of new content
        // need eight, so failing the third leaves 6 bytes in the temporary to clean up.
        int nth;
        const char* prefix;
    } cases[] = {
        {Op::write, 1, "write temp failed: "},
        {Op::write, 3, "write temp failed: "},
        {Op::sync, 1, "write temp failed: "},
        {Op::rename, 1, "rename failed: "},
    };
    for (const auto& c : cases) {
        TempDir t;
        std::string target = t.write("state.json", "old content");
        testing::FailingDisk disk(c.op, c.nth);
        // Short writes exercise the loop that finishes a partial write.
        disk.max_write = 3;
        FsService fs{"", &disk};
        auto r = fs.write_user_file(target, "new content that is long");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, 1);
        // The rest of the temporary name differs from call to call, so the comparison stops after
        // the fixed part.
        EXPECT_EQ(r.message().rfind(std::string(c.prefix) + target + ".tmp.", 0), 0u)
            << r.message();
        EXPECT_NE(r.message().find(": Input/output error"), std::string::npos) << r.message();
        if (c.op == Op::rename) {
            EXPECT_NE(r.message().find(" -> " + target + ": "), std::string::npos);
        }
        EXPECT_EQ(testing::read_file(target), "old content");
        // The one entry is the target itself; a temporary left behind would make it two.
        EXPECT_EQ(count_entries(t.path()), 1) << r.message();
    }
}

TEST(FsServiceWriteAtomic, ConcurrentWritersNeverCollide) {
    TempDir t;
    const std::string target = t("shared.json");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int j = 0; j < 25; ++j) {
                // One letter per thread fills the whole body, so a file mixing two writers would
                // show a second letter.
                std::string body(4096, static_cast<char>('a' + i));
                if (!FsService{}.write_user_file(target, body).ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    std::string final_text = testing::read_file(target);
    ASSERT_EQ(final_text.size(), 4096u);
    // Whichever thread renamed last wins, but all 4096 bytes must match the first one.
    EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
    EXPECT_EQ(count_entries(t.path()), 1);
}

TEST(FsServiceWriteAtomic, DoesNotWriteThroughALinkAtTheTemporaryName) {
    // The temporary name is fresh per call, and creation refuses anything already there.
    platform::fs::Disk& disk = platform::fs::real_disk();
    TempDir t;
    t.write("victim", "keep");
    ASSERT_EQ(::symlink(t("victim").c_str(), t("link").c_str()), 0);
    // Asks the disk directly, since a link cannot be planted at a name that is made up during the
    // write. Following the link would have opened the victim.
    EXPECT_LT(disk.create_exclusive_path(t("link"), 0600), 0);
    EXPECT_EQ(testing::read_file(t("victim")), "keep");
}

TEST(FsServiceWriteAtomic, WritesNamesUpToTheLimit) {
    TempDir t;
    FsService fs;
    // With a NAME_MAX of 255 the lengths are 200, 234, 252 and 255. Behind the longest no suffix
    // fits at all, so its temporary must use a shortened name while the target keeps the full one.
    for (size_t length :
         {size_t{200}, size_t{NAME_MAX} - 21, size_t{NAME_MAX} - 3, size_t{NAME_MAX}}) {
        const std::string name(length, 'n');
        ASSERT_TRUE(fs.write_user_file(t(name), "x").ok()) << length;
        EXPECT_EQ(testing::read_file(t(name)), "x");
    }
    EXPECT_EQ(count_entries(t.path()), 4);
}

TEST(FsServiceWriteAtomic, RemovesTheTemporariesOfEndedWritersOnly) {
    const pid_t child = ::fork();
    // The child ends at once and is reaped, which leaves an id that belongs to no running process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = std::to_string(child);
    const std::string live = std::to_string(::getpid());
    TempDir t;
    const std::string long_name(NAME_MAX, 'l');
    // Built with the same helper the sweep must match, because a name of NAME_MAX bytes cannot
    // simply be searched for as a prefix.
    const std::string shortened = temp_name_within_limit(long_name, ".tmp." + dead + ".3.0badcafe");
    const std::vector<std::string> dead_temps = {"state.json.tmp." + dead + ".0.0123abcd",
                                                 "other.md.tmp." + dead + ".12.deadbeef",
                                                 shortened};
    const std::vector<std::string> kept = {
        "state.json.tmp." + live + ".0.0123abcd",  // a live writer's
        "state.json.tmp." + dead + ".0.0123abcX",  // not our naming
        "state.json.tmp." + dead,                  // not our naming
        "notes.tmp." + dead + ".1.0123abcd.bak",   // not our naming
    };
    for (const auto& name : dead_temps) t.write(name, "partial");
    for (const auto& name : kept) t.write(name, "keep");
    // A directory named exactly like a dead writer's temporary must stay, contents included.
    t.write("dir.tmp." + dead + ".0.0123abcd/inner", "keep");

    // Asked about one target, the sweep reports that target's leftover alone, although two other
    // dead temporaries lie beside it.
    EXPECT_EQ(remove_abandoned_temp_files({t(long_name)}), std::vector<std::string>{t(shortened)});
    FsService fs;
    ASSERT_TRUE(fs.write_user_file(t("state.json"), "new").ok());
    // Writing state.json also clears the leftover of other.md: a write tidies its directory, not
    // just its own target.
    for (const auto& name : dead_temps) EXPECT_FALSE(testing::path_exists(t(name))) << name;
    for (const auto& name : kept) EXPECT_EQ(testing::read_file(t(name)), "keep") << name;
    EXPECT_TRUE(testing::path_exists(t("dir.tmp." + dead + ".0.0123abcd/inner")));
}

}  // namespace
}  // namespace quillmesh::core::base
