// Packs and profiles: loading them into the workspace state files, and the profile listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>

#include "core/workspace/text_fields.h"
#include "failing_disk.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Loads packs and profiles into temporary workspaces and reads back the state files that a load
// writes. A pack load records one path in `.active-pack`; a profile load applies pack, persona,
// skills and loops in turn and records `.active-profile` last, so a failure on the way leaves no
// active profile behind. Some tests pass an `FsService` with a failing disk, or put links in place
// of state files, to check that a failed load leaves earlier content alone.
const std::string kArrow = "\xE2\x86\x92";

// With a non-empty `profile` the pack argument has no effect; with both empty the command answers
// with its usage line.
WorkspaceReport load(const Workspace& w, const std::string& pack, const std::string& profile = "") {
    auto o = w.options("load", pack);
    o.profile = profile;
    return run_workspace(o);
}

TEST(Packs, LoadByNamePathAndAbsolutePath) {
    Workspace w;
    w.write("packs/dev.yaml", "name: dev\ndescription: \"Dev work\"\n");
    auto r = load(w, "dev");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Loaded pack: packs/dev.yaml\n  Dev work");
    EXPECT_EQ(data_of(r), "subcommand=load;pack=packs/dev.yaml;");
    // A pack found by name is recorded relative to the root, while one outside the workspace keeps
    // its absolute path.
    EXPECT_EQ(w.read(".active-pack"), "packs/dev.yaml\n");

    std::string outside = w.t.write("elsewhere/o.yaml", "name: o\n");
    r = load(w, outside);
    EXPECT_EQ(r.message, "Loaded pack: " + outside);
    EXPECT_EQ(w.read(".active-pack"), outside + "\n");
}

TEST(Packs, NotFoundListsTheAvailablePacks) {
    Workspace w;
    auto r = load(w, "nope");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Pack not found: nope");
    EXPECT_TRUE(r.data.empty());
    w.write("packs/sub/b.yaml", "");
    w.write("packs/a.yaml", "");
    // sub/b.yaml is written first but listed second, so the listing is sorted, and it descends
    // into subdirectories.
    EXPECT_EQ(load(w, "nope").message,
              "Pack not found: nope\n\nAvailable packs:\n  packs/a.yaml\n  packs/sub/b.yaml\n");
    EXPECT_FALSE(testing::path_exists(w(".active-pack")));
}

TEST(Packs, LoadAskedWithoutPackOrOutsideAWorkspace) {
    Workspace w;
    auto r = load(w, "");
    EXPECT_EQ(r.message, "Usage: quillmesh workspace load <pack-path> | --profile <name>");
    EXPECT_TRUE(r.data.empty());
    auto o = w.options("load", "dev");
    // This directory does not exist. The failed lookup of a workspace keeps the subcommand in the
    // data, whereas the usage reply above leaves the data empty.
    o.workspace = w.t("missing");
    r = run_workspace(o);
    EXPECT_EQ(r.message,
              "Error: workspace not found.\n"
              "Set QUILLMESH_WORKSPACE or run from inside a workspace directory.");
    EXPECT_EQ(data_of(r), "subcommand=load;");
}

TEST(Profiles, LoadAppliesEveryPart) {
    Workspace w;
    w.write("packs/dev.yaml", "name: dev\n");
    w.write("profiles/full.yaml",
            "name: Full\ndescription: All of it\npack: dev\npersona: reviewer\n"
            "skills:\n  - s1\n  - s2\nloops:\n  - nightly\n");
    w.write(".active-persona", "architect\n");
    // A pack given beside --profile is ignored.
    auto r = load(w, "ignored", "full");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message,
              "Profile loaded: full\n  All of it\n  Pack: packs/dev.yaml\n  Persona: reviewer\n"
              "  Skills: s1, s2\n  Loops: nightly");
    EXPECT_EQ(data_of(r), "subcommand=load;profile=full;");
    EXPECT_EQ(w.read(".active-profile"), "full\n");
    EXPECT_EQ(w.read(".active-pack"), "packs/dev.yaml\n");
    EXPECT_EQ(w.read(".active-persona"), "reviewer\n");
    EXPECT_EQ(w.read(".active-skills"), "s1\ns2\n");
    EXPECT_EQ(w.read(".active-loops"), "nightly\n");
    EXPECT_EQ(w.read(".persona-history"),
              std::string(kStamp) + " profile: architect " + kArrow + " reviewer\n");

    // The same persona again records nothing; an inline list applies no skills.
    w.write("profiles/again.yaml", "persona: reviewer\nskills: [x, y]\n");
    r = load(w, "", "again");
    EXPECT_EQ(r.message, "Profile loaded: again\n  Persona: reviewer");
    // With no items taken from the inline list, the file of the earlier profile is left as it was,
    // not emptied.
    EXPECT_EQ(w.read(".active-skills"), "s1\ns2\n");
    EXPECT_EQ(w.read(".persona-history"),
              std::string(kStamp) + " profile: architect " + kArrow + " reviewer\n");
}

TEST(Profiles, MissingPiecesAreSkipped) {
    Workspace w;
    w.write("profiles/p.yaml", "pack: ghost\npersona: reviewer\nskills:\n  - s\n");
    auto r = load(w, "", "p");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Profile loaded: p\n  (pack 'ghost' not found \xE2\x80\x94 skipped)");
    EXPECT_EQ(w.read(".active-profile"), "p\n");
    // The missing pack also keeps the persona and skills from being applied, though reviewer
    // exists; the profile itself still loads and is recorded.
    for (const char* f : {".active-pack", ".active-persona", ".active-skills"})
        EXPECT_FALSE(testing::path_exists(w(f))) << f;

    // With `.md` added the name would reach the workspace's AGENTS.md, so it has to be turned away
    // by its form.
    w.write("profiles/q.yaml", "persona: ../AGENTS\n");
    r = load(w, "", "q");
    EXPECT_EQ(r.message,
              "Profile loaded: q\n  (persona '../AGENTS' not found \xE2\x80\x94 skipped)");
    EXPECT_EQ(w.read(".persona-history"), "");
    EXPECT_FALSE(testing::path_exists(w(".active-persona")));
}

TEST(Profiles, UnknownAndUnsafeNamesAreNotFound) {
    Workspace w;
    auto r = load(w, "", "ghost");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Profile not found: ghost\nLooked in: " + w("profiles/ghost.yaml"));
    EXPECT_TRUE(r.data.empty());
    // ../p.yaml exists, but a profile name stays inside profiles/.
    w.write("p.yaml", "persona: reviewer\n");
    r = load(w, "", "../p");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("Profile not found: ../p\n")) << r.message;
    EXPECT_FALSE(testing::path_exists(w(".active-profile")));
}

TEST(Profiles, Listing) {
    Workspace w;
    auto r = w.run("profiles");
    EXPECT_EQ(r.message,
              "── Available Profiles ─────────────────────────────────────\n"
              "  (no profiles/ directory)\n");
    EXPECT_EQ(data_of(r), "subcommand=profiles;");
    w.write("profiles/b.yaml", "pack: dev\npersona: reviewer\ndescription: Bee\n");
    w.write("profiles/a.yaml", "name: Named\n");
    w.write("profiles/notes.md", "");
    testing::make_dirs(w("profiles/x.yaml"));
    r = w.run("profiles");
    // A profile without `name` shows its file stem, and absent fields print `-`. The .md file is
    // skipped, but the directory x.yaml is listed and counted, which makes 3.
    EXPECT_EQ(r.message,
              "── Available Profiles ─────────────────────────────────────\n"
              "  Named pack=- persona=-\n"
              "  b pack=dev persona=reviewer\n"
              "    Bee\n"
              "  x pack=- persona=-\n"
              "\nUsage: quillmesh workspace load --profile <name>");
    EXPECT_EQ(data_of(r), "subcommand=profiles;count=3;");
}

TEST(StateFiles, AFailedRewriteLeavesTheOldFile) {
    for (auto op : {testing::FailingDisk::Op::write, testing::FailingDisk::Op::rename}) {
        Workspace w;
        w.write("packs/dev.yaml", "");
        w.write(".active-pack", "packs/old.yaml\n");
        // The first write, or the first rename, fails with ENOSPC. Both must leave the old marker,
        // which holds because new content goes to a temporary file that is renamed over the old
        // one.
        testing::FailingDisk disk(op, 1, ENOSPC);
        base::FsService fs;
        fs.disk = &disk;
        auto r = workspace_load_pack(w.root, "dev", fs);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.message.starts_with("failed to write pack: ")) << r.message;
        EXPECT_NE(r.message.find(std::strerror(ENOSPC)), std::string::npos) << r.message;
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(w.read(".active-pack"), "packs/old.yaml\n");
        // The temporary file has to be removed on failure too, so no name in the root may contain
        // `.tmp`.
        for (const auto& e : std::filesystem::directory_iterator(w.root))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

TEST(StateFiles, ALinkedStateFileStaysALinkButNeverLeadsOut) {
    Workspace w;
    w.write("packs/dev.yaml", "");
    const std::string outside = w.t.write("state/pack", "old\n");
    ASSERT_EQ(::symlink(outside.c_str(), w(".active-pack").c_str()), 0);
    auto refused = load(w, "dev");
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("path outside workspace"), std::string::npos) << refused.message;
    EXPECT_EQ(testing::read_file(outside), "old\n");
    // `unlink` removes the link and not its target; the name must be free again, as `symlink`
    // fails on an existing one.
    ASSERT_EQ(::unlink(w(".active-pack").c_str()), 0);

    // An absolute link that points inside is followed as a relative one is.
    std::string target = w.write("state/pack", "old\n");
    ASSERT_EQ(::symlink(target.c_str(), w(".active-pack").c_str()), 0);
    EXPECT_TRUE(load(w, "dev").ok);
    // A plain rename over the marker would replace the link with a file, so the write has to go to
    // the link's target.
    EXPECT_TRUE(std::filesystem::is_symlink(w(".active-pack")));
    EXPECT_EQ(testing::read_file(target), "packs/dev.yaml\n");
    ASSERT_EQ(::unlink(w(".active-pack").c_str()), 0);

    ASSERT_EQ(::symlink("state/pack", w(".active-pack").c_str()), 0);
    EXPECT_TRUE(load(w, "dev").ok);
    char buf[512];
    ssize_t n = ::readlink(w(".active-pack").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    // `readlink` adds no terminating zero, so the string is built from the returned length, which
    // the check above has shown to be positive.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "state/pack");
    EXPECT_EQ(testing::read_file(target), "packs/dev.yaml\n");
}

// Every state write of a profile load must land: a failed one fails the load, naming the
// file, and the active profile is not recorded.
TEST(Profiles, AFailedStateWriteFailsTheLoad) {
    // The order matters: the k-th rename of a load must belong to entry k - 1, so k = 1 fails
    // `.active-pack` and k = 5 fails `.active-profile`. A new state file or a changed write order
    // has to be mirrored here. The history takes no number, as writing it must not count as a
    // rename.
    const std::vector<std::string> written = {".active-pack", ".active-persona", ".active-skills",
                                              ".active-loops", ".active-profile"};
    for (size_t k = 1; k <= written.size(); ++k) {
        SCOPED_TRACE(k);
        Workspace w;
        w.write("packs/dev.yaml", "name: dev\n");
        w.write("profiles/full.yaml",
                "pack: dev\npersona: reviewer\nskills:\n  - s1\nloops:\n  - nightly\n");
        testing::FailingDisk disk(testing::FailingDisk::Op::rename, static_cast<int>(k), ENOSPC);
        base::FsService fs;
        fs.disk = &disk;
        auto r = workspace_load_profile(w.root, "full", fs);
        EXPECT_FALSE(r.ok) << r.message;
        EXPECT_NE(r.message.find(w(written[k - 1])), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(std::strerror(ENOSPC)), std::string::npos) << r.message;
        EXPECT_TRUE(r.data.empty());
        EXPECT_FALSE(testing::path_exists(w(written[k - 1])));
        // The profile marker comes last, so it must be absent for every k, including k = 5 where
        // its own write fails.
        EXPECT_FALSE(testing::path_exists(w(".active-profile")));
        // The history tells of a persona change only once the persona is set.
        const bool set = k > 2;
        EXPECT_EQ(testing::path_exists(w(".persona-history")) &&
                      w.read(".persona-history").find("reviewer") != std::string::npos,
                  set);
    }
}

TEST(Profiles, AProfileThatCannotBeReadFailsTheLoad) {
    Workspace w;
    // One byte over the limit. The profile exists, so the message has to say that reading failed,
    // not that it was not found.
    w.write("profiles/big.yaml", std::string(kMaxTextBytes + 1, 'x'));
    auto r = load(w, "", "big");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("failed to read profile: ")) << r.message.substr(0, 200);
    EXPECT_NE(r.message.find(w("profiles/big.yaml")), std::string::npos);
    EXPECT_FALSE(testing::path_exists(w(".active-profile")));
}

}  // namespace
}  // namespace quillmesh::core::workspace
