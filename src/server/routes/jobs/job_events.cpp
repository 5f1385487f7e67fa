// GET /api/v1/jobs/:id/events: one job's status, log lines and end as server-sent events.
#include "server/routes/jobs/jobs.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "core/base/file_read.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

namespace {

// A job's log, followed as it grows: each round reads only the bytes it has not read yet, in
// pieces, so no log is ever held whole. Lines end at "\n", "\r\n" or a lone "\r"; a line
// longer than kLongestLine goes out in parts of that size. Empty lines wait for a line with
// text, so empty lines at the end of the log are never sent.
class LogFollower {
  public:
    static constexpr size_t kLongestLine = 64 * 1024;

    explicit LogFollower(std::string path) : path_(std::move(path)) {}

    // Sends the lines that end before byte `upto` of the log (every line when none); with
    // `last`, also a last line without its end. False when a write failed.
    bool send(std::optional<std::uint64_t> upto, bool last,
              const std::function<bool(const std::string&)>& write) {
        write_ = &write;
        ok_ = true;
        auto file = core::base::open_regular_file_nofollow(path_);
        if (file) {
            // A log replaced whole (a job that wrote nothing) is read again from its start;
            // its first lines count as sent.
            if (file.inode != inode_ || file.size < offset_) {
                inode_ = file.inode;
                offset_ = 0;
                skip_ = sent_;
                line_.clear();
                empties_ = 0;
                after_cr_ = false;
            }
            const std::uint64_t end = upto ? std::min(*upto, file.size) : file.size;
            if (offset_ < end) {
                file.read_pieces_from(offset_, [&](std::string_view piece) {
                    if (offset_ + piece.size() > end)
                        piece = piece.substr(0, static_cast<size_t>(end - offset_));
                    offset_ += piece.size();
                    take(piece);
                    return ok_ && offset_ < end;
                });
            }
        }
        if (ok_ && last && !line_.empty()) emit();
        return ok_;
    }

  private:
    void take(std::string_view piece) {
        for (char c : piece) {
            if (!ok_) return;
            const bool skipped_lf = after_cr_ && c == '\n';
            after_cr_ = c == '\r';
            if (skipped_lf) continue;
            if (c == '\n' || c == '\r') {
                emit();
                continue;
            }
            line_ += c;
            if (line_.size() >= kLongestLine) emit();
        }
    }
    void emit() {
        if (line_.empty()) {
            ++empties_;
            return;
        }
        for (; ok_ && empties_ > 0; --empties_) deliver("");
        if (ok_) deliver(line_);
        line_.clear();
    }
    void deliver(const std::string& line) {
        if (skip_ > 0) {
            --skip_;
            return;
        }
        ok_ = (*write_)(line);
        if (ok_) ++sent_;
    }

    std::string path_;
    std::uint64_t inode_ = 0;
    std::uint64_t offset_ = 0;
    std::string line_;
    size_t empties_ = 0;
    size_t sent_ = 0;
    size_t skip_ = 0;
    bool after_cr_ = false;
    bool ok_ = true;
    const std::function<bool(const std::string&)>* write_ = nullptr;
};

void release_stream_slot(JobRunner& runner) {
    std::lock_guard<std::mutex> hold(runner.lock);
    if (runner.job_streams > 0) --runner.job_streams;
}

}  // namespace

void stream_job_events(std::string id, Job copy, JobRunner& runner,
                       std::shared_ptr<Connection> connection) {
    // The slot comes back however the stream ends, a throw included.
    struct Ending {
        JobRunner& runner;
        Connection& connection;
        ~Ending() {
            connection.close();
            release_stream_slot(runner);
        }
    } ending{runner, *connection};
    std::string last_status = copy.status;
    LogFollower log(runner.log_path(id));
    // A server that stops ends the replay between two lines, as if the stream timed out.
    bool stopped = false;
    auto write_line = [&](const std::string& line) {
        if (runner.stopping()) {
            stopped = true;
            return false;
        }
        return connection->write_all(sse_message(id, "log", line));
    };
    bool open = connection->write_all(sse_message(id, "status", last_status));
    // A runner that closes (the server stops) ends the stream as a timed-out one.
    while (open && runner.stream_pause()) {
        std::uint64_t mark = 0;
        auto job = runner.get(id, &mark);
        if (!job) break;
        // Read after the status, so the log holds every line logged before the change; the
        // lines before the change's mark go out ahead of the change, the rest after it.
        if (job->status != last_status) {
            open = log.send(mark, false, write_line) &&
                   connection->write_all(sse_message(id, "status", job->status));
            last_status = job->status;
        }
        const bool ended = is_terminal(job->status);
        if (open) open = log.send(std::nullopt, ended, write_line);
        if (open && ended) {
            open = connection->write_all(sse_message(id, "done", job->status));
            break;
        }
    }
    // A reader that took nothing within the time-out is not waited for a second time.
    if (open || stopped)
        connection->write_all(sse_message("", "close", "Closing the connection", -1));
}

void jobs_events(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    if (!app.job_runner) return respond_error(ctx, 503, "job runner unavailable");
    if (!is_valid_job_id(id) || !app.job_runner->is_log_path_safe(id))
        return respond_error(ctx, 400, "invalid job id");
    auto job = app.job_runner->get(id);
    if (!job) return respond_error(ctx, 404, "job not found: " + id);
    {
        std::lock_guard<std::mutex> hold(app.job_runner->lock);
        if (app.job_runner->job_streams >= kMaxJobStreams)
            return respond_error(ctx, 503, "too many event subscribers");
        ++app.job_runner->job_streams;
    }
    ctx.take_over_connection();
    if (!ctx.connection) {
        release_stream_slot(*app.job_runner);
        return ctx.send_response_to_client("text/plain", "");
    }
    static constexpr std::string_view head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    ctx.connection->write_all(head);
    try {
        JobRunner& runner = *app.job_runner;
        runner.start_stream(
            [id, copy = std::move(*job), &runner, connection = ctx.connection]() mutable {
                stream_job_events(id, std::move(copy), runner, connection);
            });
    } catch (const std::system_error&) {
        release_stream_slot(*app.job_runner);
        ctx.connection->close();
    }
}

}  // namespace quillmesh::server
