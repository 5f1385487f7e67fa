/*
 * Compiles the chosen products for the chosen targets into one output tree shared by the whole
 * run, then turns the outcome into a text report and a command result. run_build settles the
 * repository, graph, products and targets in that order, and a failure in one of them ends the run
 * before anything is compiled. After the compiles, finish_output may still edit the results, so
 * the text blocks and the final verdict are built only after it. build_result then reads the
 * finished report and computes nothing that could change the outcome.
 */
#include "core/compile/build_command.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/scratch_dir.h"
#include "core/base/strings.h"
#include "core/catalog/catalog.h"
#include "core/compile/compile_target.h"
#include "core/compile/drift.h"
#include "core/compile/targets.h"

namespace quillmesh::core::compile {

namespace {

// Takes the report by value and hands it back, so fields filled before the failure, such as the
// mode and the repository root, still reach the caller.
BuildReport fail(BuildReport report, std::string message) {
    report.ok = false;
    report.message = std::move(message);
    return report;
}

}  // namespace

// Empty lists leave no line, while each warning and error gets a line of its own. A result with
// two emitted entries and one warning therefore gives three lines: the heading, the joined emitted
// line and the warning.
std::vector<std::string> compilation_block(const bundle::CompilationResult& r) {
    std::vector<std::string> lines{"Target: " + r.target + "  Product: " + r.product};
    auto list_line = [&](const char* label, const std::vector<std::string>& items) {
        if (!items.empty()) lines.push_back(label + base::join_strings(items, ", "));
    };
    list_line("  \u2713 emitted:     ", r.emitted);
    list_line("  ~ transformed: ", r.transformed);
    list_line("  - omitted:     ", r.omitted);
    list_line("  \u2717 unsupported: ", r.unsupported);
    for (const auto& w : r.warnings) lines.push_back("  \u26a0 " + w);
    for (const auto& e : r.errors) lines.push_back("  \u2717 ERROR: " + e);
    return lines;
}

BuildReport run_build(const BuildOptions& options) {
    BuildReport report;
    report.mode = options.check ? "check" : "build";

    auto repo = base::find_repo_root();
    if (!repo) return fail(std::move(report), "repo root not found: " + repo.message());
    report.repo_root = *repo;
    // A reference into the report, so it is valid only while the report stays in place; the report
    // may be moved away only on a return.
    const std::string& repo_root = report.repo_root;

    catalog::CanonicalGraph graph = catalog::load_graph(repo_root);
    if (!graph.errors.empty()) {
        // Load errors travel in the drift list, so build_result shows their texts and counts them
        // in drift_count although no trees were compared. Two load errors give a drift_count of 2.
        report.drift = graph.errors;
        return fail(std::move(report), "canonical graph load failed (" +
                                           std::to_string(graph.errors.size()) + " error(s))");
    }

    auto chosen = choose_products(graph, options.product);
    if (!chosen) return fail(std::move(report), "product '" + options.product + "' not found");
    const std::vector<catalog::LoadedProduct>& products = *chosen;

    std::vector<std::string> targets;
    if (options.target.empty()) {
        targets = all_emit_targets();
    } else if (!is_known_emit_target(options.target)) {
        return fail(std::move(report), "unknown emit target '" + options.target + "' (available: " +
                                           base::join_strings(all_emit_targets(), ", ") + ")");
    } else {
        // An alias is replaced by its normal id here, so the report lines and the drift check
        // below see one spelling.
        targets.push_back(normalize_emit_target(options.target));
    }

    report.output_root =
        options.output.empty() ? base::path_join(repo_root, "plugins") : options.output;

    // A run that may not write into the output root compiles into memory: its files are only
    // compared and then dropped, so nothing of it needs to reach a disk.
    const bool in_place = options.write && !options.check;
    if (!in_place) base::remove_stale_scratch("quillmesh-check-");
    // Check wins over write: with both set the tree is in memory. That tree still carries the real
    // output root, because the compiles build their paths from it and refuse an empty one.
    bundle::OutputTree work = in_place ? bundle::OutputTree::on_disk(report.output_root)
                                       : bundle::OutputTree::in_memory(report.output_root);

    std::vector<std::string> lines{"", "Mode: " + report.mode + "  Output: " + report.output_root,
                                   "Targets: " + base::join_strings(targets, ", ") +
                                       "  Products: " + std::to_string(products.size()),
                                   ""};
    // The drift lines that follow each compile's block.
    std::vector<std::vector<std::string>> drift_after;
    for (const auto& target : targets) {
        for (const auto& product : products) {
            report.results.push_back(compile_target(target, graph, product, work, repo_root));
            // Each compile adds one slot, even when the drift check is skipped, because the
            // printing loop pairs results and drift lines by index. Two targets and three products
            // give six of each.
            drift_after.emplace_back();
            if (!options.check || std::find(bundle_products.begin(), bundle_products.end(),
                                            product.id) == bundle_products.end())
                continue;
            for (auto& d : detect_plugin_drift(work, report.output_root, product.id, target)) {
                // The display line is built before the text is moved into the report; the other
                // way round it would read a moved-from string.
                drift_after.back().push_back("  DRIFT: " + d);
                report.drift.push_back(std::move(d));
                report.ok = false;
            }
        }
    }
    // The files left for the run's end are written before the blocks are told: a failure
    // shows in the block of the compile that wrote the file last.
    finish_output(work, report.results);
    // Errors are looked at only now because finish_output can add some. Warnings leave the run ok.
    for (const auto& r : report.results)
        if (!r.errors.empty()) report.ok = false;
    for (std::size_t i = 0; i < report.results.size(); ++i) {
        lines.push_back(base::join_strings(compilation_block(report.results[i]), "\n"));
        lines.push_back("");
        lines.insert(lines.end(), drift_after[i].begin(), drift_after[i].end());
    }
    report.unwritten = work.unwritten();
    // Tested apart from the errors, so an unwritten file fails the run even when no result holds
    // an error.
    if (report.unwritten > 0) {
        report.ok = false;
        lines.push_back("  \u2717 " + std::to_string(report.unwritten) +
                        " file(s) could not be written (each left as it was, or missing)");
    }
    // The verdict comes last, once compile errors, drift and unwritten files have all had their
    // say in report.ok.
    if (options.check)
        lines.push_back(report.ok
                            ? "\u2705 build --check: Tier-1 compile + plugin drift OK"
                            : "\u274c build --check failed (compile errors and/or plugin drift)");
    else
        lines.push_back(report.ok ? "\u2705 build complete" : "\u274c build failed");
    report.message = base::join_strings(lines, "\n");
    return report;
}

// The unwritten and drift keys are set only when there is something to tell, so a reader must
// accept their absence. A cursor compile of quillmesh-core with two emitted entries appears in
// emitted_summary as "cursor/quillmesh-core:2"; the count includes the "provenance" entry of a
// clean compile.
CommandResult build_result(const BuildReport& report) {
    CommandResult c;
    c.command = "build";
    c.ok = report.ok;
    c.message = report.message;
    c.data.set("mode", report.mode);
    c.data.set("ok", report.ok ? "true" : "false");
    c.data.set("repo_root", report.repo_root);
    c.data.set("output_root", report.output_root);
    c.data.set("results", std::to_string(report.results.size()));
    c.data.set("drift_count", std::to_string(report.drift.size()));
    if (report.unwritten > 0) c.data.set("unwritten", std::to_string(report.unwritten));
    if (!report.drift.empty()) c.data.set("drift", base::join_strings(report.drift, "|"));
    std::vector<std::string> summary;
    for (const auto& r : report.results)
        summary.push_back(r.target + "/" + r.product + ":" + std::to_string(r.emitted.size()));
    c.data.set("emitted_summary", base::join_strings(summary, ","));
    return c;
}

}  // namespace quillmesh::core::compile
