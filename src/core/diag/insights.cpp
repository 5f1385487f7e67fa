/*
 * Runs one usage reader per chosen tool and turns the figures into a text report, a JSON document
 * or a file on disk. run_insights checks the tool name first, collects the figures into an ordered
 * list and only then formats them. An output path with a single tool writes that tool's figures
 * and shortens the report to one line; with `all` it writes one object keyed by tool and keeps the
 * full report. A failed write ends the run with a failed report, before any JSON wrapping.
 */
#include "core/diag/insights.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "core/base/identity.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::diag {

namespace {

using Results = std::vector<std::pair<std::string, Figures>>;

// Names not listed fall through to muse, so the caller must have checked the name against the
// known tools, as run_insights does. A tool added to that list needs a branch here too, or muse's
// figures would appear under its name.
Figures read_tool(const std::string& name, int32_t days, const InsightsSeams& seams) {
    if (name == "opencode") return extract_opencode_stats(days, seams);
    if (name == "claude") return extract_claude_stats(days);
    if (name == "cursor") return extract_cursor_stats();
    if (name == "windsurf") return extract_windsurf_stats();
    if (name == "copilot") return extract_copilot_stats(seams);
    if (name == "codex") return extract_codex_stats();
    if (name == "pi") return extract_pi_stats();
    return extract_muse_stats();
}

platform::json::Writer ascii_writer() {
    platform::json::WriteOptions o;
    o.escape_non_ascii = true;
    return platform::json::Writer(o);
}

void write_figures(platform::json::Writer& w, const Figures& f) {
    w.begin_object();
    for (const auto& [k, v] : f) w.member(k, v);
    w.end_object();
}

OrderedData base_data(const std::string& tool) {
    OrderedData d;
    d.set("subcommand", "insights");
    d.set("tool", tool);
    return d;
}

// Replaces the file whole, so a reader never sees half a document.
std::optional<InsightsReport> write_output(const std::string& path, const std::string& text,
                                           const std::string& tool) {
    // Builds the report handed back on failure. An empty result from write_output means success,
    // so callers return early when it holds a value.
    auto failed = [&](const std::string& why) {
        return InsightsReport{false, "Failed to write output to " + path + ": " + why,
                              base_data(tool)};
    };
    // The caller names a file, not a tree: missing directories are not made for it. The
    // folder it names is the root the write goes through.
    const std::string dir = base::parent_path(path);
    if (!base::is_directory(dir)) return failed("no such directory: " + dir);
    auto root = base::Dir::open_root(dir);
    if (!root) return failed(root.message());
    auto written = root->write_atomic(base::base_name(path), text);
    if (written) return std::nullopt;
    return failed(written.error().message);
}

}  // namespace

InsightsReport run_insights(const InsightsOptions& options, const InsightsSeams& seams) {
    // Matching is on the lower-cased name, so "Claude" is accepted, and an empty name means all.
    std::string tool = base::to_lower_ascii(options.tool);
    if (tool.empty()) tool = "all";
    const auto& known = agent_tools::known_insights_tools();
    if (!base::list_contains(known, tool)) {
        std::vector<std::string> names(known.begin(), known.end());
        return {false,
                "Unknown insights tool `" + tool + "`. Valid: " + base::join_strings(names, ", "),
                base_data(tool)};
    }
    // Only whether the key is there matters; its value is never read.
    const bool fallback = options.no_llm || base::env_or_empty("ANTHROPIC_API_KEY").empty();

    // `all` can itself be in the known list; it is dropped here, or read_tool would be asked for a
    // tool of that name.
    std::vector<std::string> names;
    if (tool == "all") {
        for (auto n : known)
            if (n != "all") names.emplace_back(n);
    } else {
        names.push_back(tool);
    }
    Results results;
    for (const auto& n : names) results.emplace_back(n, read_tool(n, options.days, seams));

    std::string report;
    if (!options.output.empty() && names.size() == 1) {
        const Figures& figures = results.front().second;
        auto w = ascii_writer();
        write_figures(w, figures);
        if (auto failed = write_output(options.output, w.str(), tool)) return *failed;
        // no_data() sets no total_sessions, so the figure may be absent and the pointer must be
        // tested.
        const std::string* total = figures.find("total_sessions");
        report = "Raw stats for " + tool + " written to " + options.output + " (" +
                 (total ? *total : "") + " sessions)";
    } else {
        const std::string lang = base::kImplementationName;
        std::vector<std::string> lines;
        lines.push_back("Insights \xE2\x80\x94 " + tool + " (pure " + lang +
                        ", --no-llm fallback active: " + (fallback ? "true" : "false") + ")");
        if (options.days > 0)
            lines.push_back("Filter: last " + std::to_string(options.days) + " days");
        int32_t sum = 0;
        for (const auto& [name, figures] : results) {
            const std::string* total = figures.find("total_sessions");
            const std::string* status = figures.find("status");
            // A missing count shows as 0 and adds 0. The text is printed as the reader gave it,
            // such as "1+", while the sum takes the number lenient_int reads from it.
            const std::string t = total ? *total : "0";
            lines.push_back("- " + name + ": " + t + " sessions (" +
                            (status ? *status : "unknown") + ")");
            // Wraps like the 32-bit sum it is; unsigned arithmetic keeps that defined.
            sum = static_cast<int32_t>(static_cast<uint32_t>(sum) +
                                       static_cast<uint32_t>(base::lenient_int(t)));
        }
        lines.push_back("Total: " + std::to_string(sum) + " sessions across " +
                        std::to_string(names.size()) + " tools");
        if (tool == "all" && !options.output.empty()) {
            auto w = ascii_writer();
            w.begin_object();
            for (const auto& [name, figures] : results) {
                w.key(name);
                write_figures(w, figures);
            }
            w.end_object();
            if (auto failed = write_output(options.output, w.str(), tool)) return *failed;
            lines.push_back("Aggregate JSON written to " + options.output);
        }
        // Shown only when a key is set and no_llm is not; the figures are the same either way.
        if (!fallback)
            lines.push_back(
                "Note: LLM analysis requires ANTHROPIC_API_KEY and is not yet ported "
                "to pure " +
                lang + " \xE2\x80\x94 showing raw stats. Use --no-llm for this view.");
        report = base::join_strings(lines, "\n");
    }

    if (!options.json) return {true, report, base_data(tool)};
    // In JSON mode the text report is a member of the document, and the document itself becomes
    // the message as well as the two data entries.
    auto w = ascii_writer();
    w.begin_object();
    w.member("tool", tool);
    w.member("days", std::to_string(options.days));
    w.member("output", options.output);
    w.member("report", report);
    w.end_object();
    const std::string doc = w.str();
    OrderedData d = base_data(tool);
    d.set("json", doc);
    d.set("__raw_json", doc);
    return {true, doc, std::move(d)};
}

CommandResult insights_result(const InsightsReport& report) {
    // The report is const, so its data is copied before a missing subcommand is added; reports
    // from run_insights already carry it through base_data.
    OrderedData data = report.data;
    if (!data.find("subcommand")) data.set("subcommand", "insights");
    return {"insights", report.ok, report.message, std::move(data), {}};
}

}  // namespace quillmesh::core::diag
