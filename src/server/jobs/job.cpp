/*
 * Keeps background jobs in a table that remembers insertion order, and turns jobs, the table, end
 * records and create requests into JSON and back. Each decoder hands json::decode a callback that
 * insists on an object, then walks its members and fills a record that starts at its defaults.
 * Table keys travel as raw JSON text from decode_job_table through JobTable to key_text, so
 * loading and saving a store does not escape them twice. Nothing here takes a lock: a table shared
 * between threads needs its caller's.
 */
#include "server/jobs/job.h"

#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace quillmesh::server {

namespace json = platform::json;

// keys_ and jobs_ must hold the same ids: one gives the order, the other the lookup. Map nodes do
// not move, so a pointer from find survives puts of other keys, and a put of the same key changes
// the job it points at; create_job keeps such a reference.
void JobTable::put(const std::string& key, Job job) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) {
        keys_.push_back(key);
        jobs_.emplace(key, std::move(job));
    } else {
        it->second = std::move(job);
    }
}

Job* JobTable::find(const std::string& key) {
    auto it = jobs_.find(key);
    return it == jobs_.end() ? nullptr : &it->second;
}

const Job* JobTable::find(const std::string& key) const {
    auto it = jobs_.find(key);
    return it == jobs_.end() ? nullptr : &it->second;
}

// Pointers from find to this job end here; those to other jobs stay good. It also shifts keys_, so
// a loop over keys() must not call it.
bool JobTable::erase(const std::string& key) {
    if (!jobs_.erase(key)) return false;
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (*it == key) {
            keys_.erase(it);
            break;
        }
    }
    return true;
}

namespace {

void write_job(json::Writer& w, const Job& job) {
    // These names must match the ones read_job looks for, or the field quietly comes back as its
    // default.
    w.begin_object();
    w.member("id", job.id).member("cmd", job.cmd);
    w.member("args", job.args);
    w.member("status", job.status)
        .member("started_at", job.started_at)
        .member("ended_at", job.ended_at)
        .member("exit_code", static_cast<int64_t>(job.exit_code))
        .member("workspace", job.workspace)
        .member("retry_of", job.retry_of);
    w.end_object();
}

json::WriteOptions compact(bool escape_non_ascii) {
    json::WriteOptions o;
    o.escape_non_ascii = escape_non_ascii;
    return o;
}

// A key read from the store is its raw text, escapes included; it goes back out as it came.
// Keys that need escaping of their own are decoded and quoted again.
std::string key_text(const std::string& key, bool escape_non_ascii) {
    bool plain = true;
    for (unsigned char c : key)
        if (c < 0x20 || c == '"' || (escape_non_ascii && c >= 0x80)) plain = false;
    if (plain) return "\"" + key + "\"";
    auto decoded = json::parse("\"" + key + "\"");
    // Decoding first keeps existing escapes from being escaped again; a key that does not parse as
    // a string is quoted as it stands.
    return json::quote(decoded && decoded->is_string() ? decoded->text : key, escape_non_ascii);
}

bool read_job(const json::RecordDoc& d, size_t p, size_t end, Job& job,
              json::JsonDecodeError& err) {
    if (d.kind_at(p) != json::Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    // Clears what the caller passed in, so a member the object lacks reads as its default, such as
    // -1 for exit_code.
    job = Job{};
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (key == "args") return json::read_string_list(d, v, vend, job.args, err);
        // Written by the runner as a plain integer; a fraction is no exit code.
        if (key == "exit_code")
            return json::read_int32(d, v, vend, job.exit_code, err, json::IntegerForm::plain,
                                    "exit_code");
        std::string* text = key == "id"           ? &job.id
                            : key == "cmd"        ? &job.cmd
                            : key == "status"     ? &job.status
                            : key == "started_at" ? &job.started_at
                            : key == "ended_at"   ? &job.ended_at
                            : key == "workspace"  ? &job.workspace
                            : key == "retry_of"   ? &job.retry_of
                                                  : nullptr;
        // An unknown member is no error, but it is not kept either: the next write of the store
        // drops it.
        if (!text) return true;
        return json::read_text(d, v, vend, *text, err);
    });
}

}  // namespace

std::string encode_job(const Job& job, bool escape_non_ascii) {
    json::Writer w(compact(escape_non_ascii));
    write_job(w, job);
    return w.take();
}

std::string encode_job_table(const JobTable& table, bool escape_non_ascii) {
    std::string out = "{";
    bool first = true;
    for (const auto& key : table.keys()) {
        if (!first) out += ',';
        first = false;
        out += key_text(key, escape_non_ascii);
        out += ':';
        // The dereference relies on put and erase keeping every listed key in the map.
        out += encode_job(*table.find(key), escape_non_ascii);
    }
    out += '}';
    return out;
}

json::Decoded<JobTable> decode_job_table(std::string_view text) {
    return json::decode(text, "", JobTable{},
                        [](const json::RecordDoc& d, size_t p, size_t end, JobTable& table,
                           json::JsonDecodeError& err) {
                            if (d.kind_at(p) != json::Kind::Object) {
                                err = d.expected(p, end, "object");
                                return false;
                            }
                            return d.each_member(p,
                                                 [&](std::string_view key, size_t v, size_t vend) {
                                                     Job job;
                                                     // One bad job fails the whole decode;
                                                     // restored_runner then starts empty and holds on to
                                                     // the text, instead of running with a table that
                                                     // lacks a job.
                                                     if (!read_job(d, v, vend, job, err))
                                                         return false;
                                                     // Filed under the member's name, which is not
                                                     // compared with job.id. If a name comes twice, the
                                                     // later job wins in the earlier one's place.
                                                     table.put(std::string(key), std::move(job));
                                                     return true;
                                                 });
                        });
}

std::string encode_job_end(const JobEnd& end) {
    json::Writer w(compact(true));
    w.begin_object();
    w.member("status", end.status)
        .member("exit_code", static_cast<int64_t>(end.exit_code))
        .member("ended_at", end.ended_at);
    w.end_object();
    return w.take();
}

json::Decoded<JobEnd> decode_job_end(std::string_view text) {
    return json::decode(
        text, "", JobEnd{},
        [](const json::RecordDoc& d, size_t p, size_t end, JobEnd& out,
           json::JsonDecodeError& err) {
            if (d.kind_at(p) != json::Kind::Object) {
                err = d.expected(p, end, "object");
                return false;
            }
            // A record without a status leaves it "", which is_terminal refuses, so
            // settle_interrupted marks the job failed.
            return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
                if (key == "exit_code")
                    return json::read_int32(d, v, vend, out.exit_code, err,
                                            json::IntegerForm::plain, "exit_code");
                if (key == "status") return json::read_text(d, v, vend, out.status, err);
                if (key == "ended_at") return json::read_text(d, v, vend, out.ended_at, err);
                return true;
            });
        });
}

json::Decoded<JobCreateReq> decode_job_create_req(std::string_view text) {
    return json::decode(text, "", JobCreateReq{},
                        [](const json::RecordDoc& d, size_t p, size_t end, JobCreateReq& req,
                           json::JsonDecodeError& err) {
                            if (d.kind_at(p) != json::Kind::Object) {
                                err = d.expected(p, end, "object");
                                return false;
                            }
                            // An empty object decodes to a request with all three fields empty;
                            // whether a cmd is required is not decided here.
                            return d.each_member(
                                p, [&](std::string_view key, size_t v, size_t vend) {
                                    if (key == "cmd")
                                        return json::read_text(d, v, vend, req.cmd, err);
                                    if (key == "workspace")
                                        return json::read_text(d, v, vend, req.workspace, err);
                                    if (key == "args")
                                        return json::read_string_list(d, v, vend, req.args, err);
                                    return true;
                                });
                        });
}

// Neither "/" nor "." passes, so safe_name can use a valid id unchanged as a file name.
bool is_valid_job_id(std::string_view id) {
    if (id.size() < 5 || id.substr(0, 4) != "job_") return false;
    for (char c : id.substr(4)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Not the opposite of the runner's is_active: "" is neither, so end_at_once passes over such a job
// while ask_to_cancel still accepts it.
bool is_terminal(std::string_view status) {
    return status == "failed" || status == "completed" || status == "canceled" ||
           status == "rejected";
}

}  // namespace quillmesh::server
