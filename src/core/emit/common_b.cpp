/*
 * Builds small text pieces for manifests and product indexes, and resolves listed skill and agent
 * ids to graph records. The string builders depend on their arguments alone. Both lookups go
 * through one template that notes a missing record or source file on the compilation result and
 * returns null, so a caller can move on to the next id.
 */
#include "core/emit/common_b.h"

#include "core/build/fs_ops.h"

namespace quillmesh::core::emit {

namespace {

constexpr std::string_view kNotFoundTail = "' not found \u2014 skipping";

// Shared by the skill and agent lookups: the record, or the two notes and null.
template <class Record>
const Record* lookup(build::CompilationResult& result, const Record* record, std::string_view label,
                     std::string_view note, const std::string& id) {
    if (!record) {
        result.warnings.push_back(std::string(label) + " '" + id + std::string(kNotFoundTail));
        result.omitted.push_back(std::string(note) + id);
        return nullptr;
    }
    // Having a record does not prove that its file is there, so the disk is checked at each call.
    if (!build::is_regular(record->source_file)) {
        result.warnings.push_back(std::string(label) + " source missing: " + record->source_file);
        result.omitted.push_back(std::string(note) + id);
        return nullptr;
    }
    return record;
}

}  // namespace

// With a two-space indent, key "license", value "MIT" and a comma, the line is two spaces,
// "license": "MIT", and a line feed. The key is copied unescaped too.
std::string json_member_line(std::string_view indent, std::string_view key, std::string_view value,
                             bool comma) {
    std::string line(indent);
    line += '"';
    line += key;
    line += "\": \"";
    line += value;
    line += comma ? "\",\n" : "\"\n";
    return line;
}

// For "quillmesh-a-quillmesh-b" the first hit at 0 adds nothing and moves pos to 10, the second at
// 12 adds "a-" and moves it to 22, and the tail "b" gives "a-b". An id without the prefix comes
// back unchanged, and the bare prefix gives an empty string.
std::string product_short_id(std::string_view product_id) {
    constexpr std::string_view prefix = "quillmesh-";
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = product_id.find(prefix, pos);
        if (hit == std::string_view::npos) break;
        out.append(product_id.substr(pos, hit - pos));
        pos = hit + prefix.size();
    }
    out.append(product_id.substr(pos));
    return out;
}

std::string product_title_line(const catalog::LoadedProduct& product) {
    return "# " + (product.name.empty() ? product.id : product.name);
}

// No line feed is added, so callers end the line themselves.
std::string index_line(std::string_view name, std::string_view id) {
    std::string line = "- **";
    line += name;
    line += "**: ";
    line += id;
    return line;
}

const catalog::CanonicalAgent* agent_to_emit(build::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id) {
    return lookup(result, graph.agents.find(id), "Agent", "agent:", id);
}

const catalog::CanonicalSkill* skill_to_emit(build::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id) {
    return lookup(result, graph.skills.find(id), "Skill", "skill:", id);
}

}  // namespace quillmesh::core::emit
