// What the memory file routes change and ask of the store: the line search, the author of a
// file's last commit, and the edit and archive of an entry file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/memory/memory.h"
#include "failing_disk.h"
#include "git_repo.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::memory;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;
namespace fs = std::filesystem;

namespace {

// A workspace in a temporary folder. `path` is canonical because the tests compare whole error
// messages and git arguments with text built from it, so a symlink in the temp path would break
// them. It is initialised from `t`, so `t` must stay declared first.
struct Ws {
    TempDir t;
    std::string path = fs::canonical(t.path()).string();
    std::string write(const std::string& rel, const std::string& content) const {
        const std::string p = path + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        // Binary mode keeps the bytes as given, such as the "\r\n" ends the search test relies on.
        // The stream is a temporary, so the file is flushed and closed before the path is
        // returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

TEST(MemorySearch, HitsInListingAndLineOrderWithKinds) {
    Ws ws;
    ws.write("knowledge/todos/pending.md", "- deploy\n");
    ws.write("knowledge/processes/team/deploy.md", "a\r\n\r\n  \tDÉPLOY now  \r\nx");
    // "déploy " takes 8 bytes, as é is two bytes in UTF-8, so three of them fill 24. The snippet
    // ends at 160 bytes, which leaves room for 160 - 24 = 136 of the 200 z's. Three matches on one
    // line still make one hit.
    ws.write("knowledge/learnings/general.md", "déploy déploy déploy " + std::string(200, 'z'));
    // This file and the next two hold the searched word but must not be hit: one is archived, one
    // lies directly in knowledge/, and one ends in .MD rather than .md.
    ws.write("knowledge/archive/todos/old.md", "déploy\n");
    ws.write("knowledge/notes.md", "déploy\n");
    ws.write("knowledge/todos/x.MD", "déploy\n");
    auto root = quillmesh::core::base::Dir::open_root(ws.path);
    ASSERT_TRUE(root.ok()) << root.message();
    // The query's É has to match both é and É, so case is folded beyond ASCII. The body still
    // echoes the query in the case it was given.
    auto r = search_memory_files(*root, "DÉploy");
    EXPECT_EQ(memory_search_body(r),
              "{\"ok\":true,\"query\":\"DÉploy\",\"hits\":[{\"path\":\"knowledge/learnings/"
              "general.md\",\"line\":1,\"snippet\":\"déploy déploy déploy " +
                  std::string(160 - 24, 'z') +
                  "\",\"kind\":\"learning\"},{\"path\":\"knowledge/processes/team/deploy.md\","
                  "\"line\":3,\"snippet\":\"DÉPLOY now\",\"kind\":\"process\"}]}");
    EXPECT_EQ(search_memory_files(*root, "deploy").hits.size(), 1u);
}

TEST(MemoryAuthor, LastCommitAuthorOrNothing) {
    TempDir home;
    const auto env = quillmesh::testing::hermetic_env(home.path());
    Ws ws;
    const std::string rel = "knowledge/learnings/general.md";
    EXPECT_EQ(last_commit_author(ws.path, rel), "");  // no .git: nothing runs
    auto repo = quillmesh::testing::make_git_repo(ws.path, env);
    ws.write(rel, "# General\n");
    repo.commit("learn");
    EXPECT_EQ(last_commit_author(ws.path, rel), "Quillmesh Test");
    // For a path without commits git succeeds and prints nothing, which gives an empty author just
    // like a missing repository.
    EXPECT_EQ(last_commit_author(ws.path, "knowledge/never.md"), "");

    // What git prints decides, through a stand-in on PATH.
    TempDir bin;
    EnvGuard path;
    // PATH holds nothing but this folder, so the `git` that gets run is the script written below.
    // The scripts still work because /bin/sh is named in full and printf and echo are built into
    // the shell.
    path.set("PATH", bin.path());
    // The output is trimmed, then has to be one line of at most 128 bytes: printf pads 0 to 128
    // digits for the accepted name and to 129 for the refused one, which gives nothing rather than
    // a shortened name. A second line or a non-zero exit gives nothing too, even when a name was
    // printed.
    struct Case {
        std::string script;
        std::string author;
    } cases[] = {
        {"printf '  Ada Lovelace \\n'", "Ada Lovelace"},
        {"printf '%0128d' 0", std::string(128, '0')},
        {"printf '%0129d' 0", ""},
        {"printf 'a\\nb\\n'", ""},
        {"echo Ada; exit 1", ""},
        {"echo \"$@\" > " + bin.path() + "/argv", ""},
    };
    for (const auto& c : cases) {
        write_script(bin.path() + "/git", "#!/bin/sh\n" + c.script + "\n");
        EXPECT_EQ(last_commit_author(ws.path, rel), c.author) << c.script;
    }
    // The last case left its arguments here, joined by single spaces. The `--` before the path
    // makes git read it as a path and not as a revision or option.
    EXPECT_EQ(read_file(bin.path() + "/argv"),
              "-C " + ws.path + " log -1 --format=%an -- " + rel + "\n");
}

// The workspace's handle, as a route opens it for a request; `disk` fails steps on demand.
quillmesh::core::base::Dir handle(const Ws& ws, quillmesh::platform::fs::Disk* disk = nullptr) {
    quillmesh::core::base::Dir::Options options;
    // The disk is passed as a raw pointer, so it has to outlive the handle. The tests keep it in a
    // local declared before the call.
    options.disk = disk;
    return std::move(*quillmesh::core::base::Dir::open_root(ws.path, options));
}

TEST(MemoryEdit, ReplacesTheTextUnderTheLock) {
    Ws ws;
    const std::string file = ws.write("knowledge/todos/pending.md", "old");
    const std::string rel = "knowledge/todos/pending.md";
    ASSERT_TRUE(replace_memory_file(handle(ws), rel, "new").ok());
    EXPECT_EQ(read_file(file), "new");

    // With the rename failing, the file must still read "new": the text goes to another file first
    // and replaces the entry in one step, so a failure before that step loses nothing.
    FailingDisk disk(FailingDisk::Op::rename, 1);
    auto failed = replace_memory_file(handle(ws, &disk), rel, "lost");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message().rfind("write failed: ", 0), 0u) << failed.message();
    EXPECT_NE(failed.message().find(file), std::string::npos) << failed.message();
    EXPECT_EQ(read_file(file), "new");
    // One entry in the folder means that the file written for the failed rename was removed again.
    EXPECT_EQ(std::distance(fs::directory_iterator(ws.path + "/knowledge/todos"),
                            fs::directory_iterator()),
              1);
    // An entry removed meanwhile is not made again.
    EXPECT_EQ(replace_memory_file(handle(ws), "knowledge/todos/gone.md", "x").message(),
              "memory file not found");
    EXPECT_FALSE(fs::exists(ws.path + "/knowledge/todos/gone.md"));
}

// knowledge/ is reached from the workspace's handle: a link to a folder inside the workspace
// is followed, one leading out is refused naming it, and nothing is written or moved there.
TEST(MemoryEdit, AKnowledgeLinkIsFollowedInsideAndRefusedOutside) {
    Ws ws;
    ws.write("kb/todos/pending.md", "old");
    // The target is relative, so it is resolved from the folder that holds the link, which is the
    // workspace itself.
    fs::create_directory_symlink("kb", ws.path + "/knowledge");
    ASSERT_TRUE(replace_memory_file(handle(ws), "knowledge/todos/pending.md", "new").ok());
    EXPECT_EQ(read_file(ws.path + "/kb/todos/pending.md"), "new");
    // The archive folder is made behind the link as well, so the file ends up in kb/archive/.
    auto moved = archive_memory_file(handle(ws), "knowledge/todos/pending.md");
    ASSERT_TRUE(moved.ok()) << moved.message();
    EXPECT_EQ(read_file(ws.path + "/kb/archive/todos/pending.md"), "new");

    TempDir elsewhere;
    const std::string victim = elsewhere.write("todos/pending.md", "mine");
    const auto before = quillmesh::testing::tree_contents(elsewhere.path());
    // This removes the link, not the kb folder it points to.
    fs::remove(ws.path + "/knowledge");
    fs::create_directory_symlink(elsewhere.path(), ws.path + "/knowledge");
    const std::string refused =
        "path outside knowledge/: " + ws.path + "/knowledge: a link leading outside " + ws.path;
    EXPECT_EQ(replace_memory_file(handle(ws), "knowledge/todos/pending.md", "x").message(),
              refused);
    EXPECT_EQ(archive_memory_file(handle(ws), "knowledge/todos/pending.md").message(), refused);
    EXPECT_EQ(read_file(victim), "mine");
    // The whole tree is compared, since a refused archive could leave the file alone and still
    // have made an archive folder beside it.
    EXPECT_EQ(quillmesh::testing::tree_contents(elsewhere.path()), before);
}

TEST(MemoryArchive, MovesOnceAndNeverOverAnotherFile) {
    Ws ws;
    const std::string file = ws.write("knowledge/todos/2024/q1.md", "q1");
    auto moved = archive_memory_file(handle(ws), "knowledge/todos/2024/q1.md");
    ASSERT_TRUE(moved.ok()) << moved.message();
    // The result is relative to the workspace: "archive/" is put in after "knowledge/" and the
    // subfolders are kept.
    EXPECT_EQ(*moved, "knowledge/archive/todos/2024/q1.md");
    EXPECT_EQ(read_file(ws.path + "/knowledge/archive/todos/2024/q1.md"), "q1");
    EXPECT_FALSE(fs::exists(file));

    const std::string archived = ws.path + "/knowledge/archive/todos/2024/q1.md";
    EXPECT_EQ(archive_memory_file(handle(ws), "knowledge/archive/todos/2024/q1.md").message(),
              "already archived");

    // The same entry is written anew while its archived copy exists. The second archive is refused
    // and the first copy keeps its text.
    ws.write("knowledge/todos/2024/q1.md", "again");
    EXPECT_EQ(archive_memory_file(handle(ws), "knowledge/todos/2024/q1.md").message(),
              "already archived");
    EXPECT_EQ(read_file(archived), "q1");

    // A file that turns up at the target just before the move is not replaced.
    const std::string other = ws.write("knowledge/learnings/general.md", "mine");
    const std::string other_rel = "knowledge/learnings/general.md";
    const std::string target = ws.path + "/knowledge/archive/learnings/general.md";
    FailingDisk disk;
    // The hook runs ahead of each disk step, and returning true lets the step go on. Writing the
    // target here works because its folder has been made by then. It also comes after any earlier
    // check for an existing file, so the move itself has to refuse to replace.
    disk.before = [&](FailingDisk::Op op, const std::string&, const std::string&) {
        if (op == FailingDisk::Op::rename_noreplace) std::ofstream(target) << "theirs";
        return true;
    };
    EXPECT_EQ(archive_memory_file(handle(ws, &disk), other_rel).message(), "already archived");
    EXPECT_EQ(read_file(target), "theirs");
    EXPECT_EQ(read_file(other), "mine");

    // A failed move names both paths.
    FailingDisk broken(FailingDisk::Op::rename_noreplace, 1, EIO);
    // The target from the case above has to go first, or it would stand in the way of the move
    // this case wants to see fail with EIO.
    fs::remove(target);
    auto failed = archive_memory_file(handle(ws, &broken), other_rel);
    EXPECT_EQ(failed.message(), "write failed: rename failed: " + other + " -> " + target + ": " +
                                    std::strerror(EIO));
    EXPECT_EQ(read_file(other), "mine");
}

// The archive is a write target below the workspace like any other: a link there that leads
// out of it is refused, naming the link, and nothing is moved or made through it.
TEST(MemoryArchive, ALinkLeadingOutOfTheWorkspaceIsRefused) {
    // The link is tried as the archive folder itself and one level below it. In the second case
    // the line that makes the parent creates a real archive folder, so the check has to reach past
    // the first folder.
    for (const std::string rel : {"knowledge/archive", "knowledge/archive/todos"}) {
        SCOPED_TRACE(rel);
        Ws ws;
        TempDir elsewhere;
        const std::string file = ws.write("knowledge/todos/2024/q1.md", "q1");
        fs::create_directories(fs::path(ws.path + "/" + rel).parent_path());
        fs::create_symlink(elsewhere.path(), ws.path + "/" + rel);
        auto moved = archive_memory_file(handle(ws), "knowledge/todos/2024/q1.md");
        EXPECT_EQ(moved.message(), "path outside knowledge/: " + ws.path + "/" + rel +
                                       ": a link leading outside " + ws.path);
        EXPECT_EQ(read_file(file), "q1");
        // An empty tree also rules out a 2024 folder made through the link before the refusal.
        EXPECT_TRUE(quillmesh::testing::tree_contents(elsewhere.path()).empty());
    }
}

// A move that fails takes away the folders the archive made for it, and only those: an
// archive folder that was there stays, and one another writer has filled meanwhile stays.
TEST(MemoryArchive, AFailedMoveLeavesTheTreeAsItFoundIt) {
    // Collects the paths of files and folders alike, so a leftover empty folder shows up as a
    // difference. The set makes the order of the walk irrelevant.
    auto entries = [](const std::string& root) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path().string());
        return out;
    };
    const std::string rel = "knowledge/todos/2024/q1.md";
    for (const std::string there :
         {"", "knowledge/archive/keep.md", "knowledge/archive/todos/k.md"}) {
        SCOPED_TRACE(there);
        Ws ws;
        const std::string file = ws.write(rel, "q1");
        if (!there.empty()) ws.write(there, "keep");
        const auto before = entries(ws.path);
        FailingDisk broken(FailingDisk::Op::rename_noreplace, 1, EIO);
        auto failed = archive_memory_file(handle(ws, &broken), rel);
        EXPECT_TRUE(failed.message().starts_with("write failed: rename failed: " + file))
            << failed.message();
        EXPECT_EQ(entries(ws.path), before);
    }

    Ws ws;
    const std::string file = ws.write(rel, "q1");
    const std::string theirs = ws.path + "/knowledge/archive/todos/2024/theirs.md";
    FailingDisk broken;
    // The other writer's file appears after the folders are made, and returning false then fails
    // the move. The 2024 folder was made for this move but is no longer empty, so the clean-up has
    // to leave it.
    broken.before = [&](FailingDisk::Op op, const std::string&, const std::string&) {
        if (op != FailingDisk::Op::rename_noreplace) return true;
        std::ofstream(theirs) << "theirs";
        return false;
    };
    EXPECT_FALSE(archive_memory_file(handle(ws, &broken), rel).ok());
    EXPECT_EQ(read_file(theirs), "theirs");
    EXPECT_EQ(read_file(file), "q1");
}

}  // namespace
