/*
 * Brings the profile files of the chosen tools in line with a data root, keeping the user's own
 * settings and text. run_update settles on the data root (given, cached, downloaded or searched
 * for), and then maps, plans and applies one tool at a time. Applying goes through ToolUpdate: it
 * locks the receipt, loads it, stages the pending files and commits them together. That order
 * matters, because staging uses the loaded receipt to tell installed content from the user's, and
 * a file counts as updated only after the commit. In check mode the work ends with the plan and a
 * preview.
 */
#include "core/install/update.h"

#include <set>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/base/version.h"
#include "core/install/download.h"
#include "core/install/files.h"
#include "core/install/mappings.h"
#include "core/install/receipt.h"
#include "core/install/staging.h"
#include "core/install/transaction.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::install {
namespace {

// With home /home/u, /home/u/.x/a is shown as "~/.x/a". A path outside the home, or one with a
// colon such as a drive letter, is returned as it is.
std::string display_path(const std::string& dest, const std::string& home) {
    auto rel = base::relative_to(dest, home);
    std::string text = rel ? *rel : dest;
    if (text.empty()) return "~/";
    if (text[0] == '/' || text.find(':') != std::string::npos) return text;
    for (char& c : text)
        if (c == '\\') c = '/';
    return "~/" + text;
}

// For a settings file the user already has: the merged text, or none when either side is
// not a JSON object (then the file is handled like any other).
struct JsonOutcome {
    // False sends the caller to whole-file comparison. When it is true and `changed` is false, the
    // file already holds all that the merge would give, and `text` stays empty.
    bool applies = false;
    bool changed = false;
    std::string text;
};

// Applies only to a .json file that already exists; a new one is written from the source as it
// stands. The caller stages the returned text, so planning can use this as well.
JsonOutcome merge_settings(const std::string& dest, const Result<std::string>& source) {
    JsonOutcome out;
    if (!dest.ends_with(".json") || !base::is_file(dest)) return out;
    auto merge = merge_json_into_file(source, dest);
    if (!merge) return out;
    out.applies = true;
    out.changed = merge->changed;
    if (merge->changed) out.text = render_merged_json(merge->merged);
    return out;
}

// If f.json.quillmesh-backup is taken, f.json.quillmesh-backup-1 is tried, then -2, so the name of
// an earlier backup is not used again.
std::string free_backup_name(const std::string& dest) {
    const std::string base_name = dest + ".quillmesh-backup";
    std::string candidate = base_name;
    for (int n = 1; base::path_lexists(candidate); ++n)
        candidate = base_name + "-" + std::to_string(n);
    return candidate;
}

}  // namespace

std::vector<std::string> detect_update_tools(const std::string& home) {
    std::vector<std::string> tools;
    for (const auto& probe : tool_probes()) {
        const std::string name = probe.name;
        // Each probe's name must have a row in the tool table; the row's flag says whether update
        // may pick the tool by itself.
        if (!agent_tools::find_tool(name)->update_detected) continue;
        if (tool_dir_present(probe, home, base::path_exists) ||
            (name == "claude-code" && base::path_exists("/usr/bin/claude")))
            tools.push_back(name);
    }
    return tools;
}

// A tool without a branch below gets no mappings, and run_update reports that it has no profile
// data. A new tool id therefore needs a branch here as well as its row in the tool table.
InstallMappings mappings_for_tool(const std::string& tool, const std::string& data_root,
                                  const std::string& home) {
    const std::string profile = base::path_join(data_root, "profiles", tool);
    auto src = [&](const std::string& name) { return base::path_join(profile, name); };
    // The directory the tool keeps its profile files in, from the tool table.
    const auto* row = agent_tools::find_tool(tool);
    const std::string dir = row ? agent_tools::config_dir(*row, home) : home;
    InstallMappings out;
    // A file that this data root lacks adds no mapping, so it does not turn up later as a read
    // failure.
    auto add_file = [&](const std::string& source, const std::string& dest) {
        if (base::data_is_file(data_root, source))
            out.add({source}, {dest}, embedded_source_file(source));
    };
    auto add_tree = [&](const std::string& source, const std::string& dest) {
        out.append(data_map_tree_files(data_root, source, dest));
    };
    if (tool == "claude-code") {
        add_file(src("CLAUDE.md"), base::path_join(dir, "CLAUDE.md"));
        add_tree(src("agents"), base::path_join(dir, "agents"));
    } else if (tool == "cursor") {
        add_tree(src("rules"), base::path_join(dir, "rules"));
    } else if (tool == "opencode") {
        add_file(src("opencode.json"), base::path_join(dir, "opencode.json"));
        add_tree(src("agents"), base::path_join(dir, "agents"));
    } else if (tool == "windsurf") {
        add_tree(src("rules"), base::path_join(dir, "rules"));
        add_tree(src("memories"), base::path_join(dir, "memories"));
    } else if (tool == "pi") {
        add_tree(src("skills"), base::path_join(dir, "agent", "skills"));
    }
    return out;
}

// The full hash, unlike the 16 digits compared with receipts further down. A file that cannot be
// read gives "".
std::string update_file_hash(const std::string& path) {
    auto text = read_mapping_source(path);
    return text ? platform::crypto::sha256_hex(*text) : std::string();
}

// Sorts the destinations into added, changed and unchanged without writing. It runs before the
// receipt is locked, so stage_mapping looks at the files again.
ToolUpdatePlan plan_tool_update(const std::string& tool, InstallMappings mappings) {
    ToolUpdatePlan plan;
    plan.tool = tool;
    plan.mappings = std::move(mappings);
    for (const auto& m : plan.mappings) {
        // A mapping whose source is gone joins none of the lists, so its destination is left as it
        // is.
        if (!mapping_source_exists(m)) continue;
        // Anything but a regular file at the destination counts as new, a path that does not exist
        // among them.
        if (!base::is_regular_file(std::string(m.destination))) {
            plan.added.push_back(std::string(m.destination));
            continue;
        }
        // Settings the user already holds count as current when a merge would add nothing.
        auto source = read_mapping_source(m.source);
        // Settings with extra keys of the user's differ from the source in hash, yet count as
        // unchanged when the merge changes nothing. Comparing hashes alone would report them at
        // every run.
        JsonOutcome json = merge_settings(std::string(m.destination), source);
        bool same = json.applies
                        ? !json.changed
                        : (source ? platform::crypto::sha256_hex(*source) : std::string()) ==
                              update_file_hash(std::string(m.destination));
        (same ? plan.unchanged : plan.changed).push_back(std::string(m.destination));
    }
    return plan;
}

namespace {

// Unchanged files are left out. A plan without pending files can still be applied: it stages
// nothing but goes through the records, which run_update relies on.
std::set<std::string> pending_destinations(const ToolUpdatePlan& plan) {
    std::set<std::string> pending(plan.changed.begin(), plan.changed.end());
    pending.insert(plan.added.begin(), plan.added.end());
    return pending;
}

// With home /home/u, a link at /home/u/.a/b drops the first 8 characters, the home and its slash,
// and is shown as "~/.a/b".
std::string shown_update_path(const std::string& dest, const std::string& home) {
    // A link is shown where it stands, not where it leads.
    return base::is_symlink(dest) && dest.rfind(home + "/", 0) == 0
               ? "~/" + dest.substr(home.size() + 1)
               : display_path(dest, home);
}

// Walks the mappings, not the set, to keep their order. A real run may write fewer files, since
// some links and settings are passed over only at staging.
ToolUpdateResult preview_tool_update(const ToolUpdatePlan& plan, const std::string& home,
                                     const std::set<std::string>& pending) {
    ToolUpdateResult result;
    for (const auto& m : plan.mappings) {
        if (!pending.count(std::string(m.destination))) continue;
        result.lines.push_back("  ~ would update: " +
                               shown_update_path(std::string(m.destination), home));
        ++result.updated;
    }
    return result;
}

InstallTransactionOptions update_transaction_options(const std::string& receipt_dir) {
    InstallTransactionOptions opts;
    opts.force = true;
    opts.receipt_dir = receipt_dir;
    return opts;
}

// One tool's update: the state its steps share, and the steps in the order they run.
struct ToolUpdate {
    // Lines in mapping order; those of files written stand only once the commit succeeded.
    struct Line {
        std::string text;
        bool written = false;
    };

    // This and the next two members are borrowed from apply_tool_update, so they must outlive this
    // object.
    const ToolUpdatePlan& plan;
    const std::string& home;
    const std::set<std::string>& pending;
    InstallTransaction tx;
    ToolUpdateResult result{};
    std::string receipt_path{};
    std::optional<base::FileLock> lock{};
    // Digests and ownership come from the receipt before any intent record joins it.
    std::optional<InstallReceipt> owned_before{};
    // Becomes result.lines in commit_and_report. The lock and receipt steps write their failures
    // to result.lines directly, because the run then ends without reaching that point.
    std::vector<std::string> lines{};
    std::string real_home{};
    std::vector<Line> out{};
    // Copies are written during staging, ahead of the commit, so they are remembered here in case
    // the commit fails and they have to go again.
    std::vector<std::string> backups{};

    // An install or uninstall of this tool at the same time would lose the other's receipt.
    bool lock_receipt() {
        receipt_path = base::path_join(
            tx.receipt_dir, receipt_file_name(plan.tool, std::string(base::profiles_product)));
        const base::FsService fs;
        // Where uninstall takes a missing receipt directory to mean nothing is installed, an
        // update creates it, because it is going to write a receipt there.
        Status locked = fs.ensure_user_dir(tx.receipt_dir);
        if (locked) {
            lock.emplace(base::FileLock::of_file(receipt_path, fs));
            locked = lock->status();
        }
        if (!locked) {
            result.lines.push_back("  ✗  Cannot lock the install receipt: " + locked.message());
            ++result.failed;
            return false;
        }
        return true;
    }

    // False ends the update before anything is staged. Having no receipt is no failure: the tool
    // may never have been installed by a run that wrote one.
    bool load_receipt() {
        // A receipt that cannot be read would be written over, and what it owns orphaned.
        auto read = read_receipt_file(receipt_path);
        if (!read) {
            result.lines.push_back(base::escape_control_bytes("  ✗  " + read.message()));
            ++result.failed;
            return false;
        }
        std::optional<InstallReceipt> receipt = std::move(*read);
        if (receipt) tx.receipt.source_digest = receipt->source_digest;
        // Copied before prepare_interruptible_commit gets the receipt, so recorded_before answers
        // from what the receipt on disk said.
        owned_before = receipt;
        std::vector<std::string> destinations;
        for (const auto& m : plan.mappings) destinations.push_back(std::string(m.destination));
        lines = prepare_interruptible_commit(tx, receipt_path, receipt, destinations);
        if (receipt) {
            // Passes on what the old receipt owned, so files and directories this run does not
            // touch are not lost from the new one.
            tx.carried_artifacts = receipt->artifacts;
            tx.carried_dirs = receipt->created_dirs;
        }
        return true;
    }

    // Points into owned_before, so the result is good only while that stays unchanged. Null means
    // that there is no receipt or that it does not name the path.
    const ArtifactEntry* recorded_before(const std::string& dest) const {
        if (owned_before)
            for (const auto& a : owned_before->artifacts)
                if (a.path == dest) return &a;
        return nullptr;
    }

    // Not marked as written, so the line stands whatever the commit does. The failure covers this
    // one file; the others are still staged and committed.
    void fail_line(const std::string& text) {
        out.push_back({text, false});
        ++result.failed;
    }

    // Prepares one pending file, and a plain return leaves it as it is. `dest` is the path from
    // the plan, used for messages and receipt lookups, while `target` is the file really written;
    // they differ only when dest is a link.
    void stage_mapping(const InstallMapping& m) {
        const std::string dest(m.destination);
        if (!pending.count(dest)) return;
        const std::string shown = shown_update_path(dest, home);
        // A link at the destination is the user's arrangement (dotfiles): write through it to
        // a regular file inside the home, and leave any other link as it is.
        std::string target = dest;
        if (base::is_symlink(dest)) {
            std::string real = base::real_path(dest);
            if (real.empty() || !base::is_regular_file(real) || !resolves_inside(real, real_home)) {
                out.push_back({"  ⚠  leaving symbolic link unchanged: " + shown, false});
                return;
            }
            target = real;
        }
        // Read again because the plan holds only paths; the text read here is what gets merged or
        // staged.
        auto source = read_mapping_source(m.source);
        if (!source) {
            fail_line("  ✗  failed to read " + std::string(m.source) + ": " + source.message());
            return;
        }
        std::string content = *source;
        std::string note;
        // The file stays the user's (uninstall keeps it) when it is reached through their link
        // or holds their bytes as well as ours.
        bool users = target != dest;
        const ArtifactEntry* before = recorded_before(dest);
        JsonOutcome json = merge_settings(target, source);
        if (json.applies) {
            if (!json.changed) return;  // caught up since the plan was made
            content = json.text;
            note = " (merged settings)";
            // Merging into a file we created and nobody has edited leaves it ours. If the receipt
            // says "created" with digest D and the file still gives D, it stays "created"; with
            // any other digest it becomes "merged", which uninstall does not remove.
            const bool ours_unchanged = before && before->ownership == "created" &&
                                        receipt_artifact_digest(target) == before->digest;
            users = users || !ours_unchanged;
        } else if (base::is_file(target) &&
                   !back_up_user_content(dest, target, before, content, note)) {
            return;
        }
        // Staging leaves the destination as it was until the commit. The ownership given here goes
        // with the file to its receipt entry, where uninstall looks for "created".
        if (auto staged = tx.stage(target, content, users ? "merged" : "created"); !staged) {
            fail_line("  ✗  failed to write " + dest + ": " + staged.message());
            return;
        }
        // Marked as written, so the line is dropped if the commit fails.
        out.push_back({"  ✓ updated: " + shown + note, true});
    }

    // Content that is neither what was installed nor the new profile is the user's: it is
    // copied aside first. False after a failure line.
    bool back_up_user_content(const std::string& dest, const std::string& target,
                              const ArtifactEntry* before, const std::string& content,
                              std::string& note) {
        // Reads target, so for a link this is the content of the file it leads to.
        auto old = base::read_text_file(target, user_file_read);
        // Cut to 16 digits to match the length of the digests in the receipt; a full hash would
        // never equal one.
        std::string current = old ? platform::crypto::sha256_hex(*old).substr(0, 16) : "missing";
        // With A recorded and C about to be written, a file holding A or C needs no copy, but one
        // holding B is saved first. Without a receipt entry there is no A, so anything other than
        // C is saved.
        if (current != (before ? before->digest : "") &&
            current != platform::crypto::sha256_hex(content).substr(0, 16)) {
            // Named after dest, so for a file reached through a link the copy lies beside the link
            // and not beside the real file.
            std::string backup = free_backup_name(dest);
            // If the old content could not be read there is nothing to copy. That counts as a
            // failed backup, and the file is then not overwritten.
            Status saved = old ? base::FsService{}.write_user_file(backup, *old)
                               : Status::failure(old.message());
            if (!saved) {
                fail_line("  ✗  failed to back up " + dest + ": " + saved.message());
                return false;
            }
            backups.push_back(backup);
            note = " (previous content saved as " + display_path(backup, home) + ")";
        }
        return true;
    }

    // Turns the staged work into the final result. The commit is made even when nothing was
    // staged, which is the case when run_update only wants leftovers settled.
    void commit_and_report() {
        auto committed = tx.commit();
        for (const auto& line : out) {
            // After a failed commit the files still hold their old contents, so lines saying
            // "updated" would be untrue. Warnings and earlier failures are still shown.
            if (line.written && !committed) continue;
            lines.push_back(line.text);
            // Counted here and not at staging, so the total leaves out files whose commit failed.
            if (line.written) ++result.updated;
        }
        if (!committed) {
            // An empty failed_path means that no single file is to blame, so the receipt is named
            // instead.
            lines.push_back("  ✗  failed to write " +
                            (tx.failed_path.empty() ? receipt_path : tx.failed_path) + ": " +
                            committed.message());
            ++result.failed;
            // Nothing was replaced: the copies made for it go too. One that stays holds the
            // user's own text, so it is named and kept.
            for (const auto& backup : backups)
                if (auto removed = remove_file(backup); !removed)
                    lines.push_back("  ⚠  Could not remove the unneeded backup " + backup + ": " +
                                    removed.message());
        }
        lines.insert(lines.end(), tx.notes.begin(), tx.notes.end());
        // Done once at the end, which covers the paths and system messages that the different
        // steps put into their lines.
        for (auto& line : lines) line = base::escape_control_bytes(line);
        result.lines = std::move(lines);
    }
};

}  // namespace

// With `check` it returns before the lock is taken, so a preview creates neither a receipt
// directory nor a backup.
ToolUpdateResult apply_tool_update(const ToolUpdatePlan& plan, const std::string& home, bool check,
                                   const std::string& receipt_dir, platform::fs::Disk* disk) {
    const std::set<std::string> pending = pending_destinations(plan);
    if (check) return preview_tool_update(plan, home, pending);

    // The files are written as an install writes them: one transaction, so a failure undoes
    // them all, and a receipt (with an intent record first) owns every one, whether or not an
    // install made one before.
    ToolUpdate u{.plan = plan,
                 .home = home,
                 .pending = pending,
                 .tx = new_install_transaction(plan.tool, update_transaction_options(receipt_dir))};
    u.tx.disk = disk;
    // The receipt is loaded only under the lock. If either step fails, its message is already in
    // result and no file has been staged.
    if (!u.lock_receipt() || !u.load_receipt()) return u.result;
    // Must be set before staging, which uses it to decide whether a link leads to a file inside
    // the home.
    u.real_home = base::real_path(home);
    for (const auto& m : plan.mappings) u.stage_mapping(m);
    u.commit_and_report();
    return u.result;
}

// An unknown tool or a failed file does not stop the run; later tools are still handled, and the
// outcome is worked out at the end. A missing home, data root or tool list ends it early.
UpdateReport run_update(const UpdateOptions& options) {
    UpdateReport report;
    if (options.tools_given && options.tools.empty()) {
        report.message = std::string(empty_tool_list_message);
        return report;
    }
    std::vector<std::string> lines = {"quillmesh update"};
    const std::string home = options.home.empty() ? base::FsService{}.home_dir() : options.home;
    if (home.empty()) {
        // Without a home every destination would land below the current directory.
        report.message = "quillmesh update\n  ✗  Cannot determine the home directory";
        return report;
    }

    // Empty means not yet chosen. A root given in the options skips the recovery, the cache, the
    // download and the search below.
    std::string root = options.data_root;
    // What our own earlier runs left and could not be cleared is named; it is no reason to
    // stop the update.
    if (root.empty())
        for (const auto& left : DataSync{}.recover_interrupted()) lines.push_back("  ⚠  " + left);
    // Asks for the search further down. It is set by the offline option, by a refresh that failed,
    // or by a download that succeeded without naming a root.
    bool discover = false;
    if (root.empty() && options.offline) discover = true;
    if (root.empty() && !options.offline) {
        const std::string wanted =
            options.pin.empty() ? base::resolve_quillmesh_version() : options.pin;
        // Not the same as the offline option, which goes straight to the search: here a valid
        // cache is used first, and the search follows only if there is none.
        const bool offline = base::doctor_is_offline();
        const std::string cache = base::FsService{}.quillmesh_data_dir();
        bool use_cache = false;
        // A pinned version bypasses this shortcut, so it is downloaded when the network may be
        // used.
        if (options.pin.empty() && is_valid_data_root(cache)) {
            auto marker = base::read_text_file(
                base::path_join(cache, std::string(base::version_marker)), user_file_read);
            std::string have = strip_v_prefix(marker ? base::trim(*marker) : std::string());
            std::string want = strip_v_prefix(wanted);
            // With either version unknown the cache is accepted, since there is nothing to show
            // that it is out of date. Only two known, different versions lead to a download.
            use_cache = have.empty() || want.empty() || have == want;
        }
        std::string warning;
        if (use_cache) {
            root = cache;
        } else if (!offline) {
            DataSync sync;
            sync.release_base = options.release_base;
            std::vector<std::string> notes;
            auto got = sync.download_data(wanted, &notes);
            // Shown whether or not the download succeeded, as notes may come with a good result.
            for (const auto& note : notes) lines.push_back("  ⚠  " + note);
            if (got)
                root = *got;
            else
                warning = got.message();
            if (got && root.empty()) discover = true;
        } else if (is_valid_data_root(cache)) {
            // Offline, a valid cache serves whatever its version, even when another one was
            // pinned.
            root = cache;
        } else {
            warning = "network offline: capability data cache missing (set QUILLMESH_ROOT)";
        }
        if (!warning.empty()) {
            // A failed refresh is a warning and not the end: older data found by the search can
            // still be installed. The run fails only if the search finds nothing either.
            lines.push_back("  ⚠  Data refresh skipped: " + warning);
            discover = true;
        }
    }
    if (discover) {
        auto found = base::find_quillmesh_root_with(base::FsService{});
        if (!found) {
            report.ok = false;
            report.message =
                "quillmesh root not found: " + base::escape_control_bytes(found.message());
            return report;
        }
        root = found->root;
    }
    lines.push_back("  Data: " + root);
    report.data_root = root;
    report.check = options.check;
    if (options.check) lines.push_back("  [check] Dry run — no files will be written");

    std::vector<std::string> tools = options.tools;
    if (tools.empty()) {
        tools = detect_update_tools(home);
        if (tools.empty()) {
            report.ok = false;
            report.message = base::join_report_lines(lines) +
                             "\n  ⚠  No installed tools detected. Use --tools to specify targets.";
            return report;
        }
        lines.push_back("  Tools: " + base::join_strings(tools, ", "));
    }

    bool invalid_tool = false;
    const DataRootContainment containment(root);
    std::int32_t failed = 0;
    const std::string receipt_dir = receipt_dir_or_default(options.receipt_dir);
    for (const auto& tool : tools) {
        // Checked before the name is used to build paths. An unknown name makes the final result a
        // failure, while a tool without profile data only gets a warning.
        if (!base::list_contains(agent_tools::install_valid_tools(), tool)) {
            lines.push_back("  ⚠  Unknown tool: " + tool);
            invalid_tool = true;
            continue;
        }
        auto mappings = mappings_for_tool(tool, root, home);
        if (mappings.empty()) {
            lines.push_back("  ⚠  No profile data for: " + tool);
            continue;
        }
        // Sources that lead out of the data root are named in the output and dropped before
        // planning, so they can be neither compared nor copied.
        InstallMappings contained;
        for (const auto& m : mappings) {
            if (containment.leads_outside(m.source))
                lines.push_back(std::string(outside_data_root_lead) + std::string(m.source));
            else
                contained.add({m.source}, {m.destination}, m.file);
        }
        ToolUpdatePlan plan = plan_tool_update(tool, std::move(contained));
        ++report.tools_planned;
        if (plan.changed.size() + plan.added.size() > 0) {
            lines.push_back("  → " + tool + ": " + std::to_string(plan.changed.size()) +
                            " changed, " + std::to_string(plan.added.size()) + " new");
            // In check mode this is the preview, and `updated` then counts the files that would be
            // written.
            ToolUpdateResult applied =
                apply_tool_update(plan, home, options.check, options.receipt_dir, options.disk);
            lines.insert(lines.end(), applied.lines.begin(), applied.lines.end());
            report.files_updated += applied.updated;
            failed += applied.failed;
        } else {
            // What a killed install, update or uninstall left (an intent record, files set
            // aside) is settled as install settles it, even with nothing to write.
            const std::string receipt = base::path_join(
                receipt_dir, receipt_file_name(tool, std::string(base::profiles_product)));
            // Left untouched when there are no records to settle, so its `failed` count lets the
            // tool be reported as up to date.
            ToolUpdateResult settled;
            if (!options.check && !receipt_dir.empty() &&
                (base::path_lexists(receipt) || base::path_lexists(intent_record_path(receipt))))
                settled = apply_tool_update(plan, home, false, options.receipt_dir, options.disk);
            // A tool whose records could not be settled (a receipt that cannot be read) is
            // not up to date: its failure lines say why.
            if (settled.failed == 0)
                lines.push_back("  ✓ " + tool + ": up to date (" +
                                std::to_string(plan.unchanged.size()) + " files)");
            lines.insert(lines.end(), settled.lines.begin(), settled.lines.end());
            failed += settled.failed;
        }
    }
    lines.push_back("");
    if (options.check) {
        lines.push_back("  " + std::to_string(report.files_updated) + " file(s) would be updated");
        // A check succeeds only when nothing is pending, so a script can tell from the result
        // alone: 3 files waiting give ok = false. Previews do not count failures, so `failed`
        // plays no part here.
        report.ok = report.files_updated == 0 && !invalid_tool;
    } else if (failed > 0) {
        // Tested before the success cases, so one failed file makes the whole run a failure even
        // if others were updated.
        lines.push_back("  Updated " + std::to_string(report.files_updated) + " file(s), " +
                        std::to_string(failed) + " failed");
        report.ok = false;
    } else if (report.files_updated == 0) {
        lines.push_back("  All profiles up to date");
        report.ok = !invalid_tool;
    } else {
        lines.push_back("  Updated " + std::to_string(report.files_updated) + " file(s)");
        report.ok = !invalid_tool;
    }
    report.message = base::join_report_lines(lines);
    return report;
}

// Gives the report's fields as text. data_root is empty if the run ended before a root was
// settled.
CommandResult update_result(const UpdateReport& report) {
    CommandResult result;
    result.command = "update";
    result.ok = report.ok;
    result.message = report.message;
    result.data.set("data_root", report.data_root);
    result.data.set("files_updated", std::to_string(report.files_updated));
    result.data.set("tools_planned", std::to_string(report.tools_planned));
    result.data.set("check", report.check ? "true" : "false");
    return result;
}

}  // namespace quillmesh::core::install
