/*
 * Stores each handoff record as one JSON file under a run's handoffs/<state>/ folder, so the
 * folder is the state and a change of state is a rename. A new record gets an id derived from its
 * content and goes to outbox/, from where it is moved on. Writing, moving and requeueing take the
 * run lock before they look for or rename records, and their renames refuse to replace a file.
 * Validation is a separate step that neither the writer nor the reader calls, so a caller must run
 * it.
 */
#include "core/swarm/store/handoffs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/store/run_store.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::swarm {

namespace {

using platform::json::JsonDecodeError;
using platform::json::Kind;
using platform::json::RecordDoc;

// The record's own id and this many suffixed candidates are tried before the writer gives up.
constexpr int kSuffixedIds = 6;
constexpr size_t kMaxArtifactPath = 512;

// An unknown key is passed over, and an absent key leaves its field at the default:
// {"type":"commit"} decodes with version 0, and it is validate_handoff that refuses it. A value
// that cannot be read as its field's type returns false.
bool read_record(const RecordDoc& d, size_t p, size_t end, HandoffRecord& r, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        using platform::json::read_int32;
        using platform::json::read_text;
        if (key == "version") return read_int32(d, v, vend, r.version, err);
        if (key == "type") return read_text(d, v, vend, r.htype, err);
        if (key == "from") return read_text(d, v, vend, r.from_role, err);
        if (key == "to") return read_text(d, v, vend, r.to_role, err);
        if (key == "priority") return read_int32(d, v, vend, r.priority, err);
        if (key == "artifact") return read_text(d, v, vend, r.artifact, err);
        if (key == "commit") return read_text(d, v, vend, r.commit, err);
        if (key == "branch") return read_text(d, v, vend, r.branch, err);
        if (key == "blocking") return platform::json::read_bool(d, v, vend, r.blocking, err);
        if (key == "handoff_id") return read_text(d, v, vend, r.handoff_id, err);
        if (key == "created_at") return read_text(d, v, vend, r.created_at, err);
        return true;
    });
}

std::string state_dir(const std::string& run_dir, const std::string& state) {
    return base::path_join(run_dir, "handoffs", state);
}

// Milliseconds since the system started.
uint64_t tick_millis() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Lower-case without leading zeros, built from the lowest digit up: 0x2a gives "a", then "2a".
// Testing at the end of the loop lets 0 give "0".
std::string hex(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

// Looks in all five state folders, because a record keeps its id while it moves: an id free in
// outbox/ may belong to a record in completed/.
bool id_taken(const std::string& run_dir, const std::string& id) {
    for (const auto& state : handoff_states()) {
        const std::string path = base::path_join(state_dir(run_dir, state), id + ".json");
        if (base::path_lexists(path) && !base::is_directory(path)) return true;
    }
    return false;
}

// `path` is `root` or lies below it; both already resolved.
bool inside(std::string path, std::string root) {
    while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    if (path == root) return true;
    // The byte after the root must be a slash: with root /r/run, /r/run/a is inside, while
    // /r/run2/a shares the six-byte prefix but has "2" there.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

}  // namespace

const std::vector<std::string>& handoff_states() {
    static const std::vector<std::string> states = {"outbox", "queued", "active", "completed",
                                                    "failed"};
    return states;
}

// The member order and the options are part of the format: handoff_id_for hashes this text, so
// moving, adding or renaming a member changes the id that the same record gets.
std::string encode_handoff(const HandoffRecord& r) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object()
        .member("version", r.version)
        .member("type", r.htype)
        .member("from", r.from_role)
        .member("to", r.to_role)
        .member("priority", r.priority)
        .member("artifact", r.artifact)
        .member("commit", r.commit)
        .member("branch", r.branch)
        .member("blocking", r.blocking)
        .member("handoff_id", r.handoff_id)
        .member("created_at", r.created_at)
        .end_object();
    return w.take();
}

Result<HandoffRecord> decode_handoff(std::string_view text) {
    platform::json::ParseOptions options;
    options.lone_surrogate_error = true;
    auto decoded = platform::json::decode(text, "", HandoffRecord{}, read_record, options);
    if (!decoded.ok()) return Result<HandoffRecord>::failure(decoded.error.message, 1);
    return std::move(*decoded.value);
}

std::string handoff_id_for(const HandoffRecord& record) {
    return platform::crypto::sha256_hex(encode_handoff(record)).substr(0, 16);
}

Status withdraw_handoff_outbox(const std::string& run_dir, const std::string& id,
                               const base::FsService& fs) {
    const std::string path = base::path_join(state_dir(run_dir, "outbox"), id + ".json");
    auto run = open_swarm_run_dir(run_dir, false, fs.disk);
    if (!run) return Status::failure("cannot withdraw " + path + ": " + run.message(), 1);
    if (Status removed = run->remove("handoffs/outbox/" + id + ".json"); !removed)
        return Status::failure("cannot withdraw " + path + ": " + removed.message(), 1);
    return ok_status();
}

Result<std::string> write_handoff_outbox(const std::string& run_dir, HandoffRecord& record,
                                         const base::FsService& fs) {
    using Out = Result<std::string>;
    // The id is taken before the time is set, so two records with equal content and no created_at
    // get the same id, and the second one falls back to a suffixed id below.
    if (record.handoff_id.empty()) record.handoff_id = handoff_id_for(record);
    if (record.created_at.empty()) record.created_at = platform::clock::now_stamp();
    if (record.version == 0) record.version = 1;
    // The id becomes a file name.
    if (!base::is_plain_component(record.handoff_id))
        return Out::failure("invalid handoff id: " + record.handoff_id, 1);
    auto run = open_swarm_run_dir(run_dir, true, fs.disk);
    if (!run) return Out::failure(run.message(), 1);
    if (auto box = run->make("handoffs/outbox"); !box) return Out::failure(box.message(), 1);

    // The clash check and the rename form one step for every writer of this run.
    base::FileLock lock = lock_swarm_run(*run);
    if (!lock.held()) return Out::failure(lock.error(), 1);
    // Hashed again now that id, time and version are filled, so suffixed candidates start from a
    // stem of their own.
    const std::string stem = handoff_id_for(record);
    const uint64_t tick = tick_millis();
    std::string candidate = record.handoff_id;
    // Seven tries at most: n = 0 takes the record's own id, n = 1 to 6 take suffixed ones, and the
    // seventh failure ends with the collision message.
    for (int n = 0;; ++n) {
        if (!id_taken(run_dir, candidate)) {
            // The id inside the file must match the file name, so a copy carries the candidate.
            // The caller's record takes it over only after the rename succeeded.
            HandoffRecord final_record = record;
            final_record.handoff_id = candidate;
            const std::string target = "handoffs/outbox/" + candidate + ".json";
            auto tmp = run->write_temp(target, encode_handoff(final_record) + "\n");
            if (!tmp) return Out::failure(tmp.message(), 1);
            // A record is never replaced: a name taken meanwhile tries the next id.
            Status moved = run->rename_noreplace(*tmp, *run, target);
            if (moved) {
                record = std::move(final_record);
                return base::path_join(state_dir(run_dir, "outbox"), candidate + ".json");
            }
            if (Status gone = run->remove(*tmp); !gone) {
                // The rename's failure is the one to tell; a dead writer's sweep takes it.
            }
            // EEXIST means that only the name was taken, and the loop goes on; any other error
            // ends the write at once.
            if (moved.error().code != EEXIST) return Out::failure(moved.message(), 1);
        }
        if (n >= kSuffixedIds)
            return Out::failure("handoff id collision: " + candidate + " exists already", 1);
        // Keeps the low 16 bits, one to four hex digits. With a tick of 0x1fffe, n = 0 gives
        // "fffe", n = 1 "ffff" and n = 2 wraps to "0", so successive candidates differ.
        candidate = stem + hex((tick + static_cast<uint64_t>(n)) & 0xffff);
    }
}

// The content is not rewritten, so the new state shows only in the folder. The failure codes
// matter to requeue_stranded_handoffs, which passes over kHandoffNotFound and reports the rest.
Result<std::string> move_handoff(const std::string& run_dir, const std::string& id,
                                 const std::string& from_state, const std::string& to_state,
                                 const base::FsService& fs) {
    using Out = Result<std::string>;
    if (!base::is_plain_component(id) || !base::is_plain_component(from_state) ||
        !base::is_plain_component(to_state))
        return Out::failure("invalid handoff id or state: " + id, kHandoffNotFound);
    const std::string source = base::path_join(state_dir(run_dir, from_state), id + ".json");
    auto run = open_swarm_run_dir(run_dir, false, fs.disk);
    if (!run) {
        // A run that cannot be opened counts as a handoff not found, except when a link leads
        // outside: that keeps code 1, so it is reported and not passed over.
        if (base::is_link_outside(run.error())) return Out::failure(run.message(), 1);
        return Out::failure(source + " is not a handoff file", kHandoffNotFound);
    }
    base::FileLock lock = lock_swarm_run(*run);
    if (!lock.held()) return Out::failure(lock.error(), 1);
    const std::string from = "handoffs/" + from_state + "/" + id + ".json";
    // A record reached through a link that stays inside is one (the link itself moves); one
    // leading out is refused, naming it.
    auto st = run->stat_followed(from);
    if (!st || !S_ISREG(st->st_mode)) {
        if (!st && base::is_link_outside(st.error())) return Out::failure(st.message(), 1);
        return Out::failure(source + " is not a handoff file", kHandoffNotFound);
    }
    auto to = run->make("handoffs/" + to_state);
    if (!to) return Out::failure(to.message(), 1);
    const std::string target = "handoffs/" + to_state + "/" + id + ".json";
    // A record is never replaced: a target that exists leaves the source where it is.
    if (Status moved = run->rename_noreplace(from, *run, target); !moved)
        return Out::failure(moved.message(), 1);
    return base::path_join(state_dir(run_dir, to_state), id + ".json");
}

// Moves each record separately, so one that cannot move does not hold up the next. The lock comes
// before the listing: otherwise a create still between its write and its move would look like a
// leftover.
std::vector<std::string> requeue_stranded_handoffs(const std::string& run_dir,
                                                   const base::FsService& fs) {
    std::vector<std::string> failed;
    const std::string outbox = state_dir(run_dir, "outbox");
    base::FileLock lock = lock_swarm_run(run_dir, fs);
    if (!lock.held()) return failed;
    if (!base::is_directory(outbox)) return failed;
    auto names = base::list_directory(outbox);
    if (!names) return failed;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        // A file called just ".json" has 5 bytes and would give an empty id.
        if (!name.ends_with(".json") || name.size() == 5) continue;
        const std::string id = name.substr(0, name.size() - 5);
        auto moved = move_handoff(run_dir, id, "outbox", "queued", fs);
        if (moved) {
            if (Status traced = append_swarm_trace(run_dir, "handoff_queued", id, fs); !traced)
                failed.push_back(id + ": queued, but " + traced.message());
        } else if (moved.error().code != kHandoffNotFound) {
            // It stays in outbox/, named in the trace at each verb until it can move.
            failed.push_back(id + ": " + moved.message());
            // The trace gets the reason as it stands; only afterwards is the trace's own failure
            // added to the returned text.
            if (Status traced =
                    append_swarm_trace(run_dir, "handoff_queue_failed", failed.back(), fs);
                !traced)
                failed.back() += "; " + traced.message();
        }
    }
    return failed;
}

// Every problem just makes the list shorter: a bad state name, a missing folder, a file that is
// empty or cannot be read, a record that does not decode.
std::vector<HandoffRecord> list_handoffs(const std::string& run_dir, const std::string& state) {
    std::vector<HandoffRecord> out;
    if (!base::is_plain_component(state)) return out;
    const std::string dir = state_dir(run_dir, state);
    if (!base::is_directory(dir)) return out;
    auto names = base::list_directory(dir);
    if (!names) return out;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!name.ends_with(".json")) continue;
        auto file = base::read_regular_file(base::path_join(dir, name), kSwarmRecordMaxBytes);
        if (!file || file.text->empty()) continue;
        auto record = decode_handoff(*file.text);
        if (record) out.push_back(std::move(*record));
    }
    return out;
}

// The state comes from the folder being read, as the record holds none. The values are given by
// position, so they must follow the member order of SwarmHandoffView.
std::vector<SwarmHandoffView> collect_swarm_handoffs(const std::string& run_dir) {
    std::vector<SwarmHandoffView> out;
    for (const auto& state : handoff_states())
        for (auto& r : list_handoffs(run_dir, state))
            out.push_back({r.handoff_id, r.htype, r.from_role, r.to_role, r.priority, r.artifact,
                           r.commit, r.branch, r.blocking, state, r.created_at});
    return out;
}

// Strictly less, so equal priorities count as equivalent and a stable sort keeps their order: 5,
// 1, 5 becomes 1 and then the two fives as they stood.
bool handoff_priority_less(const HandoffRecord& a, const HandoffRecord& b) {
    return a.priority < b.priority;
}

// Upper-case digits are refused here; validate_handoff lowers the text first and so accepts them.
bool is_full_commit_id(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The length test comes first, so role[0] exists. "qa" and "dev-2" pass; "q" is too short and "2a"
// starts with a digit.
bool handoff_role_valid(const std::string& role) {
    if (role.size() < 2 || role.size() > 32) return false;
    if (role[0] < 'a' || role[0] > 'z') return false;
    return std::all_of(role.begin() + 1, role.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Judges the text first, then where the path leads once resolved. Two dots in a row are refused
// even inside a name such as a..b. An existing artifact comes back as its resolved path, one not
// there yet as the joined path.
Result<std::string> validate_artifact_path(const std::string& run_dir,
                                           const std::string& artifact) {
    using Out = Result<std::string>;
    if (!artifact.empty() && artifact[0] == '/')
        return Out::failure("Artifact path must be relative: " + artifact, 0);
    if (artifact.find("..") != std::string::npos)
        return Out::failure("Artifact path traversal: " + artifact, 0);
    const std::string candidate = run_dir + "/" + artifact;
    const auto root = base::resolved_path(run_dir);
    if (!base::path_lexists(candidate)) {
        // Not there yet: where it would be written must still lie inside the run, so a
        // linked directory cannot lead a later write out of it.
        auto where = base::resolved_path(candidate);
        if (root && where && inside(*where, *root)) return candidate;
        return Out::failure("Artifact escape: " + artifact, 0);
    }
    const std::string real = base::real_path(candidate);
    if (root && !real.empty() && inside(real, *root)) return real;
    return Out::failure("Artifact escape: " + artifact, 0);
}

// Goes on after a broken rule, so one call can report several. "human" may send or receive without
// being in roles. The commit and branch rules apply only to type "commit".
std::vector<std::string> validate_handoff(const HandoffRecord& r, const std::string& run_dir,
                                          const std::vector<std::string>& roles) {
    std::vector<std::string> out;
    if (r.version != 1) out.push_back("version must be 1");
    const auto& types = base::allowed_handoff_types;
    if (std::find(types.begin(), types.end(), r.htype) == types.end()) {
        std::vector<std::string> names(types.begin(), types.end());
        out.push_back("type must be one of [" + base::join_strings(names, ", ") + "], got " +
                      r.htype);
    }
    auto check_role = [&](const std::string& role, const char* invalid, const char* unknown) {
        if (!handoff_role_valid(role))
            out.push_back(invalid + role);
        else if (role != "human" && std::find(roles.begin(), roles.end(), role) == roles.end())
            out.push_back(unknown + role);
    };
    check_role(r.from_role, "from invalid: ", "unknown from role: ");
    check_role(r.to_role, "to invalid: ", "unknown to role: ");
    if (r.priority < 0 || r.priority > 100) out.push_back("priority must be int 0..100");
    if (!r.artifact.empty()) {
        if (r.artifact.size() > kMaxArtifactPath) out.push_back("artifact path too long");
        if (auto checked = validate_artifact_path(run_dir, r.artifact); !checked)
            out.push_back(checked.message());
    }
    if (r.htype == "commit") {
        if (!is_full_commit_id(base::to_lower_ascii(r.commit)))
            out.push_back("commit must be 40 hex chars");
        if (r.branch.empty())
            out.push_back("branch required for commit handoff");
        else if (r.branch.find("..") != std::string::npos || r.branch[0] == '/')
            out.push_back("branch traversal");
        else if (r.branch[0] == '-')
            // git would take it for an option
            out.push_back("branch must not begin with '-'");
    }
    return out;
}

}  // namespace quillmesh::core::swarm
