// The job runner: background runs of the executable itself, at most two at a time, kept in
// "jobs.json" with one log per job in the jobs directory across restarts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dir.h"
#include "platform/process/child.h"
#include "platform/process/guard.h"
#include "platform/result.h"
#include "server/events.h"
#include "server/jobs/job.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

// A started child as the watch thread and cancel share it.
// The child runs under a guard, so it ends with us even when we are killed.
struct JobProcess {
    platform::process::GuardedChild child;
    std::mutex lock;
    bool reaped = false;  // the guard has ended and its control pipe is closed
};

// What tests replace: the program a job runs, the random draw of the id, the start of the
// child, the wait of cancel and the rounds of the per-job stream.
struct JobSeams {
    // "": the program's own file, as found at start-up.
    std::string program;
    std::function<std::uint64_t()> draw;  // none: the system's entropy
    std::function<bool(const platform::process::ChildSpec&, platform::process::GuardedChild&,
                       std::string&)>
        spawn;  // none: start_guarded_piped
    int cancel_checks = 40;
    std::chrono::milliseconds cancel_step{50};
    std::chrono::milliseconds stream_round{500};
    // After the child's end, its pipes are read until they close, stay quiet this long (a
    // grandchild may hold them open for ever) or the last bound passes.
    std::chrono::milliseconds rest_quiet{200};
    std::chrono::milliseconds rest_limit{2000};
    // Called once the watcher has seen the child's end, before it reads what is left.
    std::function<void()> child_ended;
};

inline constexpr int32_t kMaxJobStreams = 16;
// Job logs sent at once, each by a thread of its own.
inline constexpr int32_t kMaxLogStreams = 16;

// A job's log stops growing here (QUILLMESH_JOB_LOG_LIMIT, in bytes, sets another); the child
// runs on, its further output discarded.
inline constexpr std::uint64_t kDefaultJobLogLimit = 64ull * 1024 * 1024;
// The line that ends a log cut at its limit.
inline constexpr std::string_view kLogCutLine =
    "[output cut: the log reached its limit; the rest of the job's output is discarded]";
// The line a start appends to the log of a job that was running when the server ended and
// that left no record of its end: nobody knows whether its child did its work.
inline constexpr std::string_view kUnknownOutcomeLine =
    "the server ended while this job ran; it may have done its work";

struct JobRunner {
    JobRunner() = default;
    ~JobRunner() { drain(); }
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    std::mutex lock;  // taken before the bus's lock, never after it
    JobTable jobs;
    std::map<std::string, std::shared_ptr<JobProcess>> processes;
    int32_t max_concurrent = 2;
    int32_t running = 0;
    int32_t job_streams = 0;  // open per-job event streams
    int32_t log_streams = 0;  // job logs being sent
    std::uint64_t log_limit = kDefaultJobLogLimit;
    std::string jobs_dir;
    // The jobs folder, opened once: the store and every log are written through it. Invalid
    // when it could not be opened; `dir_error` says why, and no job is started then.
    core::base::Dir dir;
    std::string dir_error;
    std::shared_ptr<EventBus> bus;
    JobSeams seams;
    // The bytes of a store that could not be read, kept beside it before the first write.
    std::optional<std::string> unreadable_store;

    // The size of each job's log when its status last changed: bytes before it were logged
    // before the change. Kept in memory for the event streams only.
    std::map<std::string, std::uint64_t> status_marks;

    // Writes the whole table to the store; the caller holds `lock`. The failure names the store.
    [[nodiscard]] Status persist_locked();
    // With `status_mark`, also the job's entry of status_marks (0 when it has none).
    std::optional<Job> get(const std::string& id, std::uint64_t* status_mark = nullptr);
    std::string log_path(const std::string& id) const;
    // The log's name in the jobs folder.
    std::string log_name(const std::string& id) const;
    // The name of the record of the job's end beside its log ("<id>.exit").
    std::string end_name(const std::string& id) const;
    // Whether the job ended with its server, its outcome unknown: its log ends with
    // kUnknownOutcomeLine, which the retry route answers instead of running it again.
    bool outcome_unknown(const std::string& id) const;

    // Enters the job and starts its child and its watch thread; fails at the cap, when no
    // unique id could be drawn, or when the job's record or log cannot be written (the job is
    // then kept "failed", its child never started, and the failure names the path). A child
    // that cannot be started leaves a "failed" job.
    Result<Job> create_job(const std::string& cmd, const std::vector<std::string>& args,
                           const std::string& workspace, const std::string& retry_of);
    // The body of the watch thread.
    void watch(const std::string& id, std::shared_ptr<JobProcess> process);
    // Starts a per-job event stream's thread, owned by the runner; throws std::system_error
    // when the system gives no thread.
    void start_stream(std::function<void()> body);
    // Waits one round of a per-job stream, or less when the runner closes; false once closed.
    bool stream_pause();
    // Publishes the job event, and the loop event of a loop run; the caller holds `lock`.
    // `message` says what went wrong with the job's record, when something did.
    void emit_job(const std::string& kind, const Job& job, const std::string& message = "");

    Result<Job> cancel(const std::string& id);
    // Cancels every running or queued job as `cancel` does; for a server that stops.
    void cancel_active();
    // For a server that stops, and before the jobs directory goes: no job is taken any more,
    // every active job is canceled, the per-job streams are told to end, and every watch and
    // stream thread is waited for, so the store and the logs are final on return.
    void drain();
    // The first steps of drain: no job is taken any more and the streams are told to end.
    void stop_taking();
    // Once stop_taking was called: the streams end before their next write.
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // Waits up to `limit` until no per-job stream runs; true when none does.
    bool wait_streams(std::chrono::milliseconds limit) { return streams.wait_idle(limit); }
    std::size_t streams_left() { return streams.running(); }
    // For a server told to end at once: every active job is recorded as a killed server's
    // restart records it ("failed", exit -1) and its child is killed. Takes `lock` and keeps
    // it: nothing is written to the store after.
    void end_at_once();
    // Watch threads whose last write is still to come.
    std::size_t watchers_left() { return watchers.running(); }
    // Waits up to `limit` until no watch thread runs, joining them; true when none does.
    bool wait_watchers(std::chrono::milliseconds limit) { return watchers.wait_idle(limit); }
    Status delete_job(const std::string& id, bool force);
    bool is_log_path_safe(const std::string& id) const;

  private:
    bool closing = false;                 // under `lock`: drain began
    std::atomic<bool> stopping_{false};   // set with `closing`, read without the lock
    std::unique_lock<std::mutex> ended_;  // held by end_at_once
    std::condition_variable stream_wake;
    // Last: they end before anything they use.
    GuardedThreads watchers;
    GuardedThreads streams;

    // Marks the job canceled and asks its child to stop; `stopping` is set when a child was
    // asked and has still to end.
    Result<Job> ask_to_cancel(const std::string& id, std::shared_ptr<JobProcess>& stopping);
    void wait_stopped(JobProcess& proc);
    // Records the log's size as the job's status changes; the caller holds `lock`.
    void mark_status_locked(const std::string& id);
    // Records the end of the job: the record beside its log, then the store. The failure says
    // what of it could not be written and what the next start makes of it.
    Status record_end_locked(const Job& job);
    // Ends a job whose child could not be started or watched: "failed", its slot given back,
    // its log and its end recorded; the failure says what could not be written.
    Status fail_unwatched_locked(Job& job, const std::string& why);
    // Kills a child just started whose job cannot go on, and gives its slot back.
    void abandon_child_locked(const std::string& id, JobProcess& proc);
};

// The jobs directory is .quillmesh/server under the current directory, made here through the
// current directory's handle (a .quillmesh link leading out of it is refused); the table is
// restored from its store, with queued and running jobs turned "failed". The log limit comes
// from QUILLMESH_JOB_LOG_LIMIT when it holds a positive byte count.
std::shared_ptr<JobRunner> new_job_runner(std::shared_ptr<EventBus> bus);
// The same over a given directory, its own root (tests; `disk` fails writes on demand).
std::shared_ptr<JobRunner> new_job_runner_in(const std::string& jobs_dir,
                                             std::shared_ptr<EventBus> bus,
                                             platform::fs::Disk* disk = nullptr);

}  // namespace quillmesh::server
