// The `validate` verb: checks the front matter of every skill directory of a data root,
// the canonical skills/<domain>/<skill>/ and the copies in plugins/<plugin>/skills/<skill>/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/skills/skills.h"

namespace quillmesh::core::skills {

struct SkillDirCheck {
    std::int32_t errors = 0;
    std::int32_t warnings = 0;
    std::vector<std::string> lines;
    std::string text;  // the lines joined by "\n"
};

SkillDirCheck validate_skill_dir(const std::string& dir, const std::string& root);
// `dir` is a stored path such as skills/<domain>/<skill>.
SkillDirCheck validate_skill_dir_embedded(const std::string& dir);

// The root "embedded" walks the built-in data; any other text is a directory.
SkillsReport skills_validate(const std::string& root);
SkillsReport skills_validate_embedded();

}  // namespace quillmesh::core::skills
