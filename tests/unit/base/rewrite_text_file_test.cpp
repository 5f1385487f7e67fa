/*
 * Exercises the rewrite of one text file on a real file system. The rewrite reads the old content,
 * hands it to a change function, and writes back what that returns, under a lock and within a root
 * folder. Each test sets up a place to write, then checks three things: the step reported as
 * failed, the content left behind, and that no extra file remains. Faults in the disk are injected
 * through the file service, and the last test lets several processes compete for one file.
 */
#include "core/base/rewrite_text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "core/base/paths.h"
#include "failing_disk.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Members are destroyed in reverse order, so env goes before the home folder it points to is
// removed. The working folder t is separate from home, so files written below home do not appear
// when a test lists t.
struct RewriteRig {
    TempDir home;
    EnvGuard env;
    TempDir t;
    RewriteRig() { env.sandbox_home(home.path()); }
};

// Returns the change function that most cases use. The line is captured by value because the
// function outlives this call, and a missing file counts as empty, so the first append creates it.
TextChange append(const std::string& line) {
    return [line](const std::optional<std::string>& old) {
        return std::optional<std::string>(old.value_or("") + line + "\n");
    };
}

void fs_link(const std::string& target, const std::string& at) {
    // symlink refuses a name that is taken, so whatever stands there, even a folder with content,
    // is removed first.
    std::filesystem::remove_all(at);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

bool is_link(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself; stat would report on its target and never see a link.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(RewriteTextFile, EachKindOfPlace) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> setup;  // prepares t("f")
        RewriteStep failed;
        const char* reason;              // start of the reason, when failed
        std::optional<std::string> old;  // what change() saw
        const char* after;               // content at "f" afterwards; null: not a file
        bool link_stays = false;
    } cases[] = {
        {"missing file", [](const TempDir&) {}, RewriteStep::none, "", std::nullopt, "new\n"},
        {"plain file", [](const TempDir& t) { t.write("f", "old\n"); }, RewriteStep::none, "",
         "old\n", "old\nnew\n"},
        {"link to a file",
         [](const TempDir& t) {
             t.write("target", "old\n");
             ASSERT_EQ(::symlink(t("target").c_str(), t("f").c_str()), 0);
         },
         RewriteStep::none, "", "old\n", "old\nnew\n", true},
        {"dangling link",
         [](const TempDir& t) { ASSERT_EQ(::symlink(t("nowhere").c_str(), t("f").c_str()), 0); },
         RewriteStep::read, "No such file or directory", std::nullopt, nullptr, true},
        {"fifo", [](const TempDir& t) { ASSERT_EQ(::mkfifo(t("f").c_str(), 0600), 0); },
         RewriteStep::read, "not a regular file", std::nullopt, nullptr},
        {"directory", [](const TempDir& t) { testing::make_dirs(t("f")); }, RewriteStep::read,
         "not a regular file", std::nullopt, nullptr},
        {"over the cap", [](const TempDir& t) { t.write("f", std::string(65, 'x')); },
         RewriteStep::read, "file too large: 65 bytes over 64", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        RewriteRig rig;
        c.setup(rig.t);
        bool called = false;
        std::optional<std::string> seen;
        // The cap is 64 bytes, one less than the largest case writes. The wrapper around append
        // records whether the change function ran and what it was given.
        auto out = rewrite_text_file_by_path(rig.t.path(), rig.t("f"), 64,
                                             [&](const std::optional<std::string>& old) {
                                                 called = true;
                                                 seen = old;
                                                 return append("new")(old);
                                             });
        EXPECT_EQ(out.failed(), c.failed) << c.name << ": " << out.reason();
        if (c.failed == RewriteStep::read) {
            EXPECT_EQ(rewrite_failure_text(out, rig.t("f")),
                      "cannot read " + rig.t("f") + ": " + out.reason());
        }
        // The start is compared because the text may go on; for a successful case the expected
        // start is empty and matches anything.
        EXPECT_EQ(out.reason().rfind(c.reason, 0), 0u) << c.name << ": " << out.reason();
        EXPECT_EQ(out.written, c.failed == RewriteStep::none) << c.name;
        // The change function must not run when the read failed: given nothing, it would take the
        // file for a missing one and replace content it never saw.
        EXPECT_EQ(called, c.failed == RewriteStep::none) << c.name;
        EXPECT_EQ(seen, c.old) << c.name;
        if (c.after) {
            EXPECT_EQ(testing::read_file(rig.t("f")), c.after) << c.name;
        }
        if (c.link_stays) {
            // The new content went to the target; putting a new file at the link's own name would
            // have turned the link into a plain file.
            EXPECT_TRUE(is_link(rig.t("f"))) << c.name;
        }
        // Nothing was created through a dangling link.
        EXPECT_FALSE(testing::path_exists(rig.t("nowhere"))) << c.name;
        // No temporary or lock file beside the target.
        auto names = list_directory(rig.t.path());
        ASSERT_TRUE(names);
        // "target" is there only in the case of a link to a file; any other name is something the
        // rewrite left behind.
        for (const auto& n : *names) EXPECT_TRUE(n == "f" || n == "target") << c.name << ": " << n;
    }
}

// The root bounds every write: a link at any folder below it, or at the file's name leading out
// of it, fails the rewrite with the link named, and the file it leads to stays as it was.
TEST(RewriteTextFile, NoLinkCarriesTheWriteOutOfTheRoot) {
    struct Case {
        const char* name;
        const char* link;    // below the root, made a link to the victim
        bool victim_folder;  // the victim is a folder holding "f" (else the file itself)
        LinkAtFile policy;
        const char* reason;  // the reason, after the root's path
    } cases[] = {
        {"first folder", "a", true, LinkAtFile::follow_within_root, "/a: a link, never followed"},
        {"inner folder", "a/b", true, LinkAtFile::follow_within_root,
         "/a/b: a link, never followed"},
        {"file leading out", "a/b/f", false, LinkAtFile::follow_within_root,
         "/a/b/f: a link leading outside "},
        {"file, refused", "a/b/f", false, LinkAtFile::refuse, "/a/b/f: a link, never followed"},
    };
    for (const auto& c : cases) {
        RewriteRig rig;
        TempDir outside;
        const std::string root = rig.t("root");
        testing::make_dirs(root + "/a/b");
        // With a folder link the path is led into the outside folder, where "f" waits. With a file
        // link the link itself points to the victim. In both cases "mine" must survive.
        const std::string victim = c.victim_folder ? outside("f") : outside("victim");
        outside.write(c.victim_folder ? "f" : "victim", "mine\n");
        // Replaces the folder or free name at that place: for "a" this removes the a/b made above
        // along with it.
        fs_link(c.victim_folder ? outside.path() : victim, root + "/" + c.link);
        auto out =
            rewrite_text_file_by_path(root, root + "/a/b/f", 1024, append("new"), {}, c.policy);
        EXPECT_EQ(out.failed(), RewriteStep::outside) << c.name << ": " << out.reason();
        EXPECT_EQ(out.reason().rfind(root + c.reason, 0), 0u) << c.name << ": " << out.reason();
        EXPECT_EQ(testing::read_file(victim), "mine\n") << c.name;
        // The outside folder still holds the victim alone, so no lock or temporary file was
        // created there before the link was noticed.
        EXPECT_EQ(list_directory(outside.path())->size(), 1u) << c.name;
    }
    // A link at the file that stays inside the root is followed when allowed.
    RewriteRig rig;
    rig.t.write("root/shared.md", "old\n");
    testing::make_dirs(rig.t("root/a"));
    // A relative target is read from the link's own folder: ../shared.md from root/a is
    // root/shared.md, still inside the root.
    ASSERT_EQ(::symlink("../shared.md", rig.t("root/a/f").c_str()), 0);
    EXPECT_TRUE(
        rewrite_text_file_by_path(rig.t("root"), rig.t("root/a/f"), 1024, append("new")).written);
    EXPECT_EQ(testing::read_file(rig.t("root/shared.md")), "old\nnew\n");
    EXPECT_TRUE(is_link(rig.t("root/a/f")));
}

TEST(RewriteTextFile, NoChangeWritesNothing) {
    RewriteRig rig;
    rig.t.write("f", "keep\n");
    auto out = rewrite_text_file_by_path(
        rig.t.path(), rig.t("f"), 1024,
        [](const std::optional<std::string>&) { return std::optional<std::string>(); });
    // An empty answer from the change function means leave the file alone. That is a success, so a
    // caller who needs to know whether the content changed has to look at written, not at ok.
    EXPECT_TRUE(out.ok());
    EXPECT_FALSE(out.written);
    EXPECT_EQ(testing::read_file(rig.t("f")), "keep\n");
}

TEST(RewriteTextFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    using Op = testing::FailingDisk::Op;
    // One round for each step of replacing a file: create the temporary, fill it, flush it, move
    // it into place. The old file must survive a failure at any of them, which holds only while
    // the target itself is not touched before the move.
    for (Op op : {Op::create_exclusive, Op::write, Op::sync, Op::rename}) {
        RewriteRig rig;
        rig.t.write("f", "old\n");
        testing::FailingDisk disk(op, 1, ENOSPC);
        FsService fs;
        fs.disk = &disk;
        auto out = rewrite_text_file_by_path(rig.t.path(), rig.t("f"), 1024, append("new"), fs);
        EXPECT_EQ(out.failed(), RewriteStep::write);
        EXPECT_FALSE(out.written);
        EXPECT_NE(out.reason().find(std::strerror(ENOSPC)), std::string::npos) << out.reason();
        // Named with the file and the step, never as a read.
        EXPECT_EQ(
            rewrite_failure_text(out, rig.t("f")).rfind("cannot write " + rig.t("f") + ": ", 0),
            0u);
        EXPECT_EQ(testing::read_file(rig.t("f")), "old\n");
        // One entry is the file itself, so a temporary that had already been created was removed
        // again.
        EXPECT_EQ(list_directory(rig.t.path())->size(), 1u);
    }
}

TEST(RewriteTextFile, ALockThatCannotBeTakenWritesNothing) {
    RewriteRig rig;
    // Opening the folder is what fails here, since the lock belongs to the folder and not to the
    // file; the message therefore names the folder.
    testing::FailingDisk disk(testing::FailingDisk::Op::open_directory, 1, ENOLCK);
    FsService fs;
    fs.disk = &disk;
    auto out = rewrite_text_file_by_path(rig.t.path(), rig.t("f"), 1024, append("new"), fs);
    EXPECT_EQ(out.failed(), RewriteStep::lock);
    EXPECT_EQ(out.reason(), "cannot lock " + rig.t.path() + ": " + std::strerror(ENOLCK));
    // Without the lock another process may be in the middle of its own rewrite, so the file must
    // not even be created.
    EXPECT_FALSE(testing::path_exists(rig.t("f")));
}

// Processes appending at once lose no line, through the file or through a link to it.
TEST(RewriteTextFile, ConcurrentAppendsFromProcessesLoseNoLine) {
    for (bool linked : {false, true}) {
        RewriteRig rig;
        const std::string target = rig.t("log.txt");
        std::string path = target;
        if (linked) {
            path = rig.t("link.txt");
            // A link whose target is missing is refused, so the target exists first.
            rig.t.write("log.txt", "");
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        const int procs = 6, lines = 30;
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // The child leaves through _exit: a normal return would run the destructors of its
            // copy of the rig and delete the folder the others are still using.
            if (pid == 0) {
                int bad = 0;
                for (int i = 0; i < lines; ++i)
                    if (!rewrite_text_file_by_path(
                             rig.t.path(), path, 1 << 20,
                             append(std::to_string(p) + ":" + std::to_string(i)))
                             .written)
                        ++bad;
                ::_exit(bad ? 1 : 0);
            }
            kids.push_back(pid);
        }
        for (pid_t pid : kids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::istringstream in(testing::read_file(target));
        std::set<std::string> seen;
        for (std::string line; std::getline(in, line);) seen.insert(line);
        EXPECT_EQ(seen.size(), static_cast<size_t>(procs * lines)) << "linked=" << linked;
        if (linked) {
            EXPECT_TRUE(is_link(path));
        }
    }
}

}  // namespace
}  // namespace quillmesh::core::base
