/*
 * Keeps a cache of job summaries in one file of the queue, so that a job can be shown from a line
 * instead of opening its file. The file is a log: add records a line with the job's inode, size,
 * modification time and display fields, forget records the bare name, and loading replays them in
 * order, so the last line for a name wins. Changes stay in memory until save, which appends them
 * or rewrites the file from the live entries. The job files remain the source, and a missing or
 * foreign index just reads as empty.
 */
#include "core/devcompanion/job_index.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/devcompanion/queue_files.h"
#include "platform/fs/disk.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::devcompanion {

namespace {

// A different first line (another form of the index) reads as no index.
constexpr std::string_view kHeader = "quillmesh devcompanion index 1\n";
constexpr std::uint64_t kMaxIndexBytes = 64u << 20;

constexpr const char* kIndexName = ".index";

std::string index_path(const DcConfig& c) {
    return base::path_join(c.queue, kIndexName);
}

}  // namespace

// In the harness layout the state folder is part of the key, as in done/a.job, so equal names in
// two folders stay apart.
std::string JobIndex::key(const DcConfig& c, const std::string& dir, const std::string& name) {
    if (dir == c.queue) return name;
    return base::final_component(dir) + "/" + name;
}

// Entries hold views into these strings. Each string has its own allocation, so its address stays
// put when texts_ grows or the index is moved.
std::string_view JobIndex::own(std::string text) {
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    return *texts_.back();
}

JobIndex JobIndex::load(const DcConfig& c) {
    return from(base::read_regular_file(index_path(c), kMaxIndexBytes));
}

JobIndex JobIndex::load(const base::Dir& queue) {
    return from(queue.read_file(kIndexName, kMaxIndexBytes, base::AtName::follow_inside));
}

// A failed read and a foreign first line both give an empty index with rewrite_ set, so a later
// save writes a fresh file rather than appending to the old one.
JobIndex JobIndex::from(base::FileRead r) {
    JobIndex index;
    std::string_view text = r ? index.own(std::move(*r.text)) : std::string_view();
    if (text.substr(0, kHeader.size()) != kHeader) {
        index.rewrite_ = true;
        return index;
    }
    text.remove_prefix(kHeader.size());
    index.entries_.reserve(text.size() / 64);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // A line cut short by a stop mid-append: the next append must not continue it.
            index.rewrite_ = true;
            break;
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++index.lines_;
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {  // a name alone: a new file took it
            index.entries_.erase(line);
            continue;
        }
        const std::string_view key = line.substr(0, tab);
        const std::string_view rest = line.substr(tab + 1);
        const size_t ino_end = rest.find('\t');
        Entry e;
        // The rest is checked where it is read (shown): a bad one only loses its entry there.
        if (key.empty() || ino_end == std::string_view::npos ||
            !base::exact_number(rest.substr(0, ino_end), e.ino) || rest.back() != ']') {
            // A malformed line is dropped and not counted, and reading goes on with the next one.
            --index.lines_;
            index.rewrite_ = true;
            continue;
        }
        e.rest = rest.substr(ino_end + 1);
        index.entries_[key] = e;
    }
    return index;
}

// Only name and inode are compared here; shown also needs size and modification time to match. The
// mark set here is what keep_seen looks at.
bool JobIndex::settled(std::string_view key, std::uint64_t ino) {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.ino != ino) return false;
    it->second.seen = true;
    return true;
}

// Call it only after the files still present have gone through settled or add, or live entries are
// lost. No removal lines are recorded: the dropped names leave the file at its next rewrite.
void JobIndex::keep_seen() {
    std::erase_if(entries_, [](const auto& kv) { return !kv.second.seen; });
}

// The result is for display: project holds the label and request the summary that add stored, and
// fields outside the five keep their defaults. A mismatch or malformed field gives none, and the
// entry itself stays.
std::optional<DcJob> JobIndex::shown(const std::string& key, const struct stat& st) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.ino != static_cast<std::uint64_t>(st.st_ino))
        return std::nullopt;
    std::string_view rest = it->second.rest;
    const size_t a = rest.find('\t');
    // Without a first tab, a + 1 would wrap to 0, so the second search is skipped.
    const size_t b = a == std::string_view::npos ? a : rest.find('\t', a + 1);
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    if (b == std::string_view::npos || !base::exact_number(rest.substr(0, a), size) ||
        !base::exact_number(rest.substr(a + 1, b - a - 1), mtime) ||
        size != static_cast<std::uint64_t>(st.st_size) || mtime != base::stat_mtime_ns(st))
        return std::nullopt;
    auto v = platform::json::parse(rest.substr(b + 1));
    if (!v || !v->is_array() || v->items.size() != 5) return std::nullopt;
    for (const auto& item : v->items)
        if (!item.is_string()) return std::nullopt;
    DcJob job;
    job.id = v->items[0].text;
    job.project = v->items[1].text;
    job.created_at = v->items[2].text;
    job.status = v->items[3].text;
    job.request = v->items[4].text;
    return job;
}

bool JobIndex::add(const std::string& key, const struct stat& st, const DcJob& job, bool harness) {
    // Without the harness flag, a job in one of these two states is not finished and gets no
    // entry; with it, the status field is not looked at.
    if (!harness && (job.status == "pending" || job.status == "running")) return false;
    // A tab or line break in the key would split the line in the wrong place when it is loaded.
    if (key.empty() || key.find_first_of("\t\n\r") != std::string::npos) return false;
    using platform::json::quote;
    const std::string ino = std::to_string(static_cast<std::uint64_t>(st.st_ino));
    const std::string_view line =
        own(key + "\t" + ino + "\t" + std::to_string(static_cast<std::uint64_t>(st.st_size)) +
            "\t" + std::to_string(base::stat_mtime_ns(st)) + "\t[" + quote(job.id, true) + "," +
            quote(job_project_label(job), true) + "," + quote(job.created_at, true) + "," +
            quote(job.status, true) + "," + quote(request_summary(job.request), true) + "]\n");
    added_.push_back(line);
    Entry e;
    e.ino = static_cast<std::uint64_t>(st.st_ino);
    // Skips key, inode and two tabs, and drops the line feed: for key a.json and inode 42 the rest
    // starts at 10 and is 11 shorter than the line.
    e.rest = line.substr(key.size() + ino.size() + 2, line.size() - key.size() - ino.size() - 3);
    e.seen = true;
    entries_[line.substr(0, key.size())] = e;
    return true;
}

void JobIndex::forget(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    entries_.erase(it);
    added_.push_back(own(key + "\n"));
}

Status JobIndex::save(const base::Dir& queue) {
    // Superseded and removal lines count too. With 10 entries the file is rewritten once the lines
    // exceed 2 * 10 + 64 = 84.
    const bool stale = lines_ + added_.size() > 2 * entries_.size() + 64;
    // An empty queue gets no index file.
    if (added_.empty() && !stale && (!rewrite_ || entries_.empty())) return ok_status();
    if (!rewrite_ && !stale) {
        std::string text;
        for (const auto& l : added_) text += l;  // each ends in a line feed
        platform::fs::AppendOptions options;
        // A file created by an append would lack the header and read as no index. A missing file
        // fails with ENOENT instead and goes on to the full rewrite.
        options.create = false;
        Status appended = queue.append(kIndexName, text, options, base::AtName::follow_inside);
        if (appended) {
            lines_ += added_.size();
            added_.clear();
            return ok_status();
        }
        if (appended.error().code != ENOENT) return appended;
    }
    std::string text(kHeader);
    for (const auto& [key, e] : entries_) {
        text.append(key).append("\t").append(std::to_string(e.ino)).append("\t");
        text.append(e.rest).append("\n");
    }
    // On failure the pending lines and rewrite_ stay as they are, so a later save can try again.
    if (Status w = queue.write_atomic(kIndexName, text); !w) return w;
    lines_ = entries_.size();
    added_.clear();
    rewrite_ = false;
    return ok_status();
}

namespace {

void note_not_updated(const base::Dir& queue, const Status& why, const char* tail) {
    std::fprintf(stderr, "[devcompanion] note: job index %s not updated (%s)%s\n",
                 queue.path_of(kIndexName).c_str(), why.message().c_str(), tail);
}

}  // namespace

void JobIndex::save_or_note(const base::Dir& queue) {
    if (Status saved = save(queue); !saved) note_not_updated(queue, saved, "");
}

// An error comes back only when the index can be neither updated nor removed, because it would
// then still list the name.
Status unindex_name(const base::Dir& queue, const std::string& key) {
    JobIndex index = JobIndex::load(queue);
    if (!index.has(key)) return ok_status();
    index.forget(key);
    Status saved = index.save(queue);
    if (saved) return ok_status();
    // An index that cannot be updated goes: the next run builds it again from the job files.
    if (queue.remove(kIndexName)) {
        note_not_updated(queue, saved, "; removed");
        return ok_status();
    }
    return saved;
}

// The stat comes before the read, so if the file's size or time changes in between, the entry no
// longer matches and shown rejects it. A job that is not a regular file or cannot be read is left
// unindexed without a message.
void index_finished(const DcConfig& c, const base::Dir& queue, const std::string& dir,
                    const std::string& name, const DcJob* job) {
    const std::string rel = job_rel(c, dir, name);
    auto st = queue.stat(rel);
    if (!st || !S_ISREG(st->st_mode)) return;
    std::optional<DcJob> read;
    if (!job) {
        auto r = read_dc_job(queue, rel);
        if (!r) return;
        read = std::move(*r);
        job = &*read;
    }
    JobIndex index = JobIndex::load(queue);
    index.add(JobIndex::key(c, dir, name), *st, *job, true);
    index.save_or_note(queue);
}

}  // namespace quillmesh::core::devcompanion
