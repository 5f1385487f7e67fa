/*
 * Checks which directory is chosen as data root, repository root or checkout root when several
 * candidates compete. A test lays out directories in a temporary tree, points environment
 * variables, the executable path and the current directory into it, and compares the lookup's
 * answer with the expected path. The built-in store is a candidate too, so tests that need the
 * later fallbacks first replace it with one that is no valid root. These settings belong to the
 * whole process, so guard objects hold them for one scope.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "core/base/roots.h"
#include "core/base/store.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Resolves symbolic links, so that expected paths still match if the temporary directory is itself
// reached through a link. A path that cannot be resolved is returned unchanged.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
}

// A private world: home, XDG dirs and current directory inside one temporary tree, with no
// overrides set and the executable "installed" in <tmp>/opt/bin.
class RootWorld {
  public:
    RootWorld() : base(real(t.path())) {
        // Cleared so that values from the developer's shell cannot decide a case; HOME is
        // redirected for the same reason.
        for (const char* v : {"QUILLMESH_ROOT", "AI_WORKSPACE", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                              "USERPROFILE", "QUILLMESH_OFFLINE"})
            env.unset(v);
        env.set("HOME", path("home"));
        dir("home");
        dir("cwd");
    }
    std::string path(const std::string& rel) const { return base + "/" + rel; }
    void dir(const std::string& rel) const { testing::make_dirs(path(rel)); }
    void file(const std::string& rel) const { t.write(rel, "x"); }

    // Must stay declared before base: members are initialised in declaration order, and base is
    // computed from t.path().
    TempDir t;
    std::string base;
    EnvGuard env;
};

struct RootCase {
    const char* name;
    std::function<void(RootWorld&)> setup;
    bool store_valid;
    const char* root;  // relative to the world, or "embedded"; nullptr: failure
    const char* source;
};

TEST(FindQuillmeshRoot, Table) {
    const RootCase cases[] = {
        {"override trimmed",
         [](RootWorld& w) {
             w.dir("data/profiles");
             w.env.set("QUILLMESH_ROOT", "  " + w.path("data") + "\n");
         },
         true, "data", "override"},
        {"QUILLMESH_ROOT wins over AI_WORKSPACE",
         [](RootWorld& w) {
             w.dir("a/skills");
             w.dir("b/skills");
             w.env.set("QUILLMESH_ROOT", w.path("a"));
             w.env.set("AI_WORKSPACE", w.path("b"));
         },
         true, "a", "override"},
        {"workspace without tool data is skipped",
         [](RootWorld& w) {
             // An empty profiles/ next to an AGENTS.md file is not enough: the override is passed
             // over and the built-in store answers. The next two cases add skills/ or a directory
             // inside profiles/, and either makes the same workspace count.
             w.dir("ws/profiles");
             w.file("ws/AGENTS.md");
             w.env.set("AI_WORKSPACE", w.path("ws"));
         },
         true, "embedded", "embedded"},
        {"workspace with skills is accepted",
         [](RootWorld& w) {
             w.dir("ws/profiles");
             w.dir("ws/skills");
             w.file("ws/AGENTS.md");
             w.env.set("AI_WORKSPACE", w.path("ws"));
         },
         true, "ws", "override"},
        {"workspace with a profile directory is accepted",
         [](RootWorld& w) {
             w.dir("ws/profiles/codex");
             w.file("ws/AGENTS.md");
             w.env.set("AI_WORKSPACE", w.path("ws"));
         },
         true, "ws", "override"},
        {"AGENTS.md directory is no workspace",
         [](RootWorld& w) {
             // A directory of that name does not trigger the stricter check, so here an empty
             // profiles/ is enough.
             w.dir("ws/profiles");
             w.dir("ws/AGENTS.md");
             w.env.set("AI_WORKSPACE", w.path("ws"));
         },
         true, "ws", "override"},
        {"blank override is unset", [](RootWorld& w) { w.env.set("QUILLMESH_ROOT", " \t\n"); },
         true, "embedded", "embedded"},
        {"data directory",
         [](RootWorld& w) {
             w.env.set("XDG_DATA_HOME", w.path("xdg"));
             w.dir("xdg/quillmesh/data/loops");
         },
         true, "xdg/quillmesh/data", "xdg_data"},
        {"data directory under home",
         [](RootWorld& w) { w.dir("home/.local/share/quillmesh/data/skills"); }, true,
         "home/.local/share/quillmesh/data", "xdg_data"},
        {"cache directory",
         [](RootWorld& w) {
             w.env.set("XDG_CACHE_HOME", w.path("cache"));
             w.dir("cache/quillmesh/skills");
         },
         true, "cache/quillmesh", "xdg_cache"},
        {"cache under home", [](RootWorld& w) { w.dir("home/.cache/quillmesh/profiles"); }, true,
         "home/.cache/quillmesh", "xdg_cache"},
        {"blank cache variable is used untrimmed",
         [](RootWorld& w) {
             // Two spaces count as a set value, so the fallback to home/.cache is not used,
             // although the directory made there would qualify.
             w.env.set("XDG_CACHE_HOME", "  ");
             w.dir("home/.cache/quillmesh/profiles");
         },
         true, "embedded", "embedded"},
        {"store wins inside a checkout",
         [](RootWorld& w) {
             w.dir("cwd/skills");
             w.dir("cwd/loops");
         },
         true, "embedded", "embedded"},
        {"beside the executable", [](RootWorld& w) { w.dir("opt/bin/data/skills"); }, false,
         "opt/bin/data", "embedded"},
        {"above the executable",
         [](RootWorld& w) {
             // opt/bin has to exist because the expected root keeps its ".." unresolved, and
             // opt/bin/../data can only be reached through a real opt/bin.
             w.dir("opt/bin");
             w.dir("opt/data/loops");
         },
         false, "opt/bin/../data", "embedded"},
        {"checkout above the current directory",
         [](RootWorld& w) {
             w.dir("skills");
             w.dir("loops");
         },
         false, "", "checkout"},
        {"current directory with profiles only", [](RootWorld& w) { w.dir("cwd/profiles"); }, false,
         "cwd", "cwd"},
        {"workspace without tool data fails",
         [](RootWorld& w) {
             // The case before shows that profiles/ alone is accepted here; knowledge/ beside it
             // turns the same directory into a failure.
             w.dir("cwd/profiles");
             w.dir("cwd/knowledge");
         },
         false, nullptr, nullptr},
    };
    // Holds no profiles/, skills/ or loops/, so it is no valid root and the search goes on to the
    // later places.
    const EmbeddedStore broken = EmbeddedStore::owning({{"agents/a/AGENT.md", "x"}});
    for (const auto& c : cases) {
        // Declared first and so destroyed last: the guards below end while the tree they point
        // into still exists.
        RootWorld w;
        c.setup(w);
        ScopedExecutablePath exe(w.path("opt/bin/quillmesh"));
        std::optional<ScopedEmbeddedStore> store;
        if (!c.store_valid) store.emplace(broken);
        testing::CwdGuard cwd(w.path("cwd"));
        auto r = find_quillmesh_root_with(FsService{});
        // Handled first because building a std::string from a null root below would be undefined.
        if (!c.root) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.message(),
                      "Cannot locate quillmesh data directory. Set QUILLMESH_ROOT to your "
                      "quillmesh checkout (download sync is owned by #557).")
                << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
        // An empty root stands for the world's base, since path("") would add a trailing slash to
        // it.
        std::string want = std::string(c.root) == "embedded" ? "embedded"
                           : std::string(c.root).empty()     ? w.base
                                                             : w.path(c.root);
        EXPECT_EQ(r->root, want) << c.name;
        EXPECT_EQ(r->source, c.source) << c.name;
    }
}

// The world is empty and the store no valid root, so each lookup fails and only the wording
// varies. " TRUE \n" shows that outer blanks and case are ignored; "on" does not count as true.
TEST(FindQuillmeshRoot, OfflineWording) {
    const EmbeddedStore broken = EmbeddedStore::owning({{"agents/a/AGENT.md", "x"}});
    ScopedEmbeddedStore store(broken);
    for (auto [value, offline] : std::initializer_list<std::pair<const char*, bool>>{
             {" TRUE \n", true}, {"Yes", true}, {"1", true}, {"on", false}, {"0", false}}) {
        RootWorld w;
        ScopedExecutablePath exe(w.path("opt/bin/quillmesh"));
        testing::CwdGuard cwd(w.path("cwd"));
        w.env.set("QUILLMESH_OFFLINE", value);
        EXPECT_EQ(doctor_is_offline(), offline) << value;
        auto r = find_quillmesh_root_with(FsService{});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(
            r.message().find("Offline mode: bundled/cache data missing.") != std::string::npos,
            offline)
            << value;
    }
}

TEST(FindRepoRoot, ParentWithDistributions) {
    RootWorld w;
    w.dir("checkout/data/skills");
    w.dir("checkout/distributions");
    w.env.set("QUILLMESH_ROOT", w.path("checkout/data"));
    EXPECT_EQ(*find_repo_root(), w.path("checkout"));
    // The override's own distributions/ now wins over the one in its parent.
    w.dir("checkout/data/distributions");
    EXPECT_EQ(*find_repo_root(), w.path("checkout/data"));
    w.env.unset("QUILLMESH_ROOT");
    testing::CwdGuard cwd(w.path("cwd"));
    EXPECT_EQ(*find_repo_root(), "embedded");
    // A match in the current directory is given as ".", not as an absolute path.
    w.dir("cwd/distributions");
    EXPECT_EQ(*find_repo_root(), ".");
}

TEST(LookupCheckoutRoot, Steps) {
    RootWorld w;
    testing::CwdGuard cwd(w.path("cwd"));
    EXPECT_EQ(lookup_checkout_root(), "");
    w.dir("cwd/loops");
    EXPECT_EQ(lookup_checkout_root(), w.path("cwd"));
    // An override needs skills/ or profiles/; loops/ alone does not count.
    w.dir("only-loops/loops");
    w.env.set("QUILLMESH_ROOT", w.path("only-loops"));
    EXPECT_EQ(lookup_checkout_root(), w.path("cwd"));
    // A directory with both skills/ and loops/ wins over the nearer cwd, which has just loops/.
    w.dir("skills");
    w.dir("loops");
    EXPECT_EQ(lookup_checkout_root(), w.base);
    w.dir("prof/profiles");
    // QUILLMESH_ROOT still names only-loops, which does not qualify, so the second variable gets
    // its turn; its leading space is trimmed.
    w.env.set("AI_WORKSPACE", " " + w.path("prof"));
    EXPECT_EQ(lookup_checkout_root(), w.path("prof"));
}

}  // namespace
}  // namespace quillmesh::core::base

namespace {

// The program's own file is found from the name it was started by, without /proc; the test
// reads /proc only to compare.
TEST(ExecutablePath, IsTheRunningProgramsFile) {
    // canonical follows the /proc link to the real file, so executable_path() must give a path
    // free of symbolic links too.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(quillmesh::core::base::executable_path(), self);
}

}  // namespace
