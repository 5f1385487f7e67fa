// A run's approvals.json: the gates in their JSON form, read back by the record rules.
#pragma once

#include <string>
#include <vector>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "core/swarm/catalogue/recipes.h"
#include "platform/json/json_writer.h"
#include "platform/result.h"

namespace quillmesh::core::swarm {

// A JSON array of gate objects with all six members, in list order.
void write_swarm_gates(platform::json::Writer& w, const std::vector<SwarmGate>& gates);
// {"gates":[...]}, compact and non-ASCII escaped, without a line feed.
std::string encode_swarm_approvals(const std::vector<SwarmGate>& gates);
// The gates of an approvals document; keys compared as written, the last "gates" deciding.
Result<std::vector<SwarmGate>> decode_swarm_approvals(std::string_view text);

// The gates of <run dir>/approvals.json; empty for a file that does not exist, is empty or is
// refused; a failure naming the path and why when something stands there that cannot be read.
Result<std::vector<SwarmGate>> load_swarm_approvals(const std::string& run_dir);
// As load_swarm_approvals, with a file that cannot be read giving no gates as well.
std::vector<SwarmGate> read_swarm_approvals(const std::string& run_dir);
// Replaces approvals.json atomically. Callers that decide a gate hold lock_swarm_run around
// the read, the change and this write.
[[nodiscard]] Status write_swarm_approvals(const std::string& run_dir,
                                           const std::vector<SwarmGate>& gates,
                                           const base::FsService& fs = {});
// The same through the open run folder.
[[nodiscard]] Status write_swarm_approvals(const base::Dir& run,
                                           const std::vector<SwarmGate>& gates);

}  // namespace quillmesh::core::swarm
