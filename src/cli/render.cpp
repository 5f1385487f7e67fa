#include "cli/render.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"
#include "platform/text/escape.h"

namespace quillmesh::cli {

namespace {

// A failed write to standard output stops the output; the command's exit code still tells its
// outcome. Unless the reader left on purpose (EPIPE), the failure is named on standard error,
// once, so lost output is never silent.
void stdout_written(int err) {
    static bool told = false;
    if (err == 0 || err == EPIPE || told) return;
    told = true;
    std::fprintf(stderr, "quillmesh: output not written: %s\n", std::strerror(err));
}

}  // namespace

void write_stdout(std::string_view text) {
    std::fflush(stdout);
    stdout_written(platform::fs::write_all(STDOUT_FILENO, text));
}

namespace {

// The text and its final line feed in one write, without a copy of a long text.
void write_stdout_line(std::string_view text) {
    std::fflush(stdout);
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
    ssize_t n;
    do n = ::writev(STDOUT_FILENO, parts, 2);
    while (n < 0 && errno == EINTR);
    if (n < 0) return stdout_written(errno);
    const size_t done = static_cast<size_t>(n);
    if (done < text.size()) {
        if (const int err = platform::fs::write_all(STDOUT_FILENO, text.substr(done)); err != 0)
            return stdout_written(err);
    }
    if (done <= text.size()) stdout_written(platform::fs::write_all(STDOUT_FILENO, "\n"));
}

}  // namespace

std::string command_result_json(const core::CommandResult& r) {
    platform::json::WriteOptions opt;
    opt.escape_non_ascii = true;
    platform::json::Writer w(opt);
    w.begin_object();
    w.member("command", r.command);
    w.member("ok", r.ok);
    w.member("message", r.message);
    w.key("data").begin_object();
    for (const auto& [k, v] : r.data) w.member(k, v);
    w.end_object();
    w.key("checks").begin_array();
    for (const auto& c : r.checks) {
        w.begin_object();
        w.member("category", c.category);
        w.member("name", c.name);
        w.member("status", c.status);
        w.member("detail", c.detail);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

int render(const core::CommandResult& result, OutputMode mode) {
    if (mode == OutputMode::json) {
        write_stdout_line(command_result_json(result));
    } else if (mode == OutputMode::text) {
        write_stdout_line(result.message);
    }
    return result.ok ? 0 : 1;
}

int render(const core::CommandResult& result, OutputMode mode, const std::string& text) {
    if (mode != OutputMode::text || text.empty()) return render(result, mode);
    write_stdout_line(text);
    return result.ok ? 0 : 1;
}

namespace {

int render_text_escaped_by(const core::CommandResult& result, OutputMode mode,
                           std::string (*escape)(std::string_view)) {
    if (mode != OutputMode::text) return render(result, mode);
    write_stdout_line(escape(result.message));
    return result.ok ? 0 : 1;
}

}  // namespace

int render_escaped(const core::CommandResult& result, OutputMode mode, const std::string& text) {
    if (!text.empty()) return render(result, mode, text);
    return render_text_escaped_by(result, mode, platform::text::escape_control_bytes_by_line);
}

int render_fields(const core::CommandResult& result, OutputMode mode) {
    return render_text_escaped_by(result, mode, platform::text::escape_control_bytes_by_field);
}

int render_with_excerpts(const core::CommandResult& result, OutputMode mode) {
    return render_text_escaped_by(result, mode,
                                  platform::text::escape_control_bytes_keeping_colour);
}

int render_streamed(const core::CommandResult& head, OutputMode mode,
                    const MessageProducer& produce) {
    if (mode == OutputMode::quiet) return head.ok ? 0 : 1;
    const bool json = mode == OutputMode::json;
    std::string document;
    size_t split = 0;
    if (json) {
        document = command_result_json(head);
        static constexpr std::string_view member = ",\"message\":\"";
        split = document.find(member) + member.size();
        write_stdout(std::string_view(document).substr(0, split));
    }
    // Pieces are gathered and written up to their last line feed: an ASCII byte never lies
    // inside a UTF-8 character, so the escaping of each chunk equals that of the whole, in JSON
    // as on a terminal.
    std::string pending;
    std::string escaped;
    auto flush = [&](bool all) {
        const size_t end = all ? pending.size() : pending.rfind('\n') + 1;
        if (end == 0 || end > pending.size()) return;
        const std::string_view chunk = std::string_view(pending).substr(0, end);
        if (json) {
            escaped.clear();
            platform::json::append_escaped(escaped, chunk, {.non_ascii = true});
            write_stdout(escaped);
        } else {
            escaped = platform::text::escape_control_bytes_by_line(chunk);
            write_stdout(escaped);
        }
        pending.erase(0, end);
    };
    produce([&](std::string_view piece) {
        pending.append(piece);
        if (pending.size() >= 64 * 1024) flush(false);
    });
    flush(true);
    write_stdout(json ? document.substr(split) + "\n" : "\n");
    return head.ok ? 0 : 1;
}

}  // namespace quillmesh::cli
