// Listing the queue, and finishing a harness job without running it.
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/devcompanion/devcompanion.h"
#include "core/devcompanion/queue_files.h"

namespace quillmesh::core::devcompanion {

namespace {

constexpr size_t kShownPerState = 5;
constexpr size_t kSummaryBytes = 60;

std::string pad_to(std::string s, size_t column) {
    if (s.size() < column) s.append(column - s.size(), ' ');
    return s;
}

std::string request_summary(const std::string& request) {
    std::string first = request.substr(0, request.find('\n'));
    if (first.size() > kSummaryBytes) first.resize(kSummaryBytes);
    return first;
}

std::string item_id(const DcJobItem& item) {
    return job_id_label(item.job, last_path_component(item.path));
}

}  // namespace

DevcompanionReport dc_status(const DcConfig& c, const std::string& workspace) {
    static const char* const states[] = {"pending", "processing", "done", "failed"};
    std::vector<DcJobItem> items;
    if (c.harness) {
        const std::string* dirs[] = {&c.pending, &c.processing, &c.done, &c.failed};
        for (size_t s = 0; s < 4; ++s) {
            for (auto& f : job_files(*dirs[s], ".job")) {
                auto job = read_dc_job(f.path);
                if (job) items.push_back({states[s], std::move(f.path), std::move(*job)});
            }
        }
    } else {
        for (auto& f : job_files(c.queue, ".json")) {
            auto job = read_dc_job(f.path);
            if (!job) continue;
            std::string state = job->status.empty() ? "?" : job->status;
            items.push_back({std::move(state), std::move(f.path), std::move(*job)});
        }
    }
    sort_by_mtime(items);

    std::vector<std::string> lines{"", "=== devcompanion queue status ===", ""};
    if (items.empty()) {
        lines.push_back("  (queue is empty)");
        lines.push_back("");
    } else if (!c.harness) {
        lines.push_back(pad_to(pad_to(pad_to("JOB ID", 44) + "PROJECT", 66) + "STATUS", 80) +
                        "CREATED AT");
        for (const auto& i : items)
            lines.push_back(item_id(i) + "  " + job_project_label(i.job) + "  " + i.state + "  " +
                            i.job.created_at);
        lines.push_back("");
    } else {
        for (const char* state : states) {
            size_t count = 0;
            std::vector<std::string> rows;
            for (const auto& i : items) {
                if (i.state != state) continue;
                if (++count <= kShownPerState)
                    rows.push_back("  " + item_id(i) + " [" + job_project_label(i.job) + "] " +
                                   request_summary(i.job.request));
            }
            lines.push_back(std::string(state) + " " + std::to_string(count) + " job(s)");
            lines.insert(lines.end(), rows.begin(), rows.end());
            if (count > kShownPerState)
                lines.push_back("  \xE2\x80\xA6 and " + std::to_string(count - kShownPerState) +
                                " more");
            lines.push_back("");
        }
    }

    DevcompanionReport r;
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.data.set("subcommand", "status");
    r.data.set("workspace", workspace);
    r.data.set("count", std::to_string(items.size()));
    return r;
}

bool mark_job_done(const DcConfig& c, const std::string& id) {
    const std::string file = id + ".job";
    const base::FsService fs;
    for (const auto* dir : {&c.pending, &c.processing, &c.failed}) {
        const std::string path = base::path_join(*dir, file);
        if (base::path_lexists(path)) return !move_job_file(fs, path, c.done);
    }
    return base::path_lexists(base::path_join(c.done, file));
}

}  // namespace quillmesh::core::devcompanion
