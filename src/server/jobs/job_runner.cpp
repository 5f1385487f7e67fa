#include "server/jobs/job_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/base/file_read.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/random.h"
#include "core/base/roots.h"
#include "platform/clock/clock.h"
#include "server/jobs/job_log.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

namespace process = platform::process;

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The colour marks of the reader's excerpt are noise in a captured standard error.
std::string without_colour_marks(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Hands what the pipe holds now to `sink`, a read at a time; false at its end (or on an error).
template <class Sink>
bool read_available(int fd, Sink&& sink) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Waits up to `limit` for either open pipe to have something (or to close).
void wait_for_output(int out_fd, bool out_open, int err_fd, bool err_open,
                     std::chrono::milliseconds limit) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (n == 0) {
        std::this_thread::sleep_for(limit);
        return;
    }
    ::poll(fds, n, static_cast<int>(limit.count()));
}

// After the child's end: the rest of one pipe, until it closes, stays quiet for `quiet` (a
// grandchild may hold it open for ever) or the deadline passes.
template <class Sink>
void read_rest(int fd, bool& open, Steady::time_point deadline, std::chrono::milliseconds quiet,
               Sink&& sink) {
    auto quiet_since = Steady::now();
    while (open && Steady::now() < deadline && Steady::now() - quiet_since < quiet) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        bool got = false;
        open = read_available(fd, [&](std::string_view piece) {
            got = true;
            sink(piece);
        });
        if (got) quiet_since = Steady::now();
    }
}

// The job's output on its way into the log: never more than the limit in the file, and
// never more than one read in memory.
class LogSink {
  public:
    LogSink(const core::base::Dir& dir, std::string name, std::uint64_t limit)
        : dir_(dir), name_(std::move(name)), limit_(limit) {
        if (auto st = dir_.stat(name_)) size_ = static_cast<std::uint64_t>(st->st_size);
    }
    void operator()(std::string_view piece) {
        if (piece.empty()) return;
        wrote_ = true;
        if (cut_) return;
        if (size_ + piece.size() <= limit_) return write(piece);
        write(piece.substr(0, limit_ > size_ ? static_cast<size_t>(limit_ - size_) : 0));
        cut_ = true;
        note(append_log(dir_, name_, "\n" + std::string(kLogCutLine) + "\n"));
    }
    // The child wrote something (kept or not).
    bool wrote() const { return wrote_; }
    // The first write of the log that failed, naming the log; "" when none did.
    const std::string& failure() const { return failure_; }
    void note(const Status& written) {
        if (!written && failure_.empty()) failure_ = written.message();
    }

  private:
    void write(std::string_view piece) {
        if (piece.empty()) return;
        Status written = append_log(dir_, name_, piece);
        if (written) size_ += piece.size();
        note(written);
    }
    const core::base::Dir& dir_;
    std::string name_;
    std::string failure_;
    std::uint64_t limit_;
    std::uint64_t size_ = 0;
    bool wrote_ = false;
    bool cut_ = false;
};

bool is_active(const std::string& status) {
    return status == "running" || status == "queued";
}

// A loop run's name: after a `cmd` of "loop", the args (less one leading "loop") are "run"
// and a name that is not empty and is no flag.
std::optional<std::string> loop_run_name(const Job& job) {
    if (job.cmd != "loop") return std::nullopt;
    size_t at = !job.args.empty() && job.args[0] == "loop" ? 1 : 0;
    if (job.args.size() < at + 2 || job.args[at] != "run") return std::nullopt;
    const std::string& name = job.args[at + 1];
    if (name.empty() || name[0] == '-') return std::nullopt;
    return name;
}

// QUILLMESH_JOB_LOG_LIMIT: a positive count of bytes; anything else keeps the default.
std::optional<std::uint64_t> log_limit_setting() {
    const char* raw = std::getenv("QUILLMESH_JOB_LOG_LIMIT");
    if (!raw || !*raw) return std::nullopt;
    std::uint64_t value = 0;
    if (!core::base::exact_number(std::string_view(raw), value) || value == 0) {
        std::fprintf(stderr, "[jobs] warning: QUILLMESH_JOB_LOG_LIMIT is not a byte count: %s\n",
                     raw);
        return std::nullopt;
    }
    return value;
}

// A job the store holds as queued or running, at a start: the record of its end says how it
// ended; without one it is failed, and its log says that nobody knows whether it did its work.
// The store itself is written with the next change.
void settle_interrupted(JobRunner& runner, Job& job, const std::string& now) {
    auto kept = runner.dir.read_file(runner.end_name(job.id), 4096);
    auto end = kept ? decode_job_end(*kept.text) : platform::json::Decoded<JobEnd>{};
    if (end.ok() && is_terminal(end.value->status)) {
        job.status = end.value->status;
        job.exit_code = end.value->exit_code;
        job.ended_at = end.value->ended_at.empty() ? now : end.value->ended_at;
        return;
    }
    job.status = "failed";
    job.exit_code = -1;
    job.ended_at = now;
    const std::string log = runner.log_name(job.id);
    if (last_log_line(runner.log_path(job.id)) == kUnknownOutcomeLine) return;
    const int last = last_log_byte(runner.log_path(job.id));
    const std::string line =
        (last >= 0 && last != '\n' ? "\n" : "") + std::string(kUnknownOutcomeLine) + "\n";
    if (Status noted = append_log(runner.dir, log, line, true); !noted)
        std::fprintf(stderr, "[jobs] warning: job %s: %s\n", job.id.c_str(),
                     noted.message().c_str());
}

// A runner over the jobs folder `opened`; the table comes from its store.
std::shared_ptr<JobRunner> restored_runner(const std::string& jobs_dir,
                                           Result<core::base::Dir> opened,
                                           std::shared_ptr<EventBus> bus) {
    auto runner = std::make_shared<JobRunner>();
    runner->jobs_dir = jobs_dir;
    runner->bus = std::move(bus);
    if (auto limit = log_limit_setting()) runner->log_limit = *limit;
    if (!opened) {
        runner->dir_error = "cannot open the jobs folder: " + opened.message();
        std::fprintf(stderr, "[jobs] warning: %s\n", runner->dir_error.c_str());
        return runner;
    }
    runner->dir = std::move(*opened);

    // A link at the store's name is followed while it stays inside the workspace.
    auto stored =
        runner->dir.read_file("jobs.json", std::nullopt, core::base::AtName::follow_inside);
    if (!stored && !core::base::read_found_nothing(stored)) {
        // A refused link names itself; any other failure is named with the store's path.
        const std::string why =
            stored.failure == core::base::ReadFailure::link
                ? core::base::read_failure_text(stored)
                : runner->dir.path_of("jobs.json") + ": " + core::base::read_failure_text(stored);
        std::fprintf(stderr, "[jobs] warning: jobs.json not read, starting empty: %s\n",
                     why.c_str());
    }
    if (!stored || stored.text->empty()) return runner;
    auto decoded = decode_job_table(*stored.text);
    if (!decoded.ok()) {
        std::string why = decoded.error.text();
        if (!::isatty(2)) why = without_colour_marks(why);
        std::fprintf(stderr, "[jobs] warning: malformed jobs.json, starting empty: %s\n",
                     why.c_str());
        runner->unreadable_store = std::move(*stored.text);
        return runner;
    }
    runner->jobs = std::move(*decoded.value);
    const std::string now = platform::clock::now_stamp();
    for (const auto& key : runner->jobs.keys()) {
        Job* job = runner->jobs.find(key);
        if (!is_active(job->status)) continue;
        settle_interrupted(*runner, *job, now);
    }
    return runner;
}

}  // namespace

std::shared_ptr<JobRunner> new_job_runner(std::shared_ptr<EventBus> bus) {
    const std::string cwd = core::base::current_dir();
    auto root = core::base::Dir::open_root(cwd);
    Result<core::base::Dir> jobs =
        root ? root->make(".quillmesh/server") : Result<core::base::Dir>(root.error());
    return restored_runner(core::base::path_join(cwd, ".quillmesh", "server"), std::move(jobs),
                           std::move(bus));
}

std::shared_ptr<JobRunner> new_job_runner_in(const std::string& jobs_dir,
                                             std::shared_ptr<EventBus> bus,
                                             platform::fs::Disk* disk) {
    core::base::Dir::Options options;
    options.create = true;
    options.disk = disk;
    return restored_runner(jobs_dir, core::base::Dir::open_root(jobs_dir, options), std::move(bus));
}

Status JobRunner::persist_locked() {
    if (!dir.valid()) return Status::failure(dir_error, 1);
    // A store we could not read may still be worth something to its owner.
    if (unreadable_store) {
        if (Status kept = dir.write_atomic("jobs.json.corrupt", *unreadable_store); !kept)
            return kept;
        unreadable_store.reset();
    }
    const std::string text = encode_job_table(jobs, true);
    Status written = dir.write_atomic("jobs.json", text);
    if (written || written.message().rfind("rename failed", 0) != 0) return written;
    // A folder that takes no rename (a mount over the store) is written in place; any other
    // failed rename (a full disk, an I/O error) is the write's failure, since writing in place
    // could leave the store cut short.
    const std::string& said = written.message();
    if (!said.ends_with(std::strerror(EBUSY)) && !said.ends_with(std::strerror(EXDEV)))
        return written;
    const int fd = platform::fs::open_regular_for_writing_at(dir.fd(), "jobs.json",
                                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return Status::failure(
            "cannot write " + dir.path_of("jobs.json") + ": " + std::strerror(errno), 1);
    const int err = platform::fs::write_all(fd, text);
    if (::close(fd) != 0 || err != 0)
        return Status::failure(
            "cannot write " + dir.path_of("jobs.json") + ": " + std::strerror(err ? err : errno),
            1);
    return ok_status();
}

std::optional<Job> JobRunner::get(const std::string& id, std::uint64_t* status_mark) {
    std::lock_guard<std::mutex> hold(lock);
    const Job* job = jobs.find(id);
    if (!job) return std::nullopt;
    if (status_mark) {
        auto it = status_marks.find(id);
        *status_mark = it == status_marks.end() ? 0 : it->second;
    }
    return *job;
}

void JobRunner::mark_status_locked(const std::string& id) {
    auto st = dir.valid() ? dir.stat(log_name(id)) : Result<struct stat>::failure("");
    status_marks[id] = st ? static_cast<std::uint64_t>(st->st_size) : 0;
}

std::string JobRunner::log_path(const std::string& id) const {
    return core::base::path_join(jobs_dir, log_name(id));
}

namespace {

// The job id as a file name: one from outside with its separators and dots replaced.
std::string safe_name(const std::string& id) {
    std::string name = id;
    if (!is_valid_job_id(id)) {
        replace_all(name, "/", "_");
        replace_all(name, "\\", "_");
        replace_all(name, "..", "_");
        replace_all(name, "%", "_");
    }
    return name;
}

}  // namespace

std::string JobRunner::log_name(const std::string& id) const {
    return safe_name(id) + ".log";
}

std::string JobRunner::end_name(const std::string& id) const {
    return safe_name(id) + ".exit";
}

bool JobRunner::outcome_unknown(const std::string& id) const {
    return last_log_line(log_path(id)) == kUnknownOutcomeLine;
}

void JobRunner::emit_job(const std::string& kind, const Job& job, const std::string& message) {
    if (!bus) return;
    ApiEvent e;
    e.kind = kind;
    e.subject = job.id;
    e.status = job.status;
    e.exit_code = job.exit_code;
    e.ref = job.retry_of;
    e.message = message;
    bus->publish(e);
    e.message.clear();
    auto loop = loop_run_name(job);
    if (!loop) return;
    if (kind == "job.created")
        e.kind = "loop.started";
    else if (kind == "job.updated" && is_terminal(job.status))
        e.kind = "loop.finished";
    else
        return;
    e.subject = *loop;
    e.ref = job.id;
    bus->publish(e);
}

Status JobRunner::record_end_locked(const Job& job) {
    if (!dir.valid()) return Status::failure(dir_error, 1);
    const JobEnd end{job.status, job.exit_code, job.ended_at};
    Status kept = dir.write_atomic(end_name(job.id), encode_job_end(end));
    Status stored = persist_locked();
    if (stored) {
        // The store holds the end; the record beside the log only backs it up. Said, so a
        // failed write is never silent.
        if (!kept)
            std::fprintf(stderr, "[jobs] warning: job %s: %s; the store holds its end\n",
                         job.id.c_str(), kept.message().c_str());
        return stored;
    }
    const std::string head =
        "job " + job.id + " " + job.status + ", but its record could not be written: ";
    if (kept)
        return Status::failure(head + stored.message() + "; the next start settles it from " +
                                   dir.path_of(end_name(job.id)),
                               1);
    return Status::failure(head + stored.message() + "; nor could the record of its end (" +
                               kept.message() + "): the next start reads it failed",
                           1);
}

Status JobRunner::fail_unwatched_locked(Job& job, const std::string& why) {
    job.status = "failed";
    job.exit_code = -1;
    job.ended_at = platform::clock::now_stamp();
    Status logged = dir.valid()
                        ? start_log(dir, log_name(job.id), "[running]\n" + why + "\n\n[exit -1]\n")
                        : Status::failure(dir_error, 1);
    Status recorded = record_end_locked(job);
    if (!recorded) {
        logged.ignore("the record's failure is the one answered; the job never ran");
        return recorded;
    }
    if (!logged)
        return Status::failure(
            "job " + job.id + " failed, and its log could not be written: " + logged.message(), 1);
    return ok_status();
}

void JobRunner::abandon_child_locked(const std::string& id, JobProcess& proc) {
    process::stop_guarded(proc.child, SIGKILL);
    process::GuardedOutcome ignored;
    process::reap_guarded(proc.child, true, ignored);
    ::close(proc.child.out_fd);
    if (proc.child.err_fd >= 0) ::close(proc.child.err_fd);
    proc.reaped = true;
    processes.erase(id);
    --running;
}

Result<Job> JobRunner::create_job(const std::string& cmd, const std::vector<std::string>& args,
                                  const std::string& workspace, const std::string& retry_of) {
    std::lock_guard<std::mutex> hold(lock);
    if (closing) return Result<Job>::failure("the server is stopping");
    if (running >= max_concurrent)
        return Result<Job>::failure("max concurrent jobs (" + std::to_string(max_concurrent) +
                                    ") reached");
    // An id already in the table is never replaced: draw again.
    std::string id;
    for (int attempt = 0; attempt < 5 && id.empty(); ++attempt) {
        std::uint64_t draw = seams.draw ? seams.draw() : core::base::random_u64();
        std::string stamp = platform::clock::now_stamp();
        std::string compact;
        for (char c : stamp)
            if (c != '-' && c != ':' && c != '.') compact += c;
        std::string candidate = "job_" + compact + "_" + std::to_string(::getpid()) + "_" +
                                std::to_string(1000 + draw % 8999);
        if (!jobs.find(candidate)) id = std::move(candidate);
    }
    if (id.empty()) return Result<Job>::failure("cannot make a unique job id");
    if (!dir.valid()) return Result<Job>::failure(dir_error);

    Job job;
    job.id = id;
    job.cmd = cmd;
    job.args = args;
    job.status = "queued";
    job.started_at = platform::clock::now_stamp();
    job.workspace = workspace;
    job.retry_of = retry_of;
    jobs.put(id, job);
    Job& entry = *jobs.find(id);
    // Nothing runs that could not be recorded: a job whose log or record cannot be written
    // is kept "failed" (in the store too, where it can be written) and its child never starts.
    Status kept = start_log(dir, log_name(id), "[running]\n");
    if (kept) kept = persist_locked();
    if (!kept) {
        entry.status = "failed";
        entry.ended_at = platform::clock::now_stamp();
        persist_locked().ignore(
            "the answer says the job failed; a store that lacks it forgets a job that never ran");
        emit_job("job.created", entry, kept.message());
        emit_job("job.updated", entry, kept.message());
        return Result<Job>::failure("job " + id + " failed: " + kept.message());
    }
    // A job that could not start is answered failed; a record of that which could not be
    // written fails the answer, which says so.
    auto unstarted = [&](const std::string& why) -> Result<Job> {
        Status recorded = fail_unwatched_locked(entry, why);
        emit_job("job.created", entry, recorded ? "" : recorded.message());
        emit_job("job.updated", entry, recorded ? "" : recorded.message());
        if (!recorded) return Result<Job>::failure(why + "; " + recorded.message());
        return entry;
    };

    process::ChildSpec spec;
    spec.program = seams.program.empty() ? core::base::executable_path() : seams.program;
    if (spec.program.empty()) return unstarted("cannot find the program's own file to run");
    spec.argv = {"quillmesh"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.work_dir = workspace;
    // A cancel, and the end of this server, give the child this long after SIGTERM.
    spec.kill_grace = seams.cancel_step * seams.cancel_checks;
    auto proc = std::make_shared<JobProcess>();
    std::string error;
    bool started = seams.spawn ? seams.spawn(spec, proc->child, error)
                               : process::start_guarded_piped(spec, proc->child, error);
    if (!started) return unstarted(error);

    entry.status = "running";
    processes[id] = proc;
    ++running;
    // Nothing runs that could not be recorded as running.
    if (Status stored = persist_locked(); !stored) {
        abandon_child_locked(id, *proc);
        return unstarted("cannot record the job as running: " + stored.message());
    }
    emit_job("job.created", entry);
    try {
        watchers.start("job watcher", [this, id, proc] { watch(id, proc); });
    } catch (const std::system_error&) {
        // Nobody could follow the child: end it now rather than hold its slot for ever.
        abandon_child_locked(id, *proc);
        Status recorded = fail_unwatched_locked(entry, "cannot watch the job: no thread");
        emit_job("job.updated", entry, recorded ? "" : recorded.message());
        if (!recorded)
            return Result<Job>::failure("cannot watch the job: no thread; " + recorded.message());
    }
    return entry;
}

void JobRunner::watch(const std::string& id, std::shared_ptr<JobProcess> proc) {
    process::GuardedChild& c = proc->child;
    const std::string log = log_name(id);
    LogSink sink(dir, log, log_limit);
    bool out_open = true, err_open = c.err_fd >= 0;
    process::GuardedOutcome outcome;
    while (true) {
        {
            std::lock_guard<std::mutex> hold(proc->lock);
            proc->reaped = process::reap_guarded(c, false, outcome);
            if (proc->reaped) break;
        }
        wait_for_output(c.out_fd, out_open, c.err_fd, err_open, 50ms);
        if (out_open) out_open = read_available(c.out_fd, sink);
        if (err_open) err_open = read_available(c.err_fd, sink);
    }
    const int code = outcome.exit_code;
    if (seams.child_ended) seams.child_ended();

    const auto deadline = Steady::now() + seams.rest_limit;
    read_rest(c.out_fd, out_open, deadline, seams.rest_quiet, sink);
    // Only the last rest of standard error is set apart by a line break.
    bool first_err = true;
    read_rest(c.err_fd, err_open, deadline, seams.rest_quiet, [&](std::string_view piece) {
        if (first_err && sink.wrote()) sink("\n");
        first_err = false;
        sink(piece);
    });
    const std::string exit_line = "[exit " + std::to_string(code) + "]\n";

    std::lock_guard<std::mutex> hold(lock);
    {
        std::lock_guard<std::mutex> mark(proc->lock);
        ::close(c.out_fd);
        if (c.err_fd >= 0) ::close(c.err_fd);
    }
    if (auto it = processes.find(id); it != processes.end() && it->second == proc)
        processes.erase(it);
    Job* job = jobs.find(id);
    if (!job) return;  // deleted meanwhile: its delete wrote the store
    const bool active = is_active(job->status);
    const std::string marker = !active && job->status == "canceled" ? "[canceled]\n" : "";
    if (active) mark_status_locked(id);
    // A child that wrote nothing leaves a log that does not begin with "[running]".
    sink.note(!sink.wrote() ? start_log(dir, log, exit_line + marker)
                            : append_log(dir, log, "\n" + exit_line + marker));
    if (!sink.failure().empty())
        std::fprintf(stderr, "[jobs] job %s: %s\n", id.c_str(), sink.failure().c_str());
    if (!active) {
        // A canceled job's end was recorded when it was canceled.
        if (Status stored = persist_locked(); !stored)
            std::fprintf(stderr, "[jobs] warning: job %s: %s; its cancel was recorded already\n",
                         id.c_str(), stored.message().c_str());
        return;
    }
    // A job whose output could not be kept did not complete: its log says less than it did.
    job->status = code == 0 && sink.failure().empty() ? "completed" : "failed";
    job->exit_code = code;
    job->ended_at = platform::clock::now_stamp();
    if (running > 0) --running;
    // Its end is recorded before it is published: nobody hears of an end a restart would
    // not find.
    Status recorded = record_end_locked(*job);
    if (!recorded) std::fprintf(stderr, "[jobs] warning: %s\n", recorded.message().c_str());
    emit_job("job.updated", *job, recorded ? "" : recorded.message());
}

Result<Job> JobRunner::cancel(const std::string& id) {
    std::shared_ptr<JobProcess> stopping;
    auto result = ask_to_cancel(id, stopping);
    if (stopping) wait_stopped(*stopping);
    return result;
}

Result<Job> JobRunner::ask_to_cancel(const std::string& id, std::shared_ptr<JobProcess>& stopping) {
    std::shared_ptr<JobProcess> proc;
    Job copy;
    Status recorded = ok_status();
    {
        std::lock_guard<std::mutex> hold(lock);
        Job* job = jobs.find(id);
        if (!job) return Result<Job>::failure("job not found: " + id);
        if (is_terminal(job->status))
            return Result<Job>::failure("job already " + job->status + ": " + id);
        if (auto it = processes.find(id); it != processes.end()) proc = it->second;
        mark_status_locked(id);
        job->status = "canceled";
        job->ended_at = platform::clock::now_stamp();
        // Only a job whose child this server still follows holds a slot of the cap.
        if (proc && running > 0) --running;
        recorded = record_end_locked(*job);
        emit_job("job.updated", *job, recorded ? "" : recorded.message());
        copy = *job;
    }
    if (proc) {
        // The guard gives the group SIGTERM, the grace, then SIGKILL, and ends what is left.
        std::lock_guard<std::mutex> hold(proc->lock);
        if (!proc->reaped && process::stop_guarded(proc->child, SIGTERM)) stopping = proc;
    } else if (dir.valid()) {
        int last = last_log_byte(log_path(id));
        Status marked = append_log(
            dir, log_name(id), last >= 0 && last != '\n' ? "\n[canceled]\n" : "[canceled]\n", true);
        if (!marked && recorded)
            return Result<Job>::failure(
                "job " + id + " canceled, but its log could not be written: " + marked.message());
        marked.ignore("the failed record is the one answered");
    }
    if (!recorded) return recorded.error();
    return copy;
}

// A little past the grace, for the guard's sweep of what the program started.
void JobRunner::wait_stopped(JobProcess& proc) {
    for (int i = 0; i < seams.cancel_checks + 20; ++i) {
        {
            std::lock_guard<std::mutex> hold(proc.lock);
            if (proc.reaped || process::guard_ended(proc.child)) return;
        }
        std::this_thread::sleep_for(seams.cancel_step);
    }
}

void JobRunner::start_stream(std::function<void()> body) {
    streams.start("job event stream", std::move(body));
}

bool JobRunner::stream_pause() {
    std::unique_lock<std::mutex> hold(lock);
    return !stream_wake.wait_for(hold, seams.stream_round, [this] { return closing; });
}

void JobRunner::stop_taking() {
    {
        std::lock_guard<std::mutex> hold(lock);
        closing = true;
        stopping_ = true;
    }
    stream_wake.notify_all();
}

void JobRunner::end_at_once() {
    std::unique_lock<std::mutex> hold(lock);
    closing = true;
    stopping_ = true;
    const std::string now = platform::clock::now_stamp();
    bool changed = false;
    for (const auto& key : jobs.keys()) {
        Job* job = jobs.find(key);
        if (!is_active(job->status)) continue;
        job->status = "failed";
        job->exit_code = -1;
        job->ended_at = now;
        changed = true;
        // Killed part-way: whatever it did is done, whatever it did not is not.
        if (dir.valid())
            append_log(dir, log_name(key), "\n" + std::string(kUnknownOutcomeLine) + "\n", true)
                .ignore("the server ends now; a log without the line still reads failed");
    }
    if (changed)
        persist_locked().ignore(
            "the server ends now: a store still holding its jobs as running is settled at the "
            "next start");
    for (auto& [id, proc] : processes) {
        std::lock_guard<std::mutex> mark(proc->lock);
        if (!proc->reaped) process::stop_guarded(proc->child, SIGKILL);
    }
    ended_ = std::move(hold);
}

void JobRunner::drain() {
    stop_taking();
    cancel_active();
    // Each child has ended now or is past its grace; its watcher reads what is left of its
    // output (rest_limit at most) and writes the log and the store once more.
    const auto bound = seams.cancel_step * (seams.cancel_checks + 20) + seams.rest_limit + 1s;
    if (!watchers.wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(bound)))
        std::fprintf(stderr, "[jobs] waiting for %zu job watchers to end\n", watchers.running());
    // Past the bound too: a watcher that wrote after us would write into what is gone.
    watchers.join_all();
    streams.join_all();
}

// Every job is asked first and waited for after, so the graces run side by side.
void JobRunner::cancel_active() {
    std::vector<std::string> active;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& key : jobs.keys())
            if (is_active(jobs.find(key)->status)) active.push_back(key);
    }
    std::vector<std::shared_ptr<JobProcess>> stopping;
    for (const auto& id : active) {
        std::shared_ptr<JobProcess> proc;
        ask_to_cancel(id, proc).ignore(
            "a server that stops: a job that ended meanwhile is refused, and one whose record "
            "could not be written is settled by the next start from the record of its end");
        if (proc) stopping.push_back(std::move(proc));
    }
    for (const auto& proc : stopping) wait_stopped(*proc);
}

Status JobRunner::delete_job(const std::string& id, bool force) {
    bool active = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        const Job* job = jobs.find(id);
        if (!job) return Status::failure("job not found: " + id);
        active = is_active(job->status);
        if (active && !force) return Status::failure("job is " + job->status + ": " + id);
    }
    if (active) {
        auto canceled = cancel(id);
        if (!canceled) {
            const std::string& why = canceled.message();
            if (why.rfind("job already", 0) != 0 && why.rfind("job not found", 0) != 0)
                return Status::failure(why);
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        const Job* job = jobs.find(id);
        if (!job) return Status::failure("job not found: " + id);
        ApiEvent deleted;
        deleted.kind = "job.deleted";
        deleted.subject = id;
        deleted.status = job->status;
        deleted.exit_code = job->exit_code;
        jobs.erase(id);
        status_marks.erase(id);
        processes.erase(id);
        Status saved = persist_locked();
        if (bus) bus->publish(std::move(deleted));
        // Gone from the table but not from the store: it would be back after a restart.
        if (!saved) return saved;
    }
    for (const std::string& name : {log_name(id), end_name(id)})
        if (auto st = dir.stat(name); st && S_ISREG(st->st_mode))
            if (Status removed = dir.remove(name); !removed) return removed;
    return ok_status();
}

bool JobRunner::is_log_path_safe(const std::string& id) const {
    if (!is_valid_job_id(id)) return false;
    const std::string path = log_path(id);
    auto under = [](const std::string& p, const std::string& root) {
        return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                             p[root.size()] == '/');
    };
    if (core::base::is_symlink(path)) {
        std::string target = core::base::real_path(path);
        std::string root = core::base::real_path(jobs_dir);
        if (target.empty() || root.empty() || !under(target, root)) return false;
    }
    if (!under(path, jobs_dir)) return false;
    if (core::base::is_directory(jobs_dir)) {
        std::string root = core::base::real_path(jobs_dir);
        std::string parent = core::base::real_path(core::base::parent_path(path));
        if (!root.empty() && !parent.empty() && !under(parent, root)) return false;
    }
    return true;
}

}  // namespace quillmesh::server
