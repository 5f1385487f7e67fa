// The files of a new AI workspace, built into the program.
#pragma once

#include <array>
#include <string_view>

namespace quillmesh::core::workspace {

extern const std::string_view workspace_agents_md;
extern const std::string_view workspace_gitignore;
extern const std::string_view workspace_knowledge_readme;
extern const std::string_view workspace_learnings_general;
extern const std::string_view workspace_todos_pending;
extern const std::string_view workspace_packs_readme;
extern const std::string_view workspace_people_readme;
extern const std::string_view workspace_persona_implementer;
extern const std::string_view workspace_persona_reviewer;
extern const std::string_view workspace_persona_researcher;
extern const std::string_view workspace_persona_architect;

struct ScaffoldFile {
    std::string_view path;  // relative to the workspace
    std::string_view text;
};
// The files `workspace init` writes, in order; knowledge/processes/.gitkeep is empty.
const std::array<ScaffoldFile, 12>& workspace_scaffold_files();

}  // namespace quillmesh::core::workspace
