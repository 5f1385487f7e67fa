// Handoff records and their queue: the record's exact JSON form, content-derived ids, the
// outbox writer, moves between the five states, listings, the API's view and validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

struct HandoffRecord {
    int32_t version = 0;
    std::string htype;      // "type"
    std::string from_role;  // "from"
    std::string to_role;    // "to"
    int32_t priority = 0;
    std::string artifact;
    std::string commit;
    std::string branch;
    bool blocking = false;
    std::string handoff_id;
    std::string created_at;
    bool operator==(const HandoffRecord&) const = default;
};

// One record of a run as the API shows it, with the state whose directory holds it.
struct SwarmHandoffView {
    std::string id;
    std::string htype;
    std::string from_role;
    std::string to_role;
    int32_t priority = 0;
    std::string artifact;
    std::string commit;
    std::string branch;
    bool blocking = false;
    std::string state;
    std::string created_at;
};

// "outbox", "queued", "active", "completed", "failed".
const std::vector<std::string>& handoff_states();

// The compact record, non-ASCII escaped, all eleven members, no line feed.
std::string encode_handoff(const HandoffRecord& record);
// The record reader: keys compared as written, the last occurrence deciding, the first
// failure refusing the record.
Result<HandoffRecord> decode_handoff(std::string_view text);

// The first 16 hex digits of the SHA-256 of encode_handoff(record).
std::string handoff_id_for(const HandoffRecord& record);

// Fills id, created_at and version 1 where empty, finds an id that no state holds and
// writes <run dir>/handoffs/outbox/<id>.json without ever replacing a record. Returns the
// file's path; `record` then holds the final id.
Result<std::string> write_handoff_outbox(const std::string& run_dir, HandoffRecord& record,
                                         const base::FsService& fs = {});
// Removes <run dir>/handoffs/outbox/<id>.json again, reached through the run folder as it was
// written; one already gone counts as removed.
Status withdraw_handoff_outbox(const std::string& run_dir, const std::string& id,
                               const base::FsService& fs = {});
// Renames <id>.json from one state's directory to another's and returns the new path. Fails
// with code kHandoffNotFound when the id is unusable or the source is no regular file, and
// with the reason (code 1) when the target exists or cannot be made or the rename fails.
inline constexpr int kHandoffNotFound = 2;
Result<std::string> move_handoff(const std::string& run_dir, const std::string& id,
                                 const std::string& from_state, const std::string& to_state,
                                 const base::FsService& fs = {});
// Moves to queued/ the records a create left in outbox/ when it was killed between its write
// and its move. Creates hold the run lock over both steps, so under it every record in
// outbox/ is such a leftover. Traces "handoff_queued" for each record moved and
// "handoff_queue_failed" with "<id>: <reason>" for each that could not move, and returns those
// and the ones whose line could not be written.
std::vector<std::string> requeue_stranded_handoffs(const std::string& run_dir,
                                                   const base::FsService& fs = {});
// The readable records of one state in file-name byte order; never fails.
std::vector<HandoffRecord> list_handoffs(const std::string& run_dir, const std::string& state);
std::vector<SwarmHandoffView> collect_swarm_handoffs(const std::string& run_dir);
// The task queue's order: lower priority first. Use with a stable sort.
bool handoff_priority_less(const HandoffRecord& a, const HandoffRecord& b);

// 40 characters of digits and lower-case a to f.
bool is_full_commit_id(const std::string& text);

// Role names: 2 to 32 bytes, a lower-case letter, then lower-case letters, digits, "_", "-".
bool handoff_role_valid(const std::string& role);
// The path under which an artifact is read, or "Artifact path must be relative: ",
// "Artifact path traversal: " or "Artifact escape: " with the path.
Result<std::string> validate_artifact_path(const std::string& run_dir, const std::string& artifact);
// One message per broken rule, in the order of the checks; empty for an acceptable record.
std::vector<std::string> validate_handoff(const HandoffRecord& record, const std::string& run_dir,
                                          const std::vector<std::string>& roles);

}  // namespace quillmesh::core::swarm
