// The skills layout catalogue (catalogs/skills-layout.json of a data root): every skill
// with the domain directory that holds it, so skills/<domain>/<name>/ is found directly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::catalog {

struct LayoutSkill {
    std::string id;
    std::string name;
    std::string domain;
};

struct SkillsLayoutFile {
    std::vector<LayoutSkill> skills;
};

// Decodes the catalogue text; errors are the JSON reader's text.
Result<SkillsLayoutFile> decode_skills_layout(const std::string& text);

// Reads the catalogue of a data root ("embedded" or a directory) and refuses a repeated
// skill name. The list keeps file order.
Result<std::vector<LayoutSkill>> load_skills_layout(const std::string& root);

// The same, shared rather than copied: the built-in catalogue is read once per process.
std::shared_ptr<const Result<std::vector<LayoutSkill>>> shared_skills_layout(
    const std::string& root);

}  // namespace quillmesh::core::catalog
