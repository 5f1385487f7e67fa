#include "core/install/staging.h"

#include <algorithm>
#include <optional>

#include "core/base/paths.h"
#include "core/install/files.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::install {
namespace {

// The object of a JSON text, with repeated names folded; none when it is not an object.
bool read_object(const Result<std::string>& text, JsonValue& out) {
    if (!text) return false;
    auto parsed = base::parse_json(*text);
    if (!parsed || !parsed->is_object()) return false;
    out = base::json_unique_members(*parsed);
    return true;
}

}  // namespace

std::optional<JsonMerge> merge_json_into_file(const Result<std::string>& source,
                                              const std::string& dest) {
    JsonValue incoming, existing;
    if (!read_object(source, incoming) ||
        !read_object(base::read_text_file(dest, user_file_read), existing))
        return std::nullopt;
    return merge_json_objects_nondestructive(existing, incoming);
}

JsonMerge merge_json_objects_nondestructive(const JsonValue& existing, const JsonValue& incoming) {
    JsonMerge result{existing, false};
    for (const auto& in : incoming.members) {
        auto it = std::find_if(result.merged.members.begin(), result.merged.members.end(),
                               [&](const auto& m) { return m.key == in.key; });
        if (it == result.merged.members.end()) {
            result.merged.members.push_back(in);
            result.changed = true;
        } else if (it->value.is_object() && in.value.is_object()) {
            JsonMerge inner = merge_json_objects_nondestructive(it->value, in.value);
            if (inner.changed) {
                it->value = std::move(inner.merged);
                result.changed = true;
            }
        }
    }
    return result;
}

std::string render_merged_json(const JsonValue& object) {
    std::vector<const platform::json::Member*> members;
    for (const auto& m : object.members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    std::string out = "{";
    for (size_t k = 0; k < members.size(); ++k) {
        if (k) out += ',';
        out += platform::json::quote(members[k]->key, platform::json::gate_escapes);
        out += ':';
        platform::json::Writer w;  // compact, non-ASCII left as it is
        platform::json::write_value(w, members[k]->value);
        out += w.str();
    }
    return out + "}\n";
}

Result<std::string> stage_install_mapping(InstallTransaction& tx, const InstallMapping& mapping,
                                          bool force) {
    using R = Result<std::string>;
    const std::string& dest = mapping.destination;
    // A link at the destination is the user's own arrangement: never replace it.
    if (base::is_symlink(dest)) return std::string("skip_preserve");

    if (dest.ends_with(".json") && base::path_exists(dest) && !base::is_directory(dest) && !force) {
        auto merge = merge_json_into_file(read_mapping_source(mapping.source), dest);
        if (!merge) return std::string("skip_preserve");
        if (!merge->changed) return std::string("skip_identical");
        if (auto staged = tx.stage(dest, render_merged_json(merge->merged), "merged"); !staged)
            return R::failure(staged.message());
        return std::string("merged");
    }

    auto source = read_mapping_source(mapping.source);
    if (!source)
        return R::failure("read source failed: " + mapping.source + ": " + source.message());
    if (!base::is_file(dest)) {
        if (auto staged = tx.stage_write(dest, *source); !staged)
            return R::failure(staged.message());
        return std::string("created");
    }
    auto current = base::read_text_file(dest, user_file_read);
    if (!current) return R::failure("read dest failed: " + dest + ": " + current.message());
    if (*current == *source) return std::string("skip_identical");
    if (!force) return std::string("skip_preserve");
    if (auto staged = tx.stage_write(dest, *source); !staged) return R::failure(staged.message());
    return std::string("created");
}

}  // namespace quillmesh::core::install
