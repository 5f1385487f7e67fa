#include "core/loop/crontab.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/base/create_new_file.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/loop/loop.h"
#include "platform/fs/disk.h"
#include "platform/process/child.h"

namespace quillmesh::core::loop {

namespace {

const char* const kMarkerWord = "# quillmesh-loop ";
constexpr std::chrono::seconds kCrontabTimeout{30};

// cron turns an unescaped "%" into a line break of the command's input, and only "\%"
// escapes it: a backslash before it would pair with the escaping one and leave the "%" bare.
// Such a backslash stands inside a single-quoted word, so an empty '' between the two keeps
// the word as the shell reads it.
std::string cron_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += out.ends_with('\\') ? "''\\" : "\\";
        out += c;
    }
    return out;
}

OrderedData data(const std::string& platform, const std::string& name) {
    OrderedData d;
    d.set("subcommand", "schedule");
    d.set("platform", platform);
    if (!name.empty()) d.set("name", name);
    return d;
}

struct Table {
    bool ok = false;
    std::string error;
    std::vector<std::string> lines;
};

std::string crontab_program() {
    return platform::process::find_program("crontab");
}

const char* const kNoCrontab =
    "[loop] crontab not found on PATH: the local schedule needs it.\n  Use: quillmesh loop "
    "schedule <loop> --platform github-actions";

Table read_table(const std::string& program) {
    Table t;
    base::RunOptions run;
    run.argv = {program, "-l"};
    run.timeout = kCrontabTimeout;
    const auto ran = base::ProcessService{}.run(run);
    if (!ran) {
        t.error = ran.message();
        return t;
    }
    const std::string both = ran->stderr_text + ran->stdout_text;
    if (ran->exit_code != 0) {
        // Only a user without a table reads as empty: any other failure must not lead to a
        // write that would drop the lines we could not read.
        if (base::to_lower_ascii(both).find("no crontab") == std::string::npos) {
            t.error = "crontab -l failed: " + base::trim(both);
            return t;
        }
        t.ok = true;
        return t;
    }
    std::size_t start = 0;
    const std::string& text = ran->stdout_text;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        const auto end = nl == std::string::npos ? text.size() : nl;
        t.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    t.ok = true;
    return t;
}

Status write_table(const std::string& program, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    auto templ = base::write_private_temp_file("quillmesh-crontab-", text);
    if (!templ) return templ.error();
    // Removed below whatever crontab does; a killed run's copy goes with the next sweep.
    base::RunOptions run;
    run.argv = {program, *templ};
    run.timeout = kCrontabTimeout;
    run.merge_stderr = true;
    const auto ran = base::ProcessService{}.run(run);
    // The copy is the user's own table, private to them: one left is swept with the
    // temporary folder's next sweep, and said.
    if (::unlink(templ->c_str()) != 0)
        std::fprintf(stderr, "[loop] note: the crontab copy %s stays: %s\n", templ->c_str(),
                     std::strerror(errno));
    if (!ran) return ran.error();
    if (ran->exit_code != 0)
        return Status::failure("crontab failed: " + base::trim(ran->stdout_text));
    return ok_status();
}

bool is_marked_for(const std::string& line, const std::string& marker) {
    return line.size() >= marker.size() &&
           line.compare(line.size() - marker.size(), marker.size(), marker) == 0;
}

}  // namespace

std::string crontab_marker(const std::string& name, const std::string& root) {
    return kMarkerWord + name + " " + cron_escape(root);
}

std::string crontab_line(const std::string& self, const std::string& root, const std::string& name,
                         const std::string& cron, const std::string& runner_args) {
    return cron + " " + cron_escape(sh_quote(self)) + " loop run " + name + " --workspace " +
           cron_escape(sh_quote(root)) + " --non-interactive" + runner_args + " " +
           crontab_marker(name, root);
}

VerbReport crontab_list(const std::string& platform) {
    const std::string program = crontab_program();
    if (program.empty()) return {false, kNoCrontab, data(platform, "")};
    const Table t = read_table(program);
    if (!t.ok) return {false, "[loop] " + t.error, data(platform, "")};
    std::vector<std::string> mine;
    for (const auto& l : t.lines)
        if (l.find(kMarkerWord) != std::string::npos) mine.push_back("  " + l);
    OrderedData d = data(platform, "");
    d.set("mode", "list");
    d.set("count", std::to_string(mine.size()));
    if (mine.empty()) return {true, "[loop] No loops in the crontab.", std::move(d)};
    return {true, "[loop] Loops in the crontab:\n" + base::join_strings(mine, "\n"), std::move(d)};
}

VerbReport crontab_schedule(const std::string& root, const std::string& name,
                            const std::string& cron, const std::string& runner_args,
                            const LoopOptions& o) {
    const std::string platform = "local";
    const std::string self = base::executable_path();
    for (char c : root + self)
        if (c == '\n' || c == '\r')
            return {false, "[loop] refusing a path with a line break in the crontab",
                    data(platform, name)};
    const std::string line = crontab_line(self, root, name, cron, runner_args);
    const std::string marker = crontab_marker(name, root);
    if (o.dry_run && !o.remove_mode && !o.status_mode) {
        OrderedData d = data(platform, name);
        d.set("mode", "dry-run");
        d.set("cron", cron);
        return {true, "[loop] schedule dry-run (crontab line):\n" + line, std::move(d)};
    }
    const std::string program = crontab_program();
    if (program.empty()) return {false, kNoCrontab, data(platform, name)};
    // Two schedules at once must not each write back the table the other has not seen. The
    // table belongs to the account, so its lock is the account's home directory from the user
    // database, which every process of the account reaches whatever its HOME or config.
    std::optional<base::FileLock> lock;
    if (!o.status_mode && !o.dry_run) {
        auto account_home = base::account_home_directory();
        if (!account_home)
            return {false, "[loop] crontab lock failed: " + account_home.error().message,
                    data(platform, name)};
        lock.emplace(base::FileLock::directory(*account_home));
        if (!lock->held())
            return {false, "[loop] crontab lock failed: " + lock->error(), data(platform, name)};
    }
    const Table t = read_table(program);
    if (!t.ok) return {false, "[loop] " + t.error, data(platform, name)};
    std::vector<std::string> kept;
    std::string existing;
    for (const auto& l : t.lines) {
        if (is_marked_for(l, marker))
            existing = l;
        else
            kept.push_back(l);
    }
    if (o.status_mode) {
        OrderedData d = data(platform, name);
        d.set("mode", "status");
        d.set("scheduled", existing.empty() ? "false" : "true");
        if (existing.empty())
            return {true, "[loop] '" + name + "' is not scheduled in the crontab.", std::move(d)};
        return {true, "[loop] '" + name + "' is scheduled in the crontab:\n  " + existing,
                std::move(d)};
    }
    OrderedData d = data(platform, name);
    if (o.remove_mode) {
        d.set("mode", "remove");
        if (existing.empty())
            return {true, "[loop] No crontab line of '" + name + "' to remove.", std::move(d)};
        if (o.dry_run) return {true, "[loop] dry-run: would remove\n  " + existing, std::move(d)};
        if (Status written = write_table(program, kept); !written)
            return {false, "[loop] " + written.message(), data(platform, name)};
        return {true, "[loop] Removed the crontab line of '" + name + "'.", std::move(d)};
    }
    kept.push_back(line);
    if (Status written = write_table(program, kept); !written)
        return {false, "[loop] " + written.message(), data(platform, name)};
    d.set("workspace", root);
    d.set("cron", cron);
    return {true,
            "[loop] " + std::string(existing.empty() ? "Installed" : "Replaced") +
                " the crontab line of '" + name + "':\n  " + line,
            std::move(d)};
}

}  // namespace quillmesh::core::loop
