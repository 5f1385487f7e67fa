/*
 * Turns the text of a skills layout catalogue into a list of skills, stopping at the first
 * problem. Loading picks the source, built-in data or a directory on disk, hands the text to the
 * decoder, then checks a rule the decoder leaves alone: names must be unique. Decoder errors carry
 * the place in the text, and the loader puts the file's name in front of them.
 */
#include "core/skills/layout.h"

#include <set>

#include "core/base/store.h"
#include "core/install/files.h"
#include "core/install/json_tree.h"

namespace quillmesh::core::skills {

using install::JsonValue;

Result<SkillsLayoutFile> decode_skills_layout(const std::string& text) {
    auto parsed = install::parse_json(text);
    if (!parsed) return Result<SkillsLayoutFile>::failure(parsed.message());
    auto fail = [&](size_t offset, const std::string& reason) {
        return Result<SkillsLayoutFile>::failure(install::json_data_error(text, offset, reason));
    };
    auto wrong = [](const char* want, const JsonValue& v) {
        return std::string("Expected ") + want + ", but got " + install::json_kind_name(v.kind);
    };
    const JsonValue& root = *parsed;
    if (!root.is_object()) return fail(root.offset, wrong("object", root));

    SkillsLayoutFile file;
    for (const auto& [key, list] : root.members) {
        // Other top-level keys are ignored, and a null list counts as an absent one, so both leave
        // the result empty without an error.
        if (key != "skills" || list.kind == JsonValue::Kind::Null) continue;
        if (list.kind != JsonValue::Kind::Array) return fail(list.offset, wrong("array", list));
        std::vector<LayoutSkill> skills;
        for (const auto& item : list.items) {
            if (!item.is_object()) return fail(item.offset, wrong("object", item));
            LayoutSkill skill;
            for (const auto& [name, value] : item.members) {
                // Picks the member to fill by key. Unknown keys give null and are skipped, and a
                // key the entry lacks leaves its string empty.
                std::string* field = name == "id"       ? &skill.id
                                     : name == "name"   ? &skill.name
                                     : name == "domain" ? &skill.domain
                                                        : nullptr;
                if (!field) continue;
                auto s = install::json_string_field(value);
                if (!s) return fail(value.offset, s.message());
                *field = *s;
            }
            skills.push_back(std::move(skill));
        }
        file.skills = std::move(skills);
    }
    return file;
}

Result<std::vector<LayoutSkill>> load_skills_layout(const std::string& root) {
    using R = Result<std::vector<LayoutSkill>>;
    std::string text;
    if (root == "embedded") {
        auto read = base::embedded_read_file("catalogs/skills-layout.json");
        if (!read) return R::failure("Cannot parse skills-layout.json: " + read.message());
        text = std::string(*read);
    } else {
        std::string path = install::join_path({root, "catalogs", "skills-layout.json"});
        // Tested apart from reading, so that a missing file is reported as not found and not as a
        // parse failure.
        if (!install::path_is_file(path))
            return R::failure("skills-layout.json not found: " + path);
        auto read = install::read_text_file(path);
        if (!read) return R::failure("Cannot parse skills-layout.json: " + read.message());
        text = *read;
    }
    auto decoded = decode_skills_layout(text);
    if (!decoded) return R::failure("Cannot parse skills-layout.json: " + decoded.message());

    std::set<std::string> seen;
    for (const auto& skill : decoded->skills) {
        // The comparison is exact: "Lint" and "lint" can stand together, while two entries without
        // a name collide on the empty string.
        if (!seen.insert(skill.name).second)
            return R::failure("Duplicate skill name in skills-layout.json: " + skill.name);
    }
    return decoded->skills;
}

}  // namespace quillmesh::core::skills
