/*
 * Turns catalogue records into bundle files and into notes on the shared compilation result. The
 * agent pass walks the product's listed ids in order, resolves each one through the lookup, reads
 * its source through the output tree and hands the text to the artifact writer. A missing record
 * or source file costs a warning and an omitted entry and the walk goes on, while a failed
 * directory or read is an error that stops it. The text builders only return strings and leave the
 * result alone, so their order does not matter.
 */
#include "core/emit/bundle_files.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::emit {

namespace {

constexpr std::string_view kNotFoundTail = "' not found \u2014 skipping";

// Shared by the skill and agent lookups: the record, or the two notes and null.
template <class Record>
const Record* lookup(bundle::CompilationResult& result, const Record* record,
                     std::string_view label, std::string_view note, const std::string& id) {
    // Null means the graph has no record for the listed id. The omitted entry joins the kind and
    // the id, so a missing agent "x" is noted as "agent:x".
    if (!record) {
        result.warnings.push_back(std::string(label) + " '" + id + std::string(kNotFoundTail));
        result.omitted.push_back(std::string(note) + id);
        return nullptr;
    }
    // Callers read source_file next, so a path that is not a regular file is turned away here as a
    // warning. Without this test it would reach the read in emit_agent_files, whose failure ends
    // the pass.
    if (!base::is_regular_file(record->source_file)) {
        result.warnings.push_back(std::string(label) + " source missing: " + record->source_file);
        result.omitted.push_back(std::string(note) + id);
        return nullptr;
    }
    return record;
}

}  // namespace

// The text stops after a comma with the object still open, so the caller has to add at least one
// more member and the closing brace.
std::string json_manifest_head(const catalog::LoadedProduct& product, const std::string& version) {
    std::string t = "{\n";
    t += bundle::json_member_line("  ", "name", bundle::json_text(product.id), true);
    t += bundle::json_member_line("  ", "version", bundle::json_text(version), true);
    t +=
        bundle::json_member_line("  ", "description", bundle::json_text(product.description), true);
    return t;
}

void write_generated(const bundle::EmitRequest& r, const std::string& rel_path,
                     const std::string& text, const std::string& note) {
    // "generated" fills the argument in which emit_agent_files passes a source path, since this
    // text was composed and copied from no file.
    bundle::write_text_artifact(r.out, base::path_join(r.out_dir, rel_path), text, "generated",
                                r.result, r.staged);
    r.result.emitted.push_back(note);
}

bool emit_agent_files(bundle::CompilationResult& result, bundle::StagedOps& staged,
                      const catalog::CanonicalGraph& graph, const catalog::LoadedProduct& product,
                      bundle::OutputTree& out, const AgentFiles& layout) {
    for (const auto& id : product.agents) {
        const catalog::CanonicalAgent* agent = agent_to_emit(result, graph, id);
        if (!agent) continue;
        // A non-empty prefix is also the switch for making the directory. The step comes after the
        // lookup, so a product whose listed agents are all missing makes no directory here.
        if (!layout.mkdir_failure.empty()) {
            if (auto made = out.make_dirs(layout.dir); !made) {
                result.errors.push_back(layout.mkdir_failure + made.message());
                return false;
            }
        }
        // Returning false undoes nothing here: agents handled earlier in the loop keep their
        // entries in `emitted`.
        auto text = out.read_source(agent->source_file);
        if (!text) {
            result.errors.push_back("read agent failed: " + text.message());
            return false;
        }
        // body is a reference into what text holds, so text has to stay alive until the write is
        // done.
        const std::string& body = (*text)->text;
        // The file takes the record's name but the note takes the listed id: id "a1" with name
        // "scout" and suffix ".agent.md" gives scout.agent.md, noted as "agent:a1". Two agents
        // with the same name would aim at the same path.
        bundle::write_text_artifact(out, base::path_join(layout.dir, agent->name + layout.suffix),
                                    layout.compose ? layout.compose(agent->name, body) : body,
                                    agent->source_file, result, staged);
        result.emitted.push_back(layout.note + id);
    }
    return true;
}

std::string product_intro(const catalog::LoadedProduct& product) {
    return "# " + (product.name.empty() ? product.id : product.name) + "\n\n" +
           product.description + "\n\n";
}

// Asks only the graph, unlike lookup, so a record whose source file is missing is still indexed.
// Lines follow the order of the product's list, not that of the graph.
template <class Record>
std::string index_lines(const catalog::OrderedMap<Record>& records,
                        const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids)
        if (const Record* record = records.find(id))
            out += "- **" + record->name + "**: " + record->id + "\n";
    return out;
}

std::string skill_index_lines(const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product) {
    return index_lines(graph.skills, product.skills);
}

std::string agent_index_lines(const catalog::CanonicalGraph& graph,
                              const catalog::LoadedProduct& product) {
    return index_lines(graph.agents, product.agents);
}

const catalog::CanonicalAgent* agent_to_emit(bundle::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id) {
    return lookup(result, graph.agents.find(id), "Agent", "agent:", id);
}

const catalog::CanonicalSkill* skill_to_emit(bundle::CompilationResult& result,
                                             const catalog::CanonicalGraph& graph,
                                             const std::string& id) {
    return lookup(result, graph.skills.find(id), "Skill", "skill:", id);
}

}  // namespace quillmesh::core::emit
