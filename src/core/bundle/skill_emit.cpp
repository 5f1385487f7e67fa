/*
 * Copies the skills and agents that a product lists into an output tree. Both kinds run through
 * emit_item, which takes its wording and file name from an ItemKind and its extra work from a
 * callback. An unknown id or a missing source becomes a warning and an omission, and the loop goes
 * on; a directory or read failure becomes an error and ends that loop. Messages and ids gather in
 * the CompilationResult that the caller passes through every step.
 */
#include "core/bundle/skill_emit.h"

#include "core/base/paths.h"
#include "core/bundle/artifact.h"
#include "core/bundle/fs_ops.h"

namespace quillmesh::core::bundle {

namespace {

// The texts that differ between the skill and the agent copies.
struct ItemKind {
    const char* label;       // "Skill" / "Agent"
    const char* note;        // "skill:" / "agent:"
    const char* file;        // "SKILL.md" / "AGENT.md"
    const char* mkdir_fail;  // "mkdir skill dir failed: "
    const char* read_fail;   // "read skill failed: "
};

const ItemKind kSkill{"Skill", "skill:", "SKILL.md",
                      "mkdir skill dir failed: ", "read skill failed: "};
const ItemKind kAgent{"Agent", "agent:", "AGENT.md",
                      "mkdir agent dir failed: ", "read agent failed: "};

// Returns false when the whole operation has to stop (a directory or read failure).
template <class Record, class After>
bool emit_item(const ItemKind& kind, const std::string& id, const Record* record,
               const std::string& dest_dir, OutputTree& out, CompilationResult& result,
               StagedOps& staged, After after) {
    // The product lists an id that the graph does not hold. Returning true lets the caller go on
    // to the next id.
    if (!record) {
        result.warnings.push_back(std::string(kind.label) + " '" + id +
                                  "' not found \u2014 skipping");
        result.omitted.push_back(kind.note + id);
        return true;
    }
    const std::string& source = record->source_file;
    if (!out.source_is_file(source)) {
        result.warnings.push_back(std::string(kind.label) + " source missing: " + source);
        result.omitted.push_back(kind.note + id);
        return true;
    }
    // The directory is named after the record's name, while the notes carry the id: id "a" with
    // name "b" is written under dest_dir/b and reported as "skill:a".
    std::string out_dir = base::path_join(dest_dir, record->name);
    if (auto made = out.make_dirs(out_dir); !made) {
        result.errors.push_back(kind.mkdir_fail + made.message());
        return false;
    }
    auto text = out.read_source(source);
    if (!text) {
        result.errors.push_back(kind.read_fail + text.message());
        return false;
    }
    write_text_artifact(out, base::path_join(out_dir, kind.file), (*text)->text, source, result,
                        staged);
    // Runs once the main file is written, since the callback adds to the same directory. It
    // returns nothing, so a failure inside it shows only in result.errors.
    after(*record, out_dir);
    result.emitted.push_back(kind.note + id);
    return true;
}

}  // namespace

void emit_skills_under(CompilationResult& result, StagedOps& staged, OutputTree& out,
                       const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                       const std::string& skills_dir) {
    for (const auto& id : product.skills) {
        auto refs = [&](const catalog::CanonicalSkill& s, const std::string& out_dir) {
            copy_skill_references(s, out_dir, out, result, staged);
        };
        // The capturing lambda is called before emit_item returns, so its references stay valid.
        if (!emit_item(kSkill, id, graph.skills.find(id), skills_dir, out, result, staged, refs))
            return;
    }
}

void emit_agents_under(CompilationResult& result, StagedOps& staged, OutputTree& out,
                       const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                       const std::string& agents_dir) {
    for (const auto& id : product.agents) {
        // Agents have no companion files, so their callback does nothing.
        auto nothing = [](const catalog::CanonicalAgent&, const std::string&) {};
        if (!emit_item(kAgent, id, graph.agents.find(id), agents_dir, out, result, staged, nothing))
            return;
    }
}

void emit_skills_and_agents(const EmitRequest& r, const std::string& base_dir) {
    emit_skills_under(r.result, r.staged, r.out, r.graph, r.product,
                      base::path_join(base_dir, "skills"));
    // Runs even when the skills loop stopped early, because emit_skills_under reports failures
    // only through the result.
    emit_agents_under(r.result, r.staged, r.out, r.graph, r.product,
                      base::path_join(base_dir, "agents"));
}

void copy_skill_references(const catalog::CanonicalSkill& skill, const std::string& skill_out_dir,
                           OutputTree& out, CompilationResult& result, StagedOps& staged) {
    const std::string source_dir = base::parent_path(skill.source_file);
    const std::string refs_dir = base::path_join(source_dir, "references");
    // The paths are relative to the skill's directory, not to refs_dir, so rel keeps its first
    // part: references/a.md lands in skill_out_dir/references/a.md.
    for (const auto& [file, rel] : out.source_files(refs_dir, source_dir)) {
        // No usable relative path means that the file has no place under the skill's directory.
        // Only this file is passed over; the failures below end the whole copy.
        if (!rel || rel->empty()) {
            result.errors.push_back("skill:" + skill.id + ": path escapes containment root");
            continue;
        }
        std::string dest = base::path_join(skill_out_dir, *rel);
        // Made for each file, because rel may lead through nested directories.
        if (auto made = out.make_dirs(base::parent_path(dest)); !made) {
            result.errors.push_back("mkdir references failed: " + made.message());
            return;
        }
        auto text = out.read_source(file);
        if (!text) {
            result.errors.push_back("read reference failed: " + text.message());
            return;
        }
        write_text_artifact(out, dest, (*text)->text, file, result, staged);
    }
}

}  // namespace quillmesh::core::bundle
