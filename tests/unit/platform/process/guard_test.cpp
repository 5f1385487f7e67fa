// A program under the guard: at its deadline nothing it started survives, a session of its
// own included.
#include "platform/process/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <thread>

#include "core/base/leftovers.h"
#include "test_support.h"

namespace quillmesh::platform::process {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Each process whose id the program wrote into one of `names` in `dir` ends soon (one that
// does not is ended here, so no test leaves it behind).
void expect_ended(const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        ASSERT_TRUE(path_exists(dir + "/" + name)) << name;
        const long pid = std::stol(read_file(dir + "/" + name));
        EXPECT_TRUE(
            wait_for([&] { return core::base::process_gone(pid); }, std::chrono::seconds(5)))
            << name << " " << pid;
        if (!core::base::process_gone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

TEST(Guard, AtTheDeadlineEveryProcessOfTheProgramEnds) {
    quillmesh::testing::TempDir t;
    const std::string dir = t.path();
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c",
                 "sleep 300 & echo $! > '" + dir + "/child'\nsetsid sh -c 'echo $$ > \"" + dir +
                     "/session\"; exec sleep 300' &\nwait\n"};
    spec.timeout = std::chrono::seconds(1);
    spec.kill_grace = std::chrono::milliseconds(200);
    GuardedOutcome outcome;
    std::string error;
    ASSERT_TRUE(run_guarded(spec, outcome, error)) << error;
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.exit_code, -1);
    expect_ended(dir, {"child", "session"});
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

// A program that ends on its own, with a child in its group and one in a session of its own
// still running: nothing it started outlives it, run as a command or on a terminal.
TEST(Guard, WhatAProgramLeavesRunningEndsWithIt) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal);
        quillmesh::testing::TempDir t;
        const std::string dir = t.path();
        ChildSpec spec;
        spec.program = "/bin/sh";
        spec.argv = {"/bin/sh", "-c",
                     "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + dir +
                         "/child'\nsetsid sh -c 'echo $$ > \"" + dir +
                         "/session\"; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
                         "while [ ! -s '" +
                         dir + "/session' ]; do sleep 0.01; done\nexit 0\n"};
        spec.kill_grace = std::chrono::milliseconds(200);
        GuardedOutcome outcome;
        std::string error;
        ASSERT_TRUE(terminal ? run_guarded_on_terminal(spec, outcome, error)
                             : run_guarded(spec, outcome, error))
            << error;
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_FALSE(outcome.timed_out);
        expect_ended(dir, {"child", "session"});
    }
}

// The server runs with its descriptor limit raised to the hard one: a connection numbered far
// above the usual limit must not reach the program either.
TEST(Guard, NoDescriptorOfTheStarterReachesTheProgram) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Above 65,536 where the hard limit may be raised; else the highest this machine allows.
    int high = 70000;
    rlimit raised{static_cast<rlim_t>(high + 1), static_cast<rlim_t>(high + 1)};
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max > raised.rlim_max)
        raised.rlim_max = before.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        high = static_cast<int>(std::min<rlim_t>(before.rlim_max, 1u << 20)) - 1;
        raised = {before.rlim_max, before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    const int low = ::open("/dev/null", O_RDONLY);  // no close-on-exec: the guard must close it
    ASSERT_GE(low, 0);
    ASSERT_EQ(::dup2(low, high), high);
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c",
                 "[ -e /proc/self/fd/" + std::to_string(low) + " ] && exit 7; [ -e /proc/self/fd/" +
                     std::to_string(high) + " ] && exit 8; exit 0"};
    GuardedOutcome outcome;
    std::string error;
    const bool ran = run_guarded(spec, outcome, error);
    ::close(high);
    ::close(low);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(ran) << error;
    EXPECT_EQ(outcome.exit_code, 0);
}

// Reads a non-blocking pipe until `want` has arrived or the time is up.
std::string read_until_has(int fd, const std::string& want) {
    std::string got;
    wait_for(
        [&] {
            char buf[256];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
            return got.find(want) != std::string::npos;
        },
        std::chrono::seconds(10));
    return got;
}

TEST(Guard, APipedProgramEndsWithItsStarter) {
    quillmesh::testing::TempDir t;
    const std::string dir = t.path();
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c",
                 "echo out; echo err >&2; setsid sh -c 'echo $$ > \"" + dir +
                     "/session\"; exec sleep 300' &\nsleep 300\n"};
    spec.kill_grace = std::chrono::milliseconds(200);
    GuardedChild child;
    std::string error;
    ASSERT_TRUE(start_guarded_piped(spec, child, error)) << error;
    EXPECT_EQ(read_until_has(child.out_fd, "out\n"), "out\n");
    EXPECT_EQ(read_until_has(child.err_fd, "err\n"), "err\n");
    ASSERT_TRUE(wait_for([&] { return path_exists(dir + "/session"); }, std::chrono::seconds(5)));
    GuardedOutcome outcome;
    EXPECT_FALSE(reap_guarded(child, false, outcome));
    EXPECT_FALSE(guard_ended(child));
    // The starter going away closes the control pipe: the program and its session end.
    ::close(child.control_fd);
    child.control_fd = -1;
    ASSERT_TRUE(wait_for([&] { return guard_ended(child); }, std::chrono::seconds(10)));
    ASSERT_TRUE(reap_guarded(child, true, outcome));
    expect_ended(dir, {"session"});
    ::close(child.out_fd);
    ::close(child.err_fd);
}

TEST(Guard, APipedProgramStopsOnRequestAndGivesItsStatus) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "echo ready; exec sleep 300"};
    spec.kill_grace = std::chrono::seconds(5);
    GuardedChild child;
    std::string error;
    ASSERT_TRUE(start_guarded_piped(spec, child, error)) << error;
    read_until_has(child.out_fd, "ready\n");
    ASSERT_TRUE(stop_guarded(child, SIGTERM));
    GuardedOutcome outcome;
    ASSERT_TRUE(reap_guarded(child, true, outcome));
    EXPECT_EQ(outcome.exit_code, 128 + SIGTERM);
    EXPECT_FALSE(stop_guarded(child, SIGTERM));
    ::close(child.out_fd);
    ::close(child.err_fd);
}

}  // namespace
}  // namespace quillmesh::platform::process
