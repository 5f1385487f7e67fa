/*
 * Runs an emitter for one product and target, records where the output came from, and settles the
 * writes that were put off to the end of a run. The overloads that take an output root open a tree
 * of their own and finish it before they return. The overload that takes a tree leaves that to its
 * caller, which must pass the results of the run to finish_output once. The lists in each result
 * tie the two halves together: finish_output finds the compile to blame for a failed write through
 * written_files.
 */
#include "core/compile/compile_target.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/bundle/bundle.h"
#include "core/compile/provenance.h"
#include "core/compile/targets.h"

namespace quillmesh::core::compile {

// The products are copied out of the graph, so the caller may change or keep them freely. With an
// empty id an empty catalogue gives an empty list rather than nullopt; nullopt is kept for a named
// product that was not found.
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

// Each failure before the emitter runs returns a result with one error and no written files, so
// callers need only look at the error list.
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
    // The emitter returns nothing: it reports through the result and the staged operations it is
    // handed, and both are read right after the call.
    emitter(bundle::EmitRequest{result, staged, graph, product, out_dir, out, repo_root});

    // A failed compile, or one that staged nothing, leaves the provenance of the product folder
    // alone.
    if (!result.errors.empty() || staged.empty()) return result;
    // Sources are recorded against the data root, so a clone elsewhere (or the same root
    // spelt differently) writes the same manifest.
    for (auto& op : staged) {
        // "generated" is a marker and not a path, so it is kept as it is. A source that yields no
        // relative path, or an empty one, also keeps its spelling.
        if (op.source_file == "generated") continue;
        if (auto rel = out.source_relative(op.source_file, repo_root); rel && !rel->empty())
            op.source_file = "./" + *rel;
    }
    // Every target of a product writes into the product's folder: the provenance is written
    // once, when the run finishes, with the last target's record.
    auto manifest = write_provenance(out, out_dir, product.id, target, staged);
    // A missing record does not undo the files already emitted, so it is a warning and the compile
    // still counts as clean.
    if (!manifest) {
        result.warnings.push_back("provenance write skipped: " + manifest.message());
        return result;
    }
    // Both entries are needed later: finish_output finds the owner by this path and takes back the
    // "provenance" note if the record is dropped or cannot be written.
    result.written_files.push_back(*manifest);
    result.emitted.push_back("provenance");
    return result;
}

// Works in three steps: write everything but provenance, drop the records owned by compiles that
// have errors, then write the records that remain. The order matters because a failure in the
// first step decides which records the second one drops.
void finish_output(bundle::OutputTree& out, std::span<bundle::CompilationResult> results) {
    auto is_provenance = [](const std::string& path) {
        return path.ends_with(provenance_file_name);
    };
    // The compile that wrote `path` last.
    auto owner = [&](const std::string& path) -> bundle::CompilationResult* {
        // Searched from the back, so the latest compile wins. If cursor and then claude-code list
        // the same record, claude-code owns it, and an error in cursor alone does not drop it.
        for (auto r = results.rbegin(); r != results.rend(); ++r)
            if (std::find(r->written_files.begin(), r->written_files.end(), path) !=
                r->written_files.end())
                return &*r;
        // No result lists the path; the callers then leave the results unchanged.
        return nullptr;
    };
    auto unlist = [](bundle::CompilationResult& r, const std::string& path, const char* note) {
        std::erase(r.written_files, path);
        if (auto e = std::find(r.emitted.begin(), r.emitted.end(), note); e != r.emitted.end())
            r.emitted.erase(e);
    };
    // The other files first: a compile one of them fails records no provenance, as when the
    // failure comes at once.
    for (auto& [path, error] : out.finish([&](const std::string& p) { return !is_provenance(p); }))
        if (auto* r = owner(path)) {
            unlist(*r, path, "");
            r->errors.push_back("write " + path + " failed: " + error.message);
        }
    for (auto& r : results) {
        if (r.errors.empty()) continue;
        // Loops over a copy because unlist erases from written_files while the loop runs.
        for (const auto& path : std::vector<std::string>(r.written_files))
            if (is_provenance(path) && owner(path) == &r) {
                out.drop_at_end(path);
                unlist(r, path, "provenance");
            }
    }
    for (auto& [path, error] : out.finish())
        if (auto* r = owner(path)) {
            unlist(*r, path, "provenance");
            r->warnings.push_back("provenance write skipped: write provenance failed: " +
                                  error.message);
        }
}

namespace {

// Treats a single compile as a whole run: the span covers just this local result, which
// finish_output edits in place before it is returned.
bundle::CompilationResult finished(bundle::OutputTree& out, bundle::CompilationResult result) {
    finish_output(out, std::span<bundle::CompilationResult>(&result, 1));
    return result;
}

}  // namespace

// The target is checked before a tree is opened, and it is used as given, without the alias step
// that compile_target makes.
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
    return finished(
        out, compile_with_emitter(target, find_emitter(target), graph, product, out, repo_root));
}

bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         const std::string& output_root,
                                         const std::string& repo_root) {
    bundle::OutputTree out = bundle::OutputTree::on_disk(output_root);
    return finished(out, compile_target(target, graph, product, out, repo_root));
}

// The result carries the normalized id, not the spelling the caller used. A null emitter is not
// caught here; compile_with_emitter turns it into an "unknown emit target" error.
bundle::CompilationResult compile_target(const std::string& target,
                                         const catalog::CanonicalGraph& graph,
                                         const catalog::LoadedProduct& product,
                                         bundle::OutputTree& out, const std::string& repo_root) {
    const std::string id = normalize_emit_target(target);
    return compile_with_emitter(id, find_emitter(id), graph, product, out, repo_root);
}

}  // namespace quillmesh::core::compile
