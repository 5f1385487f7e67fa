/*
 * Compiles the chosen targets into a temporary directory and compares the product folders there
 * with the committed ones, file by file. run_diff prepares the repository data, picks products and
 * targets, then compiles and compares one pair at a time, adding an entry and some text lines for
 * each. A pair that fails to compile gets an error entry and the run goes on, whereas a failure in
 * the preparation ends it with no entries. The temporary directories are held by local objects and
 * must stay alive until the last comparison is done.
 */
#include "core/compile/diff_command.h"

#include <cstdio>
#include <optional>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/scratch_dir.h"
#include "core/base/strings.h"
#include "core/bundle/bundle.h"
#include "core/catalog/catalog.h"
#include "core/compile/compile_target.h"
#include "core/compile/rel_files.h"
#include "core/compile/targets.h"

namespace quillmesh::core::compile {

std::string diff_file_digest(const std::string& path) {
    return bundle::file_digest(path);
}

// Walks the compiled tree only and looks up each relative path in the committed one. If the
// compiled tree holds a, b and c, and the committed tree has the same a and another b, then b is
// changed and c is added. The lists are sorted so that the answer does not depend on the order of
// the listing.
TreeDiff diff_product_trees(const std::string& compiled_dir, const std::string& committed_dir) {
    TreeDiff d;
    for (const auto& rel : list_rel_files(compiled_dir)) {
        const std::string committed = base::path_join(committed_dir, rel);
        // A directory that bears the file's name does not count as the committed file, so the path
        // is listed as added.
        if (base::path_exists(committed) && !base::is_directory(committed)) {
            if (diff_file_digest(committed) != diff_file_digest(base::path_join(compiled_dir, rel)))
                d.changed.push_back(rel);
        } else {
            d.added.push_back(rel);
        }
    }
    // Files only the committed tree holds are not reported: a build writes every target into
    // a product's one directory, while a diff compiles only the chosen targets.
    bundle::sort_bytes(d.added);
    bundle::sort_bytes(d.changed);
    bundle::sort_bytes(d.removed);
    return d;
}

namespace {

// Starts from a fresh report, so a run that stops early has a message but no entries.
DiffReport fail(std::string message) {
    DiffReport r;
    r.ok = false;
    r.message = std::move(message);
    return r;
}

}  // namespace

DiffReport run_diff(const DiffOptions& options) {
    auto repo = base::find_repo_root();
    if (!repo) return fail("repo root not found: " + repo.message());
    // A copy and not a reference, since it may be pointed at a temporary directory below.
    std::string repo_root = *repo;
    // The built-in data is no directory on disk: the run reads a copy written out for it.
    std::optional<base::ScratchDir> built_in;
    // A real directory of that name on disk is used as it is; only without one is the built-in
    // tree written out.
    if (repo_root == base::embedded_root && !base::is_directory(repo_root)) {
        auto copy = base::ScratchDir::with_built_in_tree("quillmesh-diff-");
        if (!copy) return fail("temp output mkdir failed: " + copy.message());
        // The optional lives as long as the function, which keeps the copy on disk while the graph
        // is loaded and the products are compiled from it. It also tells later code that the root
        // was replaced.
        built_in.emplace(std::move(*copy));
        repo_root = built_in->path();
    }

    catalog::CanonicalGraph graph = catalog::load_graph(repo_root);
    if (!graph.errors.empty())
        return fail("canonical graph load failed (" + std::to_string(graph.errors.size()) +
                    " error(s))");

    auto chosen = choose_products(graph, options.product);
    if (!chosen) return fail("product '" + options.product + "' not found");
    const std::vector<catalog::LoadedProduct>& products = *chosen;

    std::vector<std::string> targets;
    if (options.target.empty()) {
        // Only the default is limited to these three; a target named by the caller may be any
        // known emit target.
        targets = {"cursor", "claude-code", "opencode"};
    } else if (!is_known_emit_target(options.target)) {
        return fail("unknown target '" + options.target + "'");
    } else {
        targets.push_back(normalize_emit_target(options.target));
    }

    // When the built-in tree is in use and no directory was given, this points into the
    // written-out copy, so the comparison reads the built-in plugins.
    const std::string committed_root =
        options.plugins_dir.empty() ? base::path_join(repo_root, "plugins") : options.plugins_dir;

    // Compiles write here and not into the committed root, which is only read.
    auto scratch = base::ScratchDir::create("quillmesh-diff-");
    if (!scratch) return fail("temp output mkdir failed: " + scratch.message());
    const std::string scratch_root = scratch->path();

    DiffReport report;
    // A copy's path means nothing once the run has ended.
    const std::string committed_shown =
        built_in && options.plugins_dir.empty()
            ? base::path_join(std::string(base::embedded_root), "plugins")
            : committed_root;
    std::vector<std::string> lines{"quillmesh diff", "Plugins: " + committed_shown,
                                   "Targets: " + base::join_strings(targets, ", ") +
                                       "  Products: " + std::to_string(products.size()),
                                   ""};
    for (const auto& target : targets) {
        for (const auto& product : products) {
            // This overload finishes its own output tree before it returns, so the files it left
            // for the end have been dealt with when the folders are compared.
            bundle::CompilationResult r =
                compile_target(target, graph, product, scratch_root, repo_root);
            DiffEntry e;
            e.target = target;
            e.product = product.id;
            // The comparison leaves provenance records out, so one the scratch build could not
            // write changes no answer; it is still said, as every failed step is.
            for (const auto& w : r.warnings)
                std::fprintf(stderr, "note: %s \u2192 %s: %s\n", product.id.c_str(),
                             target.c_str(), w.c_str());
            // A failed compile is not compared, because a partial tree would show misleading
            // differences. Its entry keeps clean at false and its lists empty, and the error text
            // tells it apart from a real difference.
            if (!r.errors.empty()) {
                e.error = base::join_strings(r.errors, "; ");
                report.ok = false;
                lines.push_back("  \u2717  " + product.id + " \u2192 " + target +
                                ": compile failed (" + e.error + ")");
                report.entries.push_back(std::move(e));
                continue;
            }
            TreeDiff d = diff_product_trees(base::path_join(scratch_root, product.id),
                                            base::path_join(committed_root, product.id));
            e.added = std::move(d.added);
            e.changed = std::move(d.changed);
            e.removed = std::move(d.removed);
            e.clean = e.added.empty() && e.changed.empty() && e.removed.empty();
            const std::string label = "~ " + product.id + " \u2192 " + target;
            if (e.clean) {
                lines.push_back("  \u2713  " + label + ": no changes");
            } else {
                // A difference makes the report not ok, just as a failed compile does; the entries
                // show which of the two it was.
                report.ok = false;
                lines.push_back("");
                lines.push_back("  " + label + ":");
                for (const auto& p : e.added) lines.push_back("    + " + p);
                for (const auto& p : e.changed) lines.push_back("    ~ " + p);
                for (const auto& p : e.removed) lines.push_back("    - " + p);
            }
            // Moved only after the lines above have read its lists.
            report.entries.push_back(std::move(e));
        }
    }
    lines.push_back("");
    report.message = base::join_strings(lines, "\n");
    return report;  // the scratch root goes with `scratch`
}

// Counts compiles and not files: with six entries, one of them failed and two with differences,
// "changed" is 3 however many files differ. A run that stopped early gives 0 for both counts, so
// only ok and the message show the failure.
CommandResult diff_result(const DiffReport& report) {
    CommandResult c;
    c.command = "diff";
    c.ok = report.ok;
    c.message = report.message;
    size_t changed = 0;
    for (const auto& e : report.entries)
        if (!e.error.empty() || !e.clean) ++changed;
    c.data.set("entries", std::to_string(report.entries.size()));
    c.data.set("changed", std::to_string(changed));
    c.data.set("ok", report.ok ? "true" : "false");
    return c;
}

}  // namespace quillmesh::core::compile
