// A run's directory and its holder are made as one: a kill at any step of making them leaves
// both or neither, so the next settling records every run directory that has no end.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/loop/loop.h"
#include "kill_hook.h"
#include "loop_fixture.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using quillmesh::testing::FailingDisk;
using quillmesh::testing::path_exists;
using quillmesh::testing::TempDir;

// The holders' names that are no temporary file.
std::vector<std::string> holders(const std::string& loop_dir) {
    std::vector<std::string> out;
    (void)base::for_each_directory_entry(loop_dir + "/.holders", [&](std::string_view name) {
        if (base::write_temp_owner(std::string(name)) == 0) out.emplace_back(name);
    });
    return out;
}

TEST(HeldRunDir, AKillAtAnyStepLeavesTheDirectoryWithItsHolderOrNeither) {
    bool reached_end = false;
    for (int step = 1; !reached_end && step < 100; ++step) {
        SCOPED_TRACE(step);
        TempDir t;
        const std::string loop_dir = t("loops/k1");
        quillmesh::testing::make_dirs(loop_dir);
        const std::string end = t("end");
        // Killed before the step-th file operation, or, when making ends first, right after:
        // the run is then killed while it runs.
        const bool killed = quillmesh::testing::run_in_killable_child(
            [step](FailingDisk& disk) {
                disk.before = [step, calls = 0](FailingDisk::Op, const std::string&,
                                                const std::string&) mutable {
                    if (++calls == step) ::kill(::getpid(), SIGKILL);
                    return true;
                };
            },
            [&](platform::fs::Disk& disk) {
                HeldRunDir run = make_held_run_dir(open_dir(loop_dir, &disk));
                if (!run.error.empty()) return;
                std::ofstream(end) << run.id;
                ::kill(::getpid(), SIGKILL);
            });
        ASSERT_TRUE(killed);
        reached_end = path_exists(end);

        const std::int32_t dirs = count_runs(loop_dir);
        EXPECT_EQ(dirs, reached_end ? 1 : 0);
        const LoopAuditCounts audit = audit_loop_dir(open_dir(loop_dir));
        EXPECT_EQ(audit.completed + audit.failed, dirs);
        EXPECT_TRUE(holders(loop_dir).empty());
    }
    EXPECT_TRUE(reached_end);
}

// A killed run whose folder is out of reach (here a link leading outside) keeps its holder
// and is named among what could not be settled; one whose folder is gone loses its holder.
TEST(HeldRunDir, AKilledRunWhoseFolderCannotBeOpenedKeepsItsHolderAndIsTold) {
    TempDir t;
    const std::string loop_dir = t("loops/k1");
    quillmesh::testing::make_dirs(loop_dir + "/runs");
    quillmesh::testing::make_dirs(t("victim"));
    // The holder's process: this one's pid with another start, so one that has ended.
    base::ProcessMark gone = base::this_process_mark();
    ++gone.start;
    for (const char* id : {"r-out", "r-gone"})
        t.write(std::string("loops/k1/.holders/") + id, base::process_mark_text(gone));
    std::filesystem::create_directory_symlink(t("victim"), loop_dir + "/runs/r-out");
    const auto unsettled = settle_killed_runs(open_dir(loop_dir));
    ASSERT_EQ(unsettled.size(), 1u);
    EXPECT_EQ(unsettled[0], "Run r-out killed, its folder cannot be opened: " + loop_dir +
                                "/runs/r-out: a link leading outside " + loop_dir);
    EXPECT_EQ(holders(loop_dir), std::vector<std::string>{"r-out"});
    EXPECT_TRUE(std::filesystem::is_empty(t("victim")));
}

}  // namespace
}  // namespace quillmesh::core::loop
