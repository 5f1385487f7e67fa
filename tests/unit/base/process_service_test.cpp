/*
 * Runs real programs, mostly small shell scripts, through the process service and the child runner
 * below it, and checks what comes back: exit code, both output streams, and the flags for a
 * time-out or too much output. Scripts that outlive their limit write a process id or a marker to
 * a temporary folder, and the test reads it afterwards to see what became of the process group.
 * Most time bounds are deliberately loose, so that a loaded machine does not fail them. The last
 * test forks first, because a successful replacement never returns to its caller.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/base/process_service.h"
#include "platform/process/child.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// Overwrites argv and keeps the other options, so a test sets limits, environment or input in o
// and passes the script separately.
Result<ProcessResult> sh(const std::string& script, RunOptions o = {}) {
    o.argv = {"/bin/sh", "-c", script};
    return ProcessService{}.run(o);
}

// No shell stands in between, so a program that cannot be found is an error of the service itself
// and not a shell's exit code.
Result<ProcessResult> run_argv(std::vector<std::string> argv) {
    RunOptions o;
    o.argv = std::move(argv);
    return ProcessService{}.run(o);
}

// Alive and not a zombie waiting for whoever inherited it.
bool running(pid_t pid) {
    std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain one, so the search is for the
    // last ")"; the state letter follows after one space. Text without a parenthesis counts as not
    // running.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ProcessService, CollectsExitCodeAndBothStreams) {
    auto r = sh("printf out; printf err >&2; exit 3");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->stdout_text, "out");
    EXPECT_EQ(r->stderr_text, "err");
    EXPECT_FALSE(r->timed_out);

    auto quiet = run_argv({"true"});
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->exit_code, 0);
    EXPECT_EQ(quiet->stdout_text, "");
    EXPECT_EQ(quiet->stderr_text, "");
}

TEST(ProcessService, MergedErrorAndKillGraceReachTheChild) {
    RunOptions merged;
    merged.merge_stderr = true;
    // Both streams share one pipe here, which keeps the lines in the order they were written; two
    // pipes could not show it.
    auto r = sh("echo one; echo two >&2; echo three", merged);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->stdout_text, "one\ntwo\nthree\n");
    EXPECT_EQ(r->stderr_text, "");

    // Only with a grace does the child's TERM trap get to run before the kill.
    for (const auto grace : {std::chrono::nanoseconds{0}, std::chrono::nanoseconds{5s}}) {
        TempDir t;
        RunOptions o;
        o.timeout = 300ms;
        o.kill_grace = grace;
        // The sleep runs in the background because a shell runs a trap only after its foreground
        // command ends, whereas wait is interrupted by the signal at once.
        auto timed =
            sh("trap 'echo cleaned > " + t("cleaned") + "; exit 3' TERM; sleep 60 & wait", o);
        ASSERT_TRUE(timed.ok()) << timed.message();
        EXPECT_TRUE(timed->timed_out);
        EXPECT_EQ(testing::path_exists(t("cleaned")), grace > 0s) << grace.count();
    }
}

TEST(ProcessService, DrainsLargeOutputOnBothStreams) {
    // Far beyond a pipe's 64 KiB, interleaved, so a reader of one stream only would deadlock.
    auto r =
        sh("i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero; head -c 50000 /dev/zero >&2; "
           "i=$((i+1)); done");
    ASSERT_TRUE(r.ok()) << r.message();
    // 40 rounds of 50000 bytes make 2000000 on each stream.
    EXPECT_EQ(r->stdout_text.size(), 2000000u);
    EXPECT_EQ(r->stderr_text.size(), 2000000u);
}

TEST(ProcessService, TimeOutKillsTheWholeGroupAndReturnsWhatWasWritten) {
    TempDir t;
    RunOptions o;
    // Long enough for a loaded machine to start the shell and write the pid file.
    o.timeout = 3s;
    // The grandchild keeps the pipes open; the group kill must still end the call.
    auto start = std::chrono::steady_clock::now();
    auto r = sh("echo started; sleep 30 & echo $! > " + t("pid") + "; wait", o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->stdout_text, "started\n");
    // The bound lies between the limit of 3 s and the grandchild's sleep of 30 s, so passing it
    // shows that the call did not wait for the pipes to be closed by themselves.
    EXPECT_LT(took, 20s);
    pid_t grandchild = std::stoi(testing::read_file(t("pid")));
    // A killed process can take a moment to disappear, so it gets up to 100 waits of 10 ms, about
    // one second.
    for (int i = 0; i < 100 && running(grandchild); ++i) ::usleep(10000);
    EXPECT_FALSE(running(grandchild)) << "grandchild survived the time-out";
}

TEST(ProcessService, EndlessOutputIsCutAtTheCapAndTheGroupIsKilled) {
    TempDir t;
    // Orphans of the killed group are handed to us, so we can reap them and see the group
    // gone whatever the system's first process does with orphans.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RunOptions o;
    o.max_output = 1u << 20;  // and no time limit
    // The shell writes its own id, which is also the id of its group, and exec then turns it into
    // the second writer. Both streams are flooded by different processes of one group.
    auto r = sh("echo $$ > " + t("pgid") + "; yes err >&2 & exec yes out", o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(r->output_exceeded);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    // The cap counts both streams together and the cut is exact: the two sizes add up to 1048576
    // bytes.
    EXPECT_EQ(r->stdout_text.size() + r->stderr_text.size(), o.max_output);
    const pid_t group = std::stoi(testing::read_file(t("pgid")));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // A zombie still belongs to its group and would keep the probe below succeeding, so each
        // dead orphan is reaped before the group is tested.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        gone = ::kill(-group, 0) != 0;
        if (!gone) ::usleep(10000);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(gone) << "a process of the group survived";
    // ESRCH means that no process of the group is left; EPERM would mean that one exists but may
    // not be signalled.
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessService, OutputUpToTheCapIsKeptWhole) {
    RunOptions o;
    // Five bytes on each stream reach the cap exactly, which does not yet count as exceeding it.
    o.max_output = 10;
    auto r = sh("printf 12345; printf 67890 >&2", o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_FALSE(r->output_exceeded);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_text + r->stderr_text, "1234567890");
}

TEST(ProcessService, ZeroTimeoutWaitsAndEarlyExitDoesNotWaitForTheDeadline) {
    RunOptions o;
    // Zero means no limit; taken as a deadline it would already have passed and the script would
    // be killed in its sleep.
    o.timeout = 0ns;
    auto r = sh("sleep 0.2; exit 1", o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_FALSE(r->timed_out);
    o.timeout = 60s;
    auto start = std::chrono::steady_clock::now();
    r = sh("exit 1", o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r->exit_code, 1);
    // A limit too far away to reach is no limit, not an instant deadline.
    o.timeout = std::chrono::nanoseconds::max();
    r = sh("exit 4", o);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 4);
}

TEST(ProcessService, StandardInputIsEmpty) {
    RunOptions o;
    o.argv = {"cat"};
    // With an open input cat would wait for ever; the limit turns such a hang into a failed check.
    o.timeout = 30s;
    auto r = ProcessService{}.run(o);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->stdout_text, "");
}

TEST(ProcessService, Errors) {
    auto empty = run_argv({});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.message(), "process argv must not be empty");
    EXPECT_EQ(empty.error().code, 0);
    // A missing program fails the Result itself, so callers need not tell it from a program that
    // ran and exited with a shell's 127.
    auto missing = run_argv({"quillmesh-no-such-program-xyz"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.message(), "executable not found: quillmesh-no-such-program-xyz");
    auto missing_path = run_argv({"/nonexistent/prog"});
    ASSERT_FALSE(missing_path.ok());
    EXPECT_EQ(missing_path.message(), "executable not found: /nonexistent/prog");
    // A directory is no program, whatever its permission bits say.
    TempDir t;
    auto dir = run_argv({t.path()});
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.message(), "executable not found: " + t.path());
    EXPECT_EQ(dir.error().code, 0);
}

TEST(ProcessService, BareNamesAreSearchedOnPathOnlyNeverTheCurrentDirectory) {
    TempDir t;
    testing::write_script(t("repo/git"), "echo planted");
    testing::write_script(t("bin/git"), "echo from-path");
    EnvGuard env;
    // Empty entries in PATH traditionally stand for the current directory, and the one entered
    // next holds a planted git, so searching them would print "planted".
    env.set("PATH", "::" + t("bin"));
    testing::CwdGuard cwd(t("repo"));
    auto r = run_argv({"git"});
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->stdout_text, "from-path\n");
    // A name with a slash is a path, taken against our directory, not work_dir.
    RunOptions o;
    o.argv = {"./git"};
    o.work_dir = t("bin");
    // Both folders hold a git, so the printed word shows which one was run.
    r = ProcessService{}.run(o);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->stdout_text, "planted\n");
}

TEST(ProcessService, WorkDirIsResolved) {
    TempDir t;
    testing::make_dirs(t("real"));
    ASSERT_EQ(::symlink(t("real").c_str(), t("link").c_str()), 0);
    RunOptions o;
    o.argv = {"pwd"};
    o.work_dir = t("link");
    auto r = ProcessService{}.run(o);
    ASSERT_TRUE(r.ok());
    // The expected path is resolved too, because the temporary folder may itself lie below a link.
    EXPECT_EQ(r->stdout_text, std::string(::realpath(t("real").c_str(), nullptr)) + "\n");
    o.work_dir = t("missing");
    EXPECT_FALSE(ProcessService{}.run(o).ok());
}

TEST(ProcessService, EnvironmentIsInheritedReplacedOrExtended) {
    EnvGuard env;
    env.set("QM_TEST_INHERITED", "yes");
    auto r = sh("echo ${QM_TEST_INHERITED:-none}");
    EXPECT_EQ(r->stdout_text, "yes\n");

    RunOptions only;
    // env is run directly, as a shell would add variables of its own, such as PWD, to the list.
    only.argv = {"/usr/bin/env"};
    only.env = {{"ONLY", "1"}};
    r = ProcessService{}.run(only);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_text, "ONLY=1\n");

    RunOptions extra;
    // One name is new and the other is already inherited; the given value has to win over the
    // inherited one.
    extra.extra_env = {{"QM_TEST_EXTRA", "x"}, {"QM_TEST_INHERITED", "over"}};
    r = sh("echo $QM_TEST_EXTRA $QM_TEST_INHERITED", extra);
    EXPECT_EQ(r->stdout_text, "x over\n");
}

TEST(ProcessService, SignalDeathAndBrokenPipeAreReported) {
    auto r = sh("kill -TERM $$");
    ASSERT_TRUE(r.ok());
    // A death by signal is folded into the exit code as a shell does it: SIGTERM is 15, so 143.
    EXPECT_EQ(r->exit_code, 128 + SIGTERM);
    EXPECT_FALSE(r->timed_out);
    // SIGPIPE is default in the child even if we ignore it.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    r = sh("yes | head -c 1 >/dev/null; echo ok");
    ::signal(SIGPIPE, old);
    EXPECT_EQ(r->stdout_text, "ok\n");
}

// The feed is written while the output is collected, so neither side waits on a full pipe;
// a child that stops reading ends the feed, with SIGPIPE at its default in this process.
TEST(ProcessService, StandardInputIsFedWhileOutputIsCollected) {
    // signal returns the previous handler, so this both sets the default and proves that it was in
    // force. A SIGPIPE raised by the feed would then end the test program.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    // Four chunks make 1 MiB, far more than a pipe holds, so cat can finish only if its output is
    // drained while its input is still being fed.
    const std::string chunk(256 * 1024, 'q');
    struct Case {
        const char* script;
        bool all_written;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"cat; echo end >&2", true, std::string(4 * chunk.size(), 'q')},
        {"head -c 3; exit 7", false, "qqq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        RunOptions o;
        bool all_written = true;
        o.feed_stdin = [&](const std::function<bool(std::string_view)>& write) {
            // The first refused write ends the loop. In the second case head exits after three
            // bytes, the pipe loses its reader, and the flag stays false.
            for (int i = 0; i < 4 && all_written; ++i) all_written = write(chunk);
        };
        auto r = sh(c.script, o);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_EQ(all_written, c.all_written);
        // Compared as a condition so that a failure prints the size and not a megabyte of text.
        EXPECT_TRUE(r->stdout_text == c.out) << r->stdout_text.size() << " bytes";
    }
}

}  // namespace
}  // namespace quillmesh::core::base

namespace quillmesh::platform::process {
namespace {

TEST(RunChild, MergedErrorKeepsTheOrderOfWrites) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
    spec.merge_stderr = true;
    ChildOutcome out;
    std::string error;
    ASSERT_TRUE(run_child(spec, out, error)) << error;
    EXPECT_EQ(out.out, "one\ntwo\nthree\n");
    EXPECT_EQ(out.err, "");
}

// At the deadline the group gets SIGTERM first, so a child can clean up; whatever ignores it
// is killed after the grace, grandchildren included.
TEST(RunChild, GraceLetsTheGroupEndThenKillsWhatRemains) {
    quillmesh::testing::TempDir t;
    const std::string pid_file = t("grandchild.pid");
    ChildSpec spec;
    spec.program = "/bin/sh";
    // The outer shell cleans up on TERM and exits. The subshell ignores TERM, and an ignored
    // signal stays ignored across exec, so its sleep survives the first signal and only the kill
    // after the grace can end it.
    spec.argv = {"/bin/sh", "-c",
                 "trap 'echo cleaned > " + t("cleaned") +
                     "; exit 3' TERM; "
                     "(trap '' TERM; exec sleep 60) & echo $! > " +
                     pid_file + "; wait; wait"};
    spec.timeout = std::chrono::milliseconds(300);
    spec.kill_grace = std::chrono::seconds(5);
    ChildOutcome out;
    std::string error;
    ASSERT_TRUE(run_child(spec, out, error)) << error;
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(quillmesh::testing::read_file(t("cleaned")), "cleaned\n");
    const pid_t grandchild = std::stoi(quillmesh::testing::read_file(pid_file));
    // Gone, or a zombie waiting for init to reap it.
    bool alive = ::kill(grandchild, 0) == 0;
    // Up to 200 waits of 10 ms, two seconds in all, since the kill takes effect a little after the
    // call returns.
    for (int i = 0; alive && i < 200; ++i) {
        const std::string stat =
            quillmesh::testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
        if (stat.empty() || stat.find(") Z") != std::string::npos)
            alive = false;
        else
            ::usleep(10000);
    }
    EXPECT_FALSE(alive);
}

}  // namespace
}  // namespace quillmesh::platform::process

namespace {

// The signal mask line of /proc/<pid>/status as a number.
unsigned long long ignored_signals(const std::string& status) {
    const auto at = status.find("SigIgn:");
    // Without the line all bits are set, so the caller's check fails instead of passing on missing
    // data.
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 7), nullptr, 16);
}

}  // namespace

TEST(ReplaceProcess, TheNewProgramGetsSigpipeBackAndAFailureKeepsOurs) {
    quillmesh::testing::TempDir t;
    const std::string out = t("status");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_IGN);
        // The program does not exist, so the call returns with the error number and this process
        // goes on.
        const int err = quillmesh::platform::process::replace_process(t("missing"), {"missing"});
        // The value returned is the handler in force until now: it shows whether the failed
        // attempt put the ignored state back.
        const bool kept = std::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
        if (err != ENOENT || !kept) ::_exit(3);
        // On success the shell takes over this process, and $$ is its own id, so the file records
        // the signal state it started with. Exit code 0 then comes from cat, while 3 and 4 mark
        // the two ways to fail.
        quillmesh::platform::process::replace_process(
            "/bin/sh", {"sh", "-c", "cat /proc/$$/status > '" + out + "'"});
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13, so the bit is 0x1000.
    EXPECT_EQ(ignored_signals(quillmesh::testing::read_file(out)) & (1ull << (SIGPIPE - 1)), 0u);
}
