/*
 * Checks how environment variables choose between the workspace and harness layouts, and how the
 * workspace is found by searching upwards from the current directory. The layout tests compare
 * path strings computed by get_dc_config() and need no real directories. The search tests build
 * small trees in a TempDir and enter them through CwdGuard, because the search takes its start
 * from the process and not from an argument.
 */
#include "core/devcompanion/config.h"

#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

using quillmesh::core::devcompanion::DcConfig;
using quillmesh::core::devcompanion::find_devcompanion_workspace;
using quillmesh::core::devcompanion::get_dc_config;
using quillmesh::testing::CwdGuard;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;

namespace {

// The variables are pointers so that null (unset) and a blank string (set, but treated as absent)
// stay different cases.
struct EnvCase {
    const char* label;
    const char* runner_dir;  // null: unset
    const char* dc_home;
    const char* harness_dir;
    const char* home;  // USERPROFILE
    bool harness;
    std::string base;  // expected; "<ws>" stands for the workspace
};

TEST(DcConfig, EnvironmentPicksLayoutAndBase) {
    // The runner directory beats the dc home, which beats the harness directory: "/a", "/b" and
    // "x" together give "/a". A blank value falls through to the next one.
    const EnvCase cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, "/h", false, "/ws/.devcompanion"},
        {"blank values are absent", " \t", "\n", "  ", "/h", false, "/ws/.devcompanion"},
        {"runner dir trimmed", "  /srv/dc  ", nullptr, nullptr, "/h", true, "/srv/dc"},
        {"runner dir wins", "/a", "/b", "x", "/h", true, "/a"},
        {"blank runner dir falls to dc home", "   ", "~/dc", nullptr, "/h", true, "/h/dc"},
        {"home's trailing separators dropped", "~/dc", nullptr, nullptr, "/h//", true, "/h/dc"},
        {"bare tilde", "~", nullptr, nullptr, "/h/", true, "/h"},
        {"tilde with a user name kept", "~bob/dc", nullptr, nullptr, "/h", true, "~bob/dc"},
        {"tilde not at the start kept", "/x/~/dc", nullptr, nullptr, "/h", true, "/x/~/dc"},
        {"root home", "~/dc", nullptr, nullptr, "/", true, "/dc"},
        {"harness dir only counts by presence", nullptr, nullptr, "/does/not/exist", "/h", true,
         "/h/.local/share/morrow-bench/dev-companion"},
    };
    for (const auto& c : cases) {
        // A guard for each case, and put() sets or unsets all four variables, so neither the
        // caller's shell nor the previous case reaches this one.
        EnvGuard env;
        auto put = [&](const char* name, const char* value) {
            if (value)
                env.set(name, value);
            else
                env.unset(name);
        };
        put("HARNESS_RUNNER_DIR", c.runner_dir);
        put("HARNESS_DC_HOME", c.dc_home);
        put("HARNESS_DIR", c.harness_dir);
        put("USERPROFILE", c.home);
        DcConfig got = get_dc_config("/ws");
        EXPECT_EQ(got.harness, c.harness) << c.label;
        EXPECT_EQ(got.base, c.base) << c.label;
    }
}

TEST(DcConfig, DirectoriesOfEachLayout) {
    EnvGuard env;
    env.unset("HARNESS_RUNNER_DIR");
    env.unset("HARNESS_DIR");
    env.unset("HARNESS_DC_HOME");
    // The trailing slash must not be doubled in the derived paths.
    DcConfig ws = get_dc_config("/w/");
    EXPECT_EQ(ws.base, "/w/.devcompanion");
    EXPECT_EQ(ws.queue, "/w/.devcompanion/queue");
    EXPECT_EQ(ws.artifacts, "/w/.devcompanion/runs");
    // The workspace layout has no folder per state: all four paths are the queue itself, and the
    // job's status field tells the states apart.
    for (const auto* d : {&ws.pending, &ws.processing, &ws.done, &ws.failed})
        EXPECT_EQ(*d, ws.queue);

    // The dc home alone is enough to switch to the harness layout, where each state has its own
    // folder.
    env.set("HARNESS_DC_HOME", "/q/");
    DcConfig h = get_dc_config("/w");
    EXPECT_TRUE(h.harness);
    EXPECT_EQ(h.queue, "/q/queue");
    EXPECT_EQ(h.artifacts, "/q/queue/artifacts");
    EXPECT_EQ(h.pending, "/q/queue/pending");
    EXPECT_EQ(h.processing, "/q/queue/processing");
    EXPECT_EQ(h.done, "/q/queue/done");
    EXPECT_EQ(h.failed, "/q/queue/failed");
    EXPECT_FALSE(quillmesh::testing::path_exists("/q")) << "nothing is created";
}

TEST(FindDevcompanionWorkspace, NearestDirectoryAboveHoldingTheQueue) {
    TempDir tmp;
    quillmesh::testing::make_dirs(tmp("w/.devcompanion"));
    quillmesh::testing::make_dirs(tmp("w/a/b"));
    quillmesh::testing::make_dirs(tmp("w/a/.devcompanion/queue"));
    // The search must pass over this file and stop at w/a, although w further up holds a
    // .devcompanion directory too.
    tmp.write("w/a/b/.devcompanion", "a plain file does not count");
    {
        CwdGuard cwd(tmp("w/a/b"));
        // Compared with current_dir() and not with the TempDir path, which may spell the same
        // directory differently if it runs through a link.
        EXPECT_EQ(find_devcompanion_workspace(),
                  quillmesh::core::base::parent_path(quillmesh::core::base::current_dir()));
    }
    {
        CwdGuard cwd(tmp("w"));
        // The queue below in w/a plays no part, since the search only goes up.
        EXPECT_EQ(find_devcompanion_workspace(), quillmesh::core::base::current_dir());
    }
}

// Relies on no directory above the temporary one holding a .devcompanion folder; otherwise the
// search would stop there.
TEST(FindDevcompanionWorkspace, NoneAboveGivesTheCurrentDirectory) {
    TempDir tmp;
    tmp.write("x/.devcompanion", "file");
    CwdGuard cwd(tmp("x"));
    EXPECT_EQ(find_devcompanion_workspace(), quillmesh::core::base::current_dir());
}

}  // namespace
