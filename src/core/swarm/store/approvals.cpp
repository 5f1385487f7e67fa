/*
 * Keeps a run's approval gates in approvals.json and turns them from memory to JSON and back.
 * Writing encodes the whole list and replaces the file while holding the run's lock; reading takes
 * no lock here and decodes the whole file in one go. There is no partial update, so a caller that
 * changes one gate loads the list, edits it and writes all of it back.
 */
#include "core/swarm/store/approvals.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/store/run_store.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::swarm {

namespace {

using platform::json::JsonDecodeError;
using platform::json::Kind;
using platform::json::RecordDoc;

// Members may come in any order. One that is absent leaves the field as SwarmGate initialises it,
// while one of the wrong type fails the read through `err`.
bool read_gate(const RecordDoc& d, size_t p, size_t end, SwarmGate& g, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        using platform::json::read_bool;
        using platform::json::read_text;
        if (key == "id") return read_text(d, v, vend, g.id, err);
        if (key == "description") return read_text(d, v, vend, g.description, err);
        if (key == "required") return read_bool(d, v, vend, g.required, err);
        if (key == "approved") return read_bool(d, v, vend, g.approved, err);
        if (key == "rejected") return read_bool(d, v, vend, g.rejected, err);
        if (key == "reason") return read_text(d, v, vend, g.reason, err);
        // Unknown members are accepted, so a file with extra fields still loads; they are lost at
        // the next write.
        return true;
    });
}

bool read_file_object(const RecordDoc& d, size_t p, size_t end, std::vector<SwarmGate>& gates,
                      JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        // Other top-level members are passed over. An object without "gates" therefore decodes to
        // an empty list, not to an error.
        if (key != "gates") return true;
        return platform::json::read_list(
            d, v, vend, gates, err,
            [&](size_t i, size_t iend, SwarmGate& g) { return read_gate(d, i, iend, g, err); });
    });
}

}  // namespace

// Writes a bare array, so the caller must have the writer at a place where a value may stand. All
// six members go out even when false or empty, under the names read_gate looks for; the two must
// change together.
void write_swarm_gates(platform::json::Writer& w, const std::vector<SwarmGate>& gates) {
    w.begin_array();
    for (const auto& g : gates)
        w.begin_object()
            .member("id", g.id)
            .member("description", g.description)
            .member("required", g.required)
            .member("approved", g.approved)
            .member("rejected", g.rejected)
            .member("reason", g.reason)
            .end_object();
    w.end_array();
}

std::string encode_swarm_approvals(const std::vector<SwarmGate>& gates) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object().key("gates");
    write_swarm_gates(w, gates);
    w.end_object();
    return w.take();
}

Result<std::vector<SwarmGate>> decode_swarm_approvals(std::string_view text) {
    platform::json::ParseOptions options;
    options.lone_surrogate_error = true;
    auto decoded =
        platform::json::decode(text, "", std::vector<SwarmGate>{}, read_file_object, options);
    if (!decoded.ok()) return Result<std::vector<SwarmGate>>::failure(decoded.error.message, 1);
    return std::move(*decoded.value);
}

Result<std::vector<SwarmGate>> load_swarm_approvals(const std::string& run_dir) {
    const std::string path = base::path_join(run_dir, "approvals.json");
    auto file = base::read_regular_file(path, kSwarmRecordMaxBytes);
    // A file that is there but cannot be read must not pass for a run without gates, so only this
    // case is an error.
    if (!file && !base::read_found_nothing(file))
        return Result<std::vector<SwarmGate>>::failure(
            "Cannot read the run's approvals: " + path + ": " + base::read_failure_text(file), 1);
    // No file at this point means that nothing was found, which is the normal state before the
    // first write.
    if (!file || file.text->empty()) return std::vector<SwarmGate>{};
    auto gates = decode_swarm_approvals(*file.text);
    return gates ? std::move(*gates) : std::vector<SwarmGate>{};
}

std::vector<SwarmGate> read_swarm_approvals(const std::string& run_dir) {
    // Drops the read error too, so callers that must tell an unreadable file from an empty list
    // need load_swarm_approvals.
    return load_swarm_approvals(run_dir).value_or(std::vector<SwarmGate>{});
}

Status write_swarm_approvals(const std::string& run_dir, const std::vector<SwarmGate>& gates,
                             const base::FsService& fs) {
    auto run = open_swarm_run_dir(run_dir, true, fs.disk);
    if (!run) return Status::failure(run.message(), 1);
    return write_swarm_approvals(*run, gates);
}

Status write_swarm_approvals(const base::Dir& run, const std::vector<SwarmGate>& gates) {
    // Held until the function returns. It covers this write only, not the load that the list may
    // have come from.
    base::FileLock lock = lock_swarm_run(run);
    if (!lock.held()) return lock.status();
    return run.write_atomic("approvals.json", encode_swarm_approvals(gates) + "\n");
}

}  // namespace quillmesh::core::swarm
