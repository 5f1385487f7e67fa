/*
 * Translates job records between JSON text and DcJob, and edits the claim in a harness file. Both
 * layouts are decoded by the same read_job but written differently: dc_job_text writes a whole
 * workspace record from the struct, while harness_text_with_claim splices the original text, since
 * a harness file has members DcJob does not hold and a rewrite from the struct would lose them.
 * The label helpers supply display names when a record leaves fields empty.
 */
#include "core/devcompanion/job.h"

#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/devcompanion/queue_files.h"
#include "platform/json/json_writer.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::devcompanion {

namespace {

using platform::json::JsonDecodeError;
using platform::json::Kind;
using platform::json::RecordDoc;

// Members are matched by key, in whatever order the file has them. An absent member leaves its
// field at the DcJob default, so a harness file as harness_job_text writes it, without a status,
// gives an empty one.
bool read_job(const RecordDoc& d, size_t p, size_t end, DcJob& job, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        using platform::json::read_text;
        if (key == "id") return read_text(d, v, vend, job.id, err);
        if (key == "created_at") return read_text(d, v, vend, job.created_at, err);
        if (key == "project") return read_text(d, v, vend, job.project, err);
        if (key == "project_path") return read_text(d, v, vend, job.project_path, err);
        if (key == "repo_path") return read_text(d, v, vend, job.repo_path, err);
        if (key == "request") return read_text(d, v, vend, job.request, err);
        if (key == "template") return read_text(d, v, vend, job.template_name, err);
        if (key == "status") return read_text(d, v, vend, job.status, err);
        if (key == "completed_at") return read_text(d, v, vend, job.completed_at, err);
        if (key == "claimed_by") return read_text(d, v, vend, job.claimed_by, err);
        if (key == "llm") {
            if (d.kind_at(v) != Kind::Bool) {
                err = d.expected(v, vend, "boolean");
                return false;
            }
            // The kind is known to be Bool here, so the first letter tells true from false.
            job.llm = d.text()[v] == 't';
        }
        // Unknown keys are accepted, such as the limits and actions_allowed of a harness file.
        return true;
    });
}

}  // namespace

Result<DcJob> read_dc_job(const std::string& path) {
    base::FileRead r = base::read_regular_file(path, kMaxJobFileBytes);
    if (!r) return Result<DcJob>::failure("read failed: " + base::read_failure_text(r));
    return decode_dc_job(*r.text);
}

Result<DcJob> read_dc_job(const base::Dir& dir, const std::string& rel) {
    base::FileRead r = dir.read_file(rel, kMaxJobFileBytes, base::AtName::follow_inside);
    if (!r) return Result<DcJob>::failure("read failed: " + base::read_failure_text(r));
    return decode_dc_job(*r.text);
}

Result<DcJob> decode_dc_job(std::string_view text) {
    auto decoded = platform::json::decode(text, "", DcJob{}, read_job);
    if (!decoded.ok()) return Result<DcJob>::failure("decode failed: " + decoded.error.text());
    return std::move(*decoded.value);
}

// Keys outside DcJob are not written, and an empty claimed_by leaves its key out, so clearing the
// field removes the claim from the file.
std::string dc_job_text(const DcJob& job) {
    platform::json::WriteOptions options;
    options.escape_non_ascii = true;
    platform::json::Writer w(options);
    w.begin_object()
        .member("id", job.id)
        .member("created_at", job.created_at)
        .member("project", job.project)
        .member("project_path", job.project_path)
        .member("repo_path", job.repo_path)
        .member("request", job.request)
        .member("template", job.template_name)
        .member("status", job.status)
        .member("completed_at", job.completed_at)
        .member("llm", job.llm);
    if (!job.claimed_by.empty()) w.member("claimed_by", job.claimed_by);
    w.end_object();
    return w.take() + "\n";
}

Status write_dc_job(const base::Dir& dir, const std::string& rel, const DcJob& job) {
    return dir.write_atomic(rel, dc_job_text(job));
}

std::string claim_record() {
    return base::process_mark_text(base::this_process_mark());
}

std::optional<base::ProcessMark> claim_holder(const std::string& record) {
    return base::parse_process_mark(record);
}

// Decoding serves only to find offsets; the result is then joined from slices of the original
// text. An empty record on a text without the member returns the text unchanged.
std::optional<std::string> harness_text_with_claim(const std::string& text,
                                                   const std::string& record) {
    struct Member {
        size_t key = 0;  // its opening quote
        size_t value = 0, end = 0;
    };
    struct Spots {
        size_t open = 0;
        std::vector<Member> members;
        size_t claim = std::string::npos;  // index in members
    };
    auto spots = platform::json::decode(
        text, "", Spots{}, [](const RecordDoc& d, size_t p, size_t, Spots& s, JsonDecodeError&) {
            if (d.kind_at(p) != Kind::Object) return false;
            s.open = p;
            return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
                if (key == "claimed_by") s.claim = s.members.size();
                // The key is a view into the document's text just past its opening quote, so its
                // distance from the start, less one, is the quote's offset: in {"id":1} the key
                // starts at 2 and the quote lies at 1.
                const auto at = static_cast<size_t>(key.data() - d.text().data()) - 1;
                s.members.push_back({at, v, vend});
                return true;
            });
        });
    if (!spots.ok()) return std::nullopt;
    const Spots& s = *spots.value;
    const std::string value = platform::json::quote(record, true);
    if (s.claim != std::string::npos) {
        const size_t i = s.claim;
        const Member& m = s.members[i];
        if (!record.empty()) return text.substr(0, m.value) + value + text.substr(m.end);
        // The member goes with the separator that joined it to its neighbour.
        if (i + 1 < s.members.size())
            return text.substr(0, m.key) + text.substr(s.members[i + 1].key);
        // As the last of several, the member goes with the comma before it:
        // {"a":1,"claimed_by":"x"} becomes {"a":1}. A sole member has no separator and leaves {}.
        if (i > 0) return text.substr(0, s.members[i - 1].end) + text.substr(m.end);
        return text.substr(0, m.key) + text.substr(m.end);
    }
    if (record.empty()) return text;
    if (s.members.empty())
        return text.substr(0, s.open + 1) + "\"claimed_by\": " + value + text.substr(s.open + 1);
    // Indented like the member that follows it.
    const size_t first = s.members.front().key;
    // This is what lies between the brace and the first key. Repeating it after the new member's
    // comma puts the old first member on its own line again when the file is indented, and adds
    // nothing when it is compact.
    const std::string gap = text.substr(s.open + 1, first - s.open - 1);
    return text.substr(0, first) + "\"claimed_by\": " + value + "," + gap + text.substr(first);
}

// Each text is quoted, so a quote or line feed in a request cannot break the JSON. No status or
// project is written: the state is the folder the file lies in, and job_project_label falls back
// to repo_path.
std::string harness_job_text(const std::string& id, const std::string& created_at,
                             const std::string& request, const std::string& repo_path) {
    using platform::json::quote;
    return "{\n  \"id\": " + quote(id, true) + ",\n  \"created_at\": " + quote(created_at, true) +
           ",\n  \"request\": " + quote(request, true) +
           ",\n  \"repo_path\": " + quote(repo_path, true) +
           ",\n  \"llm\": true,\n  \"limits\": {\"timeout_sec\": 1800, \"max_steps\": 25},\n"
           "  \"actions_allowed\": [\"plan_only\"]\n}\n";
}

// Only the last extension is cut, so a.b.json gives a.b.
std::string job_id_label(const DcJob& job, const std::string& file_name) {
    if (!job.id.empty()) return job.id;
    auto dot = file_name.find_last_of('.');
    return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

std::string job_project_label(const DcJob& job) {
    if (!job.project.empty()) return job.project;
    if (!job.project_path.empty()) return base::final_component(job.project_path);
    if (!job.repo_path.empty()) return base::final_component(job.repo_path);
    return "?";
}

}  // namespace quillmesh::core::devcompanion
