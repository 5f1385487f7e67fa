// Persona documents, the active persona and its history.
#pragma once

#include <string>
#include <vector>

#include "core/base/dir.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::workspace {

struct PersonaMeta {
    bool loaded = false;  // the document was read and has a front-matter block
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::string output_format;
    std::vector<std::string> handoffs;  // target persona names, in file order
};

PersonaMeta load_persona_meta(const std::string& root, const std::string& name);

// Adds one line to .persona-history through the workspace's handle, in one append, its
// control bytes escaped so a name cannot start a line of its own. Recorded lines are never
// rewritten: a history that cannot be opened loses this line (with a warning), never the
// earlier ones. A link there leading out of the workspace fails the call, naming it, and
// nothing is appended.
[[nodiscard]] Status append_persona_history(const base::Dir& ws, const std::string& line);

// The refusal of a history line before anything else is written: the history is a link
// leading out of the workspace. A persona is set first and its line added after, so the
// history never tells of a change that did not happen.
[[nodiscard]] Status history_refusal(const base::Dir& ws);

// The history event of a persona change made by `event` ("transition", "profile"):
// a first activation when `previous` is empty, nothing when the persona stays the same.
[[nodiscard]] Status record_persona_change(const base::Dir& ws, const std::string& event,
                                           const std::string& first_event,
                                           const std::string& previous, const std::string& next);

// The failure of a command whose history line was refused.
WorkspaceReport history_refused(const Status& refused);

// The `personas` listing of a known root.
WorkspaceReport personas_listing(const std::string& root, bool json);

}  // namespace quillmesh::core::workspace
