/*
 * Reads the skills layout JSON into a list of skills with unique names and hands it out as a
 * shared, read-only result. shared_skills_layout takes the text from the built-in store or from
 * disk, layout_from_text checks the names, and decode_skills_layout does the JSON work. Failures
 * travel inside the shared result, so callers get a pointer in either case. Only the built-in text
 * is cached; a directory is read again on each call.
 */
#include "core/catalog/skills_layout.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::catalog {

// Unknown keys are ignored and absent fields stay empty, so "{}" decodes to an empty list. The
// callbacks below report a wrong kind by filling failure and returning false, which stops the
// read.
Result<SkillsLayoutFile> decode_skills_layout(const std::string& text) {
    using R = Result<SkillsLayoutFile>;
    namespace json = platform::json;
    auto tape = base::scan_json(text);
    if (!tape) return R::failure(tape.message());
    const json::RecordDoc d(text, "", *tape);
    std::string failure;
    // Always returns false, so that a callback can set the message and stop in a single return
    // statement.
    auto fail = [&](size_t at, const std::string& reason) {
        failure = base::json_data_error(text, at, reason);
        return false;
    };
    auto expected = [&](size_t at, const char* want) {
        return fail(at, std::string("Expected ") + want + ", but got " +
                            base::json_kind_name(d.kind_at(at)));
    };
    // A string's text; null is ""; an array or object stays as written.
    auto text_of = [&](size_t at, size_t end, std::string& out) {
        switch (d.kind_at(at)) {
            case json::Kind::String:
                out = d.decode_string(at, end);
                return true;
            case json::Kind::Null:
                out.clear();
                return true;
            case json::Kind::Array:
            case json::Kind::Object:
                // at and end bound the value in the source text, so an id written as [1, 2]
                // becomes the string "[1, 2]". Numbers and booleans are refused below.
                out.assign(text, at, end - at);
                return true;
            default:
                return expected(at, "string");
        }
    };
    // read_object wants a place for its error, but the messages returned here come from failure.
    json::JsonDecodeError unused;
    SkillsLayoutFile file;
    const size_t root = d.start();
    if (d.kind_at(root) != json::Kind::Object) {
        expected(root, "object");
        return R::failure(failure);
    }
    bool ok = json::read_object(
        d, root, d.value_end(root), unused,
        [&](const std::string& key, size_t v, size_t) {
            if (key != "skills" || d.kind_at(v) == json::Kind::Null) return true;
            if (d.kind_at(v) != json::Kind::Array) return expected(v, "array");
            // Built aside and moved into file only after the items have been read, so a failed
            // item leaves file.skills as it was.
            std::vector<LayoutSkill> skills;
            bool items = d.each_item(v, [&](size_t at, size_t end) {
                if (d.kind_at(at) != json::Kind::Object) return expected(at, "object");
                // The reference stays valid because nothing is added to skills until this object
                // has been read; the next item may move the elements.
                LayoutSkill& skill = skills.emplace_back();
                return json::read_object(
                    d, at, end, unused,
                    [&](const std::string& name, size_t f, size_t fend) {
                        std::string* field = name == "id"       ? &skill.id
                                             : name == "name"   ? &skill.name
                                             : name == "domain" ? &skill.domain
                                                                : nullptr;
                        return !field || text_of(f, fend, *field);
                    },
                    true);
            });
            if (!items) return false;
            file.skills = std::move(skills);
            return true;
        },
        true);
    if (!ok) return R::failure(failure);
    return file;
}

namespace {

Result<std::vector<LayoutSkill>> layout_from_text(const std::string& text) {
    using R = Result<std::vector<LayoutSkill>>;
    auto decoded = decode_skills_layout(text);
    if (!decoded) return R::failure("Cannot parse skills-layout.json: " + decoded.message());

    // The names sorted, each with its place: the first repeat in document order is the
    // earliest place of a name that is not the first of its run.
    const auto& skills = decoded->skills;
    // The views point into decoded->skills, so that list must not change until the check is over;
    // it is moved out only at the end.
    std::vector<std::pair<std::string_view, size_t>> names;
    names.reserve(skills.size());
    for (size_t i = 0; i < skills.size(); ++i) names.emplace_back(skills[i].name, i);
    // Pairs sort by name and then by place, so the first of each run is its earliest use. For b,
    // a, b, a the order is a1, a3, b0, b2; the repeats are at 3 and 2, the smaller is 2, and "b"
    // is reported. Two skills without a name also count as a repeat.
    std::sort(names.begin(), names.end());
    // The list's size stands for "no repeat", as no entry has that place.
    size_t repeat = skills.size();
    for (size_t i = 1; i < names.size(); ++i)
        if (names[i].first == names[i - 1].first) repeat = std::min(repeat, names[i].second);
    if (repeat < skills.size())
        return R::failure("Duplicate skill name in skills-layout.json: " + skills[repeat].name);
    return std::move(decoded->skills);
}

}  // namespace

std::shared_ptr<const Result<std::vector<LayoutSkill>>> shared_skills_layout(
    const std::string& root) {
    using R = Result<std::vector<LayoutSkill>>;
    auto shared = [](R r) { return std::make_shared<const R>(std::move(r)); };
    if (root == "embedded") {
        auto read = base::embedded_read_file("catalogs/skills-layout.json");
        if (!read) return shared(R::failure("Cannot parse skills-layout.json: " + read.message()));
        // Install asks once per tool; the same text is parsed once. Tests swap the embedded
        // tree, so the text itself is the key.
        // Never destroyed: a request's worker may read them while the process ends.
        static auto& guard = *new std::mutex;
        static auto& cached_text = *new std::string;
        static auto& cached = *new std::shared_ptr<const R>;
        // Held while parsing too, so callers arriving together wait and then share one result.
        std::lock_guard lock(guard);
        // A failed parse is cached like a good one. When the text changes, callers holding the old
        // pointer keep their result alive, because only the cache's own reference is replaced.
        if (!cached || cached_text != *read) {
            cached_text = std::string(*read);
            cached = shared(layout_from_text(cached_text));
        }
        return cached;
    }
    std::string path = base::path_join(root, "catalogs", "skills-layout.json");
    if (!base::is_file(path)) return shared(R::failure("skills-layout.json not found: " + path));
    // The same cap as install's own reads of user files.
    base::FileRead read = base::read_regular_file(path, 256ULL * 1024 * 1024);
    if (!read)
        return shared(
            R::failure("Cannot parse skills-layout.json: " + base::read_failure_text(read)));
    return shared(layout_from_text(*read.text));
}

// Returns a copy the caller may change; shared_skills_layout avoids that copy for readers.
Result<std::vector<LayoutSkill>> load_skills_layout(const std::string& root) {
    return *shared_skills_layout(root);
}

}  // namespace quillmesh::core::catalog
