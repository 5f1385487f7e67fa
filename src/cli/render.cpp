#include "cli/render.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::cli {

void write_stdout(std::string_view text) {
    std::fflush(stdout);
    (void)platform::fs::write_all(STDOUT_FILENO, text);
}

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
        write_stdout(command_result_json(result) + "\n");
    } else if (mode == OutputMode::text) {
        write_stdout(result.message + "\n");
    }
    return result.ok ? 0 : 1;
}

}  // namespace quillmesh::cli
