#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/devcompanion/devcompanion.h"
#include "failing_disk.h"
#include "file_opens.h"
#include "mtime.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

namespace {

namespace dc = quillmesh::core::devcompanion;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

// `t` must be declared before `bin`, which is initialised from it. The configuration `c` is a
// snapshot, taken again whenever the environment changes.
struct RunOnce : ::testing::Test {
    TempDir t;
    EnvGuard env;
    std::string bin = t("bin");
    dc::DcConfig c;

    void SetUp() override {
        env.unset("HARNESS_RUNNER_DIR");
        env.unset("HARNESS_DC_HOME");
        make_dirs(bin);
        // PATH is reduced to one empty folder, so tools installed on the machine do not affect the
        // result.
        env.set("PATH", bin);  // no gh unless a test puts one there
        make_dirs(t("ws"));    // the workspace is a folder the user chose
        c = dc::get_dc_config(t("ws"));
    }
    // Call this before using any path from `c`; the paths taken before it belong to the workspace
    // layout.
    void use_harness() {
        env.set("HARNESS_RUNNER_DIR", t("h"));
        c = dc::get_dc_config(t("ws"));
    }
    // Writes a workspace job and then sets its age. The time must be set last, because the write
    // itself stamps the file with the present.
    std::string put(const std::string& file, dc::DcJob job, time_t mtime) {
        const std::string path = c.queue + "/" + file;
        quillmesh::core::base::Dir::Options create;
        create.create = true;
        auto queue = quillmesh::core::base::Dir::open_root(c.queue, create);
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void. The && keeps an
        // unopened folder from being dereferenced.
        EXPECT_TRUE(queue && dc::write_dc_job(*queue, file, job));
        set_mtime(path, mtime);
        return path;
    }
    static dc::DcJob job(const std::string& id, const std::string& status = "pending") {
        dc::DcJob j;
        j.id = id;
        j.project = "web";
        j.project_path = "/src/web";
        j.request = "do " + id;
        j.status = status;
        return j;
    }
    // `disk` is passed only by tests that make a file operation fail.
    dc::DevcompanionReport run(bool no_llm = false, quillmesh::platform::fs::Disk* disk = nullptr) {
        dc::DevcompanionOptions o;
        o.subcommand = "run-once";
        o.no_llm = no_llm;
        o.disk = disk;
        return dc::dc_run_once(c, o);
    }
};

TEST_F(RunOnce, NothingPendingCreatesOnlyTheQueue) {
    auto r = run();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "[devcompanion] No pending jobs.");
    EXPECT_EQ(*r.data.find("count"), "0");
    EXPECT_TRUE(quillmesh::core::base::is_directory(c.queue));
    // The artifacts folder appears only once a job really runs.
    EXPECT_FALSE(path_exists(c.artifacts));
}

TEST_F(RunOnce, TakesTheOldestPendingJobAndShowsItsPlan) {
    // 1785844800123 ms after the epoch is 2026-08-04T12:00:00.123Z, the completed_at value
    // expected below.
    quillmesh::platform::clock::ScopedFixedTime fixed(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1785844800123LL)));
    // a and b are older than the rest but not pending, so d, with time 20, goes before c, with 30.
    put("a.json", job("a", "running"), 10);
    put("b.json", job("b", "done"), 10);
    const std::string c_path = put("c.json", job("c"), 30);
    const std::string d_path = put("d.json", job("d"), 20);
    make_dirs(c.queue);
    // The oldest file of all, but its status is a number and cannot be decoded. It is passed over
    // without a word in the message.
    t.write("ws/.devcompanion/queue/e.json", "{\"status\": 5}");
    set_mtime(c.queue + "/e.json", 1);
    // A FIFO would block a reader forever; it is named, not taken for no job.
    ASSERT_EQ(::mkfifo((c.queue + "/f.json").c_str(), 0600), 0);

    auto r = run();
    const std::string artifacts = c.artifacts + "/d";
    const std::string plan = read_file(artifacts + "/plan.md");
    // The unreadable FIFO is reported, but the run still succeeds because it found a job and
    // finished it.
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(
        r.message, "[devcompanion] Cannot read job file " + c.queue +
                       "/f.json: not a regular file\n"
                       "[devcompanion] Running job: d\n[devcompanion] Project    : web\n"
                       "[devcompanion] Artifacts  \xE2\x86\x92 " +
                       artifacts +
                       "\n[devcompanion] No LLM runner found, falling back to skeleton plan.\n"
                       "[devcompanion] Skeleton plan written \xE2\x86\x92 " +
                       artifacts + "/plan.md\n[devcompanion] Job done: d\n\n" +
                       "\xE2\x94\x80\xE2\x94\x80 plan.md " +
                       [] {
                           std::string s;
                           // The rule is 50 line characters of three bytes each.
                           for (int i = 0; i < 50; ++i) s += "\xE2\x94\x80";
                           return s;
                       }() +
                       "\n" + plan);
    EXPECT_EQ(plan.rfind("# Plan \xE2\x80\x94 d\n", 0), 0u);
    auto done = dc::read_dc_job(d_path);
    EXPECT_EQ(done->status, "done");
    EXPECT_EQ(done->completed_at, "2026-08-04T12:00:00.123Z");
    EXPECT_EQ(dc::read_dc_job(c_path)->status, "pending");

    auto next = run(true);
    EXPECT_EQ(*next.data.find("job_id"), "c");
    // With no_llm no runner is looked for, so the fallback notice must be missing too.
    EXPECT_EQ(next.message.find("No LLM runner"), std::string::npos);
    auto none = run();
    // With no job to run, an unreadable file makes the run fail: it might have been a pending job,
    // so "none" is not a certain answer.
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "[devcompanion] Cannot read job file " + c.queue +
                                "/f.json: not a regular file\n[devcompanion] No pending jobs.");
    ASSERT_TRUE(std::filesystem::remove(c.queue + "/f.json"));
    EXPECT_EQ(run().message, "[devcompanion] No pending jobs.");
}

TEST_F(RunOnce, LongPlansAreCut) {
    dc::DcJob j = job("big");
    // A request of 3000 characters pushes the plan past the 2000 bytes that are shown.
    j.request = std::string(3000, 'r');
    put("big.json", j, 1);
    auto r = run();
    const std::string plan = read_file(c.artifacts + "/big/plan.md");
    ASSERT_GT(plan.size(), 2000u);
    // 2001 is the newline plus the first 2000 bytes of the plan. Since this is the very end of the
    // message, no note about the cut may follow it.
    EXPECT_EQ(r.message.substr(r.message.size() - 2001), "\n" + plan.substr(0, 2000));
}

TEST_F(RunOnce, IdFromTheFileNameAndLabels) {
    dc::DcJob j = job("");
    j.project = "";
    j.project_path = "";
    j.repo_path = "/src/my-api";
    // Only the last extension is removed, so the empty id becomes "nightly.fix". The project label
    // falls back to the last part of repo_path.
    put("nightly.fix.json", j, 1);
    auto r = run();
    EXPECT_EQ(*r.data.find("job_id"), "nightly.fix");
    EXPECT_NE(r.message.find("[devcompanion] Project    : my-api\n"), std::string::npos);
    EXPECT_TRUE(path_exists(c.artifacts + "/nightly.fix/plan.md"));
}

// The id comes from the file's content, not from its name, so a harmless file name proves nothing
// about it. It is checked before it becomes part of a path.
TEST_F(RunOnce, AnIdThatCouldLeaveTheArtifactsFailsUnrun) {
    const std::string path = put("evil.json", job("../../escape"), 1);
    auto r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[devcompanion] invalid job id: ../../escape\n"
              "[devcompanion] Job failed: ../../escape");
    // Recording the job as failed keeps later runs from picking it up again.
    EXPECT_EQ(dc::read_dc_job(path)->status, "failed");
    EXPECT_FALSE(path_exists(c.artifacts));
    EXPECT_FALSE(path_exists(t("escape")));
}

TEST_F(RunOnce, MutatingTemplateNeedsGh) {
    struct Case {
        const char* label;
        std::string template_name;
        bool no_llm;
        bool gh;
        bool ok;
    };
    // The order of the cases matters. The failing one must be first, since its expected message
    // names m1, and the one with gh must be last, because the script stays in `bin`.
    const Case cases[] = {
        {"no gh", "create-pr", false, false, false},
        {"other letter case is not mutating", "Create-PR", false, false, true},
        {"--no-llm skips the check", "create-pr", true, false, true},
        {"gh present", "fix-ci", false, true, true},
    };
    int n = 0;
    for (const auto& k : cases) {
        if (k.gh) quillmesh::testing::write_script(bin + "/gh", "exit 0\n");
        const std::string id = "m" + std::to_string(++n);
        dc::DcJob j = job(id);
        j.template_name = k.template_name;
        const std::string path = put(id + ".json", j, n);
        auto r = run(k.no_llm);
        EXPECT_EQ(r.ok, k.ok) << k.label << "\n" << r.message;
        EXPECT_EQ(dc::read_dc_job(path)->status, k.ok ? "done" : "failed") << k.label;
        if (!k.ok) {
            EXPECT_EQ(r.message,
                      "[devcompanion] Running job: m1\n[devcompanion] Project    : web\n"
                      "[devcompanion] Artifacts  \xE2\x86\x92 " +
                          c.artifacts +
                          "/m1\n[devcompanion] Mutating devcompanion job requires `gh` on PATH "
                          "for loop-gh-gate (template=create-pr)\n[devcompanion] Job failed: m1");
            // The check comes before the job's run folder is made, so a refused job leaves none.
            EXPECT_FALSE(path_exists(c.artifacts + "/m1"));
        }
    }
}

TEST_F(RunOnce, HarnessJobsMoveThroughTheStateDirectories) {
    use_harness();
    make_dirs(c.pending);
    const std::string text = dc::harness_job_text("h1", "T", "req", "/src/app");
    t.write("h/queue/pending/h1.job", text);
    // The same content under an extension in capitals; it must still be in the way, ignored, at
    // the last run.
    t.write("h/queue/pending/upper.JOB", text);
    auto r = run();
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_NE(r.message.find("[devcompanion] Project    : app\n"), std::string::npos);
    EXPECT_EQ(read_file(c.done + "/h1.job"), text) << "the queued text, without the claim record";
    EXPECT_FALSE(path_exists(c.pending + "/h1.job"));
    EXPECT_FALSE(path_exists(c.processing + "/h1.job"));
    EXPECT_EQ(run().message, "[devcompanion] No pending jobs.") << ".JOB is no job file";
}

TEST_F(RunOnce, AJobThatCannotBeClaimedIsNotRun) {
    use_harness();
    const std::string text = dc::harness_job_text("h1", "T", "req", "/src/app");
    t.write("h/queue/pending/h1.job", text);
    // A plain file in place of the processing folder makes the claiming move impossible.
    t.write("h/queue/processing", "a file where the directory belongs");
    auto r = run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("[devcompanion] Could not claim job h1: ", 0), 0u) << r.message;
    // The pending file must be byte for byte as queued, so a failed claim leaves no claim record
    // behind.
    EXPECT_EQ(read_file(c.pending + "/h1.job"), text);
    EXPECT_FALSE(path_exists(c.artifacts));
}

// The step that records a job as finished fails: the run says so and names the file, never
// "Job done", and nothing records the job as finished.
void finish_cannot_be_written(RunOnce& f, bool harness) {
    using quillmesh::testing::FailingDisk;
    // The layout has to be switched first, because the paths used below come from f.c.
    if (harness) f.use_harness();
    const std::string file = harness ? "j1.job" : "j1.json";
    if (harness)
        f.t.write("h/queue/pending/j1.job", dc::harness_job_text("j1", "T", "req", "/src/app"));
    else
        f.put(file, f.job("j1"), 10);
    FailingDisk disk;
    int renames = 0;
    // Returning true lets an operation through, false makes it fail. Only renames onto the job
    // file count; the leading "/" excludes names that merely end alike, and renames of other files
    // pass uncounted.
    disk.before = [&](FailingDisk::Op op, const std::string&, const std::string& to) {
        if (op != FailingDisk::Op::rename || !to.ends_with("/" + file)) return true;
        // workspace: the claim, then the finish; harness: the claim's mark, the move into
        // processing, then the move into done.
        return ++renames != (harness ? 3 : 2);
    };
    auto r = f.run(true, &disk);
    EXPECT_FALSE(r.ok) << r.message;
    EXPECT_EQ(r.message.find("Job done"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("Could not record job j1 as done: "), std::string::npos) << r.message;
    // The file stays where the claim put it, in processing or in the queue, and the message must
    // point there.
    const std::string named = (harness ? f.c.processing : f.c.queue) + "/" + file;
    EXPECT_NE(r.message.find(named), std::string::npos) << r.message;
    EXPECT_EQ(*r.data.find("status"), "failed");
    if (harness) {
        EXPECT_FALSE(path_exists(f.c.done + "/" + file));
    } else {
        auto left = dc::read_dc_job(named);
        ASSERT_TRUE(left);
        // The job still reads as running, as the claim left it. It must not be in the index
        // either, or later runs would pass it by as finished.
        EXPECT_EQ(left->status, "running");
        EXPECT_EQ(read_file(f.c.queue + "/.index").find("j1"), std::string::npos);
    }
}

TEST_F(RunOnce, AFinishThatCannotBeWrittenFailsTheRun) {
    finish_cannot_be_written(*this, false);
}

TEST_F(RunOnce, AHarnessFinishThatCannotBeMovedFailsTheRun) {
    finish_cannot_be_written(*this, true);
}

// An id that cannot name a run folder fails the job; a failed write of that state is said.
TEST_F(RunOnce, AnInvalidIdWhoseFailureCannotBeWrittenSaysSo) {
    put("bad.json", job("no/slash"), 10);
    // The id is refused before the job is claimed, so the first rename is the one that records the
    // failure.
    quillmesh::testing::FailingDisk disk(quillmesh::testing::FailingDisk::Op::rename, 1, ENOSPC);
    auto r = run(true, &disk);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("Could not record job no/slash as failed: "), std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find(c.queue + "/bad.json"), std::string::npos) << r.message;
}

// The record of a process that has ended and been reaped.
std::string dead_claim() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The start value is this process's own; what makes the claim dead is that its pid no longer
    // exists.
    return std::to_string(pid) + ":" +
           std::to_string(quillmesh::core::base::this_process_mark().start);
}

// Four running jobs cover the choices: a live worker, no record at all, an ended worker, and a pid
// that exists but with another start. Only the last two go back to pending.
TEST_F(RunOnce, AClaimWhoseWorkerIsGoneGoesBackFirst) {
    const std::string live = dc::claim_record();
    dc::DcJob held = job("held", "running");
    held.claimed_by = live;
    dc::DcJob lost = job("lost", "running");
    lost.claimed_by = dead_claim();
    dc::DcJob reused = job("reused", "running");  // our pid, another start: a reused pid
    reused.claimed_by = std::to_string(::getpid()) + ":1";
    put("held.json", held, 10);
    put("old.json", job("old", "running"), 10);  // no record: left as it is
    const std::string lost_path = put("lost.json", lost, 20);
    put("reused.json", reused, 30);

    auto r = run(true);
    EXPECT_TRUE(r.ok) << r.message;
    const std::string pid = lost.claimed_by.substr(0, lost.claimed_by.find(':'));
    // Both requeue lines come before the job that is run. The comparison stops at "Running job: ",
    // so which of the two goes first is left open.
    EXPECT_EQ(
        r.message.rfind("[devcompanion] Requeued job lost: its worker (pid " + pid +
                            ") is gone\n[devcompanion] Requeued job reused: its worker "
                            "(pid " +
                            std::to_string(::getpid()) + ") is gone\n[devcompanion] Running job: ",
                        0),
        0u)
        << r.message;
    EXPECT_EQ(dc::read_dc_job(c.queue + "/held.json")->status, "running");
    EXPECT_EQ(dc::read_dc_job(c.queue + "/held.json")->claimed_by, live);
    EXPECT_EQ(dc::read_dc_job(c.queue + "/old.json")->status, "running");
    auto again = run(true);
    EXPECT_EQ(again.message.find("Requeued"), std::string::npos) << again.message;
    // held and old are still marked running, and neither counts as pending.
    EXPECT_EQ(run(true).message, "[devcompanion] No pending jobs.");
    for (const char* id : {"lost", "reused"}) {
        auto done = dc::read_dc_job(c.queue + "/" + id + ".json");
        EXPECT_EQ(done->status, "done") << id;
        EXPECT_EQ(done->claimed_by, "") << id;
        // The record is removed from the text altogether, not written as an empty value.
        EXPECT_EQ(read_file(c.queue + "/" + id + ".json").find("claimed_by"), std::string::npos);
    }
    (void)lost_path;
}

TEST_F(RunOnce, HarnessClaimOfAGoneWorkerMovesBackToPending) {
    use_harness();
    make_dirs(c.processing);
    const std::string text = dc::harness_job_text("h1", "T", "req", "/src/app");
    // The mark is put into the harness text itself, as a worker's claim would do, with the pid of
    // an ended process.
    t.write("h/queue/processing/h1.job", *dc::harness_text_with_claim(text, dead_claim()));
    t.write("h/queue/processing/h2.job", text);  // no record: left as it is
    auto r = run(true);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message.rfind("[devcompanion] Requeued job h1: ", 0), 0u) << r.message;
    // The job went back to pending and then ran to done, and its text is again exactly what was
    // queued.
    EXPECT_EQ(read_file(c.done + "/h1.job"), text);
    EXPECT_EQ(read_file(c.processing + "/h2.job"), text);
}

// Finished jobs are read by the first run that finds them and then passed by: later runs and
// status open none of them, whatever else happens in the queue, and status says the same as
// it says without the index.
TEST_F(RunOnce, FinishedJobsAreNotOpenedAgain) {
    constexpr int kFinished = 40;
    std::vector<std::string> finished;
    for (int i = 0; i < kFinished; ++i) {
        const std::string id = "f" + std::to_string(i);
        // Every third job is failed and the others done, so both finished states are covered.
        finished.push_back(put(id + ".json", job(id, i % 3 ? "done" : "failed"), 100 + i));
    }
    // A status with no meaning to the queue; once indexed, this file must not be opened again
    // either.
    put("odd.json", job("odd", "archived"), 99);
    // Taken before any run has written the index, as the reference for the status text.
    const std::string unread = dc::dc_status(c, t("ws")).message;
    EXPECT_EQ(run(true).message, "[devcompanion] No pending jobs.");

    quillmesh::testing::FileOpens opens;
    // The watch must start after the run above, which is the one allowed to open all the files.
    ASSERT_TRUE(opens.watch(c.queue));
    EXPECT_EQ(dc::dc_status(c, t("ws")).message, unread);
    // Jobs written by hand after the index: a pending one and a claim of an ended worker.
    put("p.json", job("p"), 1);
    dc::DcJob lost = job("lost", "running");
    lost.claimed_by = dead_claim();
    put("lost.json", lost, 2);
    auto first = run(true);
    EXPECT_EQ(first.message.rfind("[devcompanion] Requeued job lost: ", 0), 0u) << first.message;
    // p, with time 1, runs in the same pass that requeues lost, and lost follows in the next.
    EXPECT_EQ(*first.data.find("job_id"), "p");
    EXPECT_EQ(*run(true).data.find("job_id"), "lost");
    EXPECT_EQ(run(true).message, "[devcompanion] No pending jobs.");
    const auto counted = opens.take();
    for (const auto& path : finished) EXPECT_EQ(counted.count(path), 0u) << path;
    EXPECT_EQ(counted.count(c.queue + "/odd.json"), 0u);
    // An overflow would mean that events were lost, and then the zero counts above would prove
    // nothing.
    EXPECT_EQ(counted.count("<overflow>"), 0u);

    // A damaged index is only a hint: the job files answer.
    t.write("ws/.devcompanion/queue/.index", "quillmesh devcompanion index 1\nf1.json\t1\tx");
    put("q.json", job("q"), 3);
    EXPECT_EQ(*run(true).data.find("job_id"), "q");
    // Here even the first line is wrong, while the case before had a good first line and a cut
    // entry. Both times the pending job must still be found.
    t.write("ws/.devcompanion/queue/.index", "not an index\n");
    put("r.json", job("r"), 4);
    EXPECT_EQ(*run(true).data.find("job_id"), "r");
    EXPECT_EQ(run(true).message, "[devcompanion] No pending jobs.");
}

// A poll of a queue that nothing changed since a run found no pending job lists nothing and
// opens no finished job; any change to the queue is seen by the next run.
TEST_F(RunOnce, AQuietQueueIsNotListedAgain) {
    namespace qclock = quillmesh::platform::clock;
    std::vector<std::string> finished;
    for (int i = 0; i < 20; ++i) {
        const std::string id = "f" + std::to_string(i);
        finished.push_back(put(id + ".json", job(id, i % 3 ? "done" : "failed"), 100 + i));
    }
    dc::DcJob held = job("held", "running");
    held.claimed_by = dc::claim_record();  // this process: a live worker
    put("held.json", held, 5);
    const std::string none = "[devcompanion] No pending jobs.";
    // Lets the queue settle with three polls, then counts the opens of a fourth. An ASSERT in here
    // leaves only the lambda, not the whole test.
    auto quiet_polls = [&](const std::string& when) {
        // Later than any file-system time stamp could lag: the queue has settled.
        qclock::ScopedFixedTime later(qclock::now() + std::chrono::minutes(10));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(run(true).message, none) << when;
        quillmesh::testing::FileOpens opens;
        ASSERT_TRUE(opens.watch_listings(c.queue));
        EXPECT_EQ(run(true).message, none) << when;
        const auto counted = opens.take();
        // The key with a trailing slash stands for a listing of the folder itself.
        EXPECT_EQ(counted.count(c.queue + "/"), 0u) << when;
        for (const auto& path : finished) EXPECT_EQ(counted.count(path), 0u) << when << path;
        // A claimed job has to be opened on each poll, because its worker can end without anything
        // in the queue changing.
        EXPECT_EQ(counted.count(c.queue + "/held.json"), 1u) << when;
        EXPECT_EQ(counted.count("<overflow>"), 0u) << when;
    };
    quiet_polls("first");

    put("p.json", job("p"), 1);
    EXPECT_EQ(*run(true).data.find("job_id"), "p");
    quiet_polls("after a job");
    dc::DcJob lost = job("lost", "running");
    lost.claimed_by = dead_claim();
    put("lost.json", lost, 2);
    auto requeued = run(true);
    EXPECT_EQ(requeued.message.rfind("[devcompanion] Requeued job lost: ", 0), 0u)
        << requeued.message;
    EXPECT_EQ(*requeued.data.find("job_id"), "lost");
    quiet_polls("after a requeue");

    // A record that a stopped writer left half rewritten, in place: the queue is listed.
    const std::string record = read_file(c.queue + "/.open");
    ASSERT_GT(record.size(), 4u);
    {
        std::FILE* f = std::fopen((c.queue + "/.open").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // "r+" keeps the content, and three bytes are written over the last four, so the size
        // stays the same. Only the record's content can show the damage.
        ASSERT_EQ(std::fseek(f, static_cast<long>(record.size() - 4), SEEK_SET), 0);
        std::fputs("xyz", f);
        std::fclose(f);
    }
    // The clock is moved on again, so the listing expected below is due to the damaged record and
    // not to fresh time stamps.
    qclock::ScopedFixedTime later(qclock::now() + std::chrono::minutes(10));
    quillmesh::testing::FileOpens opens;
    ASSERT_TRUE(opens.watch_listings(c.queue));
    EXPECT_EQ(run(true).message, none);
    // One listing rebuilds the answer, and a damaged record does not make the run fail.
    EXPECT_EQ(opens.take().count(c.queue + "/"), 1u);
}

TEST_F(RunOnce, HarnessStatusListsFinishedJobsWithoutOpeningThem) {
    use_harness();
    make_dirs(c.pending);
    for (int i = 0; i < 7; ++i) {
        const std::string id = "h" + std::to_string(i);
        const std::string path = c.pending + "/" + id + ".job";
        t.write("h/queue/pending/" + id + ".job",
                dc::harness_job_text(id, "T", "request " + id + "\nmore", "/src/app"));
        set_mtime(path, 10 + i);
    }
    // Each run finishes one job, so seven runs empty pending.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(run(true).ok);
    quillmesh::testing::FileOpens opens;
    ASSERT_TRUE(opens.watch(c.done));
    const std::string indexed = dc::dc_status(c, t("ws")).message;
    // An empty map also rules out the overflow entry.
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{}));
    EXPECT_NE(indexed.find("\ndone 7 job(s)\n"), std::string::npos) << indexed;
    // Only the first line of the request is shown, and the label is the last part of repo_path.
    // Status must get both from the index, since no job file was opened.
    EXPECT_NE(indexed.find("\n  h0 [app] request h0\n"), std::string::npos) << indexed;
    ASSERT_EQ(std::rename((c.queue + "/.index").c_str(), t("index").c_str()), 0);
    // With the index moved away, the text has to come from the job files and must be the same.
    EXPECT_EQ(dc::dc_status(c, t("ws")).message, indexed);
}

// A temporary whose writer still runs keeps a quiet queue from being recorded: once that writer
// has ended, the next poll sweeps it, though nothing else in the queue changed.
TEST_F(RunOnce, ATemporaryOfALiveWriterIsSweptOnceItsWriterEnds) {
    namespace qclock = quillmesh::platform::clock;
    // A finished job only, so that the queue has nothing to run and the temporary is the one thing
    // left to watch.
    put("f1.json", job("f1", "done"), 100);
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    // The name carries the child's pid, which makes the half-written file belong to a running
    // process.
    const std::string name = "f2.json.tmp." + std::to_string(writer) + ".0.0123abcd";
    t.write("ws/.devcompanion/queue/" + name, "{\"id\":");
    const std::string none = "[devcompanion] No pending jobs.";
    {
        qclock::ScopedFixedTime later(qclock::now() + std::chrono::minutes(10));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run(true).message, none);
    }
    // EXPECT and not ASSERT: returning early here would leave the paused child running.
    EXPECT_TRUE(path_exists(c.queue + "/" + name));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    // The next poll is another process, as a poller's is (this one swept the queue a moment
    // ago and waits a minute before it sweeps it again).
    const std::string poll = std::string("'") + QUILLMESH_BIN + "' dc run-once --workspace '" +
                             t("ws") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(poll.c_str()), 0);
    EXPECT_FALSE(path_exists(c.queue + "/" + name));
}

// An index reached through a link that stays inside the workspace is read and kept through
// it: a job finished then adds to it, and status opens none of the finished jobs.
TEST_F(RunOnce, AnIndexBehindAnInsideLinkIsKeptThroughIt) {
    use_harness();
    make_dirs(c.pending);
    auto queue_job = [&](int i) {
        const std::string id = "h" + std::to_string(i);
        t.write("h/queue/pending/" + id + ".job",
                dc::harness_job_text(id, "T", "request " + id, "/src/app"));
        // Rising times give the jobs a fixed order, with the lowest number first.
        set_mtime(c.pending + "/" + id + ".job", 10 + i);
    };
    for (int i = 0; i < 3; ++i) queue_job(i);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(true).ok);
    ASSERT_EQ(std::rename((c.queue + "/.index").c_str(), (c.queue + "/kept-index").c_str()), 0);
    // The target is relative, so it is resolved from the queue folder, where the renamed index
    // lies.
    ASSERT_EQ(::symlink("kept-index", (c.queue + "/.index").c_str()), 0);
    queue_job(3);
    ASSERT_TRUE(run(true).ok);
    quillmesh::testing::FileOpens opens;
    ASSERT_TRUE(opens.watch(c.done));
    const std::string status = dc::dc_status(c, t("ws")).message;
    EXPECT_NE(status.find("\ndone 4 job(s)\n"), std::string::npos) << status;
    // Four jobs are listed and none was opened, so the fourth must have been added through the
    // link.
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{}));
}

// The configuration is taken after the two variables are unset, so `c` has the workspace layout
// and run plans lie in ws/.devcompanion/runs.
struct SyncTodos : ::testing::Test {
    TempDir t;
    EnvGuard env;
    std::string ws = t("ws");
    std::string target = t("ws/knowledge/todos/pending.md");
    dc::DcConfig c;
    void SetUp() override {
        env.unset("HARNESS_RUNNER_DIR");
        env.unset("HARNESS_DC_HOME");
        make_dirs(ws);
        c = dc::get_dc_config(ws);
    }
    dc::DevcompanionReport sync() { return dc::dc_sync_todos(ws, c); }
};

TEST_F(SyncTodos, NothingToCopyTouchesNothing) {
    t.write("ws/.devcompanion/runs/a/plan.md", "- [x] ticked\n");
    auto r = sync();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "[devcompanion] No '- [ ]' items found in run plans.");
    EXPECT_EQ(*r.data.find("count"), "0");
    EXPECT_FALSE(path_exists(t("ws/knowledge")));
}

TEST_F(SyncTodos, SectionIsRebuiltAndTheRestKept) {
    // Indentation, trailing blanks and the carriage return are removed, and a box without text
    // still counts, which gives 2 items. Ticked lines are skipped.
    t.write("ws/.devcompanion/runs/a/plan.md", "  - [ ] one  \r\n\t- [ ]\n- [x] no\n");
    // Only files called plan.md are read, so this item must not show up.
    t.write("ws/.devcompanion/runs/a/notes.md", "- [ ] not a plan\n");
    auto first = sync();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, "[devcompanion] Synced 2 todo(s) \xE2\x86\x92 " + target);
    // The new file starts with a newline, so its heading follows a line break and the second sync
    // recognises it and replaces the section instead of adding another.
    EXPECT_EQ(read_file(target), "\n## Synced from devcompanion runs\n\n- [ ] one\n- [ ]\n");
    EXPECT_TRUE(sync().ok);
    EXPECT_EQ(read_file(target), "\n## Synced from devcompanion runs\n\n- [ ] one\n- [ ]\n");

    // Several trailing newlines shrink to a single blank line before the section.
    t.write("ws/knowledge/todos/pending.md", "# Todos\n\n\n");
    sync();
    EXPECT_EQ(read_file(target),
              "# Todos\n\n## Synced from devcompanion runs\n\n- [ ] one\n- [ ]\n");
    t.write("ws/knowledge/todos/pending.md",
            "# Todos\n\n## Synced from devcompanion runs\n\nold stuff\n");
    sync();
    EXPECT_EQ(read_file(target),
              "# Todos\n\n## Synced from devcompanion runs\n\n- [ ] one\n- [ ]\n");
    // A heading on the very first line has no newline before it and is not taken for the section,
    // so the text stays and a new section is added below.
    t.write("ws/knowledge/todos/pending.md", "## Synced from devcompanion runs\nx\n");
    sync();
    EXPECT_EQ(read_file(target),
              "## Synced from devcompanion runs\nx\n\n## Synced from devcompanion runs\n\n"
              "- [ ] one\n- [ ]\n");
}

TEST_F(SyncTodos, TargetThatCannotBeReadIsLeftAlone) {
    t.write("ws/.devcompanion/runs/a/plan.md", "- [ ] one\n");
    make_dirs(target);
    auto r = sync();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message.rfind("write todos failed: ", 0), 0u);
    EXPECT_TRUE(r.data.empty());
    EXPECT_TRUE(quillmesh::core::base::is_directory(target));
}

TEST_F(SyncTodos, LinkedTargetStaysALink) {
    t.write("ws/.devcompanion/runs/a/plan.md", "- [ ] one\n");
    const std::string real = t.write("ws/shared/todos.md", "kept\n");
    make_dirs(t("ws/knowledge/todos"));
    std::filesystem::create_symlink("../../shared/todos.md", target);
    ASSERT_TRUE(sync().ok);
    // Renaming a new file over the link would turn it into a plain file and leave the shared one
    // out of date.
    EXPECT_TRUE(std::filesystem::is_symlink(target));
    EXPECT_EQ(read_file(real), "kept\n\n## Synced from devcompanion runs\n\n- [ ] one\n");
    // One that leads out of the workspace is refused, its target left alone.
    const std::string outside = t.write("elsewhere/todos.md", "kept\n");
    std::filesystem::remove(target);
    std::filesystem::create_symlink(outside, target);
    EXPECT_FALSE(sync().ok);
    EXPECT_EQ(read_file(outside), "kept\n");
    // An absolute link that points inside is followed as a relative one is.
    std::filesystem::remove(target);
    std::filesystem::create_symlink(real, target);
    // A new item changes the section, so finding it in the shared file proves that this sync wrote
    // through the absolute link.
    t.write("ws/.devcompanion/runs/b/plan.md", "- [ ] two\n");
    EXPECT_TRUE(sync().ok);
    EXPECT_TRUE(std::filesystem::is_symlink(target));
    EXPECT_NE(read_file(real).find("- [ ] two"), std::string::npos) << read_file(real);
}

TEST_F(SyncTodos, LinkCyclesAreNotFollowed) {
    t.write("ws/.devcompanion/runs/a/plan.md", "- [ ] one\n");
    // The link inside run a points back to the folder that holds all runs, so following it would
    // go round without end.
    std::filesystem::create_directory_symlink(t("ws/.devcompanion/runs"),
                                              t("ws/.devcompanion/runs/a/loop"));
    std::vector<std::string> items;
    dc::collect_plan_todos(c.artifacts, items);
    // Exactly one item: entering the loop even once would collect the same line twice.
    EXPECT_EQ(items, std::vector<std::string>{"- [ ] one"});
}

}  // namespace
