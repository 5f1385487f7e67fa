// Queueing a job for a project linked under the workspace's projects/.
#include <algorithm>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"
#include "core/devcompanion/job_index.h"
#include "core/devcompanion/queue_files.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::devcompanion {

namespace {

// 1 << 20 is 1,048,576 bytes, the limit that load_dc_template gives to the read.
constexpr std::uint64_t kMaxTemplateBytes = 1u << 20;
const char* const kArrow = " \xE2\x86\x92 ";

// Leaves ok as the report has it by default; dc_queue sets it to true only after the job file has
// been created.
DevcompanionReport queue_failure(const std::string& workspace, std::string message) {
    DevcompanionReport r;
    r.message = std::move(message);
    r.data.set("subcommand", "queue");
    r.data.set("workspace", workspace);
    return r;
}

// Builds the answer for a name that resolve_dc_project did not find. Only symbolic links are
// shown, since nothing else under projects/ can be resolved, and the names are sorted so that the
// text does not depend on listing order.
std::string not_found_listing(const std::string& workspace, const std::string& name) {
    std::vector<std::string> lines{"Project not found: '" + name + "'"};
    const std::string projects = base::path_join(workspace, "projects");
    std::vector<std::string> known;
    if (base::is_directory(projects)) {
        auto names = base::list_directory(projects).value_or(std::vector<std::string>{});
        std::sort(names.begin(), names.end());
        for (const auto& entry : names) {
            const std::string link = base::path_join(projects, entry);
            if (!base::is_symlink(link)) continue;
            // A link whose target is missing or is no directory keeps an empty target and is shown
            // as "(broken)", so the user sees why the name does not work.
            const std::string target = base::is_directory(link) ? base::real_path(link) : "";
            known.push_back("  " + entry + kArrow + (target.empty() ? "(broken)" : target));
        }
    }
    if (known.empty()) {
        lines.push_back("  (no projects indexed)");
    } else {
        lines.push_back("");
        lines.push_back("Known projects:");
        lines.insert(lines.end(), known.begin(), known.end());
    }
    return base::join_strings(lines, "\n");
}

// <arg>-YYYYMMDD-HHMMSS from the current UTC time.
std::string derived_job_id(const std::string& arg) {
    // The cuts rely on a stamp with the date in its first 10 characters and the time in the 8 from
    // position 11. With "2024-03-05T14:07:09" and the argument app, the id is app-20240305-140709.
    // A second job for app within the same second gets the same id and is refused while the first
    // one's file exists.
    std::string stamp = platform::clock::now_stamp();
    std::string date = stamp.substr(0, 10);
    std::string time = stamp.substr(11, 8);
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    time.erase(std::remove(time.begin(), time.end(), ':'), time.end());
    return arg + "-" + date + "-" + time;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal and
    // is not read past its end.
    return s.substr(0, prefix.size()) == prefix;
}

// Removes every quote at both ends, of either kind and whether paired or not.
std::string strip_quotes(std::string s) {
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    size_t b = 0;
    while (b < s.size() && quote(s[b])) ++b;
    // The end never moves below b, so a text of nothing but quotes gives an empty string and no
    // negative length.
    size_t e = s.size();
    while (e > b && quote(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// Tries the exact name first and then any link whose name contains it. The caller must pass a
// non-empty name, because an empty one is contained in every entry.
std::optional<std::string> resolve_dc_project(const std::string& workspace,
                                              const std::string& name) {
    const std::string projects = base::path_join(workspace, "projects");
    if (!base::is_directory(projects)) return std::nullopt;
    // Following the link resolves a relative target against projects/, where the link lies.
    auto linked_dir = [](const std::string& link) -> std::optional<std::string> {
        if (!base::is_directory(link)) return std::nullopt;
        std::string real = base::real_path(link);
        if (real.empty()) return std::nullopt;
        return real;
    };
    const std::string direct = base::path_join(projects, name);
    // An exact link settles the answer even when it is broken; falling through to the partial
    // match could queue the job for another project.
    if (base::is_symlink(direct)) return linked_dir(direct);
    auto entries = base::list_directory(projects);
    if (!entries) return std::nullopt;
    // The first usable match in listing order wins: api finds my-api if no link is called api
    // itself. Broken links are passed over here, so a later match can still be taken.
    for (const auto& entry : *entries) {
        if (entry.find(name) == std::string::npos) continue;
        const std::string link = base::path_join(projects, entry);
        if (!base::is_symlink(link)) continue;
        if (auto dir = linked_dir(link)) return dir;
    }
    return std::nullopt;
}

// Scans line by line for the first request key and ignores all other keys; this is no general YAML
// reader. The result is empty when there is no such key.
std::string template_request(const std::string& text) {
    auto lines = base::split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string t = base::trim(lines[i]);
        if (t.empty() || t[0] == '#') continue;
        // The block form has to be tested before the plain one, which would also match and return
        // "|" as the request.
        if (starts_with(t, "request: |")) {
            std::vector<std::string> block;
            for (size_t j = i + 1; j < lines.size(); ++j) {
                std::string_view line = lines[j];
                if (line.empty()) {
                    block.emplace_back();
                    continue;
                }
                // The block ends at the first line that starts in column one with anything but
                // "#".
                if (line[0] != ' ' && line[0] != '\t' && line[0] != '#') break;
                // A line whose first visible character is "#" is left out of the request, even
                // when it is indented as part of the block.
                if (starts_with(base::trim(line), "#")) continue;
                // Only two spaces are taken off, so deeper indentation survives: four spaces
                // before "- a" become two.
                if (starts_with(line, "  ")) line.remove_prefix(2);
                block.emplace_back(line);
            }
            return base::trim(base::join_strings(block, "\n"));
        }
        // "request:" is 8 characters long, so the value starts at position 8. The space after the
        // colon is trimmed first, since strip_quotes looks only at the outermost characters.
        if (starts_with(t, "request:")) return strip_quotes(base::trim(t.substr(8)));
    }
    return "";
}

// The name goes into the path unchecked here, so callers must have passed it through valid_name,
// as dc_queue does.
Result<std::string> load_dc_template(const std::string& workspace, const std::string& name) {
    const std::string path = base::path_join(workspace, "templates/jobs/" + name + ".yaml");
    if (!base::path_exists(path) || base::is_directory(path))
        return Result<std::string>::failure("Template not found: " + name +
                                            "  (looked in templates/jobs/)");
    base::FileRead r = base::read_regular_file(path, kMaxTemplateBytes);
    if (!r)
        return Result<std::string>::failure("read template failed: " + base::read_failure_text(r));
    return template_request(*r.text);
}

// Checks the names, resolves the project and builds the complete job text before the queue is
// opened, so a mistake in the arguments leaves the queue untouched. Only the duplicate check, the
// index change and the creation of the file run under the queue lock.
DevcompanionReport dc_queue(const std::string& workspace, const DcConfig& c,
                            const DevcompanionOptions& o) {
    if (o.arg.empty())
        return queue_failure(workspace,
                             "Usage: quillmesh devcompanion queue <project> [--template NAME] "
                             "[--request \"...\"]");
    // Every name that becomes part of a path is checked before anything is read or written.
    if (!valid_name(o.arg)) return queue_failure(workspace, invalid_name("project", o.arg));
    if (!o.template_name.empty() && !valid_name(o.template_name))
        return queue_failure(workspace, invalid_name("template", o.template_name));
    if (!o.job_id.empty() && !valid_name(o.job_id))
        return queue_failure(workspace, invalid_name("job id", o.job_id));

    auto project_path = resolve_dc_project(workspace, o.arg);
    if (!project_path) return queue_failure(workspace, not_found_listing(workspace, o.arg));

    std::string request;
    if (!o.template_name.empty()) {
        auto text = load_dc_template(workspace, o.template_name);
        if (!text) return queue_failure(workspace, text.message());
        request = *text;
        // Extra request text follows the template's own, set off by a "---" line with an empty
        // line on each side.
        if (!o.request.empty()) request += "\n\n---\n\n" + o.request;
    } else if (o.request.empty()) {
        return queue_failure(workspace, "Provide --request or --template");
    } else {
        request = o.request;
    }

    const std::string id = o.job_id.empty() ? derived_job_id(o.arg) : o.job_id;
    // A derived id is checked again because it is 16 characters longer than the project name that
    // passed above.
    if (!valid_name(id)) return queue_failure(workspace, invalid_name("job id", id));

    const std::string dir = c.harness ? c.pending : c.queue;
    const std::string file = id + (c.harness ? ".job" : ".json");
    const std::string path = base::path_join(dir, file);
    const std::string rel = job_rel(c, dir, file);
    std::string text;
    if (c.harness) {
        text = harness_job_text(id, platform::clock::now_stamp(), request, *project_path);
    } else {
        DcJob job;
        job.id = id;
        job.created_at = platform::clock::now_stamp();
        // Records the name as typed, not the link it matched; project_path carries the resolved
        // directory.
        job.project = o.arg;
        job.project_path = *project_path;
        job.request = request;
        job.template_name = o.template_name;
        // In the workspace layout the state lives in this field, and run-once takes only jobs
        // whose status is exactly "pending".
        job.status = "pending";
        text = dc_job_text(job);
    }

    auto write_failed = [](const std::string& reason) {
        DevcompanionReport r;
        r.message = "write job failed: " + reason;
        return r;
    };
    {
        // The queue is opened once: every write below goes through its handle, so a folder
        // swapped for a link meanwhile is never written through.
        auto dirs = open_dc_dirs(c, true, o.disk);
        if (!dirs) return queue_failure(workspace, "[devcompanion] " + dirs.message());
        const base::Dir& queue = dirs->queue;
        sweep_dc_temporaries(c, queue);
        // One id names one job for its whole life, whichever state directory holds it.
        base::FileLock lock = base::FileLock::on(queue);
        // Held to the end of this block. Run-once claims and finishes jobs under the same lock, so
        // a job cannot move from one state folder to another between the checks below.
        if (!lock.held()) return write_failed(lock.error());
        for (const auto* state : {&c.pending, &c.processing, &c.done, &c.failed}) {
            if (queue.exists(job_rel(c, *state, file)))
                return queue_failure(workspace, "job already exists: " + id);
        }
        // The index knows a file by name and inode, and a file system may give a new file the
        // inode of a deleted one. A leftover entry could then pass the new job off as settled, so
        // it goes before the file exists; a stop in between costs only a hint.
        if (Status s = unindex_name(queue, JobIndex::key(c, dir, file)); !s)
            return write_failed(s.message());
        // An empty state path means that the file lies in the queue folder itself, and there is no
        // folder to make.
        if (const std::string state = state_rel(c, dir); !state.empty())
            if (auto made = queue.make(state); !made) return write_failed(made.message());
        auto created = queue.create_new(rel, text);
        if (!created) return write_failed(created.message());
        // A file that already has this name is reported as a duplicate and not as a write failure.
        if (*created == base::Dir::Created::already_there)
            return queue_failure(workspace, "job already exists: " + id);
    }

    DevcompanionReport r;
    r.ok = true;
    r.message = base::join_strings(
        {"[devcompanion] Project : " + o.arg, "[devcompanion] Path    : " + *project_path,
         "[devcompanion] Job ID  : " + id, "[devcompanion] Job written \xE2\x86\x92 " + path, "",
         "Plan stub:", "  Run 'quillmesh devcompanion run-once' to execute",
         "  Run 'quillmesh devcompanion status' to check progress"},
        "\n");
    r.data.set("subcommand", "queue");
    r.data.set("workspace", workspace);
    r.data.set("job_id", id);
    r.data.set("project", o.arg);
    return r;
}

}  // namespace quillmesh::core::devcompanion
