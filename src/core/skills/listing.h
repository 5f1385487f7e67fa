// The `list` verb: the skills of the layout catalogue grouped by domain, and the description
// lookup it shares with the Cursor skills index.
#pragma once

#include <string>

#include "core/catalog/catalog.h"
#include "core/skills/skills.h"

namespace quillmesh::core::skills {

// The entry's domain, or its id up to the first separator when the domain is empty.
std::string skill_group(const catalog::LayoutSkill& skill);

// The front-matter description of a SKILL.md, cut to 120 bytes; "" when there is none.
// Takes a path on disk or into the built-in data ("embedded/...").
std::string skill_description(const std::string& path);

SkillsReport skills_list(const std::string& root, const std::string& domain);

}  // namespace quillmesh::core::skills
