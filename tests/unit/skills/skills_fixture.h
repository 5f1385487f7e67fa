// Small data roots for the skills tests: a catalogue plus SKILL.md files, on disk or as a
// substitute built-in store.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/base/store.h"
#include "test_support.h"

namespace quillmesh::testing {

inline std::string skill_md(const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
}

// A catalogue of domain/name ids, in the order given.
inline std::string layout_json(const std::vector<std::pair<std::string, std::string>>& skills) {
    std::string text = "{\"layout\":\"skills/<domain>/<name>/SKILL.md\",\"skills\":[";
    for (size_t i = 0; i < skills.size(); ++i) {
        const auto& [domain, name] = skills[i];
        text += (i ? "," : "") + std::string("{\"id\":\"") + domain + "/" + name +
                "\",\"name\":\"" + name + "\",\"domain\":\"" + domain + "\"}";
    }
    return text + "]}";
}

// A data root on disk holding the given skills (each with a description "<name> does
// things") and a catalogue that lists them.
struct DiskRoot {
    DiskRoot(std::initializer_list<std::pair<std::string, std::string>> skills) {
        for (const auto& [domain, name] : skills)
            dir.write("skills/" + domain + "/" + name + "/SKILL.md",
                      skill_md(name, name + " does things"));
        dir.write("catalogs/skills-layout.json", layout_json({skills.begin(), skills.end()}));
    }
    std::string path() const { return dir.path(); }
    TempDir dir;
};

}  // namespace quillmesh::testing
