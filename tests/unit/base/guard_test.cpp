// A program under the guard: at its deadline nothing it started survives, a session of its
// own included.
#include "platform/process/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/leftovers.h"
#include "test_support.h"

namespace quillmesh::platform::process {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;

// Polls a condition every 20 ms until it holds or the limit has passed. The condition is tried
// before the clock, so it runs at least once even with a limit of zero.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Guard, AtTheDeadlineEveryProcessOfTheProgramEnds) {
    quillmesh::testing::TempDir t;
    const std::string dir = t.path();
    ChildSpec spec;
    spec.program = "/bin/sh";
    // The shell starts two sleeps that far outlast the one-second deadline. One stays in the
    // shell's session; the other gets its own through setsid, and exec keeps the id it has just
    // written, so the file names the sleep itself.
    spec.argv = {"/bin/sh", "-c",
                 "sleep 300 & echo $! > '" + dir + "/child'\nsetsid sh -c 'echo $$ > \"" + dir +
                     "/session\"; exec sleep 300' &\nwait\n"};
    spec.timeout = std::chrono::seconds(1);
    spec.kill_grace = std::chrono::milliseconds(200);
    GuardedOutcome outcome;
    std::string error;
    ASSERT_TRUE(run_guarded(spec, outcome, error)) << error;
    EXPECT_TRUE(outcome.timed_out);
    // A run cut off at the deadline has no exit status of its own, and -1 marks that.
    EXPECT_EQ(outcome.exit_code, -1);
    for (const char* name : {"child", "session"}) {
        ASSERT_TRUE(path_exists(dir + "/" + name)) << name;
        const long pid = std::stol(read_file(dir + "/" + name));
        // An id counts as gone only after the ended process has been collected, which may lag
        // behind the kill, hence the wait.
        EXPECT_TRUE(
            wait_for([&] { return core::base::process_gone(pid); }, std::chrono::seconds(5)))
            << name << " " << pid;
    }
}

TEST(Guard, AProgramThatEndsGivesItsStatus) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "exit 3"};
    GuardedOutcome outcome;
    std::string error;
    ASSERT_TRUE(run_guarded(spec, outcome, error)) << error;
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.forwarded_signal, 0);
}

}  // namespace
}  // namespace quillmesh::platform::process
