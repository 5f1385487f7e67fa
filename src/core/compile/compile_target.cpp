#include "core/compile/compile_target.h"

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/compile/provenance.h"
#include "core/compile/targets.h"

namespace quillmesh::core::compile {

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

bundle::CompilationResult compile_with_emitter(const std::string& target, bundle::Emitter emitter,
                                               const catalog::CanonicalGraph& graph,
                                               const catalog::LoadedProduct& product,
                                               bundle::OutputTree& out,
                                               const std::string& repo_root) {
    const std::string& output_root = out.root();
    bundle::CompilationResult result;
    result.target = target;
    result.product = product.id;
    if (output_root.empty()) {
        result.errors.push_back("output root is empty");
        return result;
    }
    // The id becomes a directory name; anything else could write outside the output root.
    // A product id names a directory.
    if (!base::is_plain_component(product.id)) {
        result.errors.push_back("invalid product id '" + product.id + "'");
        return result;
    }
    const std::string out_dir = base::path_join(output_root, product.id);
    if (auto made = out.make_dirs(out_dir); !made) {
        result.errors.push_back("cannot create output dir: " + made.message());
        return result;
    }
    bundle::StagedOps staged;
    if (!emitter) {
        result.errors.push_back("unknown emit target '" + target + "'");
        return result;
    }
    emitter(bundle::EmitRequest{result, staged, graph, product, out_dir, out, repo_root});

    if (!result.errors.empty() || staged.empty()) return result;
    // Sources are recorded against the data root, so a clone elsewhere (or the same root
    // spelt differently) writes the same manifest.
    for (auto& op : staged) {
        if (op.source_file == "generated") continue;
        if (auto rel = out.source_relative(op.source_file, repo_root); rel && !rel->empty())
            op.source_file = "./" + *rel;
    }
    auto manifest = write_provenance(out, out_dir, product.id, target, staged);
    if (!manifest) {
        result.warnings.push_back("provenance write skipped: " + manifest.message());
        return result;
    }
    result.written_files.push_back(*manifest);
    result.emitted.push_back("provenance");
    return result;
}

bundle::CompilationResult compile_tier1(const std::string& target,
                                        const catalog::CanonicalGraph& graph,
                                        const catalog::LoadedProduct& product,
                                        const std::string& output_root,
                                        const std::string& repo_root) {
    if (!is_tier1_target(target)) {
        bundle::CompilationResult result;
        result.target = target;
        result.product = product.id;
        result.errors.push_back("unknown Tier-1 target '" + target + "'");
        return result;
    }
    bundle::OutputTree out = bundle::OutputTree::on_disk(output_root);
    return compile_with_emitter(target, find_emitter(target), graph, product, out, repo_root);
}

bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         const std::string& output_root,
                                         const std::string& repo_root) {
    bundle::OutputTree out = bundle::OutputTree::on_disk(output_root);
    return compile_target(target, graph, product, out, repo_root);
}

bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         bundle::OutputTree& out, const std::string& repo_root) {
    const std::string id = normalize_emit_target(target);
    return compile_with_emitter(id, find_emitter(id), graph, product, out, repo_root);
}

}  // namespace quillmesh::core::compile
