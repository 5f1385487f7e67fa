#include "core/catalog/skills_layout.h"

#include <mutex>
#include <optional>
#include <set>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/base/store.h"

namespace quillmesh::core::catalog {

using base::JsonValue;

Result<SkillsLayoutFile> decode_skills_layout(const std::string& text) {
    auto parsed = base::parse_json(text);
    if (!parsed) return Result<SkillsLayoutFile>::failure(parsed.message());
    auto fail = [&](size_t offset, const char* want, const JsonValue& v) {
        return Result<SkillsLayoutFile>::failure(base::json_data_error(
            text, offset,
            std::string("Expected ") + want + ", but got " + base::json_kind_name(v.kind)));
    };
    const JsonValue& root = *parsed;
    const size_t root_at = base::json_root_offset(text);
    if (!root.is_object()) return fail(root_at, "object", root);

    SkillsLayoutFile file;
    auto member_at = base::json_child_offsets(text, root_at, root);
    for (size_t m = 0; m < root.members.size(); ++m) {
        const JsonValue& list = root.members[m].value;
        if (root.members[m].key != "skills" || list.is_null()) continue;
        if (!list.is_array()) return fail(member_at[m], "array", list);
        auto item_at = base::json_child_offsets(text, member_at[m], list);
        std::vector<LayoutSkill> skills;
        for (size_t i = 0; i < list.items.size(); ++i) {
            const JsonValue& item = list.items[i];
            if (!item.is_object()) return fail(item_at[i], "object", item);
            auto field_at = base::json_child_offsets(text, item_at[i], item);
            LayoutSkill skill;
            for (size_t f = 0; f < item.members.size(); ++f) {
                const std::string& name = item.members[f].key;
                std::string* field = name == "id"       ? &skill.id
                                     : name == "name"   ? &skill.name
                                     : name == "domain" ? &skill.domain
                                                        : nullptr;
                if (!field) continue;
                auto s = base::json_string_field(item.members[f].value);
                if (!s)
                    return Result<SkillsLayoutFile>::failure(
                        base::json_data_error(text, field_at[f], s.message()));
                *field = *s;
            }
            skills.push_back(std::move(skill));
        }
        file.skills = std::move(skills);
    }
    return file;
}

namespace {

Result<std::vector<LayoutSkill>> layout_from_text(const std::string& text) {
    using R = Result<std::vector<LayoutSkill>>;
    auto decoded = decode_skills_layout(text);
    if (!decoded) return R::failure("Cannot parse skills-layout.json: " + decoded.message());

    std::set<std::string> seen;
    for (const auto& skill : decoded->skills) {
        if (!seen.insert(skill.name).second)
            return R::failure("Duplicate skill name in skills-layout.json: " + skill.name);
    }
    return decoded->skills;
}

}  // namespace

Result<std::vector<LayoutSkill>> load_skills_layout(const std::string& root) {
    using R = Result<std::vector<LayoutSkill>>;
    if (root == "embedded") {
        auto read = base::embedded_read_file("catalogs/skills-layout.json");
        if (!read) return R::failure("Cannot parse skills-layout.json: " + read.message());
        // Install asks once per tool; the same text is parsed once. Tests swap the embedded
        // tree, so the text itself is the key.
        static std::mutex guard;
        static std::string cached_text;
        static std::optional<R> cached;
        std::lock_guard lock(guard);
        if (!cached || cached_text != *read) {
            cached_text = std::string(*read);
            cached = layout_from_text(cached_text);
        }
        return *cached;
    }
    std::string path = base::path_join(root, "catalogs", "skills-layout.json");
    if (!base::is_file(path)) return R::failure("skills-layout.json not found: " + path);
    // The same cap as install's own reads of user files.
    base::FileRead read = base::read_regular_file(path, 256ULL * 1024 * 1024);
    if (!read)
        return R::failure("Cannot parse skills-layout.json: " + base::read_failure_text(read));
    return layout_from_text(*read.text);
}

}  // namespace quillmesh::core::catalog
