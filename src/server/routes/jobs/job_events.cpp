// GET /api/v1/jobs/:id/events: one job's status, log lines and end as server-sent events.
#include "server/routes/jobs/jobs.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/base/file_read.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

namespace {

// Lines end at "\n", "\r\n" or a lone "\r"; a last line without an end counts; empty lines
// at the end are dropped.
std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string current;
    bool open = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(current));
            current.clear();
            open = false;
            continue;
        }
        current += c;
        open = true;
    }
    if (open) lines.push_back(std::move(current));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

std::string read_log(const std::string& path) {
    std::string text;
    auto file = core::base::open_regular_file_nofollow(path);
    if (!file) return text;
    file.read_pieces([&](std::string_view piece) {
        text.append(piece);
        return true;
    });
    return text;
}

void release_stream_slot(JobRunner& runner) {
    std::lock_guard<std::mutex> hold(runner.lock);
    if (runner.job_streams > 0) --runner.job_streams;
}

}  // namespace

void stream_job_events(std::string id, Job copy, std::shared_ptr<JobRunner> runner,
                       std::shared_ptr<Connection> connection) {
    // The slot comes back however the stream ends, a throw included.
    struct Ending {
        JobRunner& runner;
        Connection& connection;
        ~Ending() {
            connection.close();
            release_stream_slot(runner);
        }
    } ending{*runner, *connection};
    std::string last_status = copy.status;
    size_t sent = 0;
    bool open = connection->write_all(sse_message(id, "status", last_status));
    while (open) {
        std::this_thread::sleep_for(runner->seams.stream_round);
        std::uint64_t mark = 0;
        auto job = runner->get(id, &mark);
        if (!job) break;
        // Read after the status, so it holds every line logged before the change; the lines
        // before the change's mark go out ahead of the change, the rest after it.
        const std::string text = read_log(runner->log_path(id));
        auto send_lines = [&](const std::vector<std::string>& lines) {
            for (; open && sent < lines.size(); ++sent)
                open = connection->write_all(sse_message(id, "log", lines[sent]));
        };
        if (job->status != last_status) {
            // Whole lines only: a line cut by the mark was still being written.
            size_t cut = static_cast<size_t>(std::min<std::uint64_t>(mark, text.size()));
            cut = cut == 0 ? 0 : text.find_last_of("\r\n", cut - 1) + 1;
            send_lines(log_lines(text.substr(0, cut)));
            if (open) open = connection->write_all(sse_message(id, "status", job->status));
            last_status = job->status;
        }
        send_lines(log_lines(text));
        if (open && is_terminal(job->status)) {
            connection->write_all(sse_message(id, "done", job->status));
            break;
        }
    }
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
        start_guarded_thread("job event stream",
                             [id, copy = std::move(*job), runner = app.job_runner,
                              connection = ctx.connection]() mutable {
                                 stream_job_events(id, std::move(copy), runner, connection);
                             });
    } catch (const std::system_error&) {
        release_stream_slot(*app.job_runner);
        ctx.connection->close();
    }
}

}  // namespace quillmesh::server
