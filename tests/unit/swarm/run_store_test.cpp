/*
 * Checks the store behind swarm runs: the rule for run ids, the making of run directories, the
 * allowed state changes, the choice of a run when none is named, and the trace file. An id comes
 * from the clock's second, becomes a directory name and later selects the run, so these parts lean
 * on one another. Tests that compare ids or timestamps fix the clock first. Failures are provoked
 * with a file or link in the way, a failing disk or a file size limit, and the tests then check
 * both the message and what is left on disk.
 */
#include "core/swarm/store/run_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/base/paths.h"
#include "failing_disk.h"
#include "file_size_limit.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::TempDir;
namespace clk = quillmesh::platform::clock;

namespace {

// Milliseconds are kept because trace timestamps show them, whereas run ids stop at the second.
clk::TimePoint at(int64_t unix_millis) {
    return clk::TimePoint(std::chrono::milliseconds(unix_millis));
}

TEST(SwarmRunIds, Rule) {
    // Lengths 3 to 65 pass, 2 and 66 do not. The first character must be a letter or digit; dot,
    // underscore and hyphen may follow, so "a.." passes and ".ab" does not. Slashes are refused,
    // which keeps an id a single directory name, and so are bytes outside ASCII.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ab", false},
        {"abc", true},
        {std::string(65, 'a'), true},
        {std::string(66, 'a'), false},
        {"-ab", false},
        {"_ab", false},
        {".ab", false},
        {"a..", true},
        {"9Az_.-x", true},
        {"a/b", false},
        {"a b", false},
        {"a,b", false},
        {"a:b", false},
        {"a^b", false},
        {"a\\b", false},
        {"ab\xC3\xA9", false},
        {"s20260314T091502Z", true},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(swarm_valid_run_id(id), valid) << id;
}

TEST(SwarmRunIds, NewIdIsTheUtcSecond) {
    // 2026-03-14 09:15:02.999 UTC
    clk::ScopedFixedTime fixed(at(1773479702999));
    // The 999 milliseconds are cut off, not rounded up: the id ends in 02, not 03.
    EXPECT_EQ(swarm_new_run_id(), "s20260314T091502Z");
    EXPECT_TRUE(swarm_valid_run_id(swarm_new_run_id()));
}

TEST(SwarmRunIds, CreateRunNeverReusesADirectory) {
    TempDir t;
    auto first = swarm_create_run(t.path());
    ASSERT_TRUE(first) << first.message();
    for (const char* sub : {"artifacts", "handoffs/outbox", "handoffs/queued", "handoffs/active",
                            "handoffs/completed", "handoffs/failed", "prompts", "worktrees",
                            "runner/opencode/agents"})
        EXPECT_TRUE(quillmesh::core::base::is_directory(first->run_dir + "/" + sub)) << sub;
    // Both calls may fall within one second and so start from the same id; the second must still
    // end up with another one.
    auto second = swarm_create_run(t.path());
    ASSERT_TRUE(second) << second.message();
    EXPECT_NE(second->run_id, first->run_id);

    // With the clock stopped every try meets the same id.
    clk::ScopedFixedTime fixed(clk::now() + std::chrono::hours(1));
    // An hour ahead, the id cannot match either run made above, so this call succeeds and takes
    // it; the next finds it in use and has no later second to move on to.
    ASSERT_TRUE(swarm_create_run(t.path()));
    auto stuck = swarm_create_run(t.path());
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(stuck.message().starts_with("mkdir run failed: ")) << stuck.message();
}

TEST(SwarmRunIds, CreateRunReportsAFileInTheWay) {
    TempDir t;
    // A regular file where the runs folder belongs must give an error that the caller can report,
    // with the same opening words as a used-up id.
    t.write(".quillmesh/swarm/runs", "not a directory");
    auto made = swarm_create_run(t.path());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.message().starts_with("mkdir run failed: ")) << made.message();
}

// A run is made below the workspace without following a link that leads out of it: one at
// .quillmesh, swarm/ or runs/ would put it somewhere else. The workspace itself may be
// reached through a link.
TEST(SwarmRunIds, CreateRunRefusesALinkBelowTheWorkspace) {
    namespace fs = std::filesystem;
    for (const std::string rel : {".quillmesh", ".quillmesh/swarm", ".quillmesh/swarm/runs"}) {
        SCOPED_TRACE(rel);
        TempDir t, elsewhere;
        // Makes just the folders above the link, so that the link itself is the first thing in the
        // way at each of the three depths.
        fs::create_directories(fs::path(t(rel)).parent_path());
        fs::create_symlink(elsewhere.path(), t(rel));
        auto made = swarm_create_run(t.path());
        ASSERT_FALSE(made);
        EXPECT_EQ(made.message(),
                  "mkdir run failed: " + t(rel) + ": a link leading outside " + t.path());
        // A refusal that came after some folders were made would leave them here, so the link's
        // target must still be empty.
        EXPECT_TRUE(quillmesh::testing::tree_contents(elsewhere.path()).empty());
    }
    TempDir t;
    fs::create_directories(t("real"));
    // Here the link is the workspace itself, which is allowed; the run must appear in the real
    // directory behind it.
    fs::create_symlink(t("real"), t("ws"));
    auto made = swarm_create_run(t("ws"));
    ASSERT_TRUE(made) << made.message();
    EXPECT_TRUE(fs::is_directory(t("real/.quillmesh/swarm/runs/" + made->run_id + "/artifacts")));
}

TEST(SwarmRunStates, Transitions) {
    using V = std::vector<std::string>;
    // The vectors compare in order, so the sequence of the states is checked as well as the set.
    EXPECT_EQ(swarm_run_transitions("running"),
              (V{"awaiting_human", "paused", "completed", "failed", "cancelled", "budget_exhausted",
                 "cleanup_pending"}));
    EXPECT_EQ(swarm_run_transitions("failed"), (V{"cleanup_pending", "running"}));
    // No moves lead out of cleanup_pending. The other names are not states at all: matching is
    // exact, so a capital, a leading space or a trailing newline gives an empty list.
    for (const char* none : {"cleanup_pending", "", "Running", " running", "running\n", "x"})
        EXPECT_TRUE(swarm_run_transitions(none).empty()) << none;
    // Staying in the same state does not count as a move. A failed run may go back to running, a
    // completed one may not, and an unknown name on either side is refused without an error.
    const std::vector<std::tuple<std::string, std::string, bool>> moves = {
        {"planning", "running", true},   {"failed", "running", true},
        {"running", "running", false},   {"paused", "paused", false},
        {"completed", "running", false}, {"running", "Paused", false},
        {"running", "", false},          {"bogus", "running", false},
    };
    for (const auto& [from, to, allowed] : moves)
        EXPECT_EQ(swarm_can_transition(from, to), allowed) << from << " -> " << to;
}

TEST(SwarmRunIds, Resolve) {
    TempDir t;
    EnvGuard env;
    // A value left in the environment would be chosen before the directories are looked at.
    env.unset("QUILLMESH_SWARM_RUN_ID");
    auto none = swarm_resolve_run_id(t.path(), "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.message(), "No run found");
    quillmesh::testing::make_dirs(swarm_run_dir(t.path(), "s20250101T000000Z"));
    quillmesh::testing::make_dirs(swarm_run_dir(t.path(), "s20260101T000000Z"));
    EXPECT_EQ(*swarm_resolve_run_id(t.path(), ""), "s20260101T000000Z");
    // Only directories whose name is a run id count.
    t.write(".quillmesh/swarm/runs/zz-notes.txt", "mine");
    // Made last and sorting after the other names, zz would win by time or by name if it counted,
    // but two characters are too few for an id. The notes file has a valid name and fails for not
    // being a directory.
    quillmesh::testing::make_dirs(swarm_run_dir(t.path(), "zz"));
    EXPECT_EQ(*swarm_resolve_run_id(t.path(), ""), "s20260101T000000Z");
    // No run called from-env or given exists, yet both are returned as they stand: a named run is
    // not checked for here. The argument beats the variable, and the variable beats the search.
    env.set("QUILLMESH_SWARM_RUN_ID", "from-env");
    EXPECT_EQ(*swarm_resolve_run_id(t.path(), ""), "from-env");
    EXPECT_EQ(*swarm_resolve_run_id(t.path(), "given"), "given");
}

TEST(SwarmTrace, LinesAreCompactAsciiAndOnePerEvent) {
    TempDir t;
    // Neither folder exists yet; the first append has to make them.
    const std::string run = t("missing/run");
    clk::ScopedFixedTime fixed(at(1773479702999));
    ASSERT_TRUE(append_swarm_trace(run, "run_created", ""));
    ASSERT_TRUE(append_swarm_trace(run, "k", "a\n\"b\"\\c \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_EQ(
        quillmesh::testing::read_file(run + "/trace.jsonl"),
        R"({"ts":"2026-03-14T09:15:02.999Z","kind":"run_created","detail":""})"
        "\n"
        R"({"ts":"2026-03-14T09:15:02.999Z","kind":"k","detail":"a\n\"b\"\\c \u00e9 \uD83D\ude00"})"
        "\n");
}

TEST(SwarmTrace, AFailedAppendLosesOnlyItsEventAndSaysSo) {
    TempDir t;
    ASSERT_TRUE(append_swarm_trace(t.path(), "first", ""));
    // Taken after one good append, so the check below can show that the failed one left these
    // bytes as they were.
    const std::string before = quillmesh::testing::read_file(t("trace.jsonl"));
    FailingDisk disk(FailingDisk::Op::append, 1, ENOSPC);
    quillmesh::core::base::FsService fs;
    // The service holds a plain pointer, so the failing disk is declared first and outlives it.
    fs.disk = &disk;
    const quillmesh::Status lost = append_swarm_trace(t.path(), "lost", "", fs);
    // The message names the lost event, the file and the system's reason, since the event itself
    // is recorded nowhere else.
    EXPECT_EQ(lost.message(),
              "cannot append lost to " + t("trace.jsonl") + ": No space left on device");
    EXPECT_EQ(quillmesh::testing::read_file(t("trace.jsonl")), before);

    // A trace that is no regular file is never replaced.
    TempDir u;
    // A directory stands in the trace's place; the append must fail and leave it there.
    quillmesh::testing::make_dirs(u("trace.jsonl"));
    EXPECT_FALSE(append_swarm_trace(u.path(), "k", "d"));
    EXPECT_TRUE(quillmesh::core::base::is_directory(u("trace.jsonl")));
}

// A run whose first trace line cannot be written is left without an empty trace: what init
// and start leave of a run that failed holds no file they made and wrote nothing to.
TEST(SwarmTrace, AFirstLineThatCannotBeWrittenLeavesNoTrace) {
    TempDir t;
    auto run = swarm_create_run(t.path());
    ASSERT_TRUE(run.ok()) << run.message();
    // The function's own result is what gets compared: 0 when the append fails with the expected
    // reason, 1 when it succeeds or fails in another way.
    EXPECT_EQ(quillmesh::testing::exit_code_with_file_size_limit(
                  0,
                  [&] {
                      const quillmesh::Status traced =
                          append_swarm_trace(run->run_dir, "run_initialized", run->run_id);
                      return !traced && traced.message().find("File too large") != std::string::npos
                                 ? 0
                                 : 1;
                  }),
              0);
    // The file would have been created before the write failed, so an append that stopped there
    // would leave it behind empty.
    EXPECT_FALSE(quillmesh::testing::path_exists(run->run_dir + "/trace.jsonl"));
}

TEST(SwarmTrace, ALineCutShortIsEndedBeforeTheNextOne) {
    TempDir t;
    clk::ScopedFixedTime fixed(at(1773479702999));
    // What a writer killed in the middle of its line leaves.
    t.write("trace.jsonl", "{\"ts\":\"2026-03-14T09:15:02.999Z\",\"kind\":\"cut");
    // The missing newline is added ahead of the new event. The cut line stays as it was, still
    // without its closing brace, but it spoils only itself; joined to it, the new event would be
    // unreadable too.
    ASSERT_TRUE(append_swarm_trace(t.path(), "next", ""));
    EXPECT_EQ(quillmesh::testing::read_file(t("trace.jsonl")),
              "{\"ts\":\"2026-03-14T09:15:02.999Z\",\"kind\":\"cut\n"
              R"({"ts":"2026-03-14T09:15:02.999Z","kind":"next","detail":""})"
              "\n");
}

}  // namespace
