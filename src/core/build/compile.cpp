/*
 * Compiles one product for one target into a directory named after the product id. The public
 * entry points look up an emitter and meet in compile_with_emitter, which checks its input, runs
 * the emitter and then writes a provenance manifest from the operations the emitter staged.
 * Problems are gathered as texts in the CompilationResult, and errors stop the run before the
 * manifest.
 */
#include "core/build/compile.h"

#include "core/base/text.h"
#include "core/build/fs_ops.h"
#include "core/build/provenance.h"
#include "core/build/targets.h"

namespace quillmesh::core::build {

bool is_valid_product_id(const std::string& id) {
    return base::is_plain_component(id);
}

// An unknown id gives nullopt, while an empty id selects the whole graph, so an empty vector means
// a graph without products and not a failed lookup.
std::optional<std::vector<catalog::LoadedProduct>> choose_products(
    const catalog::CanonicalGraph& graph, const std::string& id) {
    std::vector<catalog::LoadedProduct> products;
    if (!id.empty()) {
        auto p = graph.select_product(id);
        if (!p) return std::nullopt;
        products.push_back(std::move(*p));
    } else {
        for (const auto& [key, p] : graph.products) products.push_back(p);
    }
    return products;
}

CompilationResult compile_with_emitter(const std::string& target, Emitter emitter,
                                       const catalog::CanonicalGraph& graph,
                                       const catalog::LoadedProduct& product, OutputTree& out,
                                       const std::string& repo_root) {
    const std::string& output_root = out.root();
    CompilationResult result;
    result.target = target;
    result.product = product.id;
    if (output_root.empty()) {
        result.errors.push_back("output root is empty");
        return result;
    }
    // The id becomes a directory name; anything else could write outside the output root.
    if (!is_valid_product_id(product.id)) {
        result.errors.push_back("invalid product id '" + product.id + "'");
        return result;
    }
    const std::string out_dir = base::path_join(output_root, product.id);
    // The emitter gets out_dir as an existing directory; when it cannot be made, nothing is
    // emitted.
    if (auto made = out.make_dirs(out_dir); !made) {
        result.errors.push_back("cannot create output dir: " + made.message());
        return result;
    }
    StagedOps staged;
    if (!emitter) {
        result.errors.push_back("unknown emit target '" + target + "'");
        return result;
    }
    // The request is built from result and staged, and what the emitter adds to them decides the
    // steps below.
    emitter(EmitRequest{result, staged, graph, product, out_dir, out, repo_root});

    // A manifest is written only for an error-free run that staged something, so a failed run does
    // not describe a partial tree.
    if (!result.errors.empty() || staged.empty()) return result;
    // Sources are recorded against the data root, so a clone elsewhere (or the same root
    // spelt differently) writes the same manifest.
    for (auto& op : staged) {
        // "generated" is a marker and not a path, so it is kept as it stands. A source for which
        // source_relative gives "skills/a/SKILL.md" is recorded as "./skills/a/SKILL.md"; with no
        // relative path, or an empty one, the original text stays.
        if (op.source_file == "generated") continue;
        if (auto rel = out.source_relative(op.source_file, repo_root); rel && !rel->empty())
            op.source_file = "./" + *rel;
    }
    // This must follow the rewriting above, since the manifest takes its source paths from staged.
    // A failure is only a warning: the emitted files remain and the result carries no error.
    auto manifest = write_provenance(out, out_dir, product.id, target, staged);
    if (!manifest) {
        result.warnings.push_back("provenance write skipped: " + manifest.message());
        return result;
    }
    result.written_files.push_back(*manifest);
    result.emitted.push_back("provenance");
    return result;
}

CompilationResult compile_tier1(const std::string& target, const catalog::CanonicalGraph& graph,
                                const catalog::LoadedProduct& product,
                                const std::string& output_root, const std::string& repo_root) {
    // The target is checked exactly as given, without the normalizing that compile_target does.
    if (!is_tier1_target(target)) {
        CompilationResult result;
        result.target = target;
        result.product = product.id;
        result.errors.push_back("unknown Tier-1 target '" + target + "'");
        return result;
    }
    OutputTree out = OutputTree::on_disk(output_root);
    return compile_with_emitter(target, find_emitter(target), graph, product, out, repo_root);
}

CompilationResult compile_target(const std::string& target, const catalog::CanonicalGraph& graph,
                                 const catalog::LoadedProduct& product,
                                 const std::string& output_root, const std::string& repo_root) {
    OutputTree out = OutputTree::on_disk(output_root);
    return compile_target(target, graph, product, out, repo_root);
}

CompilationResult compile_target(const std::string& target, const catalog::CanonicalGraph& graph,
                                 const catalog::LoadedProduct& product, OutputTree& out,
                                 const std::string& repo_root) {
    // The normalized id, not the caller's spelling, is what reaches the result and the manifest.
    const std::string id = normalize_emit_target(target);
    return compile_with_emitter(id, find_emitter(id), graph, product, out, repo_root);
}

}  // namespace quillmesh::core::build
