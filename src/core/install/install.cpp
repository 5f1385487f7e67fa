/*
 * Installs profile files for one or more AI tools and turns the outcome into a text report.
 * run_install settles the home, data root and receipt directory, picks the tools, and calls
 * install_one_tool for each; a tool that fails is recorded and the loop goes on. Within a tool the
 * order matters: map sources to destinations, lock and read the receipt, prepare for interruption,
 * stage the mappings, clean up stale files, commit. A dry run takes the same path without the lock
 * and the preparation. install_result then flattens the report into the command's text fields.
 */
#include "core/install/install.h"

#include <algorithm>
#include <cstdlib>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/install/data_root.h"
#include "core/install/files.h"
#include "core/install/mappings.h"
#include "core/install/receipt.h"
#include "core/install/staging.h"
#include "core/install/stale.h"
#include "core/install/transaction.h"
#include "platform/process/child.h"

namespace quillmesh::core::install {
namespace {

using base::data_is_dir;

// Built once on first use, so the returned reference stays good between calls.
const std::vector<std::string>& valid_tools() {
    static const std::vector<std::string> tools(agent_tools::install_valid_tools().begin(),
                                                agent_tools::install_valid_tools().end());
    return tools;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool tool_detected(const ToolProbe& probe, const std::string& home, bool home_override) {
    // A program found on this machine says nothing about a home the caller named, so with an
    // override only the tool's directory under that home counts.
    if (!home_override && !platform::process::find_program(probe.program).empty()) return true;
    return tool_dir_present(probe, home, base::path_lexists);
}

// Tells whether the data root holds anything for the tool, by a rule of its own for each. For
// claude-code, opencode and pi, compiled agent files are enough without a profile directory. A
// name without a branch yields false, so a newly supported tool needs one here or install_one_tool
// refuses it.
bool profile_source_present(const std::string& tool, const std::string& root) {
    auto dir = [&](const std::vector<std::string>& parts) {
        std::string path = root;
        for (const auto& part : parts) path = base::path_join(path, part);
        return data_is_dir(root, path);
    };
    if (tool == "claude-code" || tool == "opencode")
        return dir({"profiles", tool}) || !compiled_agent_files(root).empty();
    if (tool == "cursor") return dir({"profiles", "cursor", "rules"});
    if (tool == "windsurf") return dir({"profiles", "windsurf"});
    if (tool == "pi")
        return dir({"profiles", "pi", "skills"}) || !compiled_agent_files(root).empty();
    if (tool == "muse-code") {
        if (dir({"skills"}) || dir({"profiles", "muse-code"})) return true;
        for (const auto& product : base::install_muse_products)
            if (dir({"plugins", std::string(product), "skills"})) return true;
        return dir({"plugins", "muse-code", "skills"});
    }
    return false;
}

// Previous artifacts this install still maps: they stay owned when the commit finds them
// unchanged. The commit checks each digest itself, once, and only when it writes a receipt,
// so a dry run or a run that changes nothing reads no installed file for a digest.
std::vector<ArtifactEntry> mapped_previous_artifacts(const std::optional<InstallReceipt>& previous,
                                                     const InstallMappings& mappings) {
    std::vector<ArtifactEntry> out;
    if (!previous) return out;
    // Artifacts whose path is no longer mapped are not carried over; cleanup_stale_install_files
    // gets the full previous receipt instead.
    const MappedDestinations mapped(mappings);
    for (const auto& a : previous->artifacts) {
        if (mapped.contains(a.path)) out.push_back(a);
    }
    return out;
}

}  // namespace

// Takes one tool from mapping to commit. Early exits go through the fail lambda, which adds its
// line to the report so far and returns a count of 0, so the caller's total covers only tools that
// got past the commit.
ToolInstallResult install_one_tool(const std::string& tool, const std::string& data_root,
                                   const std::string& home, const std::string& receipt_dir,
                                   bool dry_run, bool force, platform::fs::Disk* disk) {
    base::ReportText lines;
    lines.add("");
    lines.add(dry_run ? "  [info]  Reviewing: " : "  [info]  Installing: ", tool);
    auto fail = [&](const std::string& line) {
        lines.add(line);
        return ToolInstallResult{false, 0, lines.take()};
    };
    if (!profile_source_present(tool, data_root))
        return fail("  ⚠  Profile source not found for " + tool);

    std::vector<std::string> warnings;
    auto mappings = install_file_mappings(tool, data_root, home, &warnings);
    if (!mappings) return fail("  ✗  Cannot prepare install mappings: " + mappings.message());
    for (const auto& warning : warnings) lines.add(warning);
    if (mappings->empty()) return fail("  ⚠  No installable files for " + tool);

    InstallTransactionOptions opts;
    opts.dry_run = dry_run;
    opts.force = force;
    opts.receipt_dir = receipt_dir;
    opts.data_root = data_root;
    InstallTransaction tx = new_install_transaction(tool, opts);
    tx.disk = disk;
    // Built from the directory the transaction holds, not from the parameter, so the lock and the
    // read below work where the transaction does.
    const std::string receipt_path = base::path_join(
        tx.receipt_dir, receipt_file_name(tool, std::string(base::profiles_product)));
    // Two runs for one tool at once would each write a receipt that misses the other's files.
    std::optional<base::FileLock> lock;
    // Creating the receipt directory is itself a write, so a dry run skips it and goes without a
    // lock. In a real run the directory is made first, because the lock belongs to a file inside
    // it.
    if (!dry_run) {
        base::FsService fs;
        fs.disk = disk;
        if (Status made = fs.ensure_user_dir(tx.receipt_dir); !made)
            return fail("  ✗  Cannot lock the install receipt: " + made.message());
        // Stored in the optional declared outside this block: a lock local to the block would be
        // released before the receipt is even read.
        lock.emplace(base::FileLock::of_file(receipt_path, fs));
        if (!lock->held()) return fail("  ✗  Cannot lock the install receipt: " + lock->error());
    }
    // A receipt that cannot be read would be written over, and what it owns orphaned.
    auto read = read_receipt_file(receipt_path);
    if (!read) return fail("  ✗  " + read.message());
    // A failed read has already returned, so an empty optional here means there is no previous
    // receipt, which the later steps accept.
    std::optional<InstallReceipt> previous = std::move(*read);
    if (!dry_run) {
        std::vector<std::string> destinations;
        // Takes every mapped destination, including those whose source turns out to be missing in
        // the staging loop.
        for (const auto& m : *mappings) destinations.emplace_back(m.destination);
        for (const auto& line :
             prepare_interruptible_commit(tx, receipt_path, previous, destinations))
            lines.add(line);
    }
    if (!dry_run) {
        tx.carried_artifacts = mapped_previous_artifacts(previous, *mappings);
        // The recorded directories are carried over whole, while the artifacts above are filtered
        // by the current mappings.
        if (previous) tx.carried_dirs = previous->created_dirs;
    }

    std::int32_t count = 0;
    const DataRootContainment containment(data_root);
    DestinationProbe probe;
    tx.staged.reserve(mappings->size());
    // About one line of a lead and a path for each file.
    lines.reserve(mappings->size() * 96);
    // A source that is missing or leads outside the data root costs only that file: it is
    // reported, not counted, and the loop goes on. A staging failure ends the whole tool before
    // anything is committed.
    for (const auto& m : *mappings) {
        if (!mapping_source_exists(m)) {
            lines.add("  ⚠  Source not found, skipping: ", m.source);
            continue;
        }
        // Tested before staging, so such a source never enters the transaction.
        if (containment.leads_outside(m.source)) {
            lines.add(outside_data_root_lead, m.source);
            continue;
        }
        auto decision = stage_install_mapping(tx, m, force, &probe);
        if (!decision)
            return fail("  ✗  Failed to stage " + std::string(m.destination) + ": " +
                        decision.message());
        const std::string& d = *decision;
        std::string_view lead;
        // Only created and merged files count: three created, one merged and two identical give 4.
        // In a dry run the same number tells what would be written. The last branch takes any
        // other decision as a merge, so a new decision value needs a branch of its own.
        if (d == "created") {
            lead = dry_run ? "  [dry]   Would install: " : "  ✓  Installed: ";
            ++count;
        } else if (d == "skip_identical") {
            lead = "  -  Already up to date: ";
        } else if (d == "skip_preserve") {
            lead = dry_run ? "  [dry]   Would preserve existing file (no overwrite): "
                           : "  -  Preserving user-owned file (use --force to overwrite): ";
        } else {  // merged
            lead = dry_run ? "  [dry]   Would merge config without overwriting existing keys: "
                           : "  ✓  Merged config: ";
            ++count;
        }
        lines.add(lead, m.destination);
    }

    // Works from the receipt read at the start, and receives dry_run because it is called in both
    // modes.
    for (auto& line : cleanup_stale_install_files(previous, home, *mappings, dry_run))
        lines.add(line);

    // Also reached in a dry run; the transaction knows the mode from its options.
    auto committed = tx.commit();
    if (!committed) return fail("  ✗  Install commit failed: " + committed.message());
    // An empty result is a success without a saved receipt, so no line claims one.
    if (!committed->empty()) lines.add("  ✓  Saved install receipt for ", tool);
    // Read after the commit, so notes that the commit itself adds are shown too.
    for (const auto& note : tx.notes) lines.add(note);
    return ToolInstallResult{true, count, lines.take()};
}

InstallReport run_install(const InstallOptions& options) {
    InstallReport report;
    report.dry_run = options.dry_run;
    // Comes before the environment is changed or a path is looked up, so a refused call has no
    // effect.
    if (options.tools_given && options.tools.empty()) {
        report.ok = false;
        report.message = std::string(empty_tool_list_message);
        return report;
    }
    // Applies to the whole process, replaces any earlier value and stays set after this function
    // returns; child processes that inherit the environment see it as well. It is set before the
    // data root is searched for.
    if (options.offline) ::setenv("QUILLMESH_OFFLINE", "1", 1);

    const std::string home = options.home.empty() ? base::FsService{}.home_dir() : options.home;
    std::string root = options.data_root;
    if (root.empty()) {
        auto found = base::find_quillmesh_root_with(base::FsService{});
        if (!found) {
            report.ok = false;
            report.message = "quillmesh root not found: " + found.message();
            return report;
        }
        root = found->root;
    }
    // Filled in before the home and receipt checks, so their failures still tell which root was in
    // use.
    report.data_root = root;
    if (home.empty()) {
        report.ok = false;
        report.message = kNoHomeMessage;
        return report;
    }
    const std::string receipt_dir = receipt_dir_or_default(options.receipt_dir);
    if (receipt_dir.empty()) {
        report.ok = false;
        report.message = kNoHomeMessage;
        return report;
    }

    std::vector<std::string> lines = {"", "quillmesh installer",
                                      "Quillmesh: " + base::escape_control_bytes(root)};
    if (options.offline) lines.push_back("  [info]  Offline mode — using bundled data only");
    if (options.dry_run) {
        lines.push_back("");
        lines.push_back("  ⚠  DRY RUN — no files will be written");
    }

    std::vector<std::string> requested = options.tools;
    // Empty here only when "--tools" was absent, since a given but empty list was refused above.
    if (requested.empty()) {
        lines.push_back("");
        lines.push_back("  [info]  Auto-detecting installed AI tools...");
        for (const auto& probe : tool_probes())
            if (tool_detected(probe, home, !options.home.empty())) requested.push_back(probe.name);
        if (requested.empty()) {
            lines.push_back("  [info]  Copilot: use --tools copilot to install per-project");
            lines.push_back(
                "  ⚠  No AI tools detected. Install at least one supported tool and re-run,");
            lines.push_back("  ⚠  or specify with: --tools " +
                            agent_tools::joined(agent_tools::installable_ids(), ","));
            report.ok = false;
            report.message = base::join_strings(lines, "\n");
            return report;
        }
        for (const auto& name : requested) lines.push_back("  [info]    Detected: " + name);
        lines.push_back("  [info]  Copilot: use --tools copilot to install per-project");
    }

    // Lists each known tool once, in the order asked: "muse", "cursor", "muse-code" gives
    // muse-code, cursor. This runs ahead of the installs so that the list can be printed first and
    // none_known is settled before the first unknown name is judged.
    for (const auto& raw : requested) {
        std::string name = raw == "muse" ? "muse-code" : raw;
        if (!name.empty() && contains(valid_tools(), name) && !contains(report.targets, name))
            report.targets.push_back(name);
    }
    lines.push_back("");
    lines.push_back("  [info]  Tools to install: " + base::join_strings(report.targets, ", "));
    if (options.dry_run)
        lines.push_back(
            "  [info]  Targets are limited to the current user home; no files or receipts will be "
            "changed.");

    // Only unknown names asked for: nothing could be installed, which is no success.
    const bool none_known = report.targets.empty();
    std::vector<std::string> installed, skipped_names;
    std::int32_t files = 0;
    for (const auto& raw : requested) {
        std::string name = raw == "muse" ? "muse-code" : raw;
        // Tested before the valid list, so copilot never reaches install_one_tool, whether or not
        // that list names it.
        if (name == "copilot") {
            lines.push_back("");
            lines.push_back("  [info]  Installing: GitHub Copilot");
            lines.push_back(
                "  -  Non-interactive — skip per-project Copilot (per-project Copilot setup runs "
                "interactively in the other command-line edition)");
            skipped_names.push_back(name);
            ++report.skipped;
            continue;
        }
        if (!contains(valid_tools(), name)) {
            lines.push_back("  ⚠  Unknown tool: " + base::escape_control_bytes(name) +
                            " (valid: " + base::join_strings(valid_tools(), ", ") + ")");
            ++report.skipped;
            // An unknown name beside a known tool is only skipped: "foo,cursor" can still succeed.
            // "foo" alone becomes a failure and makes the report not ok. The skipped counter rises
            // in both cases.
            if (none_known)
                report.failures.push_back(name);
            else
                skipped_names.push_back(name);
            continue;
        }
        ToolInstallResult r =
            install_one_tool(name, root, home, receipt_dir, options.dry_run, options.force);
        // One element holds the tool's whole block of lines, which opens with an empty line that
        // separates it from the block before.
        lines.push_back(std::move(r.output));
        files += r.files_written;
        if (r.ok) {
            installed.push_back(name);
            ++report.tools_ok;
        } else {
            report.failures.push_back(name);
            report.ok = false;
        }
    }

    lines.push_back("");
    lines.push_back(std::string(70, '-'));
    lines.push_back("Installation summary");
    if (!installed.empty())
        lines.push_back((options.dry_run ? "  [dry]   Reviewed: " : "  ✓  Installed: ") +
                        base::join_strings(installed, ", "));
    if (!skipped_names.empty())
        lines.push_back("  -  Skipped:   " +
                        base::escape_control_bytes(base::join_strings(skipped_names, ", ")));
    if (!report.failures.empty())
        lines.push_back("  ✗  Failed:    " +
                        base::escape_control_bytes(base::join_strings(report.failures, ", ")));
    // When no tool was installed (none known, or every one failed) there is nothing to follow up.
    if (!installed.empty()) {
        lines.push_back("");
        if (options.dry_run) {
            lines.push_back(
                "  [info]  Review the listed changes, then confirm Install reviewed files in "
                "Ziriziv to apply them.");
        } else {
            lines.push_back("  [info]  Next steps:");
            lines.push_back("  [info]    1. Restart your AI tool(s) to load the new profiles");
            lines.push_back("  [info]    2. Run 'quillmesh doctor' to verify the installation");
        }
    }
    report.files_written = files;
    report.message = base::join_strings(lines, "\n");
    // Failures alone decide: skipped tools leave the result ok, and files_written plays no part.
    report.ok = report.failures.empty();
    return report;
}

// Taken by value so that the message can be moved out instead of copied. Numbers become decimal
// text and lists are joined with commas, an empty list giving an empty string.
CommandResult install_result(InstallReport report) {
    CommandResult r;
    r.command = "install";
    r.ok = report.ok;
    r.message = std::move(report.message);
    r.data.set("data_root", report.data_root);
    r.data.set("files_written", std::to_string(report.files_written));
    r.data.set("tools_ok", std::to_string(report.tools_ok));
    r.data.set("skipped", std::to_string(report.skipped));
    r.data.set("dry_run", report.dry_run ? "true" : "false");
    r.data.set("failures", base::join_strings(report.failures, ","));
    r.data.set("targets", base::join_strings(report.targets, ","));
    return r;
}

}  // namespace quillmesh::core::install
