/*
 * Runs jobs as real child processes in temporary folders and checks what they leave behind: the
 * record in memory, the store jobs.json, the log and the published events. Runner writes a shell
 * script as the program to run; create_job starts it, and a watch thread later records its end. A
 * job's status turns final before the watcher's last writes, so tests first wait with finished and
 * then with settled before they read log or store. The jobs and processes are guarded by the
 * runner's lock, the events by the bus's own. FailingDisk and the runner's seams bring about
 * failures, and a second runner over the same folder stands for a restart.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "failing_disk.h"
#include "kill_hook.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"
#include "process_guards.h"
#include "server/jobs/job_runner.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_script;

// Owns the folder, the bus and the runner of one test. The folder is declared first and so is
// removed last, after this fixture has let go of the runner that writes into it.
struct Runner {
    TempDir t;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>("1700");
    std::shared_ptr<JobRunner> runner;

    // The runner has to exist before the program is set, because program() stores the script's
    // path in the runner's seams.
    explicit Runner(const std::string& script = "exit 0", platform::fs::Disk* disk = nullptr) {
        runner = new_job_runner_in(t("jobs"), bus, disk);
        program(script);
    }
    // Every child still running ends with the test.
    ~Runner() {
        // The runner's lock is taken before the lock of a single process; taking them the other
        // way round elsewhere could deadlock.
        std::lock_guard<std::mutex> hold(runner->lock);
        for (auto& [id, proc] : runner->processes) {
            std::lock_guard<std::mutex> mark(proc->lock);
            // Once a child has been reaped, its process id may belong to another process, so the
            // flag is read under the same lock that is held while the signal goes out.
            if (!proc->reaped) platform::process::stop_guarded(proc->child, SIGKILL);
        }
    }
    // Writes the script again and points the runner to it, so a test can change what later jobs
    // run.
    void program(const std::string& script) {
        write_script(t("prog.sh"), "#!/bin/sh\n" + script + "\n");
        runner->seams.program = t("prog.sh");
    }
    // A refused creation is noted as a failure but does not stop the test: the caller gets an
    // empty job, whose id matches nothing.
    Job start(std::vector<std::string> args = {"x"}, std::string cmd = "x") {
        auto job = runner->create_job(cmd, args, "", "");
        EXPECT_TRUE(job.ok()) << (job.ok() ? "" : job.message());
        return job.ok() ? *job : Job{};
    }
    // Waits until `done` holds for the job, at most 20 s.
    Job wait(const std::string& id, const std::function<bool(const Job&)>& done) {
        for (int i = 0; i < 400; ++i) {
            auto j = runner->get(id);
            if (j && done(*j)) return *j;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "job did not get there: " << id;
        // The failure has been noted already; the last known record lets the caller's own checks
        // say more.
        return runner->get(id).value_or(Job{});
    }
    Job finished(const std::string& id) {
        return wait(id, [](const Job& j) { return is_terminal(j.status); });
    }
    // The watch thread persists last, after the status: wait for its entry to go.
    void settled(const std::string& id) {
        for (int i = 0; i < 400; ++i) {
            {
                // The lock is held in a scope of its own and released before the sleep, because
                // the watch thread has to be able to go on and remove its entry.
                std::lock_guard<std::mutex> hold(runner->lock);
                if (!runner->processes.count(id)) return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "watch thread did not finish: " << id;
    }
    std::string log(const std::string& id) { return read_file(runner->log_path(id)); }
    // Turns every event into one line of kind, subject, status, exit code and ref, so that whole
    // sequences can be compared. An empty ref leaves a blank at the end, which is why the expected
    // lines end in one.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(bus->lock);
        std::vector<std::string> out;
        for (const auto& e : bus->events)
            out.push_back(e.kind + " " + e.subject + " " + e.status + " " +
                          std::to_string(e.exit_code) + " " + e.ref);
        return out;
    }
};

TEST(JobRunner, LogsFollowTheChildToItsEnd) {
    struct Case {
        std::string script;
        std::string log;
        std::string status;
        int code;
    };
    // The "[running]" line appears only when there is output: "exit 0" alone logs just its exit
    // marker. After output the marker is set off by a line break of its own, so "one\n" is
    // followed by an empty line while "err", which has no line end, is not. A child ended by a
    // signal gets 128 plus the signal's number, here 128 + 9 = 137.
    const std::vector<Case> cases = {
        {"exit 0", "[exit 0]\n", "completed", 0},
        {"echo one; exit 3", "[running]\none\n\n[exit 3]\n", "failed", 3},
        // The remainder of standard error comes after a line break; a grandchild writes it once
        // the watcher has seen the child's end (the file "go"), then ends.
        {"printf out; (exec >/dev/null; while [ ! -e go ]; do sleep 0.01; done; printf err >&2) &"
         " exit 0",
         "[running]\nout\nerr\n[exit 0]\n", "completed", 0},
        {"kill -9 $$", "[exit 137]\n", "failed", 137},
    };
    for (const auto& c : cases) {
        Runner r(c.script);
        // The rest of the output is read until the pipes close, however long the grandchild
        // takes on a loaded machine: never cut by a quiet while.
        r.runner->seams.rest_quiet = r.runner->seams.rest_limit = 1h;
        // Set before the job is created, since a short child may end before create_job has even
        // returned.
        r.runner->seams.child_ended = [&r] { r.t.write("go", ""); };
        // The child's folder, where it looks for "go".
        auto created = r.runner->create_job("x", {"x"}, r.t.path(), "");
        ASSERT_TRUE(created.ok());
        Job started = *created;
        EXPECT_EQ(started.status, "running");
        EXPECT_EQ(started.exit_code, -1);
        EXPECT_EQ(started.ended_at, "");
        Job done = r.finished(started.id);
        r.settled(started.id);
        EXPECT_EQ(done.status, c.status) << c.script;
        EXPECT_EQ(done.exit_code, c.code) << c.script;
        // The length of a UTC time with milliseconds, such as 2025-01-01T12:00:00.000Z.
        EXPECT_EQ(done.ended_at.size(), 24u);
        EXPECT_EQ(r.log(started.id), c.log) << c.script;
        EXPECT_EQ(r.runner->running, 0);
        // Exactly two events: the creation with the code -1 and a single update that carries the
        // end.
        EXPECT_EQ(r.events(),
                  (std::vector<std::string>{"job.created " + started.id + " running -1 ",
                                            "job.updated " + started.id + " " + c.status + " " +
                                                std::to_string(c.code) + " "}));
        EXPECT_NE(read_file(r.t("jobs/jobs.json")).find("\"status\":\"" + c.status + "\""),
                  std::string::npos);
    }
}

// A drained runner has made every write of its jobs: the fixture's folder may go at once.
// A job whose log cannot be written is never run nor reported as started: the creation fails
// naming the log, and the job's record stays, "failed", across a restart.
TEST(JobRunner, AJobWhoseLogCannotBeWrittenFailsAndKeepsItsRecord) {
    testing::FailingDisk disk;
    // Refuses only the exclusive creation of a log, so the store can still be written and the
    // job's record can be kept.
    disk.before = [](testing::FailingDisk::Op op, const std::string& from, const std::string&) {
        return op != testing::FailingDisk::Op::create_exclusive ||
               from.find(".log") == std::string::npos;
    };
    Runner r("touch ran", &disk);
    // The script would leave the file "ran" in this workspace, and its absence below shows that no
    // child was started.
    auto job = r.runner->create_job("x", {"x"}, r.t.path(), "");
    ASSERT_FALSE(job.ok());
    EXPECT_NE(job.message().find(r.t("jobs/")), std::string::npos) << job.message();
    EXPECT_NE(job.message().find(".log"), std::string::npos) << job.message();
    std::vector<std::string> ids;
    {
        std::lock_guard<std::mutex> hold(r.runner->lock);
        ids = r.runner->jobs.keys();
        EXPECT_EQ(r.runner->running, 0);
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(r.runner->get(ids[0])->status, "failed");
    EXPECT_FALSE(testing::path_exists(r.t("ran")));
    // Given neither the failing disk nor a bus, this runner knows only what the first one left in
    // the folder.
    auto again = new_job_runner_in(r.t("jobs"), nullptr);
    ASSERT_TRUE(again->get(ids[0]));
    EXPECT_EQ(again->get(ids[0])->status, "failed");
}

// The end of a job whose store cannot be written is published saying so, and the next start
// settles the job from the record of its end beside the log: it completed, so nobody runs it
// again.
TEST(JobRunner, AnEndTheStoreCannotTakeIsSaidAndSettledByTheNextStart) {
    // The disk and the flag come before the Runner, so they still exist while its watch thread may
    // call the hooks that refer to them.
    testing::FailingDisk disk;
    std::atomic<bool> ended{false};
    disk.before = [&ended](testing::FailingDisk::Op op, const std::string&, const std::string& to) {
        // Until the child has ended, the store is replaced as usual, and so it says "running".
        // After that, only the final rename onto jobs.json fails, and the record of the end beside
        // the log still gets written.
        return !(ended && op == testing::FailingDisk::Op::rename && to.ends_with("/jobs.json"));
    };
    Runner r("exit 0", &disk);
    r.runner->seams.child_ended = [&ended] { ended = true; };
    const Job job = r.start();
    EXPECT_EQ(r.finished(job.id).status, "completed");
    r.settled(job.id);
    std::string said;
    {
        std::lock_guard<std::mutex> hold(r.bus->lock);
        for (const auto& e : r.bus->events)
            if (e.kind == "job.updated") said = e.message;
    }
    EXPECT_NE(said.find("job " + job.id + " completed, but its record could not be written"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the next start settles it from " + r.t("jobs/" + job.id + ".exit")),
              std::string::npos)
        << said;
    // The store was left behind by the failure, so the "completed" found below can only come from
    // the .exit file.
    EXPECT_NE(read_file(r.t("jobs/jobs.json")).find("\"running\""), std::string::npos);
    auto again = new_job_runner_in(r.t("jobs"), nullptr);
    const auto settled = again->get(job.id);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->status, "completed");
    EXPECT_EQ(settled->exit_code, 0);
    EXPECT_FALSE(again->outcome_unknown(job.id));
}

// A server killed after its job's child did its work: with the record of the end written, the
// next start finds the job completed; killed before it, the job is failed and its log says
// that it may have done its work, which a retry is refused for.
TEST(JobRunner, AServerKilledAfterTheChildEndedLeavesNoGuessedOutcome) {
    // The two rounds differ only in the moment of the kill: right after the .exit file has been
    // renamed into place, or when the child has ended but nothing has been recorded.
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded);
        TempDir t;
        const bool killed = testing::run_in_killable_child(
            [&](testing::FailingDisk& disk) {
                disk.after = [recorded](testing::FailingDisk::Op op, const std::string&,
                                        const std::string& to) {
                    // The process that kills itself is the one started for this purpose by
                    // run_in_killable_child, not the test.
                    if (recorded && op == testing::FailingDisk::Op::rename && to.ends_with(".exit"))
                        ::kill(::getpid(), SIGKILL);
                };
            },
            [&](platform::fs::Disk& disk) {
                auto runner = new_job_runner_in(t("jobs"), nullptr, &disk);
                write_script(t("prog.sh"), "#!/bin/sh\ntouch " + t("done") + "\n");
                runner->seams.program = t("prog.sh");
                if (!recorded) runner->seams.child_ended = [] { ::kill(::getpid(), SIGKILL); };
                auto job = runner->create_job("x", {"x"}, "", "");
                // An ordinary exit instead of a kill, so that a refused creation does not pass for
                // the kill that is waited for.
                if (!job) ::_exit(3);
                // Keeps the process alive while the watch thread gets to the point of the kill.
                std::this_thread::sleep_for(30s);
            });
        ASSERT_TRUE(killed);
        // The work was done in both rounds, which is why the status "failed" alone would mislead
        // and the log has to carry the extra line.
        EXPECT_TRUE(testing::path_exists(t("done")));
        auto restarted = new_job_runner_in(t("jobs"), nullptr);
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> hold(restarted->lock);
            ids = restarted->jobs.keys();
        }
        ASSERT_EQ(ids.size(), 1u);
        const Job job = *restarted->get(ids[0]);
        EXPECT_EQ(job.status, recorded ? "completed" : "failed");
        EXPECT_EQ(job.exit_code, recorded ? 0 : -1);
        EXPECT_EQ(restarted->outcome_unknown(job.id), !recorded);
        const std::string log = read_file(restarted->log_path(job.id));
        EXPECT_EQ(log.ends_with("\n" + std::string(kUnknownOutcomeLine) + "\n"), !recorded) << log;
        // A second start adds the line no second time.
        auto third = new_job_runner_in(t("jobs"), nullptr);
        EXPECT_EQ(read_file(third->log_path(job.id)), log);
    }
}

// Output that could not be kept fails the job, though its child ended well.
TEST(JobRunner, AJobWhoseOutputCannotBeLoggedIsNotCompleted) {
    testing::FailingDisk disk;
    // Creating the log succeeds and only appending to it fails, so the job does start, unlike when
    // its log cannot be created.
    disk.before = [](testing::FailingDisk::Op op, const std::string& from, const std::string&) {
        return op != testing::FailingDisk::Op::append || from.find(".log") == std::string::npos;
    };
    Runner r("echo hello", &disk);
    const Job job = r.start();
    const Job done = r.finished(job.id);
    EXPECT_EQ(done.status, "failed");
    // The exit code remains what the child returned; only the status says that the job did not go
    // well.
    EXPECT_EQ(done.exit_code, 0);
}

// The jobs folder lies below the directory the server runs in: a .quillmesh link leading out
// of it is refused, and no job runs; one that stays inside is followed.
TEST(JobRunner, TheJobsFolderIsOpenedBelowTheServersDirectory) {
    TempDir t;
    std::filesystem::create_directories(t("ws"));
    std::filesystem::create_directories(t("victim"));
    std::filesystem::create_symlink(t("victim"), t("ws/.quillmesh"));
    {
        // new_job_runner takes no folder and works from the current directory, so the guard has to
        // be in place before it is called.
        testing::CwdGuard cwd(t("ws"));
        auto runner = new_job_runner(nullptr);
        auto job = runner->create_job("x", {"x"}, "", "");
        ASSERT_FALSE(job.ok());
        EXPECT_NE(job.message().find(t("ws/.quillmesh") + ": a link leading outside"),
                  std::string::npos)
            << job.message();
    }
    EXPECT_TRUE(std::filesystem::is_empty(t("victim")));
    std::filesystem::remove(t("ws/.quillmesh"));
    std::filesystem::create_directories(t("ws/kept"));
    // A relative target is resolved from the folder of the link, so this one leads to ws/kept and
    // stays inside.
    std::filesystem::create_symlink("kept", t("ws/.quillmesh"));
    testing::CwdGuard cwd(t("ws"));
    auto runner = new_job_runner(nullptr);
    {
        // persist_locked expects its caller to hold the runner's lock already.
        std::lock_guard<std::mutex> hold(runner->lock);
        EXPECT_TRUE(runner->persist_locked());
    }
    EXPECT_TRUE(testing::path_exists(t("ws/kept/server/jobs.json")));
}

TEST(JobRunner, DrainWaitsForTheLastWriteOfEveryWatcher) {
    Runner r("echo done");
    // Two jobs are as many as may run at once, so drain has more than one watcher to wait for.
    std::vector<std::string> ids = {r.start().id, r.start().id};
    r.runner->drain();
    EXPECT_EQ(r.runner->watchers_left(), 0u);
    EXPECT_TRUE(r.runner->processes.empty());
    // Read straight after drain, with no polling: a write still under way would show as a
    // difference from the table in memory further down.
    const std::string store = read_file(r.t("jobs/jobs.json"));
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        auto job = r.runner->get(id);
        ASSERT_TRUE(job);
        // The child ended by itself or by the drain's cancel; either way its end is logged.
        EXPECT_TRUE(job->status == "completed" || job->status == "canceled") << job->status;
        const std::string log = r.log(id);
        EXPECT_TRUE(log.find("[exit ") != std::string::npos) << log;
        EXPECT_NE(store.find("\"status\":\"" + job->status + "\""), std::string::npos) << store;
    }
    EXPECT_EQ(store, encode_job_table(r.runner->jobs, true));
    // A leftover temporary file would mean that a write was cut off halfway.
    for (const auto& name : testing::tree_files(r.t("jobs")))
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    // Nothing is taken once the runner drains.
    EXPECT_FALSE(r.runner->create_job("x", {"x"}, "", "").ok());
}

TEST(JobRunner, ChildGetsItsArgsWorkspaceAndNoInput) {
    // Without input, cat ends at once; if the child had the server's standard input, the script
    // could stop there and never print "end".
    Runner r("printf '%s|' \"$0\" \"$@\"; pwd; cat; echo end");
    std::filesystem::create_directories(r.t("ws"));
    std::filesystem::create_directory_symlink(r.t("ws"), r.t("link"));
    // The args are passed on as given and cmd is not put in front of them, hence a single "say" in
    // the log. The empty third argument must survive too and shows as nothing between two bars.
    // The workspace is given as a link, while pwd reports the real folder.
    auto job = r.runner->create_job("say", {"say", "a b", ""}, r.t("link"), "job_0");
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->retry_of, "job_0");
    r.finished(job->id);
    r.settled(job->id);
    std::string real = std::filesystem::canonical(r.t("ws")).string();
    EXPECT_EQ(r.log(job->id),
              "[running]\n" + r.t("prog.sh") + "|say|a b||" + real + "\nend\n\n[exit 0]\n");
}

TEST(JobRunner, CapRefusesAThirdJobUntilASlotFrees) {
    Runner r("sleep 30");
    Job a = r.start();
    r.start();
    // Kept to show that a refusal publishes nothing; the size of the table below shows that it
    // leaves no record either.
    auto before = r.events();
    auto third = r.runner->create_job("x", {"x"}, "", "");
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.message(), "max concurrent jobs (2) reached");
    EXPECT_EQ(r.events(), before);
    EXPECT_EQ(r.runner->jobs.size(), 2u);

    r.runner->seams.cancel_step = 10ms;
    auto canceled = r.runner->cancel(a.id);
    ASSERT_TRUE(canceled.ok());
    EXPECT_EQ(canceled->status, "canceled");
    // The record keeps -1 for a cancelled job; the code by which the child really ended goes only
    // to the log, where 143 is 128 + 15 for SIGTERM.
    EXPECT_EQ(canceled->exit_code, -1);
    // The slot is free as soon as cancel returns, without waiting for the watcher, so the next
    // creation can succeed at once.
    EXPECT_EQ(r.runner->running, 1);
    EXPECT_TRUE(r.runner->create_job("x", {"x"}, "", "").ok());
    auto again = r.runner->cancel(a.id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "job already canceled: " + a.id);
    EXPECT_EQ(r.runner->cancel("job_nope").message(), "job not found: job_nope");

    // The cancelled child ends by the signal; no second update follows.
    r.settled(a.id);
    EXPECT_EQ(r.log(a.id), "[exit 143]\n[canceled]\n");
    int updates = 0;
    for (const auto& e : r.events()) updates += e.rfind("job.updated " + a.id, 0) == 0;
    EXPECT_EQ(updates, 1);
}

TEST(JobRunner, CancelKillsAGroupThatIgnoresTheRequest) {
    // An ignored signal stays ignored in the programs a shell starts, so no process of the group
    // ends on TERM and the cancel has to go on to SIGKILL.
    Runner r("trap '' TERM; echo ready; sleep 30 & wait; sleep 30");
    r.runner->seams.cancel_checks = 4;
    Job j = r.start();
    // The script prints "ready" after setting its trap. A cancel sent earlier could end the shell
    // by TERM, and the log would then show 143 and not 137.
    for (int i = 0; i < 200 && r.log(j.id).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.runner->cancel(j.id).ok());
    // The group must be given time to end by itself before it is killed, so a cancel that returns
    // at once would be wrong.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    r.settled(j.id);
    EXPECT_EQ(r.log(j.id), "[running]\nready\n\n[exit 137]\n[canceled]\n");
}

TEST(JobRunner, AGrandchildHoldingOutputDoesNotHoldTheJob) {
    // The background sleep inherits the output pipe and holds it open for 30 s, longer than
    // finished waits. A watcher that read until the pipe closed would therefore fail the test.
    Runner r("sleep 30 & echo hi");
    Job j = r.start();
    Job done = r.finished(j.id);
    EXPECT_EQ(done.status, "completed");
    r.settled(j.id);
    EXPECT_EQ(r.log(j.id), "[running]\nhi\n\n[exit 0]\n");
    EXPECT_EQ(r.runner->running, 0);
}

TEST(JobRunner, AChildThatCannotStartFailsAndFreesItsSlot) {
    Runner r;
    r.runner->seams.spawn = [](const platform::process::ChildSpec&,
                               platform::process::GuardedChild&, std::string& error) {
        error = "cannot start quillmesh: No such file or directory";
        return false;
    };
    // Three rounds with a limit of two jobs: if a failed start kept its slot, the third creation
    // would be refused.
    for (int i = 0; i < 3; ++i) {
        auto job = r.runner->create_job("x", {"x"}, "", "");
        // The creation itself succeeds, as the failure to start is an outcome of the job: it has a
        // record, a log with the reason and both events.
        ASSERT_TRUE(job.ok());
        EXPECT_EQ(job->status, "failed");
        EXPECT_EQ(job->exit_code, -1);
        EXPECT_EQ(job->ended_at.size(), 24u);
        EXPECT_EQ(r.log(job->id),
                  "[running]\ncannot start quillmesh: No such file or directory\n\n[exit -1]\n");
    }
    EXPECT_EQ(r.runner->running, 0);
    auto ev = r.events();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0].substr(0, 12), "job.created ");
    EXPECT_EQ(ev[1].substr(0, 12), "job.updated ");
}

TEST(JobRunner, IdsAreFormedAndNeverReplaced) {
    Runner r;
    // These milliseconds are 2025-01-01T12:00:00Z, which appears in the id as 20250101T120000000Z.
    platform::clock::ScopedFixedTime at(std::chrono::system_clock::time_point(1735732800000ms));
    // The number in an id fits 1000 plus the draw modulo 8999: 0 gives 1000, and 8999 + 5 gives
    // 1005. The first job takes one 0. The clash has to give up within the five that follow,
    // because the last draw would give it a free id and its creation would succeed.
    std::vector<std::uint64_t> draws = {0, 0, 0, 0, 0, 0, 8999 + 5};
    size_t next = 0;
    // at() throws when the draws run out, so a search for an id that goes on too long does not
    // pass unnoticed.
    r.runner->seams.draw = [&] { return draws.at(next++); };
    Job first = r.start();
    const std::string stem = "job_20250101T120000000Z_" + std::to_string(::getpid()) + "_";
    EXPECT_EQ(first.id, stem + "1000");
    r.finished(first.id);
    r.settled(first.id);
    // Its watcher is joined before the next job's guard is forked, which would find it ended
    // and unjoined.
    ASSERT_TRUE(r.runner->wait_watchers(20s));
    auto clash = r.runner->create_job("y", {"y"}, "", "");
    ASSERT_FALSE(clash.ok());
    // The clash must leave the first job's record as it was, and add none of its own.
    EXPECT_EQ(r.runner->get(first.id)->cmd, "x");
    EXPECT_EQ(r.runner->jobs.size(), 1u);
    Job second = r.start();
    EXPECT_EQ(second.id, stem + "1005");
    // Its watcher is joined here, while the fixed time that it reads still holds.
    r.finished(second.id);
    r.runner->drain();
    EXPECT_EQ(r.runner->watchers_left(), 0u);
}

TEST(JobRunner, LoopRunsAddLoopEvents) {
    struct Case {
        std::string cmd;
        std::vector<std::string> args;
        bool loop;
    };
    // The name of the loop is the argument after "run", with or without a leading "loop". An
    // argument that is empty or begins with a dash is no name, and another cmd never counts as a
    // loop.
    const std::vector<Case> cases = {
        {"loop", {"loop", "run", "nightly"}, true},   {"loop", {"run", "nightly"}, true},
        {"loop", {"loop", "list", "nightly"}, false}, {"loop", {"loop", "run", "-x"}, false},
        {"loop", {"loop", "run", ""}, false},         {"other", {"run", "nightly"}, false},
    };
    for (const auto& c : cases) {
        Runner r;
        Job j;
        j.id = "job_1";
        j.cmd = c.cmd;
        j.args = c.args;
        j.status = "running";
        // Events are made from a record handed in directly, with no child and no store involved.
        r.runner->emit_job("job.created", j);
        j.status = "completed";
        j.exit_code = 0;
        r.runner->emit_job("job.updated", j);
        // An update to a status that is not final adds no loop.finished; the exit code is still 0
        // from the step before and is published as it stands.
        j.status = "running";
        r.runner->emit_job("job.updated", j);
        std::vector<std::string> want = {"job.created job_1 running -1 "};
        if (c.loop) want.push_back("loop.started nightly running -1 job_1");
        want.push_back("job.updated job_1 completed 0 ");
        if (c.loop) want.push_back("loop.finished nightly completed 0 job_1");
        want.push_back("job.updated job_1 running 0 ");
        EXPECT_EQ(r.events(), want) << c.cmd;
    }
}

TEST(JobRunner, RestoreAndDeleteOverAStore) {
    TempDir t;
    // "running" and "queued" cannot outlive the server that held them, so both turn to "failed".
    // "paused" and "completed" are left alone, the former so that it can still be cancelled below.
    t.write("jobs/jobs.json",
            "{\"job_r\":{\"id\":\"job_r\",\"status\":\"running\",\"ended_at\":\"\"},"
            "\"job_q\":{\"id\":\"job_q\",\"status\":\"queued\"},"
            "\"job_p\":{\"id\":\"job_p\",\"status\":\"paused\",\"exit_code\":4},"
            "\"job_c\":{\"id\":\"job_c\",\"status\":\"completed\",\"exit_code\":0}}");
    t.write("jobs/job_p.log", "[running]\nhalf");
    t.write("elsewhere.txt", "keep");
    // This log is a link to a file outside the jobs folder. Deleting its job must touch neither
    // the link nor the file behind it.
    std::filesystem::create_symlink(t("elsewhere.txt"), t("jobs/job_c.log"));
    auto bus = std::make_shared<EventBus>("1");
    auto runner = new_job_runner_in(t("jobs"), bus);
    for (const char* id : {"job_r", "job_q"}) {
        auto j = runner->get(id);
        EXPECT_EQ(j->status, "failed");
        EXPECT_EQ(j->exit_code, -1);
        EXPECT_EQ(j->ended_at.size(), 24u);
    }
    EXPECT_EQ(runner->running, 0);
    // The store is written with the next change; the logs of the interrupted jobs say at once
    // that they may have done their work.
    EXPECT_NE(read_file(t("jobs/jobs.json")).find("\"running\""), std::string::npos);
    EXPECT_EQ(read_file(t("jobs/job_r.log")), std::string(kUnknownOutcomeLine) + "\n");

    // Without a child, cancel writes the marker itself and gives back no slot it never held.
    auto paused = runner->cancel("job_p");
    ASSERT_TRUE(paused.ok());
    // Cancelling changes the status but keeps the exit code that was stored.
    EXPECT_EQ(paused->exit_code, 4);
    // The log ended in the middle of a line, and the marker still gets a line of its own.
    EXPECT_EQ(read_file(t("jobs/job_p.log")), "[running]\nhalf\n[canceled]\n");
    EXPECT_EQ(runner->running, 0);
    // With no job allowed, any creation is refused, which also shows that the message takes its
    // number from the current limit.
    runner->max_concurrent = 0;
    auto refused = runner->create_job("x", {"x"}, "", "");
    EXPECT_EQ(refused.message(), "max concurrent jobs (0) reached");
    EXPECT_EQ(runner->cancel("job_c").message(), "job already completed: job_c");

    ASSERT_TRUE(runner->delete_job("job_c", true).ok());
    EXPECT_EQ(read_file(t("elsewhere.txt")), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(t("jobs/job_c.log")));
    ASSERT_TRUE(runner->delete_job("job_p", false).ok());
    EXPECT_FALSE(testing::path_exists(t("jobs/job_p.log")));
    EXPECT_EQ(runner->delete_job("job_p", false).message(), "job not found: job_p");
    // What is left keeps its order from the first store, and its records now carry the restored
    // status.
    EXPECT_EQ(read_file(t("jobs/jobs.json")),
              "{\"job_r\":" + encode_job(*runner->get("job_r"), true) +
                  ",\"job_q\":" + encode_job(*runner->get("job_q"), true) + "}");
    std::lock_guard<std::mutex> hold(bus->lock);
    // The update from the cancel and the two deletions; turning jobs to "failed" at the start
    // published nothing.
    ASSERT_EQ(bus->events.size(), 3u);
    EXPECT_EQ(bus->events[1].kind, "job.deleted");
    EXPECT_EQ(bus->events[1].status, "completed");
}

TEST(JobRunner, AnUnreadableStoreIsKeptBesideTheFirstWrite) {
    TempDir t;
    t.write("jobs/jobs.json", "{\"job_1\":");
    auto runner = new_job_runner_in(t("jobs"), nullptr);
    EXPECT_TRUE(runner->jobs.empty());
    // Reading alone changes nothing on disk; the broken text is set aside only when a write is
    // about to take its place.
    EXPECT_FALSE(testing::path_exists(t("jobs/jobs.json.corrupt")));
    {
        std::lock_guard<std::mutex> hold(runner->lock);
        EXPECT_TRUE(runner->persist_locked());
    }
    EXPECT_EQ(read_file(t("jobs/jobs.json.corrupt")), "{\"job_1\":");
    EXPECT_EQ(read_file(t("jobs/jobs.json")), "{}");
}

TEST(JobRunner, DeleteOfARunningJobNeedsForce) {
    Runner r("sleep 30");
    r.runner->seams.cancel_step = 10ms;
    Job j = r.start();
    // The refusal must come before any change, so the job is still running when the forced
    // deletion follows.
    EXPECT_EQ(r.runner->delete_job(j.id, false).message(), "job is running: " + j.id);
    ASSERT_TRUE(r.runner->delete_job(j.id, true).ok());
    auto ev = r.events();
    // A forced deletion cancels first and then deletes, so those who listen see the job end before
    // it disappears.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1], "job.updated " + j.id + " canceled -1 ");
    EXPECT_EQ(ev[2], "job.deleted " + j.id + " canceled -1 ");
    // The watch thread finds the job gone and leaves no log behind.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> hold(r.runner->lock);
            if (r.runner->processes.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Leaves time for a late write, which would bring the log back after the deletion.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(testing::path_exists(r.runner->log_path(j.id)));
    EXPECT_EQ(read_file(r.t("jobs/jobs.json")), "{}");
}

TEST(JobRunner, LogPathsAndTheirSafety) {
    TempDir t;
    auto runner = new_job_runner_in(t("jobs"), nullptr);
    struct Case {
        std::string id;
        std::string file;
    };
    // A slash, a backslash, a percent sign and a pair of dots each become one underscore, so
    // "../x" gives "__x". No id can therefore name a file outside the jobs folder by its text
    // alone.
    for (const Case& c : std::vector<Case>{{"job_x1", "job_x1.log"},
                                           {"../x", "__x.log"},
                                           {"a/b..c%d", "a_b_c_d.log"},
                                           {"", ".log"},
                                           {"job_a\\b", "job_a_b.log"}})
        EXPECT_EQ(runner->log_path(c.id), t("jobs/" + c.file)) << c.id;

    t.write("outside.log", "x");
    t.write("jobs/inside.txt", "x");
    std::filesystem::create_symlink(t("outside.log"), t("jobs/job_out.log"));
    std::filesystem::create_symlink(t("jobs/inside.txt"), t("jobs/job_in.log"));
    // Here the file behind the path counts: a link that leads out is refused, one that stays
    // within the folder is accepted.
    EXPECT_FALSE(runner->is_log_path_safe("job_out"));
    EXPECT_TRUE(runner->is_log_path_safe("job_in"));
    // A log that does not exist yet is accepted, as nothing there leads outside.
    EXPECT_TRUE(runner->is_log_path_safe("job_missing"));
    // Two dots in the id are refused outright, although log_path would have replaced them.
    EXPECT_FALSE(runner->is_log_path_safe("job_.."));
}

}  // namespace
}  // namespace quillmesh::server
