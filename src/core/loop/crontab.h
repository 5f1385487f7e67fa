// The local schedule on Linux: one marked line per loop and workspace in the user's crontab,
// changed through the crontab program.
#pragma once

#include <string>

namespace quillmesh::core {
struct Report;
}

namespace quillmesh::core::loop {

struct LoopOptions;

// The marked lines of every scheduled loop.
Report crontab_list(const std::string& platform);
// Installs or replaces this loop's line; --remove, --status and --dry-run as the options say.
// The caller has checked the name, the cron and the runner arguments.
Report crontab_schedule(const std::string& root, const std::string& name, const std::string& cron,
                        const std::string& runner_args, const LoopOptions& options);

// The loop's crontab line, and the marker that ends it.
std::string crontab_marker(const std::string& name, const std::string& root);
std::string crontab_line(const std::string& self, const std::string& root, const std::string& name,
                         const std::string& cron, const std::string& runner_args);

}  // namespace quillmesh::core::loop
