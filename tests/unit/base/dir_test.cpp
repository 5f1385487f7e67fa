/*
 * Checks the folder handle that every read and write below a root goes through. A table of writers
 * runs the same step against links of many shapes, and snapshots of the target folders show
 * whether anything changed. Most link tests run twice, with the kernel's resolution, which follows
 * links that stay inside the root, and with the strict walk, which refuses them. The rest cover
 * folders made and taken back, handles that outlive a swapped path, renames and locks on an opened
 * folder.
 */
#include "core/base/dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/base/file_lock.h"
#include "platform/fs/beneath.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

namespace fs = std::filesystem;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
using quillmesh::testing::tree_contents;

// Runs the body with the kernel's resolution and again with the strict walk that follows no
// link, restoring the kernel's afterwards.
struct StrictWalk {
    // The switch is process-wide and its sense is reversed: strict on means the kernel's
    // resolution is reported as unavailable. The destructor sets it to true whatever it was
    // before, so an inner guard would end the strict mode of an outer one.
    explicit StrictWalk(bool on) { platform::fs::set_beneath_available(!on); }
    ~StrictWalk() { platform::fs::set_beneath_available(true); }
};

// A root "ws" holding a/b and a victim folder outside it with a sentinel file.
struct Tree {
    // Must stay the first member, since ws and victim are computed from it.
    TempDir t;
    std::string ws = t("ws");
    std::string victim = t("victim");
    Tree() {
        fs::create_directories(t("ws/a/b"));
        fs::create_directories(victim);
        t.write("victim/f", "sentinel");
    }
    Dir root() const {
        auto d = Dir::open_root(ws);
        EXPECT_TRUE(d.ok()) << d.message();
        return std::move(*d);
    }
};

// Every writer of the handle, as one step on "<place>/f" below the root.
struct Writer {
    std::string name;
    std::function<Status(const Dir&, const std::string& file)> run;
};

const std::vector<Writer>& writers() {
    // Some writers add a suffix to the name or a level below it, so that they make something new
    // next to f, while the others act on f itself. All pass through the same parent folder, which
    // is where the tests put the link. The flag given to remove makes a missing file an error, so
    // that step cannot succeed without doing anything. The rename's target is in the root, so only
    // its source goes through the link.
    static const std::vector<Writer> all = {
        {"write_atomic",
         [](const Dir& d, const std::string& f) { return d.write_atomic(f, "new"); }},
        {"append", [](const Dir& d, const std::string& f) { return d.append(f, "line\n"); }},
        {"make",
         [](const Dir& d, const std::string& f) {
             // Making gives back a handle, so it is reduced to a Status to fit the common
             // signature.
             auto made = d.make(f + "-dir/x");
             return made ? ok_status() : Status(made.error());
         }},
        {"create_new",
         [](const Dir& d, const std::string& f) {
             auto made = d.create_new(f + "-new", "x");
             return made ? ok_status() : Status(made.error());
         }},
        {"remove", [](const Dir& d, const std::string& f) { return d.remove(f, true); }},
        {"remove_tree", [](const Dir& d, const std::string& f) { return d.remove_tree(f); }},
        {"symlink", [](const Dir& d, const std::string& f) { return d.symlink("x", f + "-l"); }},
        {"rename", [](const Dir& d, const std::string& f) { return d.rename(f, "moved"); }},
    };
    return all;
}

// What a refused link's message must say: the link's path, and "outside" only when the kernel
// could check it.
void expect_refused(const Status& s, const std::string& link, bool strict) {
    // A fatal failure here leaves only this helper; the calling test goes on with its next case.
    ASSERT_FALSE(s.ok());
    // The strict walk reports the same kind of error even for a link that stays inside, so only
    // the wording checked below tells the two modes apart.
    EXPECT_TRUE(is_link_outside(s.error())) << s.message();
    EXPECT_NE(s.message().find(link + ": a link"), std::string::npos) << s.message();
    if (strict) {
        EXPECT_NE(s.message().find("cannot be checked here"), std::string::npos) << s.message();
        EXPECT_EQ(s.message().find("outside"), std::string::npos) << s.message();
    } else {
        EXPECT_NE(s.message().find("a link leading outside"), std::string::npos) << s.message();
    }
}

TEST(Dir, AFolderLinkLeadingOutIsRefusedByEveryWriterAndNamed) {
    // Relative through "..", absolute, and absolute through a linked path to the outside.
    const std::vector<std::pair<std::string, std::function<std::string(const Tree&)>>> links = {
        {"relative", [](const Tree&) { return "../../victim"; }},
        {"absolute", [](const Tree& tr) { return tr.victim; }},
        {"absolute logical", [](const Tree& tr) { return tr.t("via") + "/victim"; }},
    };
    // The relative target is read from the link's own folder: from ws/a, "../../victim" goes up to
    // ws, then to the temporary folder, and down into victim.
    for (bool strict : {false, true}) {
        StrictWalk mode(strict);
        for (const auto& [kind, target] : links) {
            for (const auto& w : writers()) {
                SCOPED_TRACE(kind + " " + w.name + (strict ? " strict" : ""));
                Tree tr;
                // "via" leads to the temporary folder itself, so via/victim is the victim folder
                // under a second path. It is made in every case but only the logical one uses it.
                fs::create_directory_symlink(tr.t.path(), tr.t("via"));
                fs::create_symlink(target(tr), tr.t("ws/a/link"));
                const auto before = tree_contents(tr.victim);
                Dir root = tr.root();
                // The name asked for is a/link/f, yet the message has to name ws/a/link, the part
                // that was refused.
                expect_refused(w.run(root, "a/link/f"), tr.t("ws/a/link"), strict);
                EXPECT_EQ(tree_contents(tr.victim), before);
            }
        }
    }
}

TEST(Dir, AFolderLinkThatResolvesInsideIsFollowedByEveryWriterAndOnlyTheStrictWalkRefusesIt) {
    // Each leads to ws/a/b: relative, relative out of the root and back, absolute, absolute
    // through a linked path (as `ln -s "$PWD/b"` stores it from a linked workspace path), and
    // the same with the root itself opened through that link.
    struct Case {
        std::string kind;
        std::function<std::string(const Tree&)> target;
        // Set when the root is opened through wslink, so that the absolute target and the root's
        // own path share the same linked spelling.
        bool root_through_link = false;
    };
    const std::vector<Case> cases = {
        {"relative", [](const Tree&) { return "b"; }},
        {"out and back", [](const Tree&) { return "../../ws/a/b"; }},
        {"absolute", [](const Tree& tr) { return tr.ws + "/a/b"; }},
        {"absolute logical", [](const Tree& tr) { return tr.t("via") + "/ws/a/b"; }},
        {"root through a link", [](const Tree& tr) { return tr.t("wslink") + "/a/b"; }, true},
    };
    for (bool strict : {false, true}) {
        StrictWalk mode(strict);
        for (const auto& c : cases) {
            for (const auto& w : writers()) {
                SCOPED_TRACE(c.kind + " " + w.name + (strict ? " strict" : ""));
                // A fresh tree for each writer, since a step that succeeds changes or removes f
                // and would spoil the next one.
                Tree tr;
                fs::create_directory_symlink(tr.t.path(), tr.t("via"));
                fs::create_directory_symlink(tr.ws, tr.t("wslink"));
                // Gives append, remove and rename an existing file to work on.
                tr.t.write("ws/a/b/f", "old");
                fs::create_symlink(c.target(tr), tr.t("ws/a/link"));
                auto opened = Dir::open_root(c.root_through_link ? tr.t("wslink") : tr.ws);
                ASSERT_TRUE(opened.ok()) << opened.message();
                const auto before = tree_contents(tr.t("ws/a/b"));
                Status s = w.run(*opened, "a/link/f");
                if (strict) {
                    // The link is named by the path the root was opened with, so the last case
                    // expects wslink/a/link and not ws/a/link.
                    expect_refused(s, (c.root_through_link ? tr.t("wslink") : tr.ws) + "/a/link",
                                   true);
                    EXPECT_EQ(tree_contents(tr.t("ws/a/b")), before);
                } else {
                    ASSERT_TRUE(s.ok()) << s.message();
                    // Every writer must leave a visible change. "make" adds only folders, so the
                    // snapshot has to show those too.
                    EXPECT_NE(tree_contents(tr.t("ws/a/b")), before);
                    // The change belongs in the folder the link leads to; the link itself must not
                    // have been replaced by a real folder.
                    EXPECT_TRUE(fs::is_symlink(tr.t("ws/a/link")));
                }
                EXPECT_EQ(read_file(tr.t("victim/f")), "sentinel");
            }
        }
    }
}

TEST(Dir, ALinkThatLeadsOutOfASubFolderButStaysInTheRootIsFollowed) {
    Tree tr;
    fs::create_directories(tr.t("ws/kb/todos"));
    fs::create_symlink("kb", tr.t("ws/knowledge"));
    fs::create_directories(tr.t("ws/notes"));
    fs::create_symlink("../kb/todos", tr.t("ws/notes/todos"));
    Dir root = tr.root();
    auto notes = root.open("notes");
    ASSERT_TRUE(notes.ok()) << notes.message();
    ASSERT_TRUE(root.write_atomic("knowledge/todos/pending.md", "one\n"));
    ASSERT_TRUE(notes->append("todos/pending.md", "two\n"));
    EXPECT_EQ(read_file(tr.t("ws/kb/todos/pending.md")), "one\ntwo\n");
    EXPECT_TRUE(fs::is_symlink(tr.t("ws/knowledge")));
}

TEST(Dir, ALinkAtAFileNameIsFollowedInsideByEveryWriterAndRefusedWhenItLeadsOut) {
    for (bool strict : {false, true}) {
        StrictWalk mode(strict);
        SCOPED_TRACE(strict ? "strict" : "kernel");
        Tree tr;
        // The victim is executable: its mode must not be copied through a link either.
        ::chmod(tr.t("victim/f").c_str(), 0755);
        tr.t.write("ws/a/shared.md", "shared\n");
        // Five links at a file's name: two lead to the victim, two lead to ws/a/shared.md, one in
        // each spelling, and one leads to a file in ws/a that does not exist yet.
        fs::create_symlink("../victim/f", tr.t("ws/out"));
        fs::create_symlink(tr.t("victim/f"), tr.t("ws/abs"));
        fs::create_symlink("a/shared.md", tr.t("ws/in"));
        fs::create_symlink(tr.t("ws/a/shared.md"), tr.t("ws/absin"));
        fs::create_symlink(tr.t("ws/a/new.md"), tr.t("ws/dangling"));
        Dir root = tr.root();

        for (const char* name : {"out", "abs"}) {
            SCOPED_TRACE(name);
            expect_refused(root.write_atomic(name, "replaced"), tr.t(std::string("ws/") + name),
                           strict);
            expect_refused(root.append(name, "x\n"), tr.t(std::string("ws/") + name), strict);
            // Reading is refused too, with its own failure value, so a caller can tell a link from
            // a missing file.
            EXPECT_EQ(root.read_file(name).failure, ReadFailure::link);
        }
        EXPECT_EQ(read_file(tr.t("victim/f")), "sentinel");

        // An output tree replaces a link at an output's name, wherever it leads.
        ASSERT_TRUE(root.write_atomic("out", "generated", {.link = LinkAtName::replace}));
        EXPECT_FALSE(fs::is_symlink(tr.t("ws/out")));
        // This query follows links, so it means something only after the line above has shown that
        // ws/out is a plain file. The victim's 0755 would show up here as the owner's execute bit.
        EXPECT_EQ(fs::status(tr.t("ws/out")).permissions() & fs::perms::owner_exec,
                  fs::perms::none);
        EXPECT_EQ(read_file(tr.t("victim/f")), "sentinel");

        // The strict walk cannot tell where a link ends, so it refuses inside links as well, and
        // the steps after this block apply only to the kernel's resolution.
        if (strict) {
            for (const char* name : {"in", "absin", "dangling"})
                expect_refused(root.write_atomic(name, "no"), tr.t(std::string("ws/") + name),
                               true);
            EXPECT_EQ(read_file(tr.t("ws/a/shared.md")), "shared\n");
            continue;
        }
        // Inside, relative or absolute: the file it leads to is replaced, the link stays; a
        // link to a file not there yet makes it.
        ASSERT_TRUE(root.write_atomic("absin", "whole\n"));
        // Appends through the other link to the file just replaced, so the text read below is
        // "whole" followed by "more" only if both links reach the same file.
        ASSERT_TRUE(root.append("in", "more\n"));
        ASSERT_TRUE(root.write_atomic("dangling", "made\n"));
        EXPECT_TRUE(fs::is_symlink(tr.t("ws/in")));
        EXPECT_TRUE(fs::is_symlink(tr.t("ws/absin")));
        EXPECT_TRUE(fs::is_symlink(tr.t("ws/dangling")));
        EXPECT_EQ(read_file(tr.t("ws/a/shared.md")), "whole\nmore\n");
        EXPECT_EQ(read_file(tr.t("ws/a/new.md")), "made\n");
        // A caller may refuse any link at the name, even one that stays inside; the last argument
        // overrides the default of following it.
        EXPECT_FALSE(root.append("in", "no\n", {}, AtName::refuse_link).ok());

        auto read = root.read_file("absin");
        ASSERT_TRUE(read.text.has_value());
        EXPECT_EQ(*read.text, "whole\nmore\n");
        EXPECT_EQ(root.read_file("in", std::nullopt, AtName::refuse_link).failure,
                  ReadFailure::link);

        auto located = root.locate("absin", AtName::follow_inside);
        ASSERT_TRUE(located.ok()) << located.message();
        // The result names the real place, ws/a and shared.md, not the root and "absin", so work
        // done with this pair no longer passes through the link.
        EXPECT_EQ(located->dir.path(), tr.t("ws/a"));
        EXPECT_EQ(located->name, "shared.md");
    }
}

// A clone may commit links; one leading into a repository's ".git" (the root's own or a
// nested one's), at a file's name or at a folder, relative or absolute, is refused by every
// writer with the link named, and nothing there changes.
TEST(Dir, ALinkLeadingIntoAGitFolderIsRefusedByEveryWriter) {
    struct Case {
        std::string kind;
        std::string link;  // below ws
        std::function<std::string(const Tree&)> target;
        std::string git = ".git";  // the one it leads into
        bool at_name = false;      // the link is at the file's own name
    };
    const std::vector<Case> cases = {
        {"file relative", ".active-loops", [](const Tree&) { return ".git/config"; }, ".git", true},
        {"file absolute", "a/state", [](const Tree& tr) { return tr.ws + "/.git/config"; }, ".git",
         true},
        {"folder relative", "d", [](const Tree&) { return ".git"; }},
        {"folder absolute", "a/e", [](const Tree& tr) { return tr.ws + "/.git/hooks"; }},
        {"nested repository", "n", [](const Tree&) { return "a/sub/.git"; }, "a/sub/.git"},
    };
    for (const auto& c : cases) {
        for (const auto& w : writers()) {
            // With the link at the file's own name only these two would write through it. The
            // others add a suffix, as in ".active-loops-new", and so miss the link, or they take
            // away the entry itself.
            if (c.at_name && w.name != "write_atomic" && w.name != "append") continue;
            SCOPED_TRACE(c.kind + " " + w.name);
            Tree tr;
            // A file f is put in each folder that a folder link leads to, so remove and rename
            // have a real target and a refusal cannot be mistaken for a missing file.
            tr.t.write("ws/.git/config", "[core]\n");
            tr.t.write("ws/.git/hooks/f", "hook\n");
            tr.t.write("ws/.git/f", "git\n");
            tr.t.write("ws/a/sub/.git/f", "nested\n");
            fs::create_symlink(c.target(tr), tr.t("ws/" + c.link));
            // Both repositories are compared after every case, whichever one the link leads into.
            const auto git = tree_contents(tr.t("ws/.git"));
            const auto nested = tree_contents(tr.t("ws/a/sub/.git"));
            Dir root = tr.root();
            const Status s = w.run(root, c.at_name ? c.link : c.link + "/f");
            ASSERT_FALSE(s.ok());
            // These links stay inside the root, yet they are reported as the same kind of error as
            // a link leading outside.
            EXPECT_TRUE(is_link_outside(s.error())) << s.message();
            // The message names the ".git" folder, not the exact target: the link to .git/hooks is
            // reported as leading into ws/.git.
            EXPECT_NE(s.message().find(tr.t("ws/" + c.link) + ": a link leading into " + tr.ws +
                                       "/" + c.git),
                      std::string::npos)
                << s.message();
            EXPECT_EQ(tree_contents(tr.t("ws/.git")), git);
            EXPECT_EQ(tree_contents(tr.t("ws/a/sub/.git")), nested);
        }
    }
    // Named as it is, no link followed, a ".git" is the caller's to write.
    Tree tr;
    tr.t.write("ws/.git/config", "[core]\n");
    EXPECT_TRUE(tr.root().write_atomic(".git/config", "[core]\n\tbare = false\n"));
}

TEST(Dir, MakeNamesWhatItMadeAndTakesItBackOnlyWhileEmpty) {
    Tree tr;
    Dir root = tr.root();
    std::vector<std::string> made;
    // a/b is already there, so the list receives only c and c/d, the outer folder first.
    auto d = root.make("a/b/c/d", &made);
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_EQ(d->path(), tr.t("ws/a/b/c/d"));
    EXPECT_EQ(d->rel(), "a/b/c/d");
    EXPECT_EQ(made, (std::vector<std::string>{tr.t("ws/a/b/c"), tr.t("ws/a/b/c/d")}));
    // Something else has put a file into c since it was made, so taking the folders back must
    // remove d and leave c with its content.
    tr.t.write("ws/a/b/c/keep", "x");
    root.remove_made_dirs(made);
    EXPECT_FALSE(fs::exists(tr.t("ws/a/b/c/d")));
    EXPECT_TRUE(fs::exists(tr.t("ws/a/b/c/keep")));

    // A file in the way and a missing folder name their path.
    tr.t.write("ws/file", "x");
    auto blocked = root.make("file/x");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().code, ENOTDIR);
    EXPECT_NE(blocked.message().find(tr.t("ws/file")), std::string::npos);
    auto missing = root.open("nothing/here");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    // The message begins with the whole path asked for, not with "nothing", the first part that is
    // missing.
    EXPECT_EQ(missing.message().rfind(tr.t("ws/nothing/here"), 0), 0u) << missing.message();
}

TEST(Dir, AHandleKeepsItsFolderWhateverIsSwappedIntoItsPlace) {
    Tree tr;
    Dir root = tr.root();
    auto b = root.open("a/b");
    ASSERT_TRUE(b.ok());
    // The handle was opened before the swap. A writer that looked up a/b again by its path would
    // now go through the new link to the victim; the handle still refers to the folder moved to
    // ws/moved/b.
    fs::rename(tr.t("ws/a"), tr.t("ws/moved"));
    fs::create_symlink("../victim", tr.t("ws/a"));
    ASSERT_TRUE(b->write_atomic("f", "here"));
    EXPECT_EQ(read_file(tr.t("ws/moved/b/f")), "here");
    EXPECT_EQ(read_file(tr.t("victim/f")), "sentinel");
}

TEST(Dir, RenamesMoveBetweenHandlesAndNoReplaceKeepsTheTarget) {
    Tree tr;
    tr.t.write("ws/a/one", "1");
    tr.t.write("ws/a/b/two", "2");
    Dir root = tr.root();
    auto b = root.open("a/b");
    ASSERT_TRUE(b.ok());
    // The target is a name below the second handle, here a/b/two, which exists. The source has to
    // survive the clash too, since the next rename needs it.
    Status clash = root.rename_noreplace("a/one", *b, "two");
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(clash.error().code, EEXIST);
    EXPECT_EQ(read_file(tr.t("ws/a/b/two")), "2");
    ASSERT_TRUE(root.rename("a/one", *b, "three"));
    EXPECT_EQ(read_file(tr.t("ws/a/b/three")), "1");
    ASSERT_TRUE(b->remove("three", true));
    // By default removing a missing file succeeds; with the flag set the same call reports ENOENT.
    EXPECT_TRUE(b->remove("three").ok());
    EXPECT_EQ(b->remove("three", true).error().code, ENOENT);
}

TEST(Dir, TheLockIsTheFolderOpenedNotItsPath) {
    Tree tr;
    Dir root = tr.root();
    auto a = root.open("a");
    ASSERT_TRUE(a.ok());
    FileLock held = FileLock::on(*a);
    ASSERT_TRUE(held.held()) << held.error();
    // Another thread waits for it, also when it reaches the folder by its path.
    bool taken = false;
    // This thread locks by path while the main one holds the lock through a handle, so it gets
    // through only after both locks below are given up. It writes "taken" before it ends and the
    // main thread reads it after the join, so the variable needs no lock of its own.
    std::thread other([&] {
        FileLock l = FileLock::directory(tr.t("ws/a"));
        taken = l.held();
    });
    // Re-entrant within the thread.
    FileLock again = FileLock::on(*a);
    EXPECT_TRUE(again.held());
    { FileLock released = std::move(held); }
    { FileLock released = std::move(again); }
    // Both locks must be released before this join: the other thread waits for the lock, and
    // joining while still holding it would never return. Moving each lock into a short block ends
    // its life at the closing brace.
    other.join();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace quillmesh::core::base
