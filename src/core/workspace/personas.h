// Persona documents, the active persona and its history.
#pragma once

#include <string>
#include <vector>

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

// Adds one line to .persona-history. Recorded lines are never rewritten: a history that
// cannot be opened loses this line (with a warning), never the earlier ones.
void append_persona_history(const std::string& root, const std::string& line);

// The history event of a persona change made by `event` ("transition", "profile"):
// a first activation when `previous` is empty, nothing when the persona stays the same.
void record_persona_change(const std::string& root, const std::string& event,
                           const std::string& first_event, const std::string& previous,
                           const std::string& next);

// The `personas` listing of a known root.
WorkspaceReport personas_listing(const std::string& root, bool json);

}  // namespace quillmesh::core::workspace
